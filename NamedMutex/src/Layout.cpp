// This file writes the header of a mutex object.
#include "Layout.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>


namespace namedmutex {

namespace {

std::uint32_t thisMachine()
{
#if defined(__x86_64__)
    return EM_X86_64;
#elif defined(__i386__)
    return EM_386;
#elif defined(__aarch64__)
    return EM_AARCH64;
#elif defined(__arm__)
    return EM_ARM;
#elif defined(__riscv)
    return EM_RISCV;
#elif defined(__powerpc64__)
    return EM_PPC64;
#elif defined(__powerpc__)
    return EM_PPC;
#elif defined(__s390__)
    return EM_S390;
#elif defined(__mips__)
    return EM_MIPS;
#else
    return 0;
#endif
}

std::uint32_t thisThreadLibrary()
{
#if defined(__GLIBC__)
    return 1;
#else
    return 0;
#endif
}

}  // namespace

ObjectHeader headerFor(MutexKind kind, std::uint32_t nameUnits)
{
    ObjectHeader header;
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.magic, kObjectMagic, sizeof header.magic);
    header.byteOrder = kByteOrderMark;
    header.layoutVersion = kLayoutVersion;
    header.machine = thisMachine();
    header.pointerSize = sizeof(void *);
    header.mutexSize = sizeof(pthread_mutex_t);
    header.threadLibrary = thisThreadLibrary();
    header.mutexKind = static_cast<std::uint32_t>(kind);
    header.nameUnits = nameUnits;
    header.pidNamespace = pidNamespaceOfThisProcess();
    return header;
}

namespace {

// Without /proc: a pidfd of this process names its PID namespace (Linux
// 6.11), as the same namespace file that /proc/self/ns/pid links to.
std::uint64_t pidNamespaceFromPidfd()
{
#if defined(SYS_pidfd_open)
    constexpr unsigned long kGetPidNamespace = (0xFFul << 8) | 5;  // PIDFD_GET_PID_NAMESPACE, _IO(0xFF, 5)
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (pidfd < 0)
        return 0;
    int space = ::ioctl(pidfd, kGetPidNamespace, 0);
    ::close(pidfd);
    if (space < 0)
        return 0;
    struct stat st;
    const bool known = ::fstat(space, &st) == 0;
    ::close(space);
    return known ? static_cast<std::uint64_t>(st.st_ino) : 0;
#else
    return 0;
#endif
}

}  // namespace

std::uint64_t pidNamespaceOfThisProcess()
{
    // Asked each time an object is opened: a child forked after its parent
    // entered a new namespace is in that one.
    struct stat st;
    if (::stat("/proc/self/ns/pid", &st) == 0)
        return static_cast<std::uint64_t>(st.st_ino);
    return pidNamespaceFromPidfd();
}

}  // namespace namedmutex
