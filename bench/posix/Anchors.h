// This file declares the Linux side shared by the benchmark programs: the
// anchors a user would reach for instead of the library (a robust,
// recursive, process-shared pthread mutex and flock), unique mutex names and
// the temporary directories every run works in.
#pragma once

#include <pthread.h>

#include <string>

#include <TQUtilities/TQUtilities.h>

namespace tqbench {

// Makes a robust, recursive, process-shared mutex in memory that every
// process using it has mapped; with handOff, with priority inheritance (the
// kind the library's objects are, where a release with waiters hands the mutex
// to the longest waiter). False when the platform refuses.
bool robustMutexInit(pthread_mutex_t *mutex, bool handOff = false);
// Makes this process see a kernel without FUTEX_LOCK_PI2 (before Linux 5.14),
// so that the library makes its objects of the older kind, without hand-off.
// False where it cannot (x86-64 only).
bool actAsAnOlderKernel();

// Raises this process's descriptor limit to its hard limit: each name a
// process has a handle on keeps one descriptor (its mark of use), and no
// figure should be cut short by the limit (`tqbench-procs names` sets its own).
void allowManyNames();
// Locks, taking over a mutex whose owner died; false on any other failure.
bool robustMutexLock(pthread_mutex_t *mutex);
void robustMutexUnlock(pthread_mutex_t *mutex);
// A zeroed shared anonymous mapping, inherited by the children forked later.
void *sharedSegment(std::size_t bytes);

// One retain and release of NAME through the library; false when the retain
// failed. Inline, so that the measured loops pay for the library alone.
inline bool cycle(const std::u16string &name)
{
    TQMutexHandle handle = nullptr;
    if (!TQLocalDatabaseRetain(name.c_str(), &handle))
        return false;
    TQLocalDatabaseRelease(handle);
    return true;
}

// A name that no other run uses: tqbench-<pid>-<tag>-<index>, with the pid of
// the process that first asked (children forked later share its names).
std::u16string uniqueMutexName(const std::string &tag, long index);
// The UTF-16 text as UTF-8 (names are ASCII here).
std::string narrow(const std::u16string &text);

// A fresh directory under $TMPDIR or /tmp; removed by removeTree.
std::string makeTempDir(const std::string &tag);
void removeTree(const std::string &path);
void writeText(const std::string &path, const std::string &text);
std::string readText(const std::string &path);

// Sets the library's environment for this process before its first call:
// preferences from prefsDir, system-log entries into storePath.
void useLibraryEnvironment(const std::string &prefsDir, const std::string &storePath);

// A fresh directory for this process's use of the library: its preferences
// folder and its store, set as the library's environment before its first
// call. With logging, "ShouldLog" is "yes" in the program's domain (the
// program's name, else tqbench-TAG). False when the directory cannot be made.
struct LibraryRun {
    std::string dir;
    std::string prefsDir;
    std::string storePath;
    std::string domain;  // the program's preference domain
};
bool prepareLibraryRun(const std::string &tag, bool logging, LibraryRun &run);

// Nanoseconds on CLOCK_MONOTONIC.
long long monotonicNs();

}  // namespace tqbench
