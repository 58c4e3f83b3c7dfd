// This file implements the five operations of NamedMutex.h on the process's
// tables (Tables.h), its handles (Handles.h) and the objects' robust mutexes.
//
// Contract: every operation sets the calling thread's last error, turns every
// failure (memory included) into its documented result, and takes no internal
// lock while a thread may wait on a mutex. Opening a name the process has
// opened before, and waiting on or releasing a mutex nobody else holds, make no
// system call.
#include "NamedMutex/NamedMutex.h"

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <mutex>

#include "Handles.h"
#include "KnownNames.h"
#include "MutexKind.h"
#include "Names.h"
#include "ObjectFile.h"
#include "RobustMutex.h"
#include "SanitizerModel.h"
#include "Sweep.h"
#include "Tables.h"
#include "Uses.h"

using namespace namedmutex;

namespace {

// Initial-exec, like the spare slot: a fixed offset from the thread pointer
// instead of a call on every access.
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t lastError = NM_ERROR_SUCCESS;
// The words for the last failed nm_create of the thread; set only on failure.
__attribute__((tls_model("initial-exec"))) thread_local const char *lastReason = "";

nm_handle refuse(std::uint32_t error, const char *reason)
{
    lastError = error;
    lastReason = reason;
    return nullptr;
}

// The names this thread opened last, each as it spelt it, where it was, and
// its Object's binding then: opening one again from the same place compares
// the units once instead of hashing them and looking them up, so that a
// thread that goes round a few names in turn finds each as fast as one. The
// units at `name` may have changed, so they are compared, and the Object may
// have been let go and bound to another name since (Sweep.h), so its binding
// is. The entries live on the heap, a block per thread, so that the static
// TLS that a library loaded at run time takes stays one pointer.
struct RecentName {
    const char16_t *prefix = u"";  // as spelt (splitScope's)
    Object *object = nullptr;
    std::uint64_t binding = 0;
};
// As many as the names a process keeps mapped after a sweep (Sweep.h): a
// thread's rotation among them is found here.
constexpr unsigned kRecentNames = kKeptNames;
static_assert(kRecentNames <= 32, "the entries found are bits of one word");
struct RecentNames {
    // Where each entry's name was, apart: one cache line, compared all at once.
    const char16_t *names[kRecentNames] = {};
    RecentName entries[kRecentNames];
    unsigned next = 0;  // the entry that the next new name takes
};
__attribute__((tls_model("initial-exec"))) thread_local RecentNames *recentNames = nullptr;

// A thread that ends frees its block.
struct RecentNamesRelease {
    ~RecentNamesRelease()
    {
        delete recentNames;
        recentNames = nullptr;
    }
};

// Whether `name` is spelt as the entry's name was; reads no unit past its
// terminator. The entry's Object is announced and bound to it.
inline bool spelledAs(const RecentName &entry, const char16_t *name)
{
    const char16_t *unit = name;
    for (const char16_t *prefix = entry.prefix; *prefix; ++prefix, ++unit)
        if (*unit != *prefix)
            return false;
    const NameKey &key = entry.object->key;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < key.length; ++i)
        if (unit[i] != key.units[i])
            return false;
    return unit[key.length] == 0;
}

// The Object of a name this thread opened lately from the same place, still
// bound to it and announced; null, with nothing announced, when there is
// none. *stale is the entry of `name` that no longer holds, for its next use.
inline Object *openedLately(const char16_t *name, RecentName **stale)
{
    RecentNames *recent = recentNames;
    if (!recent)
        return nullptr;
    // Every entry is compared, without a branch, so that a thread going
    // round its names pays no misprediction for where each one is.
    unsigned found = 0;
#pragma GCC unroll 32
    for (unsigned index = 0; index < kRecentNames; ++index)
        found |= static_cast<unsigned>(recent->names[index] == name) << index;
    if (found == 0)
        return nullptr;
    RecentName &entry = recent->entries[__builtin_ctz(found)];
    if (announce(entry.object, entry.object->binding) == entry.binding && spelledAs(entry, name))
        return entry.object;
    withdraw();
    *stale = &entry;
    return nullptr;
}

