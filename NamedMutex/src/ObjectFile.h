// This file finds, or makes, the object file of a name in the object
// directories and maps it until the process lets the name go (Sweep.h); it
// also checks a scope's directory and an object file so that no other user
// can replace, rename or read what this process uses.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include "Layout.h"
#include "Names.h"
#include "Rules.h"
#include "SystemCalls.h"

namespace namedmutex {

// A mapped object: where its mutex and its owner's time are, its kind, and
// the descriptor that marks this process's use of it.
//
// Marks of use: every process that maps an object holds a shared open-file
// lock (F_OFD_SETLK, F_RDLCK) on its file for as long as the mapping lasts,
// which the kernel drops however the process ends. A process removes or
// replaces an object only under an exclusive lock, which it gets only while
// no other process marks the object, and an opener checks, once it holds its
// mark, that the name still names the file it marked: so no two processes
// ever use two objects of one name.
struct MappedObject {
    pthread_mutex_t *mutex = nullptr;
    std::uint64_t *ownerSince = nullptr;
    MutexKind kind = MutexKind::HandOff;
    int fd = -1;
};

// Finds the object of `name` or makes it, and maps it (until the process
// lets the name go, Sweep.h). A new object is already owned by the calling
// thread when lockIfCreated is set, before any other process can see it. An object of
// another layout, build or PID namespace that no process uses is replaced.
// 0 with *object and *created set, or an error code with its reason in words
// in *reason.
std::uint32_t openObject(const ObjectName &name, bool lockIfCreated, MappedObject *object, bool *created,
                         const char **reason);

// A second descriptor of the object's file, on an open file description of
// its own, that holds a mark of use: for a child about to be forked. -1 when
// it cannot be had.
int markAgain(int fd);

// Removes the object if it is free (no owner, no waiter, not abandoned) and
// no other process marks it; for a process that ends, or that lets the name
// go. The mapping stays.
void removeIfUnused(const ObjectName &name, const MappedObject &object);

// Opens a scope's directory for reading, checked as openObject checks it,
// without making the user's directory: 0 with the descriptor in *out,
// kNotFound when the user's directory does not exist, or an error code.
std::uint32_t openScopeDirectoryToRead(Scope scope, uid_t me, int *out);

// Whether any process maps the file (its device and inode in the
// processes' /proc/<pid>/maps; a process whose maps this one cannot read is
// not seen). For objects of builds that take no mark.
bool mappedByAnyProcess(const struct stat &file);

}  // namespace namedmutex
