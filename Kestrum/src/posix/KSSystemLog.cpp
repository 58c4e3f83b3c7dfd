// This file contains the system's log on Linux: one datagram per entry, to
// journald's native socket when it is there (its fields carry the writing
// thread), else to /dev/log in the RFC 3164 form that syslog daemons read.
//
// Contract (KSPlatform.h, writeSystemLog): never waits for a busy daemon; a
// full socket loses the entry. When neither socket is there the entry is
// lost too, and the process says so once on its standard error (KSNotice.h),
// unless the entry is quiet.
#include "KSPlatform.h"
#include "KSNotice.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrum::platform {

namespace {

// Where the log daemons read datagrams. openlog/syslog and the journal's
// client library are not used: their state is process-wide and would disturb
// the host program's own use.
const char kJournalSocket[] = "/run/systemd/journal/socket";
const char kSystemLogSocket[] = "/dev/log";
// The facility number of user-level messages: priority = 1 * 8 + severity.
const int kUserFacility = 1;

enum class Sent { sent, lost, noSocket };

// Sends one datagram to the socket at path, without waiting: a full socket
// loses it. A socket per entry, closed at once: a descriptor kept between
// entries could find its number closed and reused by the host program.
Sent sendDatagram(const char *path, size_t pathSize, const std::string &datagram)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Sent::lost;
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, pathSize);
    ssize_t result;
    do
        result = sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    while (result < 0 && errno == EINTR);
    const int error = errno;
    close(fd);
    if (result == static_cast<ssize_t>(datagram.size()))
        return Sent::sent;
    // No socket at the path, or no daemon behind it.
    return result < 0 && (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) ? Sent::noSocket
                                                                                        : Sent::lost;
}

// One field of the journal's native protocol: "NAME=value\n", or, for a value
// with a line break, the name, a line end, the value's length as 64 bits
// little-endian, the value and a line end.
void appendJournalField(std::string &datagram, const char *name, std::string_view value)
{
    datagram += name;
    if (value.find('\n') == std::string_view::npos) {
        datagram += '=';
        datagram += value;
    } else {
        datagram += '\n';
        std::uint64_t length = value.size();
        for (int i = 0; i < 8; ++i)
            datagram += static_cast<char>((length >> (8 * i)) & 0xFF);
        datagram += value;
    }
    datagram += '\n';
}

std::string journalDatagram(const EntryRecord &entry)
{
    std::string datagram;
    datagram.reserve(160 + entry.text.size());
    appendJournalField(datagram, "PRIORITY", std::to_string(entry.severity));
    appendJournalField(datagram, "SYSLOG_FACILITY", std::to_string(kUserFacility));
    appendJournalField(datagram, "SYSLOG_IDENTIFIER", logName(entry));
    appendJournalField(datagram, "SYSLOG_PID", std::to_string(entry.processId));
    appendJournalField(datagram, "TID", std::to_string(entry.threadId));
    appendJournalField(datagram, "MESSAGE", entry.text);
    for (std::size_t i = 0; i < entry.fieldCount; ++i)
        appendJournalField(datagram, entry.fields[i].journalName.c_str(), plainFieldValue(entry.fields[i], "0", "1"));
    return datagram;
}

// RFC 3164: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT", the time in local time.
// Empty when the time cannot be put into words.
std::string syslogDatagram(const EntryRecord &entry)
{
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t timeMs = entry.timeMs;
    time_t seconds = static_cast<time_t>(timeMs >= 0 ? timeMs / 1000 : (timeMs - 999) / 1000);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr)
        return std::string();
    char header[64];
    std::snprintf(header, sizeof header, "<%d>%s %2d %02d:%02d:%02d ", kUserFacility * 8 + entry.severity,
                  months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string datagram = header;
    datagram += logName(entry);
    datagram += '[' + std::to_string(entry.processId) + "]: ";
    datagram += entry.text;
    return datagram;
}

const char kNoSystemLogNotice[] =
    "Kestrum: no system log on this machine (neither /run/systemd/journal/socket nor /dev/log): log "
    "entries are lost; set KESTRUM_STORE to a file to keep them\n";
std::atomic<std::uint32_t> noSystemLogSaidIn{0};

}  // namespace

bool writeSystemLog(const EntryRecord &entry)
{
    Sent sent = sendDatagram(kJournalSocket, sizeof kJournalSocket, journalDatagram(entry));
    if (sent != Sent::noSocket)
        return sent == Sent::sent;
    std::string datagram = syslogDatagram(entry);
    if (datagram.empty())
        return false;
    sent = sendDatagram(kSystemLogSocket, sizeof kSystemLogSocket, datagram);
    // Said only for an entry the user asked for: a quiet one (written
    // whether or not logging is on) never speaks.
    if (sent == Sent::noSocket && !entry.quiet)
        sayOnce(noSystemLogSaidIn, std::string_view(kNoSystemLogNotice, sizeof kNoSystemLogNotice - 1));
    return sent == Sent::sent;
}

}  // namespace kestrum::platform
