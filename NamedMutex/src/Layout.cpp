// This file writes the header of a mutex object.
#include "Layout.h"

#include <elf.h>
#include <sys/stat.h>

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

std::uint64_t pidNamespaceOfThisProcess()
{
    // Asked each time an object is opened: a child forked after its parent
    // entered a new namespace is in that one.
    struct stat st;
    if (::stat("/proc/self/ns/pid", &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace namedmutex
