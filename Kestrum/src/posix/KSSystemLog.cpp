// This file contains the system's log on Linux: one datagram per entry to
// /dev/log, in the RFC 3164 form that syslog daemons and journald read.
//
// Contract (KSPlatform.h, writeSystemLog): never waits for a busy daemon; a
// missing or full socket loses the entry.
#include "KSPlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrum::platform {

namespace {

// Where the system's log daemon reads datagrams. openlog/syslog are not used:
// their state is process-wide and would disturb the host program's own use.
const char kSystemLogSocket[] = "/dev/log";
// The facility number of user-level messages: priority = 1 * 8 + severity.
const int kUserFacility = 1;

}  // namespace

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
