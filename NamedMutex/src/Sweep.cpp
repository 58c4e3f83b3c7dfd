// This file lets go of the named objects that nobody in the process needs
// (Sweep.h).
#include "Sweep.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "Handles.h"
#include "ObjectFile.h"
#include "RobustMutex.h"
#include "Tables.h"
#include "Uses.h"

namespace namedmutex {

std::atomic<std::uint32_t> useClock{0};

namespace {

// Tables locked: the named objects that open handles name, sorted. A slot
// opened meanwhile without the lock is seen by the caller through its
// opener's announcement.
void addObjectsWithOpenHandles(const Tables &t, std::vector<const Object *> &out)
{
    for (std::uint32_t index = 0; index < t.slotsMade; ++index) {
        Slot *slot = slotAt(index);
        std::uint64_t state = slot->state.load(std::memory_order_acquire);
        if ((state & kOpen) && !(state & kUnnamed))
            out.push_back(slot->object.load(std::memory_order_acquire));
    }
}

// Adds what fits in the room reserved: a record made after the caller
// counted them announces none of the objects it marked leaving before.
void addAnnouncedObjects(std::vector<const Object *> &out)
{
    for (UseRecord *each = useRecords.load(std::memory_order_acquire); each; each = each->next)
        if (const Object *object = each->object.load(std::memory_order_seq_cst))
            if (out.size() < out.capacity())
                out.push_back(object);
}

// The mapping starts where the layout puts the mutex before it.
void unmap(Object *object)
{
    ::munmap(reinterpret_cast<char *>(object->mutex) - kMutexOffset, kObjectSize);
    if (object->fd >= 0)
        ::close(object->fd);
}

bool holds(const std::vector<const Object *> &sorted, const Object *object)
{
    return std::binary_search(sorted.begin(), sorted.end(), object);
}

// Whether a thread of this process owns the mutex: it is on that thread's
// robust list and must be unlocked where it was locked. No thread of the
// process can take or give it up while it is leaving and unannounced.
bool ownedHere(const Object *object)
{
    const std::uint32_t owner = ownerOf(futexWord(object->mutex));
    return owner != 0 && ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(owner), 0) == 0;
}

// Unmaps the object, drops this process's mark, and removes its file when it
// is free and no other process marks it; a forked child that has not used the
// object since the fork shares its parent's mark and leaves the object to
// those who use it, as at exit. The Object is reachable from nowhere.
void unmapAndUnmark(Object *object)
{
    if (markedHere(object)) {
        removeIfUnused(object->path, mappingOf(*object));
    }
    unmap(object);
}

}  // namespace

void sweep(Tables &t, std::unique_lock<TablesLock> &guard, std::size_t keep)
{
    assertTablesLocked(t);
    t.sweepAt = t.boundObjects + kKeptNames;
    std::vector<Object *> lettingGo;
    try {
        std::vector<const Object *> needed;
        needed.reserve(t.slotsMade + 16);
        addObjectsWithOpenHandles(t, needed);
        std::sort(needed.begin(), needed.end());
        // Each with how long ago (on the use clock) a handle was last opened
        // on it, read once: threads record new uses while the sort runs.
        const std::uint32_t now = useClock.fetch_add(1, std::memory_order_relaxed) + 1;
        std::vector<std::pair<std::uint32_t, Object *>> idle;
        idle.reserve(t.boundObjects);
        for (NameMap &names : t.names)
            for (auto &named : names)
                if (named.second->made && !holds(needed, named.second))
                    idle.emplace_back(now - named.second->lastUsed.load(std::memory_order_relaxed), named.second);
        if (idle.size() <= keep)
            return;
        // The names opened last stay.
        std::sort(idle.begin(), idle.end());
        std::vector<Object *> leaving;
        leaving.reserve(idle.size() - keep);
        for (std::size_t i = keep; i < idle.size(); ++i)
            leaving.push_back(idle[i].second);
        lettingGo.reserve(leaving.size());
        t.lettingGo.reserve(t.lettingGo.size() + leaving.size());
        for (Object *object : leaving)
            object->binding.fetch_or(kLeaving, std::memory_order_seq_cst);
        // From here a thread that finds one of them without the lock either
        // announced it before (and is seen below) or sees it leaving and asks
        // under the lock, which this thread holds.
        bool visible = makeAnnouncementsVisible();
        try {
            std::size_t records = 0;
            for (UseRecord *each = useRecords.load(std::memory_order_acquire); each; each = each->next)
                ++records;
            needed.clear();
            // Records made after the count announce none of these.
            needed.reserve(t.slotsMade + records);
            // The records before the slots: a thread that opened a handle
            // and withdrew after the record was read is seen by its slot.
            addAnnouncedObjects(needed);
            addObjectsWithOpenHandles(t, needed);
            std::sort(needed.begin(), needed.end());
        } catch (...) {
            visible = false;  // memory ran out: nothing is let go
        }
        for (Object *object : leaving) {
            if (!visible || holds(needed, object) || ownedHere(object)) {
                object->binding.fetch_and(~kLeaving, std::memory_order_seq_cst);
                continue;
            }
            t.names[object->scopeIndex].erase(object->key);
            t.known[object->scopeIndex].remove(object);
            --t.boundObjects;
            const std::uint64_t binding = object->binding.load(std::memory_order_relaxed);
            object->binding.store(((binding >> kGenerationShift) + 1) << kGenerationShift, std::memory_order_seq_cst);
            lettingGo.push_back(object);
            t.lettingGo.push_back(object);
        }
    } catch (...) {
        // Memory ran out before anything was marked: nothing is let go.
        return;
    }
    t.sweepAt = t.boundObjects + kKeptNames;
    if (lettingGo.empty())
        return;
    // Nothing reaches these Objects any more: the system calls run with the
    // tables free. A thread that opens one of the names meanwhile maps it
    // anew, and its mark keeps the file from being removed here.
    guard.unlock();
    for (Object *object : lettingGo)
        unmapAndUnmark(object);
    guard.lock();
    for (Object *object : lettingGo) {
        t.lettingGo.erase(std::find(t.lettingGo.begin(), t.lettingGo.end(), object));
        putBackNamedObject(t, object);
    }
}

void forgetLettingGoInChild(Tables &t)
{
    assertTablesLocked(t);
    // The parent's sweep may have unmapped and closed any of them before the
    // fork, and another thread of it mapped or opened something new in the
    // same place: the child touches neither. What the parent had not let go
    // yet stays in the child unused (a page and a descriptor each, at most
    // the names of one sweep), as it would be left at exit.
    for (Object *object : t.lettingGo)
        putBackNamedObject(t, object);
    t.lettingGo.clear();
}

void sweepIfDue(Tables &t, std::unique_lock<TablesLock> &guard)
{
    assertTablesLocked(t);
    if (t.boundObjects >= t.sweepAt)
        sweep(t, guard, kKeptNames);
}

}  // namespace namedmutex
