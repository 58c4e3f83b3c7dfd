// This file keeps mutex objects as small files in memory-backed /dev/shm (see
// Names.h for where): it checks their directories and files, and finds, makes
// and maps them.
#include "ObjectFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include <ErrorKept/StandardStreamsKept.h>

#include "MutexKind.h"
#include "RobustMutex.h"
#include "NamedMutex/NamedMutex.h"

namespace namedmutex {

namespace {

// The directory of a scope's objects, checked so that no other user can
// replace, rename or read what is in it; the user's directory is made when
// `make` is set and it is missing. Opening objects only looks names up in it
// and links into it, which needs no read permission (O_PATH); reading it for
// a listing does. Its mode is set whatever the umask took away when it was
// made, without needing the bits the umask took.
std::uint32_t openScopeDirectory(Scope scope, uid_t me, bool make, int *out)
{
    const int access = make ? O_PATH : O_RDONLY;
    Descriptor root(aboveStandard(::open(kStorageRoot, access | O_DIRECTORY | O_CLOEXEC)));
    if (root.get() < 0)
        return errorFromErrno(errno);
    struct stat st;
    if (::fstat(root.get(), &st) != 0)
        return errorFromErrno(errno);
    // Without the sticky bit, anyone who may write there could rename or
    // remove other users' objects.
    if ((st.st_uid != 0 && st.st_uid != me) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
        return NM_ERROR_ACCESS_DENIED;
    if (scope == Scope::Global) {
        *out = root.release();
        return NM_ERROR_SUCCESS;
    }
    std::string name = userDirectoryName(me);
    if (make && ::mkdirat(root.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return errorFromErrno(errno);
    Descriptor directory(
        aboveStandard(::openat(root.get(), name.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (directory.get() < 0) {
        if (!make && errno == ENOENT)
            return kNotFound;
        return errno == ELOOP || errno == ENOTDIR ? NM_ERROR_ACCESS_DENIED : errorFromErrno(errno);
    }
    if (::fstat(directory.get(), &st) != 0)
        return errorFromErrno(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 077) != 0)
        return NM_ERROR_ACCESS_DENIED;
    // The entry is the user's own directory in a root where nobody else may
    // rename it (checked above), so the mode set by name is set on it.
    if (make && (st.st_mode & 0700) != 0700 && ::fchmodat(root.get(), name.c_str(), 0700, 0) != 0)
        return errorFromErrno(errno);
    *out = directory.release();
    return NM_ERROR_SUCCESS;
}

// A lock of `type` on a file's first byte, where every mark of use lies.
struct flock firstByte(short type)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return lock;
}

// Marks of use (ObjectFile.h): a shared or an exclusive open-file lock on
// the file's first byte, tried without waiting or, with `wait`, waited for
// (a remover holds its exclusive lock for a moment; one that is stopped holds
// it until it goes on). 0 or an errno value.
int lockFile(int fd, short type, bool wait = false)
{
    struct flock lock = firstByte(type);
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// The kind of lock that another open file description holds against one of
// `type` on the file's first byte: F_UNLCK when none does (any more).
short conflictingLock(int fd, short type)
{
    struct flock lock = firstByte(type);
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return F_UNLCK;
    return lock.l_type;
}

// Whether `file` in `directory` is still the file `st` describes: a remover
// may have removed it, and another process made a new one, since it was opened.
bool stillNamed(int directory, const std::string &file, const struct stat &st)
{
    struct stat now;
    return ::fstatat(directory, file.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

// Internal result: the directory changed under this round; try again.
constexpr std::uint32_t kTryAgain = 0xFFFFFFF3u;

// What an opening asks for and is told: whether a new object starts owned by
// the caller, and whether the object returned was made by this opening.
struct Opening {
    const ObjectName &name;
    bool lockIfCreated;
    bool created = false;
};

// Gives a new object its size (its pages reserved, so that a full file
// system fails here rather than with SIGBUS at the first touch), header, name
// and mutex, and this process's mark, while no other process can see it yet.
// An abandoned object is made as one whose owner ended holding it.
std::uint32_t prepareObject(int fd, const ObjectName &name, bool lock, bool abandoned, void **base,
                            MappedObject *object)
{
    // The umask must not widen or narrow the mode that openers check.
    const std::size_t units = name.rest.size();
    if (::fchmod(fd, 0600) != 0)
        return errorFromErrno(errno);
    int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(objectFileSize(units)));
    if (reserved != 0)
        return errorFromErrno(reserved);
    if (::pwrite(fd, name.rest.data(), units * 2, static_cast<off_t>(kNameOffset)) !=
        static_cast<ssize_t>(units * 2))
        return errorFromErrno(errno == 0 ? ENOSPC : errno);
    int locked = lockFile(fd, F_RDLCK);
    if (locked != 0)
        return errorFromErrno(locked);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errorFromErrno(errno);
    void *mapped = ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
        return errorFromErrno(errno);
    const MutexKind kind = kindThisProcessMakes();
    pthread_mutex_t *m = mutexIn(mapped);
    std::uint32_t error = initMutex(m, kind, true);
    if (!error && abandoned)
        makeAbandoned(m);
    else if (!error && lock && ::pthread_mutex_lock(m) != 0)
        error = NM_ERROR_NOT_ENOUGH_MEMORY;
    if (error) {
        ::munmap(mapped, kObjectSize);
        return error;
    }
    if (lock && !abandoned)
        __atomic_store_n(ownerSinceIn(mapped), coarseMonotonicNow(), __ATOMIC_RELAXED);
    ObjectHeader header = headerFor(kind, static_cast<std::uint32_t>(units));
    std::memcpy(mapped, &header, sizeof header);
    *base = mapped;
    object->mutex = m;
    object->ownerSince = ownerSinceIn(mapped);
    object->kind = kind;
    object->device = st.st_dev;
    object->inode = st.st_ino;
    return NM_ERROR_SUCCESS;
}

void discardObject(void *base, pthread_mutex_t *mutex, bool locked)
{
    // The mutex is on this thread's robust list while it is locked: take it
    // off before the memory goes.
    if (locked)
        ::pthread_mutex_unlock(mutex);
    ::munmap(base, kObjectSize);
}

// A name for a temporary file in the directory that no object and no other
// temporary file has: object file names never contain ".t" (a '.' is always
// followed by four hex digits) and never start with "namedmutex-temp".
std::string temporaryName(Scope scope)
{
    static std::atomic<unsigned> counter{0};
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (scope == Scope::Global ? "namedmutex-temp." : ".tmp.") + std::to_string(::getpid()) + "." +
           std::to_string(counter.fetch_add(1)) + "." + std::to_string(now.tv_nsec);
}

// Links an unnamed file (O_TMPFILE) under a name: 0 or an errno value.
int linkUnnamedFile(int fd, int directory, const std::string &file)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, path, directory, file.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno == EEXIST)
        return EEXIST;
    // Without /proc; needs a capability on older kernels.
    if (::linkat(fd, "", directory, file.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    return errno;
}

// Moves a named temporary file to its final name: 0 or an errno value. The
// temporary name is gone afterwards. Without `replacing` nothing is replaced
// (EEXIST when the name is taken); with it, the file the name had goes in the
// same step, so that the name is never without an object.
int linkTemporaryFile(int directory, const std::string &temporary, const std::string &file, bool replacing)
{
    if (replacing)
        return ::renameat(directory, temporary.c_str(), directory, file.c_str()) == 0 ? 0 : errno;
    int result = 0;
    if (::renameat2(directory, temporary.c_str(), directory, file.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    result = errno;
    if (result == EINVAL || result == ENOSYS) {
        // Openers see two links for a moment and wait for the second to go.
        result = ::linkat(directory, temporary.c_str(), directory, file.c_str(), 0) == 0 ? 0 : errno;
    }
    ::unlinkat(directory, temporary.c_str(), 0);
    return result;
}

int makeTemporaryFile(int directory, Scope scope, std::string *name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = temporaryName(scope);
        int fd = ::openat(directory, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fd = aboveStandard(fd);
            if (fd < 0) {
                int error = errno;
                ::unlinkat(directory, candidate.c_str(), 0);
                errno = error;
                return -1;
            }
            *name = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Makes the object and publishes it under its name in one step, so that no
// process ever opens a half-made object: a creator that dies before the link
// leaves nothing behind. With `replacing` (the caller holds the exclusive
// lock of the file the name has now) that file is replaced in the same step.
std::uint32_t createObject(int directory, Opening &opening, bool replacing, bool abandoned, MappedObject *object)
{
    const ObjectName &name = opening.name;
    const bool lock = opening.lockIfCreated && !abandoned;
    for (bool unnamedFile : {true, false}) {
        std::string temporary;
        Descriptor fd(unnamedFile ? aboveStandard(::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600))
                                  : makeTemporaryFile(directory, name.scope, &temporary));
        if (fd.get() < 0) {
            // File systems without O_TMPFILE say so in several ways.
            if (unnamedFile && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
                continue;
            return errorFromErrno(errno);
        }
        void *base = nullptr;
        MappedObject made;
        std::uint32_t error = prepareObject(fd.get(), name, lock, abandoned, &base, &made);
        if (error) {
            if (!unnamedFile)
                ::unlinkat(directory, temporary.c_str(), 0);
            return error;
        }
        int linked;
        if (unnamedFile && replacing) {
            // An unnamed file cannot replace a name: it is linked under a
            // temporary name first, then moved over the old file.
            temporary = temporaryName(name.scope);
            linked = linkUnnamedFile(fd.get(), directory, temporary);
            if (linked == 0)
                linked = linkTemporaryFile(directory, temporary, name.fileName, true);
            if (linked != 0)
                ::unlinkat(directory, temporary.c_str(), 0);
        } else {
            linked = unnamedFile ? linkUnnamedFile(fd.get(), directory, name.fileName)
                                 : linkTemporaryFile(directory, temporary, name.fileName, replacing);
        }
        if (linked == 0) {
            made.fd = fd.release();
            *object = made;
            opening.created = !abandoned;
            return NM_ERROR_SUCCESS;
        }
        discardObject(base, made.mutex, lock);
        if (linked == EEXIST)
            return kLostRace;
        // No way to link an unnamed file here: use a named one.
        if (unnamedFile && (linked == ENOENT || linked == EPERM || linked == EACCES || linked == EOPNOTSUPP))
            continue;
        return errorFromErrno(linked);
    }
    return NM_ERROR_ACCESS_DENIED;
}

// Opens an object file by its name for use: O_NONBLOCK and O_NOCTTY keep a
// FIFO or a device planted under the name from blocking or becoming the
// terminal before fstat refuses it.
int openObjectFile(int directory, const char *file)
{
    return aboveStandard(::openat(directory, file, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

// Replaces an object that nobody may use any more, under an exclusive lock:
// 0 with the new object in *object, kTryAgain when another process changed
// the name meanwhile (another replacer, a remover: it is waited for), or the
// judgement's error while some process still uses it.
std::uint32_t replaceUnused(int directory, Opening &opening, int fd, const struct stat &st,
                            const Judgement &judgement, MappedObject *object, const char **reason)
{
    if (lockFile(fd, F_WRLCK) != 0) {
        switch (conflictingLock(fd, F_WRLCK)) {
        case F_WRLCK:
            // Another opener replacing it, or a remover: once it is done the
            // name has another object, or none.
            lockFile(fd, F_RDLCK, true);
            return kTryAgain;
        case F_UNLCK:
            return kTryAgain;  // whoever held it has just let go
        default:
            *reason = stillInUse(judgement).reason;
            return judgement.error;
        }
    }
    if (judgement.marksNoUse && mappedByAnyProcess(st)) {
        *reason = stillInUse(judgement).reason;
        return judgement.error;
    }
    if (!stillNamed(directory, opening.name.fileName, st))
        return kTryAgain;
    // Nobody marks it, so nobody owns it: an owner its futex word still names
    // ended holding it.
    bool abandoned = false;
    if (judgement.ownerReadable) {
        unsigned char mutexBytes[sizeof(pthread_mutex_t)];
        if (::pread(fd, mutexBytes, sizeof mutexBytes, static_cast<off_t>(kMutexOffset)) ==
            static_cast<ssize_t>(sizeof mutexBytes))
            abandoned = futexWordOfCopy(mutexBytes) != 0;
    }
    return createObject(directory, opening, true, abandoned, object);
}

std::uint32_t openExisting(int directory, Opening &opening, uid_t me, MappedObject *object, const char **reason)
{
    const ObjectName &name = opening.name;
    Descriptor fd(openObjectFile(directory, name.fileName.c_str()));
    if (fd.get() < 0) {
        Judgement failed = judgeOpenFailure(errno);
        if (failed.reason[0])
            *reason = failed.reason;
        return failed.error;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return errorFromErrno(errno);
    Judgement judgement = judgeFile(st, me, false);
    if (judgement.error) {
        *reason = judgement.reason;
        return judgement.error;
    }
    unsigned char fixed[kObjectSize];
    ssize_t length = ::pread(fd.get(), fixed, sizeof fixed, 0);
    if (length < 0)
        return errorFromErrno(errno);
    if (length != static_cast<ssize_t>(sizeof fixed))
        return kTryAgain;  // cut short since fstat
    MutexKind kind;
    judgement = judgeHeader(fixed, static_cast<std::size_t>(st.st_size), &kind);
    if (judgement.error) {
        if (judgement.replaceable)
            return replaceUnused(directory, opening, fd.get(), st, judgement, object, reason);
        *reason = judgement.reason;
        return judgement.error;
    }
    // The mark first, then the check that the name still names this file: a
    // remover that came between the open and the mark has removed it, and
    // one that comes after finds the mark. A remover holding its exclusive
    // lock is waited for, even one that is stopped: it never makes an opener
    // fail.
    int locked = lockFile(fd.get(), F_RDLCK, true);
    if (locked != 0)
        return errorFromErrno(locked);
    if (!stillNamed(directory, name.fileName, st))
        return kTryAgain;
    const std::size_t units = (static_cast<std::size_t>(st.st_size) - kNameOffset) / 2;
    std::u16string stored(units, u'\0');
    length = ::pread(fd.get(), &stored[0], units * 2, static_cast<off_t>(kNameOffset));
    if (length != static_cast<ssize_t>(units * 2))
        return length < 0 ? errorFromErrno(errno) : kTryAgain;
    judgement = judgeStoredName(stored, name.rest);
    if (judgement.error) {
        *reason = judgement.reason;
        return judgement.error;
    }
    void *base = ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED)
        return errorFromErrno(errno);
    pthread_mutex_t *mutex = mutexIn(base);
    // An owner named by an object that no other process marks has ended
    // (every process that can own it marks it): a container that died
    // holding it, or a dead owner whose thread id is now another thread's.
    // While this process holds the exclusive lock nobody else can mark it, so
    // the word cannot change under it.
    if (ownerOf(futexWord(mutex)) != 0 && lockFile(fd.get(), F_WRLCK) == 0) {
        const std::uint32_t word = futexWord(mutex);
        if (ownerOf(word) != 0)
            markOwnerGone(mutex, word);
        lockFile(fd.get(), F_RDLCK);
    }
    object->mutex = mutex;
    object->ownerSince = ownerSinceIn(base);
    object->kind = kind;
    object->device = st.st_dev;
    object->inode = st.st_ino;
    object->fd = fd.release();
    return NM_ERROR_SUCCESS;
}

// Whether the file at `path` is the file `object` maps.
bool pathNames(const std::string &path, const MappedObject &object)
{
    struct stat now;
    return ::fstatat(AT_FDCWD, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == object.device &&
           now.st_ino == object.inode;
}

}  // namespace

std::uint32_t openScopeDirectoryToRead(Scope scope, uid_t me, int *out)
{
    return openScopeDirectory(scope, me, false, out);
}

std::uint32_t openObject(const ObjectName &name, bool lockIfCreated, MappedObject *object, bool *created,
                         const char **reason)
{
    if (pidNamespaceOfThisProcess() == 0) {
        *reason = "this process cannot tell its PID namespace (neither /proc nor a pidfd tells it), so it cannot "
                  "know whose thread ids an object holds";
        return NM_ERROR_BAD_FORMAT;
    }
    // No descriptor opened here is 0, 1 or 2, even for a moment: a host
    // thread printing on a closed standard stream would write into it.
    errorkept::StandardStreamsKept streamsKept;
    uid_t me = ::geteuid();
    int rawDirectory = -1;
    std::uint32_t error = openScopeDirectory(name.scope, me, true, &rawDirectory);
    if (error) {
        *reason = "the object directory is not the user's alone, or cannot be made";
        return error;
    }
    Descriptor directory(rawDirectory);
    Opening opening{name, lockIfCreated};
    // Each round either finds the object or makes it; it only repeats when
    // another process got in between (a creator, a remover, a replacer), or
    // while a creator without O_TMPFILE is between its two links.
    for (int round = 0; round < 400; ++round) {
        error = openExisting(directory.get(), opening, me, object, reason);
        if (error == NM_ERROR_SUCCESS) {
            *created = opening.created;
            return error;
        }
        if (error == kBeingLinked || error == kTryAgain) {
            if (round > 0) {
                struct timespec pause = {0, 1000000};
                ::nanosleep(&pause, nullptr);
            }
            continue;
        }
        if (error != kNotFound)
            return error;
        error = createObject(directory.get(), opening, false, false, object);
        if (error == NM_ERROR_SUCCESS) {
            *created = opening.created;
            return error;
        }
        if (error != kLostRace)
            return error;
    }
    // A second link that stays, or objects that keep vanishing: someone else
    // is changing the directory.
    *reason = "the object's file keeps changing under this process";
    return NM_ERROR_ACCESS_DENIED;
}

std::uint32_t markInChild(const std::string &path, MappedObject *object)
{
    // The inherited descriptor shares the parent's open file description and
    // so its lock: closing it leaves the parent's mark as it is, and frees
    // the descriptor for the child's own.
    if (object->fd >= 0)
        ::close(object->fd);
    object->fd = -1;
    errorkept::StandardStreamsKept streamsKept;
    Descriptor fd(
        aboveStandard(::openat(AT_FDCWD, path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)));
    if (fd.get() < 0)
        return errno == ENOENT ? kNotFound : errorFromErrno(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return errorFromErrno(errno);
    if (st.st_dev != object->device || st.st_ino != object->inode)
        return kNotFound;
    // As an opener marks: the mark, then the check that the name still names
    // the file (a remover may have come between).
    int locked = lockFile(fd.get(), F_RDLCK, true);
    if (locked != 0)
        return errorFromErrno(locked);
    if (!pathNames(path, *object))
        return kNotFound;
    object->fd = fd.release();
    return NM_ERROR_SUCCESS;
}

void removeIfUnused(const std::string &path, const MappedObject &object)
{
    if (object.fd < 0 || futexWord(object.mutex) != 0)
        return;
    // The exclusive lock replaces this process's own shared one at once, and
    // only while no other process holds a mark.
    if (lockFile(object.fd, F_WRLCK) != 0)
        return;
    // By path, so that a process out of descriptors still removes what it
    // leaves: its user's directory was checked when the object was opened,
    // and nobody else may rename it.
    if (pathNames(path, object) && futexWord(object.mutex) == 0)
        ::unlinkat(AT_FDCWD, path.c_str(), 0);
    lockFile(object.fd, F_RDLCK);
}

bool mappedByAnyProcess(const struct stat &file)
{
    DIR *processes = ::opendir("/proc");
    if (!processes)
        return true;
    bool mapped = false;
    const unsigned long major = ::major(file.st_dev), minor = ::minor(file.st_dev);
    char wanted[96];
    std::snprintf(wanted, sizeof wanted, " %02lx:%02lx %lu ", major, minor, static_cast<unsigned long>(file.st_ino));
    std::string text;
    while (!mapped) {
        struct dirent *entry = ::readdir(processes);
        if (!entry)
            break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::string path = std::string("/proc/") + entry->d_name + "/maps";
        // A process whose maps cannot be read (another user's, one that is
        // not dumpable) is not seen.
        Descriptor maps(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (maps.get() < 0)
            continue;
        text.clear();
        char buffer[65536];
        ssize_t length;
        while ((length = ::read(maps.get(), buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(length));
        // Lines are "start-end perms offset major:minor inode path".
        mapped = text.find(wanted) != std::string::npos;
    }
    ::closedir(processes);
    return mapped;
}

}  // namespace namedmutex
