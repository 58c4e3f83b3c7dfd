// This file lets a sweep (Sweep.h) know which named objects the process's
// threads are using at this moment, without making those threads pay for
// telling it on every call.
//
// Contract: before a thread reads anything of a named object that it found
// without the tables lock (through a handle, or by the object's name), it
// announces the object (announce) and reads the object's binding through the
// value announce returns. A binding that is bound and not leaving stays so,
// with the object's mapping, until the thread withdraws (withdraw). A sweep
// that lets an object go first marks its binding leaving, then calls
// makeAnnouncementsVisible, and lets it go only when that returned true and
// no thread has announced it (announcedByAnyThread). Either the thread's
// reading of the binding sees "leaving", or the sweep sees the announcement:
// an announcement is a plain store, and membarrier(2) gives the sweep, once,
// the full barrier that every announcing thread would otherwise need. Where
// membarrier is refused (a seccomp filter, an old kernel), and in
// ThreadSanitizer builds, which do not model it, announcements are
// sequentially consistent stores instead.
//
// Each thread has one record, so it announces one object at a time; a thread
// that ends gives its record back, and records are never freed.
#pragma once

#include <atomic>
#include <cstdint>

#include "SanitizerModel.h"

namespace namedmutex {

struct Object;

struct UseRecord {
    std::atomic<Object *> object{nullptr};
    std::atomic<bool> taken{false};
    UseRecord *next = nullptr;  // every record made, newest first; set before it is published
};

// Every record made; never freed.
extern std::atomic<UseRecord *> useRecords;
// Whether announcements must be sequentially consistent (membarrier refused).
extern std::atomic<bool> announcementsFenced;

// This thread's record, or null before its first announcement.
extern __attribute__((tls_model("initial-exec"))) thread_local UseRecord *thisThreadsRecord;

// Gives this thread a record: a free one or a new one. Never fails (a new
// record is a few bytes; without them the process has no memory left to call in).
UseRecord *takeUseRecord() __attribute__((noinline));

// Announces `object` and returns its binding as read after the announcement.
inline std::uint64_t announce(Object *object, const std::atomic<std::uint64_t> &binding)
{
    UseRecord *record = thisThreadsRecord;
    if (__builtin_expect(record == nullptr, 0))
        record = takeUseRecord();
#if defined(NAMEDMUTEX_THREAD_SANITIZER)
    record->object.store(object, std::memory_order_seq_cst);
    return binding.load(std::memory_order_seq_cst);
#else
    if (__builtin_expect(announcementsFenced.load(std::memory_order_relaxed), 0)) {
        record->object.store(object, std::memory_order_seq_cst);
        return binding.load(std::memory_order_seq_cst);
    }
    record->object.store(object, std::memory_order_release);
    // Only the compiler must keep the store before the load; the sweep's
    // membarrier stands in for the processor's barrier.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return binding.load(std::memory_order_acquire);
#endif
}

// Ends this thread's announcement: what it did with the object (a handle's
// slot opened, say) is seen by a sweep that reads the record afterwards.
inline void withdraw() { thisThreadsRecord->object.store(nullptr, std::memory_order_release); }

// For a sweep: makes every announcement made before the call visible to the
// loads after it, and every store before it (the leaving marks) to the
// announcers' later loads. False when that cannot be had: let nothing go.
bool makeAnnouncementsVisible();

// For a sweep, after makeAnnouncementsVisible: whether any thread announces `object`.
bool announcedByAnyThread(const Object *object);

// In a forked child, whose only thread is the one that forked: the other
// threads' records are free again.
void forgetOtherThreadsUses();

}  // namespace namedmutex
