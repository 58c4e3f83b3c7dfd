// This file lays out a mutex object in shared memory: a header that every
// build checks before it touches anything else, the time its owner took it,
// the mutex, and after them the name the object is for. Every process of the
// machine reads and writes it at these offsets, so nothing here changes
// without a new kLayoutVersion.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace namedmutex {

// How the object's mutex hands itself on; chosen by the creator, recorded in
// the header, and the same for every process that uses the object.
enum class MutexKind : std::uint32_t {
    // Priority inheritance: a release with waiters gives the mutex to the one
    // that has waited longest, and the releaser queues behind the others.
    HandOff = 1,
    // Without it, for kernels whose priority-inheritance waits cannot time out
    // on the monotonic clock: a release wakes a waiter, and whoever comes
    // first takes it, the releaser too.
    Barging = 2,
};

// The part of the object that says what it is. The file has the same size
// for every build, so that a process of another build can tell by the
// header, without touching the mutex, that the object is not for it.
struct ObjectHeader {
    unsigned char magic[8];       // kObjectMagic
    std::uint32_t byteOrder;      // kByteOrderMark in the creator's byte order
    std::uint32_t layoutVersion;  // kLayoutVersion
    std::uint32_t machine;        // the creator's ELF machine
    std::uint32_t pointerSize;
    std::uint32_t mutexSize;
    std::uint32_t threadLibrary;  // whose pthread_mutex_t layout follows
    std::uint32_t mutexKind;      // a MutexKind
    std::uint32_t nameUnits;      // UTF-16 units of the name stored at kNameOffset
    std::uint64_t pidNamespace;   // the creator's PID namespace (pidNamespaceOfThisProcess)
    std::uint32_t reserved[2];
};

constexpr unsigned char kObjectMagic[8] = {'N', 'M', 'u', 't', 'e', 'x', 0x1A, 0x00};
constexpr std::uint32_t kByteOrderMark = 0x01020304u;
// Layouts 1 and 2 had the magic, byte order mark and version at the same
// offsets; their processes took no mark of use (ObjectFile.h).
constexpr std::uint32_t kLayoutVersion = 3;
constexpr std::uint32_t kFirstLayoutWithUseMarks = 3;
// CLOCK_MONOTONIC_COARSE nanoseconds at which the current owner took the
// mutex: one store by each new owner (not by a recursive acquisition), read
// by inspection. Stale while nobody holds the mutex.
constexpr std::size_t kOwnerSinceOffset = 56;
constexpr std::size_t kMutexOffset = 64;
// The part every process maps; the name follows it in the file.
constexpr std::size_t kObjectSize = 256;
// The name after its scope's prefix, as the creator spelt it, in UTF-16
// units of the creator's byte order, without a terminator: the file is
// kObjectSize + 2 * nameUnits bytes.
constexpr std::size_t kNameOffset = kObjectSize;
// The longest name taken, in UTF-16 units with its prefix: Wine tells names
// apart by their first 32766 units and cuts the rest.
constexpr std::size_t kMaxNameUnits = 32766;

static_assert(sizeof(ObjectHeader) <= kOwnerSinceOffset, "the header overlaps the owner's time");
static_assert(kOwnerSinceOffset % alignof(std::uint64_t) == 0, "the owner's time is misaligned");
static_assert(kOwnerSinceOffset + sizeof(std::uint64_t) <= kMutexOffset, "the owner's time overlaps the mutex");
static_assert(kMutexOffset % alignof(pthread_mutex_t) == 0, "the mutex is misaligned");
static_assert(kMutexOffset + sizeof(pthread_mutex_t) <= kObjectSize, "the mutex does not fit");

// The header this build writes for an object of that kind and name length.
ObjectHeader headerFor(MutexKind kind, std::uint32_t nameUnits);

// The inode of this process's PID namespace, from /proc or else from a
// pidfd; 0 when it cannot be told, and then the process uses no object.
// Thread ids in robust mutexes mean something only within it.
std::uint64_t pidNamespaceOfThisProcess();

// The size of the file of an object whose name has that many units.
inline std::size_t objectFileSize(std::size_t nameUnits) { return kNameOffset + 2 * nameUnits; }

inline std::uint64_t *ownerSinceIn(void *base)
{
    return reinterpret_cast<std::uint64_t *>(static_cast<char *>(base) + kOwnerSinceOffset);
}
inline pthread_mutex_t *mutexIn(void *base)
{
    return reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(base) + kMutexOffset);
}

}  // namespace namedmutex
