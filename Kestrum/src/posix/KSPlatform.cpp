// This file contains the platform primitives on Linux: the real-time clock,
// the process's identity, appending to the store through a descriptor kept
// between entries, and the /dev/log socket.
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
#include <mutex>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// ------------------------------------------------------------ the store file

// Which file a path or a descriptor names: its device and inode.
struct FileIdentity {
    unsigned int deviceMajor = 0;
    unsigned int deviceMinor = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity &other) const
    {
        return deviceMajor == other.deviceMajor && deviceMinor == other.deviceMinor && inode == other.inode;
    }
};

// The identity of the file at path (AT_FDCWD and a path) or of a descriptor
// (the descriptor, "" and AT_EMPTY_PATH). Only the inode is asked for: asking
// for a file's times as well (as stat does) makes the kernel give its next
// write a fine-grained time stamp (multigrain time stamps), and that costs
// every append an inode update. Kernels or filters without statx get stat.
// False, with errno set, when there is no such file or descriptor.
bool identify(int directory, const char *path, int flags, FileIdentity &identity)
{
    struct statx status;
    if (statx(directory, path, flags | AT_STATX_SYNC_AS_STAT, STATX_INO, &status) == 0) {
        identity.deviceMajor = status.stx_dev_major;
        identity.deviceMinor = status.stx_dev_minor;
        identity.inode = status.stx_ino;
        return true;
    }
    if (errno != ENOSYS && errno != EPERM)
        return false;
    struct stat old;
    if ((flags & AT_EMPTY_PATH ? fstat(directory, &old) : stat(path, &old)) != 0)
        return false;
    identity.deviceMajor = major(old.st_dev);
    identity.deviceMinor = minor(old.st_dev);
    identity.inode = old.st_ino;
    return true;
}

// The store file opened for an earlier entry, kept open so that the next
// entry to the same file costs one write instead of an open, a write and a
// close. Every writer holds a reference while it checks and writes, so a
// descriptor is closed only once no thread can still write to it.
struct StoreFile {
    int fd = -1;
    FileIdentity identity;
    std::string path;           // as $KESTRUM_STORE named it when it was opened
    std::atomic<long> references{1};
    // Cleared once the descriptor's number turns out to name another file:
    // the host program closed ours, and the number is now its own to close.
    std::atomic<bool> owned{true};
};

// The kept file and the lock that guards the pointer to it (never its writes).
// Both are constant-initialised and never destroyed, so a thread that writes
// while the process exits still finds them.
pthread_mutex_t storeLock = PTHREAD_MUTEX_INITIALIZER;
StoreFile *keptStore = nullptr;  // holds one reference of its own

void releaseStore(StoreFile *file)
{
    if (file->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (file->owned.load(std::memory_order_relaxed))
        close(file->fd);
    delete file;
}

// A child of fork must not find the lock held by a thread that it does not
// have: the lock is taken across fork and given back on both sides. The child
// keeps the descriptor: its appends land whole beside the parent's.
void lockStoreForFork()
{
    pthread_mutex_lock(&storeLock);
}

void unlockStoreAfterFork()
{
    pthread_mutex_unlock(&storeLock);
}

// The kept file with a reference for the caller, or null.
StoreFile *acquireKeptStore()
{
    static std::once_flag forkHandlers;
    std::call_once(forkHandlers, [] { pthread_atfork(lockStoreForFork, unlockStoreAfterFork, unlockStoreAfterFork); });
    pthread_mutex_lock(&storeLock);
    StoreFile *file = keptStore;
    if (file)
        file->references.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&storeLock);
    return file;
}

// Keeps file (the caller's reference stays the caller's) in place of seen,
// unless another thread has already replaced seen.
void keepStore(StoreFile *seen, StoreFile *file)
{
    StoreFile *dropped = nullptr;
    pthread_mutex_lock(&storeLock);
    if (keptStore == seen) {
        dropped = keptStore;
        file->references.fetch_add(1, std::memory_order_relaxed);
        keptStore = file;
    }
    pthread_mutex_unlock(&storeLock);
    if (dropped)
        releaseStore(dropped);
}

// Whether an entry for path may go to the kept file: path still names it
// (it was not renamed away, removed or replaced, and the variable still names
// the same path), and its descriptor still is ours.
bool stillTheStore(StoreFile &file, const char *path)
{
    FileIdentity found;
    if (file.path != path || !identify(AT_FDCWD, path, 0, found) || !(found == file.identity))
        return false;
    if (identify(file.fd, "", AT_EMPTY_PATH, found)) {
        if (found == file.identity)
            return true;
    } else if (errno != EBADF) {
        return false;
    }
    file.owned.store(false, std::memory_order_relaxed);
    return false;
}

// Opens path for appending, creating it owner-only; null when it cannot be
// opened. A kept descriptor never takes 0-2: a host program that has closed
// its standard streams would otherwise find its next one in the store. When
// it cannot be moved above them, it serves this one entry without being kept.
StoreFile *openStore(const char *path, bool &keepable)
{
    int fd;
    do
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    keepable = true;
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved >= 0) {
            close(fd);
            fd = moved;
        } else {
            keepable = false;
        }
    }
    FileIdentity identity;
    if (!identify(fd, "", AT_EMPTY_PATH, identity)) {
        close(fd);
        return nullptr;
    }
    StoreFile *file = new (std::nothrow) StoreFile;
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    try {
        file->path = path;
    } catch (...) {
        close(fd);
        delete file;
        return nullptr;
    }
    file->fd = fd;
    file->identity = identity;
    return file;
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
    // A second try only when the kept descriptor was closed under us, which
    // writes nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        StoreFile *file = acquireKeptStore();
        if (file == nullptr || !stillTheStore(*file, path)) {
            bool keepable = false;
            StoreFile *opened = openStore(path, keepable);
            if (opened == nullptr) {
                if (file)
                    releaseStore(file);
                return ksStoreResult::failed;
            }
            if (keepable)
                keepStore(file, opened);
            if (file)
                releaseStore(file);
            file = opened;
        }
        // One write: O_APPEND makes it land whole at the end of the file. A
        // short write is not continued, since a second write could be split
        // from the first.
        ssize_t written;
        do
            written = write(file->fd, line.data(), line.size());
        while (written < 0 && errno == EINTR);
        if (written < 0 && errno == EBADF) {
            file->owned.store(false, std::memory_order_relaxed);
            releaseStore(file);
            continue;
        }
        releaseStore(file);
        return written == static_cast<ssize_t>(line.size()) ? ksStoreResult::written : ksStoreResult::failed;
    }
    return ksStoreResult::failed;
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
