// This file makes the process's tables, keeps them usable across fork, and
// frees unnamed objects once nothing needs them.
#include "Tables.h"

#include <unistd.h>

#include "ObjectFile.h"
#include "RobustMutex.h"

#include <algorithm>
#include <iterator>
#include <new>

namespace namedmutex {

namespace {

// A forked child shares its parent's marks of use (one open file
// description each): the parent, ending first, would remove objects the
// child still uses. Before the fork the parent takes a mark on a second
// description of each object for the child to keep; after it, each closes
// the descriptor it does not keep.
template <typename Each>
void forEachMarkedObject(Tables &t, Each each)
{
    for (NameMap &names : t.names)
        for (auto &named : names)
            if (Object *object = named.second.object)
                if (object->fd >= 0)
                    each(object);
}

void lockTablesForFork()
{
    Tables &t = tables();
    t.lock.lock();
    forEachMarkedObject(t, [](Object *object) { object->childFd = markAgain(object->fd); });
}

void unlockTablesAfterFork()
{
    Tables &t = tables();
    forEachMarkedObject(t, [](Object *object) {
        if (object->childFd >= 0)
            ::close(object->childFd);
        object->childFd = -1;
    });
    t.lock.unlock();
}

void resetTablesInChild()
{
    Tables &t = tables();
    // The threads that were making objects, or waiting for them, exist only
    // in the parent.
    for (NameMap &names : t.names)
        for (auto it = names.begin(); it != names.end();)
            it = it->second.object ? std::next(it) : names.erase(it);
    const pid_t child = ::getpid();
    forEachMarkedObject(t, [child](Object *object) {
        if (object->childFd < 0)
            return;  // no mark of its own: the parent's objects stay the parent's
        ::close(object->fd);
        object->fd = object->childFd;
        object->childFd = -1;
        object->openedBy = child;
    });
    // The parent's may be in any state: the child starts a new one, and
    // keeps the old one where it can be reached.
    Tables::ReadySignal *fresh = new Tables::ReadySignal;
    fresh->before = t.objectReady;
    t.objectReady = fresh;
    t.lock.unlock();
}

void freeUnnamed(Object *object)
{
    ::pthread_mutex_destroy(object->mutex);
    delete object;
}

std::atomic<Tables *> madeTables{nullptr};

}  // namespace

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
