// Helpers shared by the Linux-only tests of the NamedMutex module: where a
// name's object lives, objects written by hand, readings, processes run under
// ptrace or in a PID namespace of their own.
#pragma once

#include <gtest/gtest.h>


#include <NamedMutex/NamedMutex.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MutexTesting.h"
#include "Layout.h"
#include "Names.h"
#include "OlderKernel.h"
#include "Sweep.h"

using namespace mutextest;
using tqtest::utf16;
using tqtest::utf8;

namespace posixtest {

constexpr std::uint32_t kLongWait = 30000;

inline std::string userDirectory(uid_t uid = ::geteuid())
{
    return namedmutex::scopeDirectory(namedmutex::Scope::Local, uid);
}
// The file that holds, or would hold, the object of a name.
inline std::string objectPathOf(const std::u16string &name)
{
    char path[4096];
    std::uint32_t error = nm_object_path(name.c_str(), path, sizeof path);
    EXPECT_EQ(error, NM_ERROR_SUCCESS) << utf8(name);
    return error == NM_ERROR_SUCCESS ? std::string(path) : std::string();
}
inline std::string localPath(const std::u16string &name) { return objectPathOf(name); }
inline std::string globalPath(const std::u16string &name) { return objectPathOf(u"Global\\" + name); }

inline struct stat statOf(const std::string &path)
{
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

inline void writeFileWithMode(const std::string &path, const std::string &contents, mode_t mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

// The bytes of a valid, free object, as this build makes them.
inline std::string validObjectBytes()
{
    std::u16string name = uniqueName("source");
    mx::Handle handle = mx::create(false, name.c_str());
    EXPECT_NE(handle, nullptr);
    mx::close(handle);
    std::string bytes = tqtest::readFile(localPath(name));
    EXPECT_EQ(bytes.size(), namedmutex::objectFileSize(name.size()));
    return bytes;
}

// A robust, recursive, process-shared mutex, with priority inheritance for
// the hand-off kind, as the module's objects hold.
inline void initObjectMutex(pthread_mutex_t *mutex, namedmutex::MutexKind kind)
{
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutexattr_setprotocol(&attributes, kind == namedmutex::MutexKind::HandOff ? PTHREAD_PRIO_INHERIT
                                                                                         : PTHREAD_PRIO_NONE);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    EXPECT_EQ(::pthread_mutex_init(mutex, &attributes), 0);
    ::pthread_mutexattr_destroy(&attributes);
}

// The header of an object this build makes.
inline namedmutex::ObjectHeader headerOfThisBuild()
{
    namedmutex::ObjectHeader header;
    std::string bytes = validObjectBytes();
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
}

// The bytes of a free object of this layout for the name `rest` (after its
// prefix), written by hand as another process of the user could write them;
// `change` may then alter its header and its mutex.
inline std::string objectBytesFor(const std::u16string &rest, namedmutex::MutexKind kind = namedmutex::MutexKind::HandOff,
                           const std::function<void(namedmutex::ObjectHeader &, pthread_mutex_t *)> &change = {})
{
    static const namedmutex::ObjectHeader ours = headerOfThisBuild();
    std::string bytes(namedmutex::objectFileSize(rest.size()), '\0');
    namedmutex::ObjectHeader header = ours;
    header.mutexKind = static_cast<std::uint32_t>(kind);
    header.nameUnits = static_cast<std::uint32_t>(rest.size());
    pthread_mutex_t *mutex = reinterpret_cast<pthread_mutex_t *>(&bytes[namedmutex::kMutexOffset]);
    initObjectMutex(mutex, kind);
    if (change)
        change(header, mutex);
    std::memcpy(&bytes[0], &header, sizeof header);
    std::memcpy(&bytes[namedmutex::kNameOffset], rest.data(), rest.size() * 2);
    return bytes;
}

// The bytes of a free object of layout 1 or 2, as the builds of those layouts
// made them: the magic, byte order mark and version where every layout has
// them, 256 bytes, a robust mutex at offset 64 (layout 2: of a kind recorded
// at offset 32, and the owner's time at 48).
inline std::string olderLayoutBytes(std::uint32_t layout)
{
    std::string bytes(256, '\0');
    const namedmutex::ObjectHeader now = headerOfThisBuild();
    std::uint32_t fields[6] = {now.byteOrder, layout, now.machine, now.pointerSize, now.mutexSize, now.threadLibrary};
    std::memcpy(&bytes[0], namedmutex::kObjectMagic, sizeof namedmutex::kObjectMagic);
    std::memcpy(&bytes[8], fields, sizeof fields);
    const namedmutex::MutexKind kind = layout == 1 ? namedmutex::MutexKind::Barging : namedmutex::MutexKind::HandOff;
    if (layout == 2) {
        const std::uint32_t recorded = static_cast<std::uint32_t>(kind);
        std::memcpy(&bytes[32], &recorded, sizeof recorded);
    }
    initObjectMutex(reinterpret_cast<pthread_mutex_t *>(&bytes[64]), kind);
    return bytes;
}

// Marks the file as used, as a process of this layout does while it maps an
// object (a shared open-file lock): the descriptor to close to end the mark.
inline int markAsUsed(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    return fd;
}

inline ino_t inodeOf(const std::string &path) { return statOf(path).st_ino; }

inline int openDescriptors()
{
    int count = 0;
    DIR *directory = ::opendir("/proc/self/fd");
    if (!directory)
        return -1;
    while (struct dirent *entry = ::readdir(directory))
        count += entry->d_name[0] != '.';
    ::closedir(directory);
    return count;
}

inline void removeTree(const std::string &path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

// Objects of processes killed by the tests stay: once every test of this run
// has ended (and with them the helper processes), remove those the run made.
class RemoveThisRunsObjects : public testing::Environment {
public:
    void TearDown() override
    {
        std::string local = objectPathOf(utf16(runPrefix()));
        std::string global = objectPathOf(u"Global\\" + utf16(runPrefix()));
        removeStartingWith(local.substr(0, local.rfind('/')), local.substr(local.rfind('/') + 1));
        removeStartingWith(global.substr(0, global.rfind('/')), global.substr(global.rfind('/') + 1));
    }

private:
    static void removeStartingWith(const std::string &directory, const std::string &prefix)
    {
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(directory, error)) {
            std::string file = entry.path().filename().string();
            if (file.compare(0, prefix.size(), prefix) == 0)
                std::filesystem::remove_all(entry.path(), error);
        }
    }
};
// An inline variable: registered once, however many test files include this.
inline const testing::Environment *const removeThisRunsObjects =
    testing::AddGlobalTestEnvironment(new RemoveThisRunsObjects);


inline nm_object_info inspected(const std::u16string &name, std::uint32_t expectedError = NM_ERROR_SUCCESS)
{
    nm_object_info info;
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_EQ(nm_inspect(name.c_str(), &info), expectedError) << utf8(name);
    return info;
}

// Repeats the reading until it shows what `wanted` looks for (a waiter needs
// a moment to be inside its wait); false after five seconds.
inline bool inspectedUntil(const std::u16string &name, const std::function<bool(const nm_object_info &)> &wanted)
{
    for (int i = 0; i < 500; ++i) {
        nm_object_info info;
        if (nm_inspect(name.c_str(), &info) == NM_ERROR_SUCCESS && wanted(info))
            return true;
        tqtest::sleepMs(10);
    }
    return false;
}

// The whole list; other tests make objects meanwhile, so it asks again with
// more room until everything fitted.
inline std::vector<nm_object_info> listed()
{
    std::uint32_t count = 0;
    EXPECT_EQ(nm_list(nullptr, 0, &count), NM_ERROR_SUCCESS);
    std::vector<nm_object_info> infos;
    for (int attempt = 0; attempt < 20; ++attempt) {
        infos.resize(count * 2 + 64);
        EXPECT_EQ(nm_list(infos.data(), static_cast<std::uint32_t>(infos.size()), &count), NM_ERROR_SUCCESS);
        if (count <= infos.size())
            break;
    }
    infos.resize(std::min<std::size_t>(count, infos.size()));
    return infos;
}

inline std::u16string nameOf(const nm_object_info &info) { return std::u16string(info.name); }


// Runs the helper under ptrace: it stops itself before the part under test,
// and as it enters its `step`-th system call after that (1 is the first) it
// is killed, or, with `meanwhile`, left stopped while that runs and then let
// go on untraced (its process id in *letGo, to be waited for). The exit
// status when it ended before the step, -1 when it was let go, nullopt when
// it was killed.
inline std::optional<int> runStoppedAtSystemCall(const std::vector<std::string> &helperArgs, int step,
                                          const std::function<void()> &meanwhile = {}, pid_t *letGo = nullptr)
{
    std::vector<std::string> all = {tqtest::executablePath(), "--tq-helper"};
    all.insert(all.end(), helperArgs.begin(), helperArgs.end());
    std::vector<char *> argv;
    for (std::string &arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // LeakSanitizer cannot run in a traced process.
    std::vector<std::string> environment;
    for (char **variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) != 0)
            environment.emplace_back(*variable);
    const char *asanOptions = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asanOptions ? std::string(asanOptions) + ":" : "") +
                          "detect_leaks=0");
    std::vector<char *> envp;
    for (std::string &variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);  // stopped at the exec
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    bool counting = false;
    bool entering = true;
    int entries = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) != pid)
            return -2;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        int signal = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            if (entering && ++entries == step) {
                if (meanwhile) {
                    meanwhile();
                    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
                    if (letGo)
                        *letGo = pid;
                    return -1;
                }
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return std::nullopt;
            }
            entering = !entering;
        } else if (!counting && WSTOPSIG(status) == SIGSTOP) {
            counting = true;  // the helper's own stop: from here on
        } else {
            signal = WSTOPSIG(status);
        }
        ::ptrace(counting ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(signal));
    }
}

