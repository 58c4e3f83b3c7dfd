// This file contains the platform primitives on Linux: the real-time clock,
// the process's identity, appending to the store, and the /dev/log socket.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1  // program_invocation_short_name
#endif

#include "KSPlatform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrum::platform {

namespace {

// Where the system's log daemon reads datagrams. openlog/syslog are not used:
// their state is process-wide and would disturb the host program's own use.
const char kSystemLogSocket[] = "/dev/log";
// The facility number of user-level messages: priority = 1 * 8 + severity.
const int kUserFacility = 1;

// ------------------------------------------------------------ the process id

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

int openStore(const char *path, int flags)
{
    int fd;
    do
        fd = open(path, flags, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// ------------------------------------------------------------ the store's turn

// The store's writers take turns through an exclusive flock on the file, held
// for one entry. A writer that finds the turn taken sleeps on the store's
// doorbell, a futex word in a small file of the user's in /dev/shm, and the
// writer that gives the turn back rings it when someone sleeps there; so a
// waiter wakes when the turn is free, without polling, and no thread, timer
// or signal is involved. The lock itself stays with the kernel, which gives
// it back when its holder dies. A holder that does not ring (one stopped or
// killed in its turn, or another program that locks the file) keeps a
// waiter at most kStoreTurnPatienceNs.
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

// The user's doorbells, and when a writer last began to wait at any of them:
// only when that was recently does a writer that gives its turn back ask for
// its store's identity (a system call) to find its doorbell. A waiter renews
// the time each time it goes to sleep, and sleeps no longer than its
// patience, so every waiter is recent; one killed in its wait is forgotten
// after kRecentWaitMs.
struct Doorbells {
    std::atomic<std::uint32_t> lastWaitMs;  // the monotonic clock in milliseconds, modulo 2^32
    std::uint32_t reserved[15];
    Doorbell bells[kDoorbellCount];
};

const long kStoreTurnPatienceNs = 20 * 1000000L;
const std::uint32_t kRecentWaitMs = 50;
const int kStoreTurnAttemptsAwake = 8;

// The user's doorbells, mapped once for the life of the process (a mapping,
// unlike a descriptor, cannot be closed and reused by the host program), or
// null when they cannot be had: then a waiter looks again every millisecond.
// The file is the user's own and private. Zeros are a valid state, so any
// writer may create it and no one sets it up; and nothing in it can be left
// wrong for long: a waiter killed in its sleep leaves a flag that costs one
// needless ring later, and a time that is forgotten.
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
    int fd = openStore(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat status;
    void *page = MAP_FAILED;
    // Another user's file at the name (/dev/shm is open to all) is not used.
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
        (status.st_mode & 077) == 0 &&
        (static_cast<std::size_t>(status.st_size) >= size || ftruncate(fd, static_cast<off_t>(size)) == 0))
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

std::uint32_t monotonicMs32()
{
    return static_cast<std::uint32_t>(monotonicNs() / 1000000);
}

enum class StoreTurn { taken, notInTime, noLocks };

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

// Takes the turn at the store open at fd, waiting for it at most
// kStoreTurnPatienceNs; a file system without such locks has no turns.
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
            bells->lastWaitMs.store(monotonicMs32());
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

// Gives the turn back and, when someone sleeps at the store's doorbell, wakes
// them all to look again (they may wait for other stores on the same one).
// LOCK_UN, rather than the close alone, also ends the turn when a child
// forked meanwhile shares the open file.
void giveBackStoreTurn(int fd, Doorbells *bells)
{
    flock(fd, LOCK_UN);
    if (bells == nullptr || monotonicMs32() - bells->lastWaitMs.load() > kRecentWaitMs)
        return;
    Doorbell *bell = doorbellOf(bells, fd);
    if (bell != nullptr && bell->asleep.exchange(0) != 0) {
        bell->rung.fetch_add(1);
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&bell->rung), FUTEX_WAKE, INT_MAX, nullptr, nullptr,
                0);
    }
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

std::string programName()
{
    return program_invocation_short_name ? program_invocation_short_name : "";
}

StoreResult appendToStore(const std::string &line)
{
    const char *path = std::getenv("KESTRUM_STORE");
    if (path == nullptr || *path == '\0')
        return StoreResult::unset;
    // Opened for this entry alone: a descriptor kept between entries could
    // find its number closed and reused by the host program, and an entry
    // written there would land in one of the host's own files. O_NOFOLLOW:
    // a symlink that another user planted at the path, in a directory open
    // to all, must not steer the entry, or the file's creation, elsewhere.
    // O_NONBLOCK: a FIFO at the path with no reader, or a full one, loses
    // the entry instead of stopping the caller; a regular file is unaffected.
    // The store is opened for reading too, to look at its last byte; a file
    // this process may only write gets its entry without the look.
    const int flags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = openStore(path, O_RDWR | flags);
    const bool readable = fd >= 0;
    if (fd < 0)
        fd = openStore(path, O_WRONLY | flags);
    if (fd < 0)
        return StoreResult::failed;

    // A writer killed in the middle of its entry can leave a line without its
    // end, and the next entry must not be glued to it and lost with it. The
    // writers take turns, so that what the last byte shows is another
    // writer's finished entry or such a fragment, never an append still in
    // progress. A writer that cannot have its turn in time appends all the
    // same, without looking, and starts its entry with a line end: readers
    // may then find an empty line, never two entries on one.
    bool lineEndFirst = false;
    Doorbells *bells = nullptr;
    StoreTurn turn = StoreTurn::noLocks;
    if (readable) {
        bells = doorbells();
        turn = takeStoreTurn(fd, bells);
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) {
            // No positions: a FIFO. Opened for reading too, it would take the
            // entry with no one there to read it; opened for writing only, it
            // refuses it then.
            if (turn == StoreTurn::taken)
                giveBackStoreTurn(fd, bells);
            close(fd);
            turn = StoreTurn::noLocks;
            fd = openStore(path, O_WRONLY | flags);
            if (fd < 0)
                return StoreResult::failed;
        } else if (turn == StoreTurn::notInTime) {
            lineEndFirst = true;
        } else if (turn == StoreTurn::taken && end > 0) {
            char last = '\n';
            lineEndFirst = pread(fd, &last, 1, end - 1) == 1 && last != '\n';
        }
    }

    // One write: O_APPEND makes it land whole at the end of the file. A short
    // write is not continued, since a second write could be split from the
    // first.
    char lineEnd = '\n';
    struct iovec parts[2] = {{&lineEnd, 1}, {const_cast<char *>(line.data()), line.size()}};
    const int first = lineEndFirst ? 0 : 1;
    const ssize_t wanted = static_cast<ssize_t>(line.size()) + (lineEndFirst ? 1 : 0);
    ssize_t written;
    do
        written = writev(fd, parts + first, 2 - first);
    while (written < 0 && errno == EINTR);
    if (turn == StoreTurn::taken)
        giveBackStoreTurn(fd, bells);
    close(fd);
    return written == wanted ? StoreResult::written : StoreResult::failed;
}

bool writeSystemLog(const EntryRecord &entry)
{
    // RFC 3164: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT", the time in local time.
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t timeMs = entry.timeMs;
    time_t seconds = static_cast<time_t>(timeMs >= 0 ? timeMs / 1000 : (timeMs - 999) / 1000);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr)
        return false;
    char header[64];
    std::snprintf(header, sizeof header, "<%d>%s %2d %02d:%02d:%02d ", kUserFacility * 8 + entry.severity,
                  months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string datagram = header;
    datagram += logName(entry);
    datagram += '[' + std::to_string(entry.processId) + "]: ";
    datagram += entry.text;

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kSystemLogSocket, sizeof kSystemLogSocket);
    bool sent = false;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
        // Never waits for a busy log daemon: a full socket loses the entry.
        ssize_t result;
        do
            result = send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (result < 0 && errno == EINTR);
        sent = result == static_cast<ssize_t>(datagram.size());
    }
    close(fd);
    return sent;
}

}  // namespace kestrum::platform
