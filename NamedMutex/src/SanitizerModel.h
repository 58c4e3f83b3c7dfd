// This file keeps ThreadSanitizer's model of the mutexes true where the
// sanitizer cannot see for itself: it does not intercept
// pthread_mutex_clocklock, and does not know that a thread that ends hands its
// robust mutexes on.
//
// Contract: the module calls noteAcquired once per acquisition (also the
// initial owner's and an abandoned one's) and noteReleased once per release,
// on the thread that acquired or released; a timed lock is bracketed by
// beforeTimedLock and afterTimedLock; a release is attempted only when
// callerOwns says the calling thread owns the mutex. Outside ThreadSanitizer
// builds all of these are empty inline functions and callerOwns is true.
#pragma once

#include <pthread.h>

#if defined(__SANITIZE_THREAD__)
#define NAMEDMUTEX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NAMEDMUTEX_THREAD_SANITIZER 1
#endif
#endif

namespace namedmutex {

#if defined(NAMEDMUTEX_THREAD_SANITIZER)
void noteAcquired(pthread_mutex_t *mutex);
void noteReleased(pthread_mutex_t *mutex);
void beforeTimedLock(pthread_mutex_t *mutex);
void afterTimedLock(pthread_mutex_t *mutex, int result);
// The sanitizer reports an unlock by a thread that does not own the mutex;
// glibc would refuse it with EPERM, so the module refuses it before.
bool callerOwns(pthread_mutex_t *mutex);
#else
inline void noteAcquired(pthread_mutex_t *) {}
inline void noteReleased(pthread_mutex_t *) {}
inline void beforeTimedLock(pthread_mutex_t *) {}
inline void afterTimedLock(pthread_mutex_t *, int) {}
inline bool callerOwns(pthread_mutex_t *) { return true; }
#endif

}  // namespace namedmutex
