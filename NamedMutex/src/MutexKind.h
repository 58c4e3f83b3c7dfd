// This file decides which kind of mutex this process makes, makes one, and
// says whether this process can wait on a mutex of a given kind. The kernel is
// asked once per process; every process of the machine asks the same kernel,
// and an object records its kind, so all of them agree on every object.
#pragma once

#include <pthread.h>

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

// CLOCK_MONOTONIC now, in nanoseconds (a vDSO call, no system call).
std::uint64_t monotonicNow();

}  // namespace namedmutex
