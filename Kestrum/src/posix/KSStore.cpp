// This file contains the store on Linux: appending one entry's line to the
// file named by $KESTRUM_STORE, or else by the user's preferences.
//
// Contract (KSPlatform.h, appendToStore): one append that no other writer's
// append can split, in the writers' turn (KSStoreTurn.h); a missing store is
// created owner-only. A store is written only when it is safe to: never
// through a symlink at the path, never a file of another user's or one with a
// second name, never under a folder that another user owns or that anyone
// may write without the sticky bit. The store is kept open between entries
// and used only once it is known to be the store's file, the one its path
// names or, for at most 200 ms after a rename, its rotated part.
#include <ErrorKept/StandardStreamsKept.h>

#include "KSPlatform.h"
#include "KSNotice.h"
#include "KSStorePreference.h"
#include "KSStoreTurn.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrum::platform {

namespace {

// The store's path: $KESTRUM_STORE when set and not empty, else the store
// named in the user's preferences; null when neither names one. origin, when
// given, is told which named it.
const char *storePath(StoreOrigin *origin = nullptr)
{
    StoreOrigin named = StoreOrigin::none;
    const char *path = std::getenv("KESTRUM_STORE");
    if (path != nullptr && *path != '\0') {
        named = StoreOrigin::variable;
    } else {
        const std::string &preferred = preferredStore();
        path = preferred.empty() ? nullptr : preferred.c_str();
        if (path != nullptr)
            named = StoreOrigin::preference;
    }
    if (origin != nullptr)
        *origin = named;
    return path;
}

}  // namespace

NamedStore namedStore()
{
    NamedStore store;
    const char *path = storePath(&store.origin);
    if (path != nullptr)
        store.path = path;
    return store;
}

namespace {

// ------------------------------------------------------------ opening safely

// Whether the store may live in this folder: one that root or this user
// owns, and that others may not write unless the sticky bit keeps them from
// renaming or removing what is not theirs (as in /tmp). Anyone else who could
// change the folder could put a symlink, a folder of theirs, or a file of
// theirs where the store is expected. Folders that a group may write (as
// /var/log) are trusted: what a member plants there is refused as not this
// user's own.
bool trustedFolder(const struct stat &folder)
{
    const uid_t self = geteuid();
    if (folder.st_uid != 0 && folder.st_uid != self)
        return false;
    return (folder.st_mode & S_IWOTH) == 0 || (folder.st_mode & S_ISVTX) != 0;
}

// The components of text between slashes, in order, empty ones left out.
void pushComponents(std::deque<std::string> &components, const std::string &text, bool atFront)
{
    std::deque<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
        size_t slash = text.find('/', at);
        if (slash == std::string::npos)
            slash = text.size();
        if (slash > at)
            parts.push_back(text.substr(at, slash - at));
        at = slash + 1;
    }
    if (atFront)
        components.insert(components.begin(), parts.begin(), parts.end());
    else
        components.insert(components.end(), parts.begin(), parts.end());
}

