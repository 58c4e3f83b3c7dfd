// This file makes the process's tables, keeps them usable across fork, and
// frees unnamed objects once nothing needs them.
#include "Tables.h"

#include "RobustMutex.h"

#include <algorithm>
#include <iterator>
#include <new>

namespace namedmutex {

namespace {

void lockTablesForFork() { tables().lock.lock(); }
void unlockTablesAfterFork() { tables().lock.unlock(); }
void resetTablesInChild()
{
    Tables &t = tables();
    // The threads that were making objects, or waiting for them, exist only
    // in the parent.
    for (NameMap &names : t.names)
        for (auto it = names.begin(); it != names.end();)
            it = it->second.object ? std::next(it) : names.erase(it);
    new (&t.objectReady) std::condition_variable_any;
    t.lock.unlock();
}

void freeUnnamed(Object *object)
{
    ::pthread_mutex_destroy(object->mutex);
    delete object;
}

}  // namespace

Tables &tables()
{
    static Tables *instance = [] {
        Tables *made = new Tables;
        ::pthread_atfork(lockTablesForFork, unlockTablesAfterFork, resetTablesInChild);
        return made;
    }();
    return *instance;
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
