// This file writes and checks the header of a mutex object.
#include "Layout.h"

#include <elf.h>

#include <cstring>

#include "NamedMutex/NamedMutex.h"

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

ObjectHeader headerFor(MutexKind kind)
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
    return header;
}

std::uint32_t checkHeader(const void *base, MutexKind *kind)
{
    ObjectHeader found;
    std::memcpy(&found, base, sizeof found);
    if (std::memcmp(found.magic, kObjectMagic, sizeof found.magic) != 0)
        return NM_ERROR_INVALID_HANDLE;
    if (found.mutexKind != static_cast<std::uint32_t>(MutexKind::HandOff) &&
        found.mutexKind != static_cast<std::uint32_t>(MutexKind::Barging))
        return NM_ERROR_BAD_FORMAT;
    ObjectHeader expected = headerFor(static_cast<MutexKind>(found.mutexKind));
    if (std::memcmp(&found, &expected, sizeof found) != 0)
        return NM_ERROR_BAD_FORMAT;
    *kind = static_cast<MutexKind>(found.mutexKind);
    return NM_ERROR_SUCCESS;
}

}  // namespace namedmutex
