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

// A mapped object: where its mutex and its owner's time are, its kind, the
// descriptor that marks this process's use of it, and the file it maps.
//
// Marks of use: every process that maps an object holds a shared open-file
// lock (F_OFD_SETLK, F_RDLCK) on its file for as long as the mapping lasts,
// which the kernel drops however the process ends. A process removes or
// replaces an object only under an exclusive lock, which it gets only while
// no other process marks the object, and an opener checks, once it holds its
// mark, that the name still names the file it marked: so no two processes
// ever use two objects of one name. So too, an object that no process marks
// has no living owner: a process that finds itself its only marker while the
// mutex names an owner makes it abandoned.
//
// A forked child shares its parent's open file description, and so its
// mark: the child's mark is its parent's until, at its first use of the name
// after the fork, it takes one of its own (markInChild). Until then the child
// must neither use the object nor remove it.
struct MappedObject {
    pthread_mutex_t *mutex = nullptr;
    std::uint64_t *ownerSince = nullptr;
    MutexKind kind = MutexKind::HandOff;
    int fd = -1;
    // The file mapped: a name that no longer names it has a new object.
    dev_t device = 0;
    ino_t inode = 0;
};

// Finds the object of `name` or makes it, and maps it (until the process
// lets the name go, Sweep.h). A new object is already owned by the calling
// thread when lockIfCreated is set, before any other process can see it. An
// object of another layout, build or PID namespace that no process uses is
// replaced; when it was held by an owner that ended, its replacement is
// abandoned, so that its next taker learns of it (and it is not taken for
// lockIfCreated).
// 0 with *object and *created set, or an error code with its reason in words
// in *reason.
std::uint32_t openObject(const ObjectName &name, bool lockIfCreated, MappedObject *object, bool *created,
                         const char **reason);

// For a forked child at its first use of an object that it maps from its
// parent: drops the inherited descriptor, and takes a mark of its own on the
// file at `path`. 0 when that file is still the one mapped (*object's
// descriptor is then the new one); kNotFound when the name has another object
// or none (*object's descriptor is then -1 and its mapping stale); else an
// error code.
std::uint32_t markInChild(const std::string &path, MappedObject *object);

// Removes the object at `path` if it is free (no owner, no waiter, not
// abandoned) and no other process marks it; for a process that ends, or one
// that drops the object. Opens no descriptor. The mapping stays.
void removeIfUnused(const std::string &path, const MappedObject &object);

// Opens a scope's directory for reading, checked as openObject checks it,
// without making the user's directory: 0 with the descriptor in *out,
// kNotFound when the user's directory does not exist, or an error code.
std::uint32_t openScopeDirectoryToRead(Scope scope, uid_t me, int *out);

// Whether any process maps the file (its device and inode in the
// processes' /proc/<pid>/maps; a process whose maps this one cannot read is
// not seen). For objects of builds that take no mark.
bool mappedByAnyProcess(const struct stat &file);

}  // namespace namedmutex
