// This file contains the platform primitives on Linux: the real-time clock,
// the process's identity, appending to the store, and the /dev/log socket.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1  // program_invocation_short_name
#endif

#include "KSPlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Where the system's log daemon reads datagrams. openlog/syslog are not used:
// their state is process-wide and would disturb the host program's own use.
const char kSystemLogSocket[] = "/dev/log";
// The facility number of user-level messages: priority = 1 * 8 + severity.
const int kUserFacility = 1;

}  // namespace

std::int64_t ksPlatformNowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::uint32_t ksPlatformProcessId()
{
    return static_cast<std::uint32_t>(getpid());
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
    int fd;
    do
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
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
