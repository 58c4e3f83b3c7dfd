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
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
    int fd;
    do
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return ksStoreResult::failed;
    // One write: O_APPEND makes it land whole at the end of the file. A short
    // write is not continued, since a second write could be split from the first.
    ssize_t written;
    do
        written = write(fd, line.data(), line.size());
    while (written < 0 && errno == EINTR);
    close(fd);
    return written == static_cast<ssize_t>(line.size()) ? ksStoreResult::written : ksStoreResult::failed;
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
