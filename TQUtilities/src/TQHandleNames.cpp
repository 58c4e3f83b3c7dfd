// This file contains the names of the handles (TQHandleNames.h): a table of
// chains by handle value, behind a lock that is only ever tried a bounded
// number of times, so that no caller can be held up by it for long, not even
// in a child forked while another thread held it.
#include "TQHandleNames.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <TextLayer/Utf.h>

namespace {

struct NamedHandle {
    TQMutexHandle handle;
    char *name;
    NamedHandle *next;
};

const std::size_t kBucketCount = 256;
NamedHandle *buckets[kBucketCount];
// How many names are kept: with logging off none ever is, and a release
// then looks at this word alone.
std::atomic<std::size_t> keptCount{0};
std::atomic_flag tableLock = ATOMIC_FLAG_INIT;
// The table is held for a few instructions; a caller that finds it taken
// this many times in a row gives way and goes without the name.
const int kLockAttempts = 10000;

std::size_t bucketOf(TQMutexHandle handle)
{
    std::uint64_t value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ull) >> 56) % kBucketCount;
}

bool lockTable()
{
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (!tableLock.test_and_set(std::memory_order_acquire))
            return true;
        std::this_thread::yield();
    }
    return false;
}

void unlockTable()
{
    tableLock.clear(std::memory_order_release);
}

}  // namespace

char *TQHandleNameText(const TQMutexNameUnit *name)
{
    if (name == nullptr)
        return nullptr;
    std::size_t count = 0;
    while (name[count] != 0)
        ++count;
    char *text = static_cast<char *>(std::malloc(textlayer::utf8BoundOfUtf16(count) + 1));
    if (text == nullptr)
        return nullptr;
    text[textlayer::utf16ToUtf8LenientInto(name, count, text)] = '\0';
    return text;
}

void TQHandleNameKeep(TQMutexHandle handle, char *name)
{
    if (name == nullptr)
        return;
    NamedHandle *entry = static_cast<NamedHandle *>(std::malloc(sizeof(NamedHandle)));
    if (entry == nullptr || !lockTable()) {
        std::free(entry);
        std::free(name);
        return;
    }
    NamedHandle *&head = buckets[bucketOf(handle)];
    *entry = NamedHandle{handle, name, head};
    head = entry;
    keptCount.fetch_add(1, std::memory_order_relaxed);
    unlockTable();
}

char *TQHandleNameTake(TQMutexHandle handle)
{
    // A name kept by this thread is seen here: its keeping happened before.
    if (keptCount.load(std::memory_order_relaxed) == 0 || !lockTable())
        return nullptr;
    char *name = nullptr;
    for (NamedHandle **link = &buckets[bucketOf(handle)]; *link != nullptr; link = &(*link)->next) {
        if ((*link)->handle == handle) {
            NamedHandle *found = *link;
            *link = found->next;
            name = found->name;
            std::free(found);
            keptCount.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
    }
    unlockTable();
    return name;
}
