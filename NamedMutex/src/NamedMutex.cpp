// This file implements the mutex operations: the process's tables of handles
// and of the objects it has opened, and the waits on their robust mutexes.
#include "NamedMutex/NamedMutex.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "Names.h"
#include "ObjectFile.h"

#if defined(__SANITIZE_THREAD__)
#define NM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NM_THREAD_SANITIZER 1
#endif
#endif
#if defined(NM_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

using namespace nm_internal;

namespace {

// One per named object for the life of the process, shared by all its
// handles: a thread may own or wait on a mutex after closing its handle, and
// a robust mutex must be unlocked at the address it was locked at.
struct Object {
    pthread_mutex_t *mutex = nullptr;
    bool named = false;
    // Unnamed objects only: open handles plus calls in progress.
    std::size_t uses = 0;
    pthread_mutex_t ownMutex;
};

struct Tables {
    std::mutex lock;
    // Signalled when a name's object is ready or its making failed.
    std::condition_variable objectReady;
    // Scope letter + file name -> object; null while a thread makes it.
    std::unordered_map<std::string, Object *> names;
    std::unordered_map<std::uintptr_t, Object *> handles;
    // Unnamed objects without handles whose mutex a thread still owns; freed
    // once that thread has ended.
    std::vector<Object *> unnamedStillOwned;
    std::uint64_t handlesMade = 0;
};

Tables &tables();

void lockTablesForFork() { tables().lock.lock(); }
void unlockTablesAfterFork() { tables().lock.unlock(); }
void resetTablesInChild()
{
    Tables &t = tables();
    // The threads that were making objects, or waiting for them, exist only
    // in the parent.
    for (auto it = t.names.begin(); it != t.names.end();)
        it = it->second ? std::next(it) : t.names.erase(it);
    new (&t.objectReady) std::condition_variable;
    t.lock.unlock();
}

Tables &tables()
{
    // Never destroyed: other threads may still call in while the process exits.
    static Tables *instance = [] {
        Tables *made = new Tables;
        ::pthread_atfork(lockTablesForFork, unlockTablesAfterFork, resetTablesInChild);
        return made;
    }();
    return *instance;
}

thread_local std::uint32_t lastError = NM_ERROR_SUCCESS;

// The futex word of a robust mutex holds its owner's thread id (kernel ABI);
// the kernel clears it, setting FUTEX_OWNER_DIED, when the owner ends.
bool ownedByNobody(pthread_mutex_t *mutex)
{
    return (__atomic_load_n(&mutex->__data.__lock, __ATOMIC_ACQUIRE) & FUTEX_TID_MASK) == 0;
}

// ------------------------------------------------------------ ThreadSanitizer
// ThreadSanitizer does not intercept pthread_mutex_clocklock, and does not
// know that a thread that ends hands its robust mutexes on. The timed wait is
// annotated as a try-lock, and a thread that ends releases, in the sanitizer's
// model, what it still owns, as the kernel does.
#if defined(NM_THREAD_SANITIZER)
struct OwnedMutexes {
    std::vector<pthread_mutex_t *> owned;  // once per acquisition
    ~OwnedMutexes()
    {
        for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
            __tsan_mutex_pre_unlock(*it, 0);
            __tsan_mutex_post_unlock(*it, 0);
        }
    }
};
thread_local OwnedMutexes ownedMutexes;

void noteAcquired(pthread_mutex_t *mutex) { ownedMutexes.owned.push_back(mutex); }
void noteReleased(pthread_mutex_t *mutex)
{
    auto &owned = ownedMutexes.owned;
    auto it = std::find(owned.rbegin(), owned.rend(), mutex);
    if (it != owned.rend())
        owned.erase(std::next(it).base());
}
void beforeTimedLock(pthread_mutex_t *mutex) { __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock); }
void afterTimedLock(pthread_mutex_t *mutex, int result)
{
    bool acquired = result == 0 || result == EOWNERDEAD;
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (acquired ? 0 : __tsan_mutex_try_lock_failed), 0);
}
// The sanitizer reports an unlock by a thread that does not own the mutex;
// glibc would refuse it with EPERM, so refuse it before.
bool callerOwns(pthread_mutex_t *mutex)
{
    return (__atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK) == ::gettid();
}
#else
void noteAcquired(pthread_mutex_t *) {}
void noteReleased(pthread_mutex_t *) {}
void beforeTimedLock(pthread_mutex_t *) {}
void afterTimedLock(pthread_mutex_t *, int) {}
bool callerOwns(pthread_mutex_t *) { return true; }
#endif

// ------------------------------------------------------------ objects and handles

void freeUnnamed(Object *object)
{
    ::pthread_mutex_destroy(object->mutex);
    delete object;
}

// Called with the tables locked when an unnamed object has no handle and no
// call in progress: no thread can lock it again, but its owner may still have
// it on its robust list, so the memory stays until nobody owns it.
void retireUnnamed(Tables &t, Object *object)
{
    if (ownedByNobody(object->mutex))
        freeUnnamed(object);
    else
        t.unnamedStillOwned.push_back(object);
}

