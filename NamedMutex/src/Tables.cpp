// This file makes the process's tables, keeps them usable across fork, keeps
// the named Objects that are bound to no name, and frees unnamed objects once
// nothing needs them.
#include "Tables.h"

#include <unistd.h>

#include "ObjectFile.h"
#include "RobustMutex.h"
#include "Sweep.h"
#include "Uses.h"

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
            if (named.second->made && named.second->fd >= 0)
                each(named.second);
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
    forgetLettingGoInChild(t);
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
    object->base = nullptr;
    object->fd = -1;
    object->childFd = -1;
    object->openedBy = 0;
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
