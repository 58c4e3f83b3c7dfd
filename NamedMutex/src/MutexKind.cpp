// This file asks the kernel which kind of mutex this process can wait on, and
// makes mutexes of a kind.
#include "MutexKind.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "NamedMutex/NamedMutex.h"
#include "RobustMutex.h"
#include "SystemCalls.h"

#ifndef FUTEX_LOCK_PI2
#define FUTEX_LOCK_PI2 13
#endif

namespace namedmutex {

namespace {

// glibc times out a wait on a priority-inheritance mutex on the monotonic
// clock with FUTEX_LOCK_PI2; without it (ENOSYS from the kernel) such a wait
// fails with EINVAL at once. Taking a free word of this thread's own shows
// whether the operation is there; the word needs no release.
bool kernelTimesOutHandOffWaits()
{
    unsigned int word = 0;
    return ::syscall(SYS_futex, &word, FUTEX_LOCK_PI2 | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0) == 0;
}

}  // namespace

MutexKind kindThisProcessMakes()
{
    static const MutexKind kind = kernelTimesOutHandOffWaits() ? MutexKind::HandOff : MutexKind::Barging;
    return kind;
}

bool canWaitOn(MutexKind kind) { return kind == MutexKind::Barging || kindThisProcessMakes() == MutexKind::HandOff; }

std::uint32_t initMutex(pthread_mutex_t *mutex, MutexKind kind, bool processShared)
{
    pthread_mutexattr_t attributes;
    int result = ::pthread_mutexattr_init(&attributes);
    if (result)
        return errorFromErrno(result);
    result = ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (!result)
        result = ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (!result)
        result = ::pthread_mutexattr_setprotocol(&attributes,
                                                 kind == MutexKind::HandOff ? PTHREAD_PRIO_INHERIT : PTHREAD_PRIO_NONE);
    if (!result)
        result = ::pthread_mutexattr_setpshared(&attributes,
                                                processShared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
    if (!result)
        result = ::pthread_mutex_init(mutex, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    return result ? errorFromErrno(result) : NM_ERROR_SUCCESS;
}

bool madeAs(const pthread_mutex_t *mutex, MutexKind kind)
{
    // One of each kind, made as objects' mutexes are made, never used.
    static const struct Made {
        pthread_mutex_t mutexes[2];
        bool ok[2];
        Made()
        {
            ok[0] = initMutex(&mutexes[0], MutexKind::HandOff, true) == NM_ERROR_SUCCESS;
            ok[1] = initMutex(&mutexes[1], MutexKind::Barging, true) == NM_ERROR_SUCCESS;
        }
    } made;
    const int which = kind == MutexKind::HandOff ? 0 : 1;
    return made.ok[which] && sameKindAs(mutex, &made.mutexes[which]);
}

}  // namespace namedmutex
