// This file contains the Linux anchors and helpers of the benchmark programs.
#include "Anchors.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <Ulvakit/Ulvakit.h>

#include "OlderKernel.h"

namespace tqbench {

// Provides the Linux benchmarks with a pthread mutex to compare against, shared memory, unique
// names and temporary directories. A mutex shared between processes has to lie in memory such as
// sharedSegment gives, mapped before the fork. prepareLibraryRun builds a directory tree,
// optionally writes a preference file, and points the environment at both; removeTree takes the
// directory away afterwards.
bool robustMutexInit(pthread_mutex_t *mutex, bool handOff)
{
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    // The chain stops at the first setting the platform refuses, and the mutex is initialised only
    // when all were accepted. The attributes can be destroyed either way, as an initialised mutex
    // no longer depends on them.
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setprotocol(&attributes, handOff ? PTHREAD_PRIO_INHERIT : PTHREAD_PRIO_NONE) == 0 &&
              pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

bool actAsAnOlderKernel() { return namedmutex::actAsAnOlderKernel(); }

void allowManyNames()
{
    struct rlimit limit;
    // A process may raise its soft limit up to the hard one without privileges. If that fails, the
    // old limit stays in force.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool robustMutexLock(pthread_mutex_t *mutex)
{
    int result = pthread_mutex_lock(mutex);
    // EOWNERDEAD means this thread now holds the lock. Unlocking without first marking the mutex
    // consistent would make it unusable for everyone.
    if (result == EOWNERDEAD)
        result = pthread_mutex_consistent(mutex);
    return result == 0;
}

void robustMutexUnlock(pthread_mutex_t *mutex)
{
    pthread_mutex_unlock(mutex);
}

void *sharedSegment(std::size_t bytes)
{
    void *segment = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return segment == MAP_FAILED ? nullptr : segment;
}

std::u16string uniqueMutexName(const std::string &tag, long index)
{
    // Set once, on the first call, so children forked after it keep the parent's pid in their
    // names and meet on the same mutexes. Process 1234 with tag "a" and index 3 gets
    // "tqbench-1234-a-3".
    static const std::string prefix = "tqbench-" + std::to_string(getpid()) + "-";
    std::string name = prefix + tag + "-" + std::to_string(index);
    // Widens byte by byte, which is correct only for ASCII, so the tag must be ASCII.
    return std::u16string(name.begin(), name.end());
}

std::string narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t unit : text)
        out += static_cast<char>(unit < 0x80 ? unit : '?');
    return out;
}

std::string makeTempDir(const std::string &tag)
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tqbench-" + tag + "-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the buffer holds the real path afterwards.
    std::string buffer = pattern;
    if (mkdtemp(buffer.data()) == nullptr)
        return "";
    return buffer;
}

void removeTree(const std::string &path)
{
    // An empty path is what makeTempDir returns on failure, so cleaning up after a failed run does
    // nothing.
    if (path.empty())
        return;
    // Passing an error code keeps a failed removal from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void useLibraryEnvironment(const std::string &prefsDir, const std::string &storePath)
{
    // The final 1 replaces a value inherited from the caller's environment.
    setenv("ULVAKIT_PREFERENCES_DIR", prefsDir.c_str(), 1);
    setenv("KESTRUM_STORE", storePath.c_str(), 1);
}

bool prepareLibraryRun(const std::string &tag, bool logging, LibraryRun &run)
{
    run.dir = makeTempDir(tag);
    if (run.dir.empty())
        return false;
    run.prefsDir = run.dir + "/preferences";
    mkdir(run.prefsDir.c_str(), 0755);
    run.storePath = run.dir + "/store.jsonl";
    const char **programName = uk_program_name();
    run.domain = programName && *programName ? *programName : "tqbench-" + tag;
    // The file takes its name from the domain, so the domain has to be settled first.
    if (logging)
        writeText(run.prefsDir + "/" + run.domain + ".json", "{\"ShouldLog\": \"yes\"}\n");
    useLibraryEnvironment(run.prefsDir, run.storePath);
    return true;
}

long long monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace tqbench
