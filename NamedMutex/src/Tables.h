// This file holds the process's tables: the objects it has opened, by name,
// the unnamed objects, and the free handle slots, all behind one lock that a
// fork leaves usable in the child.
//
// Contract: a field marked "tables locked" is read and written only by a
// thread that holds Tables::lock; in debug builds the functions that need the
// lock assert that the calling thread holds it (assertTablesLocked).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "KnownNames.h"
#include "Layout.h"
#include "Names.h"

namespace namedmutex {

// One per named object for the life of the process, shared by all its
// handles: a thread may own or wait on a mutex after closing its handle, and
// a robust mutex must be unlocked at the address it was locked at.
struct Object {
    pthread_mutex_t *mutex = nullptr;
    // Where each new owner stores when it took the mutex, in the object file;
    // null for an unnamed mutex.
    std::uint64_t *ownerSince = nullptr;
    bool named = false;
    // Named objects only: the descriptor that holds this process's mark of
    // use, the file it maps and where that file is (ObjectFile.h).
    // Tables locked, but for mutex and ownerSince: a forked child changes
    // them only before it sets markedIn, which every use reads first.
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    // The fork generation (forkGeneration) in which this process took its
    // own mark: a forked child's mark is its parent's until it takes one.
    std::atomic<std::uint32_t> markedIn{0};
    ObjectName name;
    MutexKind kind = MutexKind::HandOff;
    // Unnamed objects only: open handles plus calls in progress; tables locked.
    std::size_t uses = 0;
    pthread_mutex_t ownMutex;
};

// A std::mutex that, in debug builds, knows which thread holds it.
class TablesLock {
public:
    void lock()
    {
        mutex_.lock();
#ifndef NDEBUG
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
    }
    void unlock()
    {
#ifndef NDEBUG
        holder_.store(std::thread::id(), std::memory_order_relaxed);
#endif
        mutex_.unlock();
    }
#ifndef NDEBUG
    bool heldByThisThread() const { return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
#endif

private:
    std::mutex mutex_;
#ifndef NDEBUG
    std::atomic<std::thread::id> holder_{};
#endif
};

struct Tables {
    TablesLock lock;
    // Signalled when a name's object is ready or its making failed.
    struct ReadySignal {
        std::condition_variable_any condition;
        ReadySignal *before = nullptr;  // the parent's, left as a fork found it
    };
    ReadySignal *objectReady = new ReadySignal;
    NameMap names[2];  // local, global; tables locked
    KnownNames known[2];
    // Unnamed objects without handles whose mutex a thread still owns; freed
    // once that thread has ended. Tables locked.
    std::vector<Object *> unnamedStillOwned;
    std::uint32_t firstFree = 0;  // index + 1 of a free slot, 0 for none; tables locked
    std::uint32_t slotsMade = 0;  // tables locked
};

// How many forks made this process from the one that first made its tables:
// 0 there, one more in each forked child. Changed only in a child before any
// other thread of it runs.
extern std::atomic<std::uint32_t> forkGeneration;

// Whether this process holds a mark of its own on a named object: always,
// but in a forked child that has not used the object since the fork.
inline bool markedHere(const Object *object)
{
    return object->markedIn.load(std::memory_order_acquire) == forkGeneration.load(std::memory_order_relaxed);
}

// The process's tables, made on first use and never destroyed: other threads
// may still call in while the process exits.
Tables &tables();
// The tables when they have been made, else null.
Tables *tablesIfMade();

inline void assertTablesLocked(Tables &t)
{
#ifndef NDEBUG
    assert(t.lock.heldByThisThread() && "the tables must be locked here");
#else
    (void)t;
#endif
}

// Tables locked: an unnamed object that has no handle and no call in
// progress. No thread can lock it again, but its owner may still have it on
// its robust list, so the memory stays until nobody owns it.
void retireUnnamed(Tables &t, Object *object);
// Tables locked: frees the retired unnamed objects that nobody owns any more.
void freeUnnamedNoLongerOwned(Tables &t);

}  // namespace namedmutex
