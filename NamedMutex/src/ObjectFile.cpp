// This file keeps mutex objects as small files in memory-backed /dev/shm (see
// Names.h for where): it checks their directories and files, and finds, makes
// and maps them.
#include "ObjectFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "MutexKind.h"
#include "NamedMutex/NamedMutex.h"

namespace namedmutex {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The directory of a scope's objects, checked so that no other user can
// replace, rename or read what is in it; the user's directory is made when
// `make` is set and it is missing.
std::uint32_t openScopeDirectory(Scope scope, uid_t me, bool make, int *out)
{
    Descriptor root(::open(kStorageRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    Descriptor directory(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0) {
        if (!make && errno == ENOENT)
            return kNotFound;
        return errno == ELOOP || errno == ENOTDIR ? NM_ERROR_ACCESS_DENIED : errorFromErrno(errno);
    }
    if (::fstat(directory.get(), &st) != 0)
        return errorFromErrno(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 077) != 0)
        return NM_ERROR_ACCESS_DENIED;
    // The umask may have taken the owner's own bits away when it was made.
    if (make && (st.st_mode & 0700) != 0700 && ::fchmod(directory.get(), 0700) != 0)
        return errorFromErrno(errno);
    *out = directory.release();
    return NM_ERROR_SUCCESS;
}

std::uint32_t openExisting(int directory, const std::string &file, uid_t me, MappedObject *object)
{
    // O_NONBLOCK and O_NOCTTY keep a FIFO or a device planted under the name
    // from blocking or becoming the terminal before fstat refuses it.
    Descriptor fd(::openat(directory, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        switch (errno) {
        case ENOENT:
            return kNotFound;
        case ELOOP:  // a symlink
        case EISDIR:
        case ENXIO:  // a socket
        case EACCES:
        case EPERM:
            return NM_ERROR_ACCESS_DENIED;
        default:
            return errorFromErrno(errno);
        }
    }
    std::uint32_t error = checkObjectFile(fd.get(), me, false);
    if (error)
        return error;
    void *base = ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED)
        return errorFromErrno(errno);
    MutexKind kind;
    error = checkHeader(base, &kind);
    // A process that cannot time out a wait on the object's kind of mutex
    // does not use it, as it would not use an object of another build.
    if (!error && !canWaitOn(kind))
        error = NM_ERROR_BAD_FORMAT;
    if (error) {
        ::munmap(base, kObjectSize);
        return error;
    }
    object->mutex = mutexIn(base);
    object->ownerSince = ownerSinceIn(base);
    object->kind = kind;
    return NM_ERROR_SUCCESS;
}

// Gives a new object its size, header and mutex while no other process can
// see it yet.
std::uint32_t prepareObject(int fd, bool lock, void **base, MappedObject *object)
{
    // The umask must not widen or narrow the mode that openers check.
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, static_cast<off_t>(kObjectSize)) != 0)
        return errorFromErrno(errno);
    void *mapped = ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
        return errorFromErrno(errno);
    const MutexKind kind = kindThisProcessMakes();
    pthread_mutex_t *m = mutexIn(mapped);
    std::uint32_t error = initMutex(m, kind, true);
    if (!error && lock && ::pthread_mutex_lock(m) != 0)
        error = NM_ERROR_NOT_ENOUGH_MEMORY;
    if (error) {
        ::munmap(mapped, kObjectSize);
        return error;
    }
    if (lock)
        __atomic_store_n(ownerSinceIn(mapped), monotonicNow(), __ATOMIC_RELAXED);
    ObjectHeader header = headerFor(kind);
    std::memcpy(mapped, &header, sizeof header);
    *base = mapped;
    object->mutex = m;
    object->ownerSince = ownerSinceIn(mapped);
    object->kind = kind;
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

// Links an unnamed file (O_TMPFILE) under its final name: 0 or an errno value.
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

// Moves a named temporary file to its final name without replacing anything:
// 0 or an errno value. The temporary name is gone afterwards.
int linkTemporaryFile(int directory, const std::string &temporary, const std::string &file)
{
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
    // Object file names never contain ".t" (a '.' is always followed by four
    // hex digits) and never start with "namedmutex-temp", so these cannot
    // collide with an object.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::string candidate = (scope == Scope::Global ? "namedmutex-temp." : ".tmp.") + std::to_string(::getpid()) +
                                "." + std::to_string(counter.fetch_add(1)) + "." + std::to_string(now.tv_nsec);
        int fd = ::openat(directory, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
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
// leaves nothing behind.
std::uint32_t createObject(int directory, Scope scope, const std::string &file, bool lock, MappedObject *object)
{
    for (bool unnamedFile : {true, false}) {
        std::string temporary;
        Descriptor fd(unnamedFile ? ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                                  : makeTemporaryFile(directory, scope, &temporary));
        if (fd.get() < 0) {
            // File systems without O_TMPFILE say so in several ways.
            if (unnamedFile && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
                continue;
            return errorFromErrno(errno);
        }
        void *base = nullptr;
        MappedObject made;
        std::uint32_t error = prepareObject(fd.get(), lock, &base, &made);
        if (error) {
            if (!unnamedFile)
                ::unlinkat(directory, temporary.c_str(), 0);
            return error;
        }
        int linked = unnamedFile ? linkUnnamedFile(fd.get(), directory, file)
                                 : linkTemporaryFile(directory, temporary, file);
        if (linked == 0) {
            *object = made;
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

}  // namespace

std::uint32_t openScopeDirectoryToRead(Scope scope, uid_t me, int *out)
{
    return openScopeDirectory(scope, me, false, out);
}

std::uint32_t checkObjectFile(int fd, uid_t requiredOwner, bool anyOwner)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errorFromErrno(errno);
    if (!S_ISREG(st.st_mode) || (!anyOwner && st.st_uid != requiredOwner) || (st.st_mode & 07777) != 0600)
        return NM_ERROR_ACCESS_DENIED;
    if (st.st_nlink == 0)
        return kNotFound;  // removed by hand after it was opened
    if (st.st_nlink > 1)
        return kBeingLinked;
    if (st.st_size != static_cast<off_t>(kObjectSize))
        return NM_ERROR_INVALID_HANDLE;
    return NM_ERROR_SUCCESS;
}

std::uint32_t openObject(const ObjectName &name, bool lockIfCreated, MappedObject *object, bool *created)
{
    uid_t me = ::geteuid();
    int rawDirectory = -1;
    std::uint32_t error = openScopeDirectory(name.scope, me, true, &rawDirectory);
    if (error)
        return error;
    Descriptor directory(rawDirectory);
    // Each round either finds the object or makes it; it only repeats when
    // another process got in between, or while a creator without O_TMPFILE
    // is between its two links.
    for (int round = 0; round < 200; ++round) {
        error = openExisting(directory.get(), name.fileName, me, object);
        if (error == NM_ERROR_SUCCESS) {
            *created = false;
            return error;
        }
        if (error == kBeingLinked) {
            struct timespec pause = {0, 1000000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        if (error != kNotFound)
            return error;
        error = createObject(directory.get(), name.scope, name.fileName, lockIfCreated, object);
        if (error == NM_ERROR_SUCCESS) {
            *created = true;
            return error;
        }
        if (error != kLostRace)
            return error;
    }
    // A second link that stays, or objects that keep vanishing: someone else
    // is changing the directory.
    return NM_ERROR_ACCESS_DENIED;
}

std::uint32_t errorFromErrno(int error)
{
    switch (error) {
    case 0:
        return NM_ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR:
        return NM_ERROR_PATH_NOT_FOUND;
    case ENAMETOOLONG:
        return NM_ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
        return NM_ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return NM_ERROR_INVALID_PARAMETER;
    default:
        return NM_ERROR_ACCESS_DENIED;
    }
}

}  // namespace namedmutex
