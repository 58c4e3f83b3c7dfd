// This file lays out a mutex object in shared memory and finds, or makes, the
// object of a name in the object directories.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "Names.h"

namespace nm_internal {

// An object file: this header, then the mutex at kMutexOffset. The file has
// the same size for every build, so that a process of another build can tell
// by the header, without touching the mutex, that the object is not for it.
struct ObjectHeader {
    unsigned char magic[8];      // kObjectMagic
    std::uint32_t byteOrder;     // kByteOrderMark in the creator's byte order
    std::uint32_t layoutVersion; // kLayoutVersion
    std::uint32_t machine;       // the creator's ELF machine
    std::uint32_t pointerSize;
    std::uint32_t mutexSize;
    std::uint32_t threadLibrary; // whose pthread_mutex_t layout follows
    std::uint32_t reserved[8];
};

constexpr unsigned char kObjectMagic[8] = {'N', 'M', 'u', 't', 'e', 'x', 0x1A, 0x00};
constexpr std::uint32_t kByteOrderMark = 0x01020304u;
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::size_t kMutexOffset = 64;
constexpr std::size_t kObjectSize = 256;

static_assert(sizeof(ObjectHeader) <= kMutexOffset, "the header overlaps the mutex");
static_assert(kMutexOffset % alignof(pthread_mutex_t) == 0, "the mutex is misaligned");
static_assert(kMutexOffset + sizeof(pthread_mutex_t) <= kObjectSize, "the mutex does not fit");

// The header this build writes and accepts.
ObjectHeader expectedHeader();

// Initialises a robust, recursive mutex without priority inheritance, shared
// between processes or private to this one. 0 or an error code.
std::uint32_t initMutex(pthread_mutex_t *mutex, bool processShared);

// Finds the object of `name` or makes it, and maps it for the life of the
// process. A new object is already owned by the calling thread when
// lockIfCreated is set, before any other process can see it. 0 with *mutex and
// *created set, or an error code.
std::uint32_t openObject(const ObjectName &name, bool lockIfCreated, pthread_mutex_t **mutex, bool *created);

// The error code for an errno value from the file system or the memory manager.
std::uint32_t errorFromErrno(int error);

}  // namespace nm_internal
