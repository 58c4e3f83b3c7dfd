// This file tells ThreadSanitizer about timed waits and about the mutexes a
// thread still owns when it ends, which the kernel hands on.
#include "SanitizerModel.h"

#if defined(NAMEDMUTEX_THREAD_SANITIZER)

#include <errno.h>
#include <linux/futex.h>
#include <sanitizer/tsan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "RobustMutex.h"

namespace namedmutex {

namespace {

// A thread that ends releases, in the sanitizer's model, what it still owns.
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

}  // namespace

void noteAcquired(pthread_mutex_t *mutex) { ownedMutexes.owned.push_back(mutex); }

void noteReleased(pthread_mutex_t *mutex)
{
    auto &owned = ownedMutexes.owned;
    auto it = std::find(owned.rbegin(), owned.rend(), mutex);
    if (it != owned.rend())
        owned.erase(std::next(it).base());
}

// The timed wait is annotated as a try-lock.
void beforeTimedLock(pthread_mutex_t *mutex) { __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock); }

void afterTimedLock(pthread_mutex_t *mutex, int result)
{
    bool acquired = result == 0 || result == EOWNERDEAD;
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (acquired ? 0 : __tsan_mutex_try_lock_failed), 0);
}

bool callerOwns(pthread_mutex_t *mutex)
{
    return ownerOf(futexWord(mutex)) == static_cast<std::uint32_t>(::gettid());
}

}  // namespace namedmutex

#endif