int openFolder(int at, const char *name)
{
    int fd;
    do
        fd = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens, for openat, the folder that holds the file path names, walking it a
// folder at a time from "/" (or the working folder) with every folder on the
// way trusted, the first included; the file's own name goes to leaf. A
// symlink among the folders is followed only when root or this user owns it
// (as the kernel's protected_symlinks rule has it), at most 40 of them. -1
// when a folder is missing (*missing is then set), not trusted, or the path
// names no file.
int openStoreFolder(const char *path, std::string &leaf, bool *missing)
{
    std::string text(path);
    if (text.empty() || text.back() == '/')
        return -1;
    size_t slash = text.rfind('/');
    leaf = slash == std::string::npos ? text : text.substr(slash + 1);
    if (leaf == "." || leaf == "..")
        return -1;
    std::deque<std::string> components;
    pushComponents(components, slash == std::string::npos ? std::string() : text.substr(0, slash), false);

    const uid_t self = geteuid();
    int folder = openFolder(AT_FDCWD, text[0] == '/' ? "/" : ".");
    struct stat status;
    if (folder < 0 || fstat(folder, &status) != 0 || !trustedFolder(status)) {
        if (folder >= 0)
            close(folder);
        return -1;
    }
    int links = 0;
    bool refused = false;
    while (!components.empty() && !refused) {
        const std::string name = components.front();
        components.pop_front();
        if (name == ".")
            continue;
        struct stat entry;
        if (fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            refused = true;
            *missing = errno == ENOENT;
        } else if (S_ISLNK(entry.st_mode)) {
            char target[4096];
            ssize_t length = readlinkat(folder, name.c_str(), target, sizeof target);
            refused = ++links > 40 || (entry.st_uid != 0 && entry.st_uid != self) || length <= 0 ||
                      static_cast<size_t>(length) >= sizeof target;
            if (refused)
                break;
            std::string to(target, static_cast<size_t>(length));
            pushComponents(components, to, true);
            if (to[0] == '/') {
                int root = openFolder(AT_FDCWD, "/");
                refused = root < 0 || fstat(root, &status) != 0 || !trustedFolder(status);
                close(folder);
                folder = root;
            }
        } else {
            // O_NOFOLLOW with O_DIRECTORY: a symlink put there since the look
            // above is refused, not followed.
            int next = openFolder(folder, name.c_str());
            refused = next < 0 || fstat(next, &status) != 0 || !trustedFolder(status);
            close(folder);
            folder = next;
        }
    }
    if (refused) {
        if (folder >= 0)
            close(folder);
        return -1;
    }
    return folder;
}

int openAt(int folder, const std::string &name, int flags)
{
    int fd;
    do
        fd = openat(folder, name.c_str(), flags, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The flags of every open of the store. O_NOFOLLOW: a symlink that another
// user planted at the path, in a folder open to all, must not steer the
// entry, or the file's creation, elsewhere. O_NONBLOCK: a FIFO at the path
// with no reader, or a full one, loses the entry instead of stopping the
// caller; a regular file is unaffected.
const int kStoreFlags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Whether the open file may be written as the store: this user's own
// regular file with no second name (a hard link that someone made to another
// file of this user's would steer entries into it), or this user's FIFO.
bool trustedStore(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_uid != geteuid())
        return false;
    return (S_ISREG(status.st_mode) && status.st_nlink == 1) || S_ISFIFO(status.st_mode);
}

struct OpenedStore {
    int fd = -1;
    bool readable = false;       // opened for reading too, so that its last byte can be seen
    int folder = -1;             // the folder it is in (O_PATH), when asked for
    std::string leaf;            // its name there
    bool folderMissing = false;  // not opened: a folder on the way does not exist
};

// Opens the store at path safely, for reading and appending, or for
// appending alone where this process may only write it (or writeOnly asks
// for that); with keepFolder, its folder stays open too.
OpenedStore openStore(const char *path, bool keepFolder = false, bool writeOnly = false)
{
    // Neither the folder's descriptor nor the store's is 0, 1 or 2: a host
    // that closed its standard output would print into the store.
    errorkept::StandardStreamsKept streamsKept;
    OpenedStore store;
    std::string &leaf = store.leaf;
    int folder = openStoreFolder(path, leaf, &store.folderMissing);
    if (folder < 0)
        return store;
    // O_NOATIME: the look at the last byte would otherwise make the file
    // system write the file's access time after every entry. Only the
    // file's owner may ask for it, and a store is the user's own.
    if (!writeOnly) {
        store.fd = openAt(folder, leaf, O_RDWR | O_NOATIME | kStoreFlags);
        if (store.fd < 0 && errno == EPERM)
            store.fd = openAt(folder, leaf, O_RDWR | kStoreFlags);
        store.readable = store.fd >= 0;
    }
    if (store.fd < 0 && (writeOnly || errno == EACCES))
        store.fd = openAt(folder, leaf, O_WRONLY | kStoreFlags);
    if (store.fd >= 0 && !trustedStore(store.fd)) {
        close(store.fd);
        store.fd = -1;
    }
    if (keepFolder && store.fd >= 0)
        store.folder = folder;
    else
        close(folder);
    return store;
}

// ------------------------------------------------------------ one append

// Appends line to the store open at fd in the writers' turn. fd may be
// replaced (a FIFO is opened again for writing alone); the caller closes it.
// knownEnd, when not null, holds where this writer's last entry ended (-1:
// not known): a store that still ends there ends with that entry's line end,
// and its last byte need not be read; it gets where this entry ends.
StoreResult appendInTurn(const char *path, int &fd, bool readable, const std::string &line,
                         off_t *knownEnd = nullptr)
{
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
            fd = openStore(path, false, true).fd;
            if (fd < 0)
                return StoreResult::failed;
        } else if (turn == StoreTurn::notInTime) {
            lineEndFirst = true;
        } else if (turn == StoreTurn::taken && end > 0 && (knownEnd == nullptr || *knownEnd != end)) {
            char last = '\n';
            lineEndFirst = pread(fd, &last, 1, end - 1) == 1 && last != '\n';
        }
        if (knownEnd != nullptr)
            *knownEnd = turn == StoreTurn::taken && end >= 0 ? end : -1;
    }

    // One write: O_APPEND makes it land whole at the end of the file. A short
    // write is not continued, since a second write could be split from the
    // first.
    char lineEnd = '\n';
    struct iovec parts[2] = {{&lineEnd, 1}, {const_cast<char *>(line.data()), line.size()}};
    const ssize_t wanted = static_cast<ssize_t>(line.size()) + (lineEndFirst ? 1 : 0);
    ssize_t written;
    // A line alone (the common case) goes by write, which is cheaper.
    do
        written = lineEndFirst ? writev(fd, parts, 2) : write(fd, line.data(), line.size());
    while (written < 0 && errno == EINTR);
    if (knownEnd != nullptr && *knownEnd >= 0)
        *knownEnd = written == wanted ? *knownEnd + written : -1;
    if (turn == StoreTurn::taken)
        giveBackStoreTurn(fd, bells);
    return written == wanted ? StoreResult::written : StoreResult::failed;
}

