// This file contains the store on Linux: appending one entry's line to the
// file named by $KESTRUM_STORE, or else by the user's preferences.
//
// Contract (KSPlatform.h, appendToStore): one append that no other writer's
// append can split, in the writers' turn (KSStoreTurn.h); a missing store is
// created owner-only. A store is written only when it is safe to: never
// through a symlink at the path, never a file of another user's or one with a
// second name, never under a folder that another user owns or that anyone
// may write without the sticky bit.
#include "KSPlatform.h"
#include "KSStorePreference.h"
#include "KSStoreTurn.h"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrum::platform {

namespace {

// The store's path: $KESTRUM_STORE when set and not empty, else the store
// named in the user's preferences; null when neither names one.
const char *storePath()
{
    const char *path = std::getenv("KESTRUM_STORE");
    if (path != nullptr && *path != '\0')
        return path;
    const std::string &preferred = preferredStore();
    return preferred.empty() ? nullptr : preferred.c_str();
}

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
// when a folder is missing, not trusted, or the path names no file.
int openStoreFolder(const char *path, std::string &leaf)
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
    bool readable = false;  // opened for reading too, so that its last byte can be seen
};

// Opens the store at path safely, for reading and appending, or for
// appending alone where this process may only write it.
OpenedStore openStore(const char *path)
{
    OpenedStore store;
    std::string leaf;
    int folder = openStoreFolder(path, leaf);
    if (folder < 0)
        return store;
    store.fd = openAt(folder, leaf, O_RDWR | kStoreFlags);
    store.readable = store.fd >= 0;
    if (store.fd < 0 && errno == EACCES)
        store.fd = openAt(folder, leaf, O_WRONLY | kStoreFlags);
    close(folder);
    if (store.fd >= 0 && !trustedStore(store.fd)) {
        close(store.fd);
        store.fd = -1;
    }
    return store;
}

// ------------------------------------------------------------ one append

// Appends line to the store open at fd in the writers' turn; closes fd.
StoreResult appendInTurn(const char *path, OpenedStore store, const std::string &line)
{
    int fd = store.fd;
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
    if (store.readable) {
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
            std::string leaf;
            int folder = openStoreFolder(path, leaf);
            fd = folder < 0 ? -1 : openAt(folder, leaf, O_WRONLY | kStoreFlags);
            if (folder >= 0)
                close(folder);
            if (fd >= 0 && !trustedStore(fd)) {
                close(fd);
                fd = -1;
            }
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

}  // namespace

StoreResult appendToStore(const std::string &line)
{
    const char *path = storePath();
    if (path == nullptr)
        return StoreResult::unset;
    // Opened for this entry alone: a descriptor kept between entries could
    // find its number closed and reused by the host program, and an entry
    // written there would land in one of the host's own files.
    OpenedStore store = openStore(path);
    if (store.fd < 0)
        return StoreResult::failed;
    return appendInTurn(path, store, line);
}

}  // namespace kestrum::platform
