// This file is the one place that reads or writes the fields of glibc's
// pthread_mutex_t: the robust mutex's futex word (its owner's thread id and
// the kernel's bits, a kernel interface), its recursion count, and the kind
// glibc records at initialisation. Everything else in the module, its tests
// and its benchmarks go through these functions.
#pragma once

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>

namespace namedmutex {

// The futex word of a robust mutex: the owner's thread id, FUTEX_WAITERS and
// FUTEX_OWNER_DIED (kernel ABI). The kernel clears the id and sets
// FUTEX_OWNER_DIED when the owner ends.
inline std::uint32_t futexWord(const pthread_mutex_t *mutex)
{
    return static_cast<std::uint32_t>(__atomic_load_n(&mutex->__data.__lock, __ATOMIC_ACQUIRE));
}
inline std::uint32_t ownerOf(std::uint32_t word) { return word & FUTEX_TID_MASK; }
inline bool diedBitWithOwner(std::uint32_t word) { return (word & FUTEX_OWNER_DIED) != 0 && ownerOf(word) != 0; }
inline bool ownedByNobody(const pthread_mutex_t *mutex) { return ownerOf(futexWord(mutex)) == 0; }

// The futex word of a copy of a mutex's bytes (a reading does not map).
inline std::uint32_t futexWordOfCopy(const void *mutexBytes)
{
    pthread_mutex_t copy;
    std::memcpy(&copy, mutexBytes, sizeof copy);
    return static_cast<std::uint32_t>(copy.__data.__lock);
}

// How many times the owner holds it; 1 right after a first acquisition.
inline unsigned recursionCount(const pthread_mutex_t *mutex) { return mutex->__data.__count; }
// Where the count lives, for tests that put it at its limit.
inline unsigned *recursionCountField(pthread_mutex_t *mutex) { return &mutex->__data.__count; }

// Whether the mutex still carries the kind glibc wrote when `made` was
// initialised with the same attributes: a zeroed or overwritten mutex is a
// plain mutex to glibc, which may block its own owner forever.
inline bool sameKindAs(const pthread_mutex_t *mutex, const pthread_mutex_t *made)
{
    return __atomic_load_n(&mutex->__data.__kind, __ATOMIC_RELAXED) == made->__data.__kind;
}

// Whether a thread of that id exists in this process's PID namespace. A
// thread id is accepted by kill(), which signals nothing with 0.
inline bool threadExists(std::uint32_t thread)
{
    return ::kill(static_cast<pid_t>(thread), 0) == 0 || errno == EPERM;
}

// Makes a word that names an owner what the kernel makes it when that owner
// ends, so that the next taker gets the mutex as abandoned. Changes nothing
// when the word is no longer `word`.
inline void markOwnerGone(pthread_mutex_t *mutex, std::uint32_t word)
{
    int expected = static_cast<int>(word);
    int gone = static_cast<int>((word & FUTEX_WAITERS) | FUTEX_OWNER_DIED);
    __atomic_compare_exchange_n(&mutex->__data.__lock, &expected, gone, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
}

// The word names an owner that does not exist here (a word written by hand,
// or by a process that could not tell its threads): made what the kernel
// makes it when an owner ends, so that the next taker gets it as abandoned
// instead of a wait the kernel refuses (glibc aborts on that refusal) or one
// that never ends. True when the word was changed, or changed meanwhile.
inline bool markOwnerGoneIfMissing(pthread_mutex_t *mutex)
{
    std::uint32_t word = futexWord(mutex);
    std::uint32_t owner = ownerOf(word);
    if (owner == 0 || threadExists(owner))
        return false;
    markOwnerGone(mutex, word);
    return true;
}

// A mutex just initialised, that nobody can see yet, made as one whose owner
// ended: it stands for an object whose owner ended holding it.
inline void makeAbandoned(pthread_mutex_t *mutex)
{
    __atomic_store_n(&mutex->__data.__lock, static_cast<int>(FUTEX_OWNER_DIED), __ATOMIC_RELEASE);
}

}  // namespace namedmutex