void freeUnnamedNoLongerOwned(Tables &t)
{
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

nm_handle addHandle(Tables &t, Object *object)
{
    // Handle values are never reused, so a closed handle stays invalid.
    std::uintptr_t value = static_cast<std::uintptr_t>(++t.handlesMade << 2);
    t.handles.emplace(value, object);
    if (!object->named)
        ++object->uses;
    return reinterpret_cast<nm_handle>(value);
}

// The object of an open handle, kept from being freed until unpin.
Object *pin(nm_handle handle)
{
    Tables &t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == t.handles.end())
        return nullptr;
    if (!found->second->named)
        ++found->second->uses;
    return found->second;
}

void unpin(Object *object)
{
    if (object->named)
        return;
    Tables &t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (--object->uses == 0)
        retireUnnamed(t, object);
}

nm_handle createUnnamed(bool initialOwner)
{
    std::unique_ptr<Object> object(new Object);
    object->mutex = &object->ownMutex;
    std::uint32_t error = initMutex(object->mutex, false);
    if (error) {
        lastError = error;
        return nullptr;
    }
    if (initialOwner) {
        ::pthread_mutex_lock(object->mutex);
        noteAcquired(object->mutex);
    }
    Tables &t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    freeUnnamedNoLongerOwned(t);
    nm_handle handle = addHandle(t, object.release());
    lastError = NM_ERROR_SUCCESS;
    return handle;
}

nm_handle createNamed(bool initialOwner, const char16_t *name)
{
    ObjectName parsed;
    std::uint32_t error = parseName(name, parsed);
    if (error) {
        lastError = error;
        return nullptr;
    }
    std::string key = (parsed.scope == Scope::Global ? "G" : "L") + parsed.fileName;
    Tables &t = tables();
    std::unique_lock<std::mutex> guard(t.lock);
    Object *object = nullptr;
    bool created = false;
    while (!object) {
        auto entry = t.names.try_emplace(key, nullptr);
        if (!entry.second) {
            if (entry.first->second)
                object = entry.first->second;
            else
                t.objectReady.wait(guard);
            continue;
        }
        // This thread makes the object; the tables stay free meanwhile, and
        // no internal lock is held while the new mutex is locked.
        std::unique_ptr<Object> made;
        pthread_mutex_t *mutex = nullptr;
        guard.unlock();
        try {
            made.reset(new Object);
            error = openObject(parsed, initialOwner, &mutex, &created);
        } catch (...) {
            error = NM_ERROR_NOT_ENOUGH_MEMORY;
        }
        guard.lock();
        if (error) {
            t.names.erase(key);
            t.objectReady.notify_all();
            lastError = error;
            return nullptr;
        }
        made->mutex = mutex;
        made->named = true;
        object = made.release();
        t.names[key] = object;
        t.objectReady.notify_all();
    }
    if (created && initialOwner)
        noteAcquired(object->mutex);
    nm_handle handle = addHandle(t, object);
    lastError = created ? NM_ERROR_SUCCESS : NM_ERROR_ALREADY_EXISTS;
    return handle;
}

std::uint32_t acquire(pthread_mutex_t *mutex, std::uint32_t milliseconds)
{
    int result = ::pthread_mutex_trylock(mutex);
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
        noteAcquired(mutex);
        lastError = NM_ERROR_SUCCESS;
        return NM_WAIT_OBJECT_0;
    case EOWNERDEAD:
        // The owner ended while holding it; this thread now owns it once.
        // Marked consistent at once, so that it is never unlocked
        // inconsistent (which would make it unusable for everyone).
        ::pthread_mutex_consistent(mutex);
        noteAcquired(mutex);
        lastError = NM_ERROR_SUCCESS;
        return NM_WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
        lastError = NM_ERROR_SUCCESS;
        return NM_WAIT_TIMEOUT;
    case EAGAIN:
        lastError = NM_ERROR_TOO_MANY_POSTS;  // the recursion count is at its limit
        return NM_WAIT_FAILED;
    case ENOTRECOVERABLE:
        lastError = NM_ERROR_BAD_FORMAT;
        return NM_WAIT_FAILED;
    default:
        lastError = errorFromErrno(result);
        return NM_WAIT_FAILED;
    }
}

}  // namespace

extern "C" {

NM_EXTERN(nm_handle) nm_create(const void *security, int initialOwner, const char16_t *name)
{
    if (security) {
        lastError = NM_ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    try {
        if (!name || !name[0])
            return createUnnamed(initialOwner != 0);
        return createNamed(initialOwner != 0, name);
    } catch (...) {
        lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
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
        std::uint32_t result = acquire(object->mutex, milliseconds);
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
        Tables &t = tables();
        std::lock_guard<std::mutex> guard(t.lock);
        auto found = t.handles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == t.handles.end()) {
            lastError = NM_ERROR_INVALID_HANDLE;
            return 0;
        }
        Object *object = found->second;
        t.handles.erase(found);
        if (!object->named && --object->uses == 0)
            retireUnnamed(t, object);
        freeUnnamedNoLongerOwned(t);
        lastError = NM_ERROR_SUCCESS;
        return 1;
    } catch (...) {
        lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
}

NM_EXTERN(uint32_t) nm_last_error(void) { return lastError; }

}  // extern "C"