// Keeps `name` as spelt and found: in the entry that no longer held, else in
// the one kept longest. Without memory for the block, nothing is kept.
__attribute__((noinline)) void keepOpenedLately(const char16_t *name, const char16_t *prefix, Object *object,
                                                RecentName *stale)
{
    RecentNames *recent = recentNames;
    if (!recent) {
        recent = new (std::nothrow) RecentNames;
        if (!recent)
            return;
        recentNames = recent;
        static thread_local RecentNamesRelease releaseAtExit;
        (void)&releaseAtExit;
    }
    RecentName *entry = stale;
    if (!entry) {
        entry = &recent->entries[recent->next];
        recent->next = (recent->next + 1) % kRecentNames;
    }
    recent->names[entry - recent->entries] = name;
    entry->prefix = prefix;
    entry->object = object;
    entry->binding = object->binding.load(std::memory_order_relaxed);
}

// A forked child's first use of a named object since the fork: it takes a
// mark of its own, and when its parent has removed or replaced the object
// meanwhile, the name's object now is opened in its place, so that the child
// never uses an object that the name no longer has. Tables unlocked.
__attribute__((noinline)) std::uint32_t markInThisProcess(Object *object)
{
    Tables &t = tables();
    std::lock_guard<TablesLock> guard(t.lock);
    const std::uint32_t now = forkGeneration.load(std::memory_order_relaxed);
    if (object->markedIn.load(std::memory_order_relaxed) == now)
        return NM_ERROR_SUCCESS;
    MappedObject mapped = mappingOf(*object);
    std::uint32_t error = markInChild(object->path, &mapped);
    object->fd = mapped.fd;
    if (error == kNotFound) {
        MappedObject fresh;
        bool created = false;
        const char *reason = "";
        error = openObject(object->name, false, &fresh, &created, &reason);
        if (error) {
            lastReason = reason;
            return error;
        }
        // Nobody in this process has used the old mapping since the fork,
        // and no thread of it owns the old mutex (a child owns nothing of its
        // parent's).
        ::munmap(reinterpret_cast<char *>(object->mutex) - kMutexOffset, kObjectSize);
        holdMapping(*object, fresh);
    } else if (error) {
        lastReason = "the object's file could not be opened again after a fork";
        return error;
    }
    object->markedIn.store(now, std::memory_order_release);
    return NM_ERROR_SUCCESS;
}

// 0 when this process may use the named object now.
inline std::uint32_t readyHere(Object *object)
{
    if (__builtin_expect(!object->named || markedHere(object), 1))
        return NM_ERROR_SUCCESS;
    return markInThisProcess(object);
}

// A new handle on an object that this thread announced (found without the
// lock); the announcement ends here.
__attribute__((always_inline)) inline nm_handle openKnown(Object *known)
{
    const std::uint32_t now = useClock.load(std::memory_order_relaxed);
    if (known->lastUsed.load(std::memory_order_relaxed) != now)
        known->lastUsed.store(now, std::memory_order_relaxed);
    if (std::uint32_t error = readyHere(known)) {
        withdraw();
        return refuse(error, lastReason);
    }
    std::uint32_t index = takeSlot(nullptr);
    if (index == kNoSlot) {
        withdraw();
        return refuse(NM_ERROR_NOT_ENOUGH_MEMORY, "no handle is left");
    }
    nm_handle handle = openSlot(index, known);
    withdraw();
    lastError = NM_ERROR_ALREADY_EXISTS;
    return handle;
}

// A new owner of a named mutex says since when it holds it, for readings of
// the object; a recursive acquisition leaves the time of the first. Unnamed
// mutexes cannot be read and store nothing.
inline void noteOwnerSince(Object *object)
{
    if (object->ownerSince && recursionCount(object->mutex) == 1)
        __atomic_store_n(object->ownerSince, coarseMonotonicNow(), __ATOMIC_RELAXED);
}

