// This file keeps NAME's turn file on Linux (see TurnFile.h).
#include "TurnFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "NamedMutex/NamedMutex.h"
#include "TQLockPlatform.h"

namespace tqlock {
namespace platform {

namespace {

const char kTurnRoot[] = "/dev/shm";

// "owned by user N" when another user made path first (a folder, a link or
// anything else in its place), so that the message says who squats it.
std::string ownerOf(int at, const char *name)
{
    struct stat status;
    if (fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid == geteuid())
        return std::string();
    return " (owned by user " + std::to_string(status.st_uid) + ")";
}

// Opens (making it when missing) the folder name in the folder at, which
// must be this user's own, a real folder, and closed to everyone else. Its
// mode is set to rwx for the user alone whatever the umask, so that a folder
// made under a strict umask does not lock out the runs that come after. The
// folder is opened as a path (O_PATH), which needs no bit of its own mode:
// under a umask of 0477 or 0777 it was made without the bits a reading open
// would need. It serves as the folder to open in, which needs only its
// search bit, set by then.
int openOwnFolder(int at, const char *name, const std::string &path, std::string &reason)
{
    if (mkdirat(at, name, 0700) != 0 && errno != EEXIST) {
        reason = "cannot make its turn folder " + path + ": " + strerror(errno);
        return -1;
    }
    int folder = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        int error = errno;
        reason = "cannot open its turn folder " + path + ownerOf(at, name) + ": " + strerror(error);
        return -1;
    }
    struct stat status;
    if (fstat(folder, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        close(folder);
        reason = "its turn folder " + path + " is not this user's alone" + ownerOf(at, name);
        return -1;
    }
    // A path's descriptor takes no fchmod; the mode is set by name. Only this
    // user (or root) can put anything else under that name: the folder it is
    // in is this user's, or /dev/shm, whose sticky bit lets no one else move
    // this user's folder. The new mode is read back through the descriptor.
    if ((status.st_mode & 0777) != 0700 &&
        (fchmodat(at, name, 0700, 0) != 0 || fstat(folder, &status) != 0 || (status.st_mode & 0777) != 0700)) {
        reason = "cannot set the mode of its turn folder " + path + ": " + strerror(errno);
        close(folder);
        return -1;
    }
    return folder;
}

// Opens the turn file name in the folder scope read-only, making it with
// mode rw------- when missing. A file of this user's own left without its
// read bit (a run under a strict umask that ended before it set the mode)
// gets its mode first.
int openOwnFile(int scope, const char *name)
{
    int turn = openat(scope, name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (turn >= 0 || errno != EACCES)
        return turn;
    struct stat status;
    if (fstatat(scope, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid() || fchmodat(scope, name, 0600, 0) != 0) {
        errno = EACCES;
        return -1;
    }
    return openat(scope, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool turnPlace(const std::u16string &name, TurnPlace &place)
{
    char path[4096];
    if (nm_object_path(name.c_str(), path, sizeof path) != NM_ERROR_SUCCESS)
        return false;
    const char *slash = strrchr(path, '/');
    place.user = "tqlock-" + std::to_string(geteuid());
    place.scope = scopeOf(name).global ? "global" : "local";
    place.file = slash ? slash + 1 : path;
    return true;
}

std::string turnPath(const TurnPlace &place)
{
    return std::string(kTurnRoot) + "/" + place.user + "/" + place.scope + "/" + place.file;
}

int openTurnFile(const std::u16string &name, std::string &reason)
{
    TurnPlace place;
    if (!turnPlace(name, place)) {
        reason = "cannot name its turn file";
        return -1;
    }
    int root = open(kTurnRoot, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        reason = std::string("cannot open ") + kTurnRoot + ": " + strerror(errno);
        return -1;
    }
    std::string userPath = std::string(kTurnRoot) + "/" + place.user;
    int base = openOwnFolder(root, place.user.c_str(), userPath, reason);
    close(root);
    if (base < 0)
        return -1;
    int scope = openOwnFolder(base, place.scope.c_str(), userPath + "/" + place.scope, reason);
    close(base);
    if (scope < 0)
        return -1;
    // Read-only is all a lock needs; the mode is set whatever the umask.
    int turn = openOwnFile(scope, place.file.c_str());
    int error = errno;
    std::string owner = turn < 0 ? ownerOf(scope, place.file.c_str()) : std::string();
    close(scope);
    if (turn < 0) {
        reason = "cannot open its turn file" + owner + ": " + std::string(strerror(error));
        return -1;
    }
    struct stat status{};
    if (fstat(turn, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        close(turn);
        reason = "its turn file is not this user's own file";
        if (status.st_uid != geteuid())
            reason += " (owned by user " + std::to_string(status.st_uid) + ")";
        return -1;
    }
    if ((status.st_mode & 0777) != 0600 && fchmod(turn, 0600) != 0) {
        reason = "cannot set the mode of its turn file: " + std::string(strerror(errno));
        close(turn);
        return -1;
    }
    // Never one of the standard streams, which the command would take it for.
    if (turn < 3) {
        int moved = fcntl(turn, F_DUPFD_CLOEXEC, 3);
        close(turn);
        if (moved < 0) {
            reason = "cannot open its turn file: " + std::string(strerror(errno));
            return -1;
        }
        turn = moved;
    }
    return turn;
}


namespace {

struct flock waiterByte(short type)
{
    struct flock byte{};
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(getpid());
    byte.l_len = 1;
    return byte;
}

}  // namespace

bool markWaiting(int turn)
{
    struct flock byte = waiterByte(F_RDLCK);
    return fcntl(turn, F_OFD_SETLK, &byte) == 0;
}

void unmarkWaiting(int turn)
{
    struct flock byte = waiterByte(F_UNLCK);
    fcntl(turn, F_OFD_SETLK, &byte);
}

std::vector<std::uint32_t> waitingFor(const std::u16string &name)
{
    std::vector<std::uint32_t> pids;
    TurnPlace place;
    if (!turnPlace(name, place))
        return pids;
    int turn = open(turnPath(place).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (turn < 0)
        return pids;
    // Each mark is found by asking where a write lock would meet one, from
    // the byte after the last mark found on; nothing is taken.
    for (off_t from = 0; pids.size() < 4096;) {
        struct flock probe{};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = from;
        probe.l_len = 0;
        if (fcntl(turn, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
            break;
        pids.push_back(static_cast<std::uint32_t>(probe.l_start));
        from = probe.l_start + (probe.l_len > 0 ? probe.l_len : 1);
    }
    close(turn);
    return pids;
}

}  // namespace platform
}  // namespace tqlock
