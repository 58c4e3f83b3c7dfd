// This file finds, or makes, the object file of a name in the object
// directories and maps it for the life of the process; it also checks a
// scope's directory and an object file so that no other user can replace,
// rename or read what this process uses.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

#include "Layout.h"
#include "Names.h"

namespace namedmutex {

// A mapped object: where its mutex and its owner's time are, and its kind.
struct MappedObject {
    pthread_mutex_t *mutex = nullptr;
    std::uint64_t *ownerSince = nullptr;
    MutexKind kind = MutexKind::HandOff;
};

// Finds the object of `name` or makes it, and maps it for the life of the
// process. A new object is already owned by the calling thread when
// lockIfCreated is set, before any other process can see it. 0 with *object
// and *created set, or an error code.
std::uint32_t openObject(const ObjectName &name, bool lockIfCreated, MappedObject *object, bool *created);

// Opens a scope's directory for reading, checked as openObject checks it,
// without making the user's directory: 0 with the descriptor in *out,
// kNotFound when the user's directory does not exist, or an error code.
std::uint32_t openScopeDirectoryToRead(Scope scope, uid_t me, int *out);

// Checks an open object file as openObject does, but lets the owner be any
// user the file system let this process open it for: 0, kNotFound for a file
// removed meanwhile, or an error code.
std::uint32_t checkObjectFile(int fd, uid_t requiredOwner, bool anyOwner);

// Internal results beside the error codes.
constexpr std::uint32_t kNotFound = 0xFFFFFFF0u;     // no object of that name
constexpr std::uint32_t kLostRace = 0xFFFFFFF1u;     // another process published the name first
constexpr std::uint32_t kBeingLinked = 0xFFFFFFF2u;  // a second link: a creator between link and unlink

// The error code for an errno value from the file system or the memory manager.
std::uint32_t errorFromErrno(int error);

}  // namespace namedmutex
