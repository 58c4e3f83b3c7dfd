// This file keeps the threads' use records and gives a sweep its one barrier
// (Uses.h).
#include "Uses.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

namespace namedmutex {

std::atomic<UseRecord *> useRecords{nullptr};
std::atomic<bool> announcementsFenced{false};
__attribute__((tls_model("initial-exec"))) thread_local UseRecord *thisThreadsRecord = nullptr;

namespace {

#if !defined(NAMEDMUTEX_THREAD_SANITIZER)
int membarrier(int command) { return static_cast<int>(::syscall(__NR_membarrier, command, 0, 0)); }
#endif

// Asked once, before the first record is handed out, so that no thread
// announces in one way while a sweep counts on the other.
void chooseHowToAnnounce()
{
    static const bool chosen = [] {
#if !defined(NAMEDMUTEX_THREAD_SANITIZER)
        if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0)
            announcementsFenced.store(true, std::memory_order_relaxed);
#endif
        return true;
    }();
    (void)chosen;
}

// A thread that ends gives its record back.
struct RecordReturn {
    ~RecordReturn()
    {
        if (UseRecord *record = thisThreadsRecord) {
            thisThreadsRecord = nullptr;
            record->object.store(nullptr, std::memory_order_release);
            record->taken.store(false, std::memory_order_release);
        }
    }
};

}  // namespace

UseRecord *takeUseRecord()
{
    chooseHowToAnnounce();
    UseRecord *record = nullptr;
    for (UseRecord *each = useRecords.load(std::memory_order_acquire); each; each = each->next) {
        bool expected = false;
        if (!each->taken.load(std::memory_order_relaxed) &&
            each->taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            record = each;
            break;
        }
    }
    if (!record) {
        record = new UseRecord;
        record->taken.store(true, std::memory_order_relaxed);
        UseRecord *head = useRecords.load(std::memory_order_relaxed);
        do
            record->next = head;
        while (!useRecords.compare_exchange_weak(head, record, std::memory_order_acq_rel));
    }
    static thread_local RecordReturn returnAtExit;
    (void)&returnAtExit;
    thisThreadsRecord = record;
    return record;
}

bool makeAnnouncementsVisible()
{
#if defined(NAMEDMUTEX_THREAD_SANITIZER)
    // The leaving marks and the announcements are sequentially consistent.
    return true;
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (announcementsFenced.load(std::memory_order_relaxed))
        return true;
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
        return true;
    // A process that cannot have the barrier any more lets nothing go.
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
           membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
#endif
}

bool announcedByAnyThread(const Object *object)
{
    for (UseRecord *each = useRecords.load(std::memory_order_acquire); each; each = each->next)
        if (each->object.load(std::memory_order_seq_cst) == object)
            return true;
    return false;
}

void forgetOtherThreadsUses()
{
    for (UseRecord *each = useRecords.load(std::memory_order_acquire); each; each = each->next)
        if (each != thisThreadsRecord && each->taken.load(std::memory_order_relaxed)) {
            // A free record announces nothing: it is left as it is, unwritten.
            each->object.store(nullptr, std::memory_order_relaxed);
            each->taken.store(false, std::memory_order_relaxed);
        }
}

}  // namespace namedmutex