const char kUnshare[] = "/usr/bin/unshare";

// Whether this process may start one in a PID namespace of its own.
inline std::optional<std::string> whyNoPidNamespace()
{
    if (::access(kUnshare, X_OK) != 0)
        return std::string("no ") + kUnshare;
    std::optional<tqtest::ProgramOutput> probe =
        tqtest::runProgram(kUnshare, {"-p", "-f", "--mount-proc", "--kill-child", "/bin/true"});
    if (!probe || probe->status != 0)
        return "unshare -p is not permitted here: " + (probe ? probe->err : std::string("did not run"));
    return std::nullopt;
}

inline tqtest::ChildProcess spawnHelperInOwnPidNamespace(const std::string &helper, const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"-p", "-f", "--mount-proc", "--kill-child", tqtest::executablePath(),
                                    "--tq-helper", helper};
    all.insert(all.end(), args.begin(), args.end());
    return tqtest::spawnProgram(kUnshare, all);
}

// Opens the mutex and tries to take it, for a helper's exit status: 0 taken
// (and released), 2 held elsewhere, 3 otherwise.
inline int tryToTakeOnce(const std::u16string &name)
{
    mx::Handle handle = mx::create(false, name.c_str());
    if (!handle)
        return 3;
    std::uint32_t result = mx::wait(handle, 0);
    if (result == NM_WAIT_TIMEOUT)
        return 2;
    return (result == NM_WAIT_OBJECT_0 || result == NM_WAIT_ABANDONED) && mx::release(handle) ? 0 : 3;
}

}  // namespace posixtest

using namespace posixtest;
