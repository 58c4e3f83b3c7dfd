// This file holds the process's tables: the objects it has mapped, by name,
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
#include "Object.h"
#include "Sweep.h"

namespace namedmutex {

// A name's Object, by the name as spelt; the key points into the Object's spelling.
using NameMap = std::unordered_map<NameKey, Object *, NameKeyHash>;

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
    // The threads waiting on objectReady (waitForObjectReady). A forked
    // child makes a new signal only when some were: with none, no thread was
    // inside the parent's, which is then as good as new. Tables locked.
    std::size_t readyWaiters = 0;
    // The named objects, made or being made, by scope (local, global) and
    // name; the keys point into their Objects. Tables locked.
    NameMap names[2];
    KnownNames known[2];
    // Named objects made and bound (in `names`), the count at which the
    // next sweep runs, and Objects let go, for the next names (Sweep.h).
    // Tables locked.
    std::size_t boundObjects = 0;
    std::size_t sweepAt = 2 * kKeptNames;
    Object *freeObjects = nullptr;
    // Objects a sweep is unmapping while the tables are free. Tables locked.
    std::vector<Object *> lettingGo;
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

// Tables locked by `guard`: waits until a name's object is made, or its
// making failed (objectReady is signalled), with the tables unlocked meanwhile.
inline void waitForObjectReady(Tables &t, std::unique_lock<TablesLock> &guard)
{
    assertTablesLocked(t);
    // The wait returns with the tables locked again, also when it throws.
    struct Counted {
        std::size_t &waiters;
        explicit Counted(std::size_t &count) : waiters(count) { ++waiters; }
        ~Counted() { --waiters; }
    } counted(t.readyWaiters);
    t.objectReady->condition.wait(guard);
}

// Tables locked: a named Object to bind to a name, one let go before or a new
// one (never freed: Object.h).
Object *takeNamedObject(Tables &t);
// Tables locked: an Object that is bound to nothing and that no thread
// announces, for the next name.
void putBackNamedObject(Tables &t, Object *object);

// Tables locked: an unnamed object that has no handle and no call in
// progress. No thread can lock it again, but its owner may still have it on
// its robust list, so the memory stays until nobody owns it.
void retireUnnamed(Tables &t, Object *object);
// Tables locked: frees the retired unnamed objects that nobody owns any more.
void freeUnnamedNoLongerOwned(Tables &t);

}  // namespace namedmutex