// Opens the store for this entry alone, appends and closes it; *folderMissing
// is set when a folder on the way does not exist.
StoreResult appendOnce(const char *path, const std::string &line, bool *folderMissing)
{
    OpenedStore store = openStore(path);
    *folderMissing = store.folderMissing;
    if (store.fd < 0)
        return StoreResult::failed;
    StoreResult result = appendInTurn(path, store.fd, store.readable, line);
    if (store.fd >= 0)
        close(store.fd);
    return result;
}

// ------------------------------------------------------------ the kept store

// Opening the store (its folders one by one) costs more than the entry, so
// one writer at a time keeps it open between entries, with its folder: the
// store kept by the process. These things can make it wrong, and each entry
// looks for them first, before the descriptor is used:
// - the host program closed the number and reused it for a file of its own
//   (its database, say): the open file is not the kept one any more
//   (device and inode), and the number is left alone;
// - the store was removed, or another file renamed over it (log rotation),
//   or it was given a second name: the open file no longer has exactly one
//   name (the same look at the descriptor tells);
// - the store was renamed away (log rotation, FILE to FILE.1): its name in
//   the kept folder names another file now, or none. That look costs a path
//   lookup, as much as the rest of the entry, so it is made at most every
//   kNameLookIntervalMs by the coarse clock: until then the entries go on
//   in the rotated part, which readers take as the store's, and none is
//   lost;
// - a forked child inherited it: parent and child would share one open
//   file, and with it the turn's flock, so the child opens its own.
// Another thread writing meanwhile (or a signal handler that interrupted a
// writer) opens the store for its entry alone, as every writer did before:
// nothing ever waits for the kept store, and the turn, taken on separate
// open files, still keeps the entries apart. Only a regular file that this
// process may read is kept. What stays possible is a host thread that closes
// and reuses the number in the microseconds between the look and the write.
struct KeptStore {
    std::atomic<bool> inUse{false};
    int fd = -1;
    int folder = -1;             // O_PATH: only ever looked in, never written
    dev_t device = 0;
    ino_t inode = 0;
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    std::uint32_t openedBy = 0;  // the process that opened it
    std::string path;            // the path it was opened by
    std::string leaf;            // its name in the folder
    off_t end = -1;              // where this process's last entry ended, -1 when not known
    std::int64_t nameLookedAt = 0;  // the coarse clock when the name was last seen to name it
};

KeptStore kept;

// How long a kept store renamed away may go on taking this process's entries.
const std::int64_t kNameLookIntervalMs = 200;

