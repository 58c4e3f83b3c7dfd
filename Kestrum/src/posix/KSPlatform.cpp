// This file contains the platform primitives on Linux: the real-time clock,
// the process's identity, appending to the store, and the /dev/log socket.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1  // program_invocation_short_name
#endif

#include "KSPlatform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Where the system's log daemon reads datagrams. openlog/syslog are not used:
// their state is process-wide and would disturb the host program's own use.
const char kSystemLogSocket[] = "/dev/log";
// The facility number of user-level messages: priority = 1 * 8 + severity.
const int kUserFacility = 1;
// How long a writer waits for its turn at the store before losing its entry.
const long kStoreTurnPatienceMs = 2000;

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

enum class storeTurn { taken, notInTime, noLocks };

// The store's writers take turns through an exclusive lock on the whole file,
// held for one entry. A writer that cannot have its turn within a short while
// loses its entry rather than wait on; a file system without such locks keeps
// the plain append.
storeTurn takeStoreTurn(int fd)
{
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    for (long pauseMs = 0;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return storeTurn::taken;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return storeTurn::noLocks;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsedMs = (now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000;
        if (elapsedMs > kStoreTurnPatienceMs)
            return storeTurn::notInTime;
        if (pauseMs == 0) {
            sched_yield();
        } else {
            struct timespec pause = {0, pauseMs * 1000000};
            nanosleep(&pause, nullptr);
        }
        pauseMs = pauseMs < 4 ? pauseMs + 1 : 4;
    }
}

}  // namespace

std::int64_t ksPlatformNowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::uint32_t ksPlatformProcessId()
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

std::string ksPlatformProgramName()
{
    return program_invocation_short_name ? program_invocation_short_name : "";
}

ksStoreResult ksPlatformAppendToStore(const std::string &line)
{
    const char *path = std::getenv("KESTRUM_STORE");
    if (path == nullptr || *path == '\0')
        return ksStoreResult::unset;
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
        return ksStoreResult::failed;

    // A writer killed in the middle of its entry can leave a line without its
    // end, and the next entry must not be glued to it and lost with it. The
    // writers take turns through a lock on the file, so that what the last
    // byte shows is another writer's finished entry or such a fragment,
    // never an append still in progress.
    bool afterFragment = false;
    if (readable) {
        const storeTurn turn = takeStoreTurn(fd);
        if (turn == storeTurn::notInTime) {
            close(fd);
            return ksStoreResult::failed;
        }
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) {
            // No positions: a FIFO. Opened for reading too, it would take the
            // entry with no one there to read it; opened for writing only, it
            // refuses it then.
            close(fd);
            fd = openStore(path, O_WRONLY | flags);
            if (fd < 0)
                return ksStoreResult::failed;
        } else if (turn == storeTurn::taken && end > 0) {
            char last = '\n';
            afterFragment = pread(fd, &last, 1, end - 1) == 1 && last != '\n';
        }
    }

    // One write: O_APPEND makes it land whole at the end of the file. A short
    // write is not continued, since a second write could be split from the
    // first. After a fragment the entry starts with a line end of its own.
    char lineEnd = '\n';
    struct iovec parts[2] = {{&lineEnd, 1}, {const_cast<char *>(line.data()), line.size()}};
    const int first = afterFragment ? 0 : 1;
    const ssize_t wanted = static_cast<ssize_t>(line.size()) + (afterFragment ? 1 : 0);
    ssize_t written;
    do
        written = writev(fd, parts + first, 2 - first);
    while (written < 0 && errno == EINTR);
    close(fd);  // gives up the turn
    return written == wanted ? ksStoreResult::written : ksStoreResult::failed;
}

bool ksPlatformWriteSystemLog(const ksEntryRecord &entry)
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
    datagram += ksLogName(entry);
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
