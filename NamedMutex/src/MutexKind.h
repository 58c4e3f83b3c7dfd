// This file decides which kind of mutex this process makes, makes one, and
// says whether this process can wait on a mutex of a given kind. The kernel is
// asked once per process; every process of the machine asks the same kernel,
// and an object records its kind, so all of them agree on every object.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "Layout.h"

namespace namedmutex {

// HandOff when the kernel can time out a priority-inheritance wait on the
// monotonic clock (FUTEX_LOCK_PI2, Linux 5.14 and later), else Barging.
MutexKind kindThisProcessMakes();

// Whether this process can wait on a mutex of that kind with a time-out on
// the monotonic clock: a HandOff mutex needs FUTEX_LOCK_PI2.
bool canWaitOn(MutexKind kind);

// Initialises a robust, recursive mutex of that kind, shared between
// processes or private to this one. 0 or an error code.
std::uint32_t initMutex(pthread_mutex_t *mutex, MutexKind kind, bool processShared);

// Whether the mutex carries what glibc writes when it initialises a shared
// mutex of that kind (RobustMutex.h).
bool madeAs(const pthread_mutex_t *mutex, MutexKind kind);

// CLOCK_MONOTONIC_COARSE now, in nanoseconds: the monotonic clock as of the
// last timer tick, never ahead of CLOCK_MONOTONIC. A vDSO read of a few
// nanoseconds, for the store of each new owner.
inline std::uint64_t coarseMonotonicNow()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}
// CLOCK_MONOTONIC now, in nanoseconds (a vDSO call, no system call).
inline std::uint64_t monotonicNow()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace namedmutex