// The monotonic clock in milliseconds at the kernel's tick: read without
// entering the kernel and without asking the clock's hardware.
std::int64_t coarseMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What the looks before each entry need of a file: its identity (device and
// inode), its kind and its number of names, as fstatat gives them for at and
// name (name "" with AT_EMPTY_PATH: the open file at itself). Asked without
// the file's times: on file systems with fine-grained timestamps, a look at
// a file's change time makes its next write stamp a fine-grained time, and
// with it write the inode, which would cost every entry a second update.
bool lookAt(int at, const char *name, int flags, struct stat &status)
{
    struct statx seen;
    if (statx(at, name, flags | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_NLINK, &seen) == 0) {
        status.st_dev = makedev(seen.stx_dev_major, seen.stx_dev_minor);
        status.st_ino = static_cast<ino_t>(seen.stx_ino);
        status.st_mode = seen.stx_mode;
        status.st_nlink = static_cast<nlink_t>(seen.stx_nlink);
        return true;
    }
    // A kernel (or a filter of system calls) without statx.
    return errno == ENOSYS && fstatat(at, name, &status, flags) == 0;
}

// Closes fd when the number still holds the file of device and inode: a
// number the host program reused is left alone.
void closeIfSame(int fd, dev_t device, ino_t inode)
{
    struct stat status;
    if (fd >= 0 && lookAt(fd, "", AT_EMPTY_PATH, status) && status.st_dev == device && status.st_ino == inode)
        close(fd);
}

void dropKept()
{
    closeIfSame(kept.fd, kept.device, kept.inode);
    closeIfSame(kept.folder, kept.folderDevice, kept.folderInode);
    kept.fd = -1;
    kept.folder = -1;
}

// fd moved above the standard streams' numbers, which a program that opens
// a file after closing one of them expects to get; -1 (fd closed) when it
// cannot be moved.
int aboveStandardStreams(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// Opens the store at path and keeps it when it can be kept (kept.fd is then
// set); otherwise appends with it for this entry alone, into *result.
// *folderMissing is set when a folder on the way does not exist.
bool openAndKeep(const char *path, const std::string &line, StoreResult *result, bool *folderMissing)
{
    OpenedStore store = openStore(path, true);
    if (store.fd < 0) {
        *folderMissing = store.folderMissing;
        *result = StoreResult::failed;
        return false;
    }
    struct stat status;
    struct stat folder;
    if (!store.readable || !lookAt(store.fd, "", AT_EMPTY_PATH, status) || !S_ISREG(status.st_mode) ||
        !lookAt(store.folder, "", AT_EMPTY_PATH, folder)) {
        close(store.folder);
        *result = appendInTurn(path, store.fd, store.readable, line);
        if (store.fd >= 0)
            close(store.fd);
        return false;
    }
    store.fd = aboveStandardStreams(store.fd);
    store.folder = aboveStandardStreams(store.folder);
    if (store.fd < 0 || store.folder < 0) {
        if (store.fd >= 0)
            close(store.fd);
        if (store.folder >= 0)
            close(store.folder);
        *result = appendOnce(path, line, folderMissing);
        return false;
    }
    kept.fd = store.fd;
    kept.folder = store.folder;
    kept.device = status.st_dev;
    kept.inode = status.st_ino;
    kept.folderDevice = folder.st_dev;
    kept.folderInode = folder.st_ino;
    kept.openedBy = processId();
    kept.path = path;
    kept.leaf = store.leaf;
    kept.end = -1;
    kept.nameLookedAt = coarseMs();
    return true;
}

// Appends with the kept store, once it is known to be right.
StoreResult appendKept(const char *path, const std::string &line, bool *folderMissing)
{
    if (kept.fd >= 0) {
        struct stat open;
        if (kept.openedBy != processId() || kept.path != path) {
            dropKept();
        } else if (!lookAt(kept.fd, "", AT_EMPTY_PATH, open) || open.st_dev != kept.device ||
                   open.st_ino != kept.inode) {
            dropKept();  // the number is the host's now, and is left alone
        } else if (open.st_nlink != 1) {
            dropKept();  // removed, replaced, or given a second name
        } else {
            const std::int64_t now = coarseMs();
            if (now - kept.nameLookedAt >= kNameLookIntervalMs) {
                struct stat named;
                if (!lookAt(kept.folder, kept.leaf.c_str(), AT_SYMLINK_NOFOLLOW, named) ||
                    named.st_dev != kept.device || named.st_ino != kept.inode)
                    dropKept();  // renamed away
                else
                    kept.nameLookedAt = now;
            }
        }
    }
    StoreResult result = StoreResult::failed;
    if (kept.fd < 0 && !openAndKeep(path, line, &result, folderMissing))
        return result;
    return appendInTurn(path, kept.fd, true, line, &kept.end);
}

// Says once per process that the store's folder is missing, naming the store.
void sayFolderMissing(const char *path)
{
    static std::atomic<std::uint32_t> saidIn{0};
    std::string notice = "Kestrum: the folder of the log store ";
    notice += path;
    notice += " does not exist: log entries are lost\n";
    sayOnce(saidIn, notice);
}

}  // namespace

StoreResult appendToStore(const std::string &line, bool quiet)
{
    const char *path = storePath();
    if (path == nullptr)
        return StoreResult::unset;
    bool folderMissing = false;
    StoreResult result;
    if (kept.inUse.exchange(true, std::memory_order_acquire)) {
        result = appendOnce(path, line, &folderMissing);
    } else {
        result = appendKept(path, line, &folderMissing);
        kept.inUse.store(false, std::memory_order_release);
    }
    if (result == StoreResult::failed && folderMissing && !quiet)
        sayFolderMissing(path);
    return result;
}

}  // namespace kestrum::platform
