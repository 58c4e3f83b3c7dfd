// This file contains the clock and the process's identity on Linux: the
// real-time clock, the process id and the thread id, each kept so that an
// entry costs no system call for them.
//
// Contract (KSPlatform.h): nowMs, processId, threadId. The ids are right in
// every process and thread, however the process was forked.
#include "KSPlatform.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <new>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrum::platform {

namespace {

// getpid is a real system call, made for every entry; the id is kept instead
// in a page that the kernel empties in every child a fork makes
// (MADV_WIPEONFORK), so a child asks afresh however it was forked, without a
// handler that some ways of forking skip. Null when the kernel cannot wipe
// pages: then every entry asks.
std::atomic<pid_t> *processIdSlot()
{
    static std::atomic<pid_t> *const slot = []() -> std::atomic<pid_t> * {
#ifdef MADV_WIPEONFORK
        long pageSize = sysconf(_SC_PAGESIZE);
        size_t size = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
        void *page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            return nullptr;
        if (madvise(page, size, MADV_WIPEONFORK) != 0) {
            munmap(page, size);
            return nullptr;
        }
        // A wiped page holds zeros, which is "not known yet".
        return new (page) std::atomic<pid_t>(0);
#else
        return nullptr;
#endif
    }();
    return slot;
}

}  // namespace

std::int64_t nowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::uint32_t processId()
{
    std::atomic<pid_t> *slot = processIdSlot();
    if (slot == nullptr)
        return static_cast<std::uint32_t>(getpid());
    pid_t id = slot->load(std::memory_order_relaxed);
    if (id == 0) {
        id = getpid();
        slot->store(id, std::memory_order_relaxed);
    }
    return static_cast<std::uint32_t>(id);
}

std::uint32_t threadId()
{
    // gettid is a system call too; each thread keeps its id with the process
    // id it was found in. A child made by fork runs on a copy of the forking
    // thread, with that thread's kept pair; its process id differs from the
    // kept one (the forking process still lived), so it asks afresh.
    struct Kept {
        pid_t process = 0;
        pid_t thread = 0;
    };
    static thread_local Kept kept;
    const pid_t process = static_cast<pid_t>(processId());
    if (kept.process != process) {
        kept.thread = static_cast<pid_t>(syscall(SYS_gettid));
        kept.process = process;
    }
    return static_cast<std::uint32_t>(kept.thread);
}

}  // namespace kestrum::platform