nm_handle createUnnamed(bool initialOwner)
{
    std::unique_ptr<Object> object(new Object);
    object->mutex = &object->ownMutex;
    std::uint32_t error = initMutex(object->mutex, kindThisProcessMakes(), false);
    if (error)
        return refuse(error, "the mutex could not be made");
    if (initialOwner) {
        ::pthread_mutex_lock(object->mutex);
        noteOwnerSince(object.get());
        noteAcquired(object->mutex);
    }
    Tables &t = tables();
    std::lock_guard<TablesLock> guard(t.lock);
    freeUnnamedNoLongerOwned(t);
    std::uint32_t index = takeSlot(&t);
    if (index == kNoSlot) {
        if (initialOwner) {
            ::pthread_mutex_unlock(object->mutex);
            noteReleased(object->mutex);
        }
        ::pthread_mutex_destroy(object->mutex);
        return refuse(NM_ERROR_NOT_ENOUGH_MEMORY, "no handle is left");
    }
    ++object->uses;
    nm_handle handle = openSlot(index, object.release());
    lastError = NM_ERROR_SUCCESS;
    return handle;
}

// A name that this thread has not opened lately from the same place (or whose
// entry no longer holds: stale).
__attribute__((noinline)) nm_handle createNamed(bool initialOwner, const char16_t *name, RecentName *stale)
{
    // A name the process has opened before is found as it is spelt, without
    // checking or escaping it again: whether a name is accepted, and its
    // object, depend only on its scope and the rest of it.
    Scope scope;
    const char16_t *prefix;
    const char16_t *rest = splitScope(name, scope, &prefix);
    const NameKey key(rest);
    Tables &t = tables();
    const int scopeIndex = scope == Scope::Global ? 1 : 0;
    if (Object *known = t.known[scopeIndex].find(key)) {
        keepOpenedLately(name, prefix, known, stale);
        return openKnown(known);
    }
    NameMap &names = t.names[scopeIndex];
    ObjectName parsed;
    bool isParsed = false;
    bool sweptForRoom = false;
    bool mappedHere = false;
    std::unique_lock<TablesLock> guard(t.lock);
    Object *object = nullptr;
    bool created = false;
    while (!object) {
        auto found = names.find(key);
        if (found != names.end()) {
            if (found->second->made)
                object = found->second;
            else
                waitForObjectReady(t, guard);
            continue;
        }
        if (!isParsed) {
            guard.unlock();
            std::uint32_t error = parseName(name, parsed);
            if (error)
                return refuse(error, reasonForName(error));
            isParsed = true;
            guard.lock();
            continue;  // another thread may have made it meanwhile
        }
        // The entry's key points into its Object's spelling; only this
        // thread removes an entry still being made.
        Object *making = takeNamedObject(t);
        try {
            making->spelling.reset(new char16_t[key.length]);
            std::memcpy(making->spelling.get(), key.units, key.bytes());
            making->key = key;
            making->key.units = making->spelling.get();
            making->scopeIndex = scopeIndex;
            names.emplace(making->key, making);
        } catch (...) {
            putBackNamedObject(t, making);
            throw;
        }
        // This thread makes the object; the tables stay free meanwhile, and
        // no internal lock is held while the new mutex is locked.
        MappedObject mapped;
        std::uint32_t error = NM_ERROR_SUCCESS;
        const char *reason = "";
        guard.unlock();
        try {
            error = openObject(parsed, initialOwner, &mapped, &created, &reason);
            if (!error) {
                making->path = objectPath(parsed, ::geteuid());
                making->name = parsed;
            }
        } catch (...) {
            error = NM_ERROR_NOT_ENOUGH_MEMORY;
            reason = "memory ran out";
        }
        guard.lock();
        if (error) {
            names.erase(making->key);
            putBackNamedObject(t, making);
            t.objectReady->condition.notify_all();
            // Out of descriptors or mappings: the names nobody needs are
            // let go, and the object is looked for once more.
            if (error == NM_ERROR_NOT_ENOUGH_MEMORY && !sweptForRoom) {
                sweptForRoom = true;
                sweep(t, guard, 0);
                continue;
            }
            return refuse(error, reason);
        }
        holdMapping(*making, mapped);
        making->markedIn.store(forkGeneration.load(std::memory_order_relaxed), std::memory_order_relaxed);
        making->made = true;
        making->lastUsed.store(useClock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        const std::uint64_t generation = making->binding.load(std::memory_order_relaxed) >> kGenerationShift;
        making->binding.store(generation << kGenerationShift | kBound, std::memory_order_release);
        ++t.boundObjects;
        object = making;
        mappedHere = true;
        t.known[scopeIndex].add(object);
        t.objectReady->condition.notify_all();
    }
    const std::uint32_t now = useClock.load(std::memory_order_relaxed);
    if (object->lastUsed.load(std::memory_order_relaxed) != now)
        object->lastUsed.store(now, std::memory_order_relaxed);
    if (!markedHere(object)) {
        // A forked child's first use: announced, so that no sweep lets the
        // object go while the tables are unlocked (Uses.h).
        announce(object, object->binding);
        guard.unlock();
        const std::uint32_t error = readyHere(object);
        guard.lock();
        withdraw();
        if (error)
            return refuse(error, lastReason);
    }
    std::uint32_t index = takeSlot(&t);
    if (index == kNoSlot) {
        // What this call made stays, free, for the next open of the name.
        if (created && initialOwner)
            ::pthread_mutex_unlock(object->mutex);
        return refuse(NM_ERROR_NOT_ENOUGH_MEMORY, "no handle is left");
    }
    if (created && initialOwner)
        noteAcquired(object->mutex);
    nm_handle handle = openSlot(index, object);
    lastError = created ? NM_ERROR_SUCCESS : NM_ERROR_ALREADY_EXISTS;
    // A name mapped anew may make a sweep due; the new handle keeps its
    // object through it.
    if (mappedHere)
        sweepIfDue(t, guard);
    return handle;
}

std::uint32_t acquire(Object *object, std::uint32_t milliseconds)
{
    if (std::uint32_t error = readyHere(object)) {
        lastError = error;
        return NM_WAIT_FAILED;
    }
    pthread_mutex_t *mutex = object->mutex;
    // Set before, so that nothing but the result is left to do once the mutex is held.
    lastError = NM_ERROR_SUCCESS;
    // An owner's id with the died bit is what a new owner of an abandoned
    // mutex leaves for a moment, or a word written by hand: glibc takes the
    // latter as abandoned without taking it (the kernel refuses the owner).
    if (__builtin_expect(diedBitWithOwner(futexWord(mutex)), 0))
        markOwnerGoneIfMissing(mutex);
    int result = ::pthread_mutex_trylock(mutex);
    if (result == EBUSY && milliseconds != 0) {
        // Before the kernel is asked to wait: a mutex that is not what this
        // library made fails, and an owner that does not exist here is
        // taken as gone, so that the wait ends as abandoned.
        if (object->named && !madeAs(mutex, object->kind)) {
            lastError = NM_ERROR_BAD_FORMAT;
            return NM_WAIT_FAILED;
        }
        if (markOwnerGoneIfMissing(mutex))
            result = ::pthread_mutex_trylock(mutex);
    }
    if (result == EBUSY && milliseconds != 0) {
        if (milliseconds == NM_INFINITE) {
            result = ::pthread_mutex_lock(mutex);
        } else {
            struct timespec deadline;
            ::clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
            deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000L;
            }
            beforeTimedLock(mutex);
            result = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
            afterTimedLock(mutex, result);
        }
    }
    switch (result) {
    case 0:
        noteOwnerSince(object);
        noteAcquired(mutex);
        return NM_WAIT_OBJECT_0;
    case EOWNERDEAD:
        // The owner ended while holding it; this thread now owns it once.
        // Marked consistent at once, so that it is never unlocked
        // inconsistent (which would make it unusable for everyone).
        ::pthread_mutex_consistent(mutex);
        noteOwnerSince(object);
        noteAcquired(mutex);
        return NM_WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
        return NM_WAIT_TIMEOUT;
    case EAGAIN:
        lastError = NM_ERROR_TOO_MANY_POSTS;  // the recursion count is at its limit
        return NM_WAIT_FAILED;
    case ENOTRECOVERABLE:
    case ESRCH:
    case EDEADLK:
        lastError = NM_ERROR_BAD_FORMAT;
        return NM_WAIT_FAILED;
    default:
        lastError = errorFromErrno(result);
        return NM_WAIT_FAILED;
    }
}

