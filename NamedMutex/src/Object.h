// This file describes what the process keeps of one mutex object it has
// opened: its mapping, its mark of use and the name it is bound to.
//
// Contract: a named Object is type-stable: its memory is never freed, only
// bound to a name again once it has been let go (Sweep.h), so that a thread
// that found it without a lock may always read its atomic fields. Its other
// fields are read without the tables lock only by a thread that has
// announced it and seen its binding bound and not leaving (Uses.h); they are
// written only with the tables lock held, while the object is unbound, or
// leaving with no thread announcing it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Layout.h"
#include "Names.h"
#include "ObjectFile.h"

namespace namedmutex {

// A name after its scope's prefix, as the caller spelt it, hashed once.
struct NameKey {
    const char16_t *units = nullptr;
    std::size_t length = 0;
    std::size_t hash = 0;

    NameKey() = default;
    // One pass finds the length and the hash, four units to a step; a unit
    // is read only once the one before it was not the terminator.
    explicit NameKey(const char16_t *name);
    std::size_t bytes() const { return length * sizeof(char16_t); }
    bool operator==(const NameKey &other) const
    {
        return length == other.length && std::memcmp(units, other.units, bytes()) == 0;
    }
};
struct NameKeyHash {
    std::size_t operator()(const NameKey &key) const { return key.hash; }
};

// A named object's binding: a generation that grows each time the Object is
// let go, and two bits.
constexpr std::uint64_t kBound = 1;    // mapped, and the object of its name
constexpr std::uint64_t kLeaving = 2;  // a sweep means to let it go
constexpr unsigned kGenerationShift = 2;
inline bool usable(std::uint64_t binding) { return (binding & (kBound | kLeaving)) == kBound; }

// Shared by all the handles of a name: a thread may own or wait on a mutex
// after closing its handle, and a robust mutex must be unlocked at the
// address it was locked at, so an object stays mapped while a handle, a call
// in progress or an owner thread of this process needs it.
struct Object {
    // Named objects only (Object.h's contract).
    std::atomic<std::uint64_t> binding{0};
    pthread_mutex_t *mutex = nullptr;
    // Where each new owner stores when it took the mutex, in the object file;
    // null for an unnamed mutex.
    std::uint64_t *ownerSince = nullptr;
    bool named = false;
    // Named objects only: the descriptor that holds this process's mark of
    // use, the file it maps and where that file is (ObjectFile.h). A forked
    // child changes mutex and ownerSince (to the name's object now) only
    // before it sets markedIn, which every use reads first.
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    // The fork generation (forkGeneration, Tables.h) in which this process
    // took its own mark: a forked child's mark is its parent's until it takes one.
    std::atomic<std::uint32_t> markedIn{0};
    ObjectName name;
    MutexKind kind = MutexKind::HandOff;
    // The name as it was spelt, which `key` points into; `keyHash` and
    // `nextKnown` are its place among the known names (KnownNames.h).
    std::unique_ptr<char16_t[]> spelling;
    NameKey key;
    int scopeIndex = 0;
    std::atomic<std::size_t> keyHash{0};
    std::atomic<Object *> nextKnown{nullptr};
    // The use clock when a handle was last opened on it (Sweep.h).
    std::atomic<std::uint32_t> lastUsed{0};
    // Tables locked: made (else a thread is making it), and the next free Object.
    bool made = false;
    Object *nextFree = nullptr;
    // Unnamed objects only: open handles plus calls in progress; tables locked.
    std::size_t uses = 0;
    pthread_mutex_t ownMutex;
};

// The mapping a named Object holds, as ObjectFile.h's calls take it and
// give it back.
inline MappedObject mappingOf(const Object &object)
{
    MappedObject mapped;
    mapped.mutex = object.mutex;
    mapped.ownerSince = object.ownerSince;
    mapped.kind = object.kind;
    mapped.fd = object.fd;
    mapped.device = object.device;
    mapped.inode = object.inode;
    return mapped;
}
inline void holdMapping(Object &object, const MappedObject &mapped)
{
    object.mutex = mapped.mutex;
    object.ownerSince = mapped.ownerSince;
    object.kind = mapped.kind;
    object.fd = mapped.fd;
    object.device = mapped.device;
    object.inode = mapped.inode;
}

}  // namespace namedmutex
