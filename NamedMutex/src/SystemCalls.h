// This file holds what the module's files share about system calls: a
// descriptor that closes itself, and the error code for an errno value.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "NamedMutex/NamedMutex.h"

namespace namedmutex {

// A descriptor that is closed when it goes out of scope.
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
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A new descriptor moved above the standard ones, close-on-exec. A host that
// closed its standard input, output or error gets 0, 1 or 2 from its next
// open: an object's descriptor there would take the host's later output at
// offset 0 of the object (its header and mutex). Opens are made while the
// closed ones are kept taken (errorkept::StandardStreamsKept); this is for a
// host thread that closes one of them meanwhile. -1 with errno when `fd` is
// -1 or no higher descriptor can be had (then `fd` is closed).
inline int aboveStandard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// The error code for an errno value from the file system or the memory manager.
inline std::uint32_t errorFromErrno(int error)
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
