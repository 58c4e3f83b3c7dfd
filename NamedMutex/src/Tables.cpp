// This file makes the process's tables, keeps them usable across fork, keeps
// the named Objects that are bound to no name, and frees unnamed objects once
// nothing needs them.
#include "Tables.h"

#include <unistd.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define NAMEDMUTEX_KNOWS_ONE_THREAD 1
#endif

#include "RobustMutex.h"
#include "Sweep.h"
#include "Uses.h"

#include <algorithm>
#include <iterator>
#include <new>

namespace namedmutex {

namespace {

// A fork copies the tables as they are. While the process has other
// threads, they are locked around it, so that the child finds them whole; a
// process that has only ever had the thread that forks has nobody to change
// them meanwhile, and leaves the lock alone.
//
// A fork costs nothing per name: the child takes its own mark of an object
// at its first use of it (markedHere). The child runs on a copy of the
// parent's memory in which each page it writes is copied at its first write,
// so its handler writes the fork generation and, beyond it, only what the
// parent's other threads left half done (and the lock, where it was taken).

// Whether this thread locked the tables for the fork it is making.
__attribute__((tls_model("initial-exec"))) thread_local bool lockedForFork = false;

// Whether this process has never had a second thread (glibc's own word;
// where it gives none, the tables are locked for every fork).
bool oneThreadRuns()
{
#if defined(NAMEDMUTEX_KNOWS_ONE_THREAD)
    return __libc_single_threaded != 0;
#else
    return false;
#endif
}

void lockTablesForFork()
{
    // Written only when it changes: after a fork the parent's pages are
    // write-protected too, and the first write to one costs a fault.
    const bool lock = !oneThreadRuns();
    if (lockedForFork != lock)
        lockedForFork = lock;
    if (lock)
        tables().lock.lock();
}

void unlockTablesAfterFork()
{
    if (lockedForFork)
        tables().lock.unlock();
}

void resetTablesInChild()
{
    Tables &t = tables();
    // The threads that were making objects, or waiting for them, exist only
    // in the parent.
    for (NameMap &names : t.names)
        for (auto it = names.begin(); it != names.end();) {
            if (it->second->made) {
                ++it;
                continue;
            }
            Object *unmade = it->second;
            it = names.erase(it);
            putBackNamedObject(t, unmade);
        }
    forgetOtherThreadsUses();
    if (!t.lettingGo.empty())
        forgetLettingGoInChild(t);
    forkGeneration.store(forkGeneration.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // A signal that had waiters in the parent may be in any state: the
    // child starts a new one, and keeps the old one where it can be reached.
    if (t.readyWaiters != 0) {
        Tables::ReadySignal *fresh = new Tables::ReadySignal;
        fresh->before = t.objectReady;
        t.objectReady = fresh;
        t.readyWaiters = 0;
    }
    if (lockedForFork)
        t.lock.unlock();
}

void freeUnnamed(Object *object)
{
    ::pthread_mutex_destroy(object->mutex);
    delete object;
}

std::atomic<Tables *> madeTables{nullptr};

}  // namespace

std::atomic<std::uint32_t> forkGeneration{0};

Tables &tables()
{
    static Tables *instance = [] {
        Tables *made = new Tables;
        ::pthread_atfork(lockTablesForFork, unlockTablesAfterFork, resetTablesInChild);
        madeTables.store(made, std::memory_order_release);
        return made;
    }();
    return *instance;
}

Tables *tablesIfMade() { return madeTables.load(std::memory_order_acquire); }

Object *takeNamedObject(Tables &t)
{
    assertTablesLocked(t);
    if (Object *object = t.freeObjects) {
        t.freeObjects = object->nextFree;
        object->nextFree = nullptr;
        return object;
    }
    Object *object = new Object;
    object->named = true;
    return object;
}

void putBackNamedObject(Tables &t, Object *object)
{
    assertTablesLocked(t);
    object->mutex = nullptr;
    object->ownerSince = nullptr;
    object->fd = -1;
    object->device = 0;
    object->inode = 0;
    object->path.clear();
    object->name = ObjectName();
    object->key = NameKey();
    object->spelling.reset();
    object->made = false;
    object->nextFree = t.freeObjects;
    t.freeObjects = object;
}

void retireUnnamed(Tables &t, Object *object)
{
    assertTablesLocked(t);
    if (ownedByNobody(object->mutex))
        freeUnnamed(object);
    else
        t.unnamedStillOwned.push_back(object);
}

void freeUnnamedNoLongerOwned(Tables &t)
{
    assertTablesLocked(t);
    if (t.unnamedStillOwned.empty())
        return;
    auto kept = std::remove_if(t.unnamedStillOwned.begin(), t.unnamedStillOwned.end(), [](Object *object) {
        if (!ownedByNobody(object->mutex))
            return false;
        freeUnnamed(object);
        return true;
    });
    t.unnamedStillOwned.erase(kept, t.unnamedStillOwned.end());
}

}  // namespace namedmutex
