// This file contains the store on Linux: appending one entry's line to the
// file named by $KESTRUM_STORE.
//
// Contract (KSPlatform.h, appendToStore): one append that no other writer's
// append can split, in the writers' turn (KSStoreTurn.h); never through a
// symlink at the path; a missing store is created owner-only.
#include "KSPlatform.h"
#include "KSStoreTurn.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrum::platform {

namespace {

int openStore(const char *path, int flags)
{
    int fd;
    do
        fd = open(path, flags, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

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

}  // namespace kestrum::platform
