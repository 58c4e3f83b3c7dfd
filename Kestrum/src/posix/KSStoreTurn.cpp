// This file contains the store's turn on Linux (KSStoreTurn.h): the flock,
// the doorbells in /dev/shm, and the bounded wait between them.
#include <ErrorKept/StandardStreamsKept.h>

#include "KSStoreTurn.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrum::platform {

namespace {

struct Doorbell {
    std::atomic<std::uint32_t> rung;    // the futex word: counts the rings
    std::atomic<std::uint32_t> asleep;  // set by a waiter before it sleeps, cleared by the ring
};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

// Doorbells are shared by the stores whose identities fall on the same one:
// a waiter woken for another store only looks again.
const std::size_t kDoorbellCount = 64;

}  // namespace

// The user's doorbells, and when a writer last began to wait at any of them:
// only when that was recently does a writer that gives its turn back ask for
// its store's identity (a system call) to find its doorbell. A waiter renews
// the time each time it goes to sleep, and sleeps no longer than its
// patience, so every waiter is recent; one killed in its wait is forgotten
// after kRecentWaitMs.
struct Doorbells {
    std::atomic<std::uint32_t> lastWaitMs;  // the coarse monotonic clock in milliseconds, modulo 2^32
    std::uint32_t reserved[15];
    Doorbell bells[kDoorbellCount];
};

namespace {

const long kStoreTurnPatienceNs = 20 * 1000000L;
const std::uint32_t kRecentWaitMs = 50;
const int kStoreTurnAttemptsAwake = 8;

int openRetrying(const char *path, int flags)
{
    int fd;
    do
        fd = open(path, flags, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The doorbell of the store open at fd, or null.
Doorbell *doorbellOf(Doorbells *bells, int fd)
{
    struct stat store;
    if (bells == nullptr || fstat(fd, &store) != 0)
        return nullptr;
    std::uint64_t identity = static_cast<std::uint64_t>(store.st_ino) * 0x9E3779B97F4A7C15ull ^
                             static_cast<std::uint64_t>(store.st_dev);
    return &bells->bells[(identity >> 32) % kDoorbellCount];
}

std::int64_t monotonicNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The coarse monotonic clock in milliseconds, modulo 2^32: the time a waiter
// notes and the giver compares it with, both read without asking the clock's
// hardware (a giver reads it at every entry).
std::uint32_t coarseMs32()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

bool tryStoreTurn(int fd, StoreTurn *turn)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        *turn = StoreTurn::taken;
        return true;
    }
    if (errno == EWOULDBLOCK || errno == EINTR)
        return false;
    *turn = StoreTurn::noLocks;
    return true;
}

}  // namespace


// The user's doorbells, mapped once for the life of the process (a mapping,
// unlike a descriptor, cannot be closed and reused by the host program), or
// null when they cannot be had: then a waiter looks again every millisecond.
// The file is the user's own and private. Zeros are a valid state, so any
// writer may create it and no one sets it up; and nothing in it can be left
// wrong for long: a waiter killed in its sleep leaves a flag that costs one
// needless ring later, and a time that is forgotten. Its pages are reserved
// before it is mapped: a page of a sparse file on a full /dev/shm would be
// had only when first touched, and its lack would kill the process with
// SIGBUS; a file whose pages cannot be had is not used.
Doorbells *doorbells()
{
    static std::atomic<Doorbells *> mapped{nullptr};
    static std::atomic<bool> unavailable{false};
    Doorbells *bells = mapped.load(std::memory_order_acquire);
    if (bells != nullptr || unavailable.load(std::memory_order_relaxed))
        return bells;
    const std::size_t size = sizeof(Doorbells);
    char path[64];
    std::snprintf(path, sizeof path, "/dev/shm/kestrum-%u.doorbells", static_cast<unsigned>(geteuid()));
    int fd;
    {
        errorkept::StandardStreamsKept streamsKept;  // the doorbells are mapped, never a standard stream
        fd = openRetrying(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    struct stat status;
    void *page = MAP_FAILED;
    // Another user's file at the name (/dev/shm is open to all) is not used.
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
        (status.st_mode & 077) == 0 && posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0)
        page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0)
        close(fd);
    if (page == MAP_FAILED) {
        unavailable.store(true, std::memory_order_relaxed);
        return nullptr;
    }
    // Threads that mapped the file at the same time keep the first mapping.
    Doorbells *mine = static_cast<Doorbells *>(page);
    if (!mapped.compare_exchange_strong(bells, mine, std::memory_order_acq_rel)) {
        munmap(page, size);
        return bells;
    }
    return mine;
}

// A file system without such locks has no turns.
StoreTurn takeStoreTurn(int fd, Doorbells *bells)
{
    StoreTurn turn = StoreTurn::noLocks;
    if (tryStoreTurn(fd, &turn))
        return turn;
    // A turn lasts a few microseconds: a writer that finds it taken looks
    // again a few times, giving way to others, before it goes to sleep.
    for (int attempt = 0; attempt < kStoreTurnAttemptsAwake; ++attempt) {
        sched_yield();
        if (tryStoreTurn(fd, &turn))
            return turn;
    }
    const std::int64_t deadline = monotonicNs() + kStoreTurnPatienceNs;
    Doorbell *bell = doorbellOf(bells, fd);
    for (;;) {
        // Time and flag first, then look: a turn given back after the look
        // rings anew, and the futex then does not wait.
        std::uint32_t rung = 0;
        if (bell != nullptr) {
            bells->lastWaitMs.store(coarseMs32());
            bell->asleep.store(1);
            rung = bell->rung.load();
        }
        if (tryStoreTurn(fd, &turn))
            break;
        const std::int64_t left = deadline - monotonicNs();
        if (left <= 0) {
            turn = StoreTurn::notInTime;
            break;
        }
        struct timespec pause = {0, bell != nullptr ? left : (left < 1000000 ? left : 1000000)};
        if (bell != nullptr)
            syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&bell->rung), FUTEX_WAIT, rung, &pause,
                    nullptr, 0);
        else
            nanosleep(&pause, nullptr);
    }
    return turn;
}

// Wakes all who sleep at the store's doorbell, to look again (they may wait
// for other stores on the same one). LOCK_UN, rather than the close alone, also ends the turn when a child
// forked meanwhile shares the open file.
void giveBackStoreTurn(int fd, Doorbells *bells)
{
    flock(fd, LOCK_UN);
    // Signed: a wait noted a moment ago may read as just after now.
    if (bells == nullptr ||
        static_cast<std::int32_t>(coarseMs32() - bells->lastWaitMs.load()) > static_cast<std::int32_t>(kRecentWaitMs))
        return;
    Doorbell *bell = doorbellOf(bells, fd);
    if (bell != nullptr && bell->asleep.exchange(0) != 0) {
        bell->rung.fetch_add(1);
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&bell->rung), FUTEX_WAKE, INT_MAX, nullptr, nullptr,
                0);
    }
}

}  // namespace kestrum::platform