// A process that ends normally removes the objects it opened that are free
// and that no other process marks (ObjectFile.h); those it still holds, and
// abandoned ones, stay for their next taker. Runs at exit and at unload.
__attribute__((destructor)) void removeUnusedObjects()
{
    Tables *made = tablesIfMade();
    if (!made)
        return;
    Tables &t = *made;
    std::lock_guard<TablesLock> guard(t.lock);
    for (NameMap &names : t.names)
        for (const auto &named : names) {
            const Object *object = named.second;
            // A forked child that has not used an object since the fork
            // shares its parent's mark: its exclusive lock would be the
            // parent's, so the object is left to those who use it.
            if (!object->made || !markedHere(object))
                continue;
            removeIfUnused(object->path, mappingOf(*object));
        }
}

}  // namespace

extern "C" {

NM_EXTERN(nm_handle) nm_create(const void *security, int initialOwner, const char16_t *name)
{
    if (security)
        return refuse(NM_ERROR_INVALID_PARAMETER, "security attributes are not taken");
    try {
        if (!name || !name[0])
            return createUnnamed(initialOwner != 0);
        RecentName *stale = nullptr;
        if (Object *recent = openedLately(name, &stale))
            return openKnown(recent);
        return createNamed(initialOwner != 0, name, stale);
    } catch (...) {
        return refuse(NM_ERROR_NOT_ENOUGH_MEMORY, "memory ran out");
    }
}

NM_EXTERN(uint32_t) nm_wait(nm_handle handle, uint32_t milliseconds)
{
    try {
        Object *object = pin(handle);
        if (!object) {
            lastError = NM_ERROR_INVALID_HANDLE;
            return NM_WAIT_FAILED;
        }
        std::uint32_t result = acquire(object, milliseconds);
        unpin(object);
        return result;
    } catch (...) {
        lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
        return NM_WAIT_FAILED;
    }
}

NM_EXTERN(int) nm_release(nm_handle handle)
{
    try {
        Object *object = pin(handle);
        if (!object) {
            lastError = NM_ERROR_INVALID_HANDLE;
            return 0;
        }
        if (std::uint32_t error = readyHere(object)) {
            unpin(object);
            lastError = error;
            return 0;
        }
        int result = callerOwns(object->mutex) ? ::pthread_mutex_unlock(object->mutex) : EPERM;
        if (result == 0)
            noteReleased(object->mutex);
        unpin(object);
        lastError = result == 0 ? NM_ERROR_SUCCESS : result == EPERM ? NM_ERROR_NOT_OWNER : errorFromErrno(result);
        return result == 0;
    } catch (...) {
        lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
}

NM_EXTERN(int) nm_close(nm_handle handle)
{
    try {
        HandleRef ref = decode(handle);
        std::uint64_t state = ref.slot ? ref.slot->state.load(std::memory_order_acquire) : 0;
        if (ref.slot && opens(state, ref.generation)) {
            if ((state & kUnnamed) == 0) {
                if (closeSlot(ref, state, nullptr)) {
                    lastError = NM_ERROR_SUCCESS;
                    return 1;
                }
            } else {
                Tables &t = tables();
                std::lock_guard<TablesLock> guard(t.lock);
                Object *object = ref.slot->object.load(std::memory_order_relaxed);
                if (closeSlot(ref, state, &t)) {
                    if (--object->uses == 0)
                        retireUnnamed(t, object);
                    freeUnnamedNoLongerOwned(t);
                    lastError = NM_ERROR_SUCCESS;
                    return 1;
                }
            }
        }
        lastError = NM_ERROR_INVALID_HANDLE;
        return 0;
    } catch (...) {
        lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
}

NM_EXTERN(uint32_t) nm_last_error(void) { return lastError; }

NM_EXTERN(const char *) nm_last_reason(void) { return lastReason; }

}  // extern "C"
