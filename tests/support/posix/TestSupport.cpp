// The test support on Linux: child processes by posix_spawn, the
// environment, the running executable, taking on another user.
#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

// Children move through one path here: spawnRedirected builds the argument and environment arrays
// and fills a ChildProcess, waitChild reaps it, and killChild signals it and then reaps it through
// waitChild. The running flag links them: it is set once a spawn succeeds and cleared when the pid
// can no longer be waited for, so that a pid the kernel may have reused is not signalled. The rest
// reads or changes this process's own environment, executable path and user.
extern char **environ;

namespace fs = std::filesystem;

namespace tqtest {

std::string executablePath()
{
    return fs::read_symlink("/proc/self/exe").string();
}

void setEnvironment(const std::string &name, const std::optional<std::string> &value)
{
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

std::optional<std::string> getEnvironment(const std::string &name)
{
    const char *value = std::getenv(name.c_str());
    // A variable that is set but empty gives an empty string, not nullopt.
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Starts program; with output paths, its standard output and error go to those files.
ChildProcess spawnRedirected(const std::string &program, const std::vector<std::string> &args,
                                    const EnvironmentChanges &environment, const std::string *outPath,
                                    const std::string *errPath)
{
    std::map<std::string, std::optional<std::string>> changes(environment.begin(), environment.end());
    std::vector<std::string> envStrings;
    for (char **entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // Drops each inherited entry that changes names; the next loop adds back those with a
        // value. With {"PATH", "/x"}, "PATH=/usr/bin" goes and "PATH=/x" comes in; with nullopt it
        // only goes.
        std::string name = text.substr(0, text.find('='));
        if (changes.count(name) == 0)
            envStrings.push_back(text);
    }
    for (const auto &[name, value] : changes)
        if (value)
            envStrings.push_back(name + "=" + *value);
    // Pointers are taken only once envStrings is complete, since a growing vector moves its
    // strings and would leave them dangling.
    std::vector<char *> envp;
    for (auto &text : envStrings)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &text : argStrings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    ChildProcess child;
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outPath && errPath) {
        posix_spawn_file_actions_addopen(&actions, 1, outPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. The child goes back with running false, which
    // waitChild answers with -1.
    if (failed != 0)
        return child;
    child.handle = pid;
    child.pid = static_cast<std::uint32_t>(pid);
    child.running = true;
    return child;
}

std::optional<int> waitChild(ChildProcess &child, int timeoutMs)
{
    if (!child.running)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // A negative timeout blocks until the child ends; otherwise WNOHANG returns 0 while it
        // runs, and the loop polls.
        pid_t done = waitpid(static_cast<pid_t>(child.handle), &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (done == static_cast<pid_t>(child.handle)) {
            child.running = false;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            // A child ended by SIGKILL (9) gives 137.
            if (WIFSIGNALED(status))
                return 128 + WTERMSIG(status);
            return -1;
        }
        if (done < 0) {
            child.running = false;
            return -1;
        }
        // Checked after waitpid, so a timeout of 0 still looks once. running stays true, so the
        // caller can wait again or kill.
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void killChild(ChildProcess &child)
{
    if (!child.running)
        return;
    kill(static_cast<pid_t>(child.handle), SIGKILL);
    // Reaps the child, which would otherwise stay a zombie with running still true.
    waitChild(child, -1);
}

std::uint32_t currentProcessId()
{
    return static_cast<std::uint32_t>(getpid());
}

std::uint32_t currentThreadId()
{
    return static_cast<std::uint32_t>(gettid());
}

std::string copyExecutableTo(const std::string &dir)
{
    fs::path self = fs::u8path(executablePath());
    fs::path copy = fs::u8path(dir) / self.filename();
    fs::copy_file(self, copy, fs::copy_options::overwrite_existing);
    return copy.u8string();
}

void removeDoorbellFileOf(unsigned uid)
{
    ::unlink(doorbellFileOf(uid).c_str());
}

bool becomeUser(unsigned id)
{
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Setting the real, effective and saved ids together leaves none to switch back to.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0 ||
        ::geteuid() != id || ::getegid() != id)
        return false;
    // Must come last, because the kernel clears the dumpable flag when the effective ids change.
    return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

}  // namespace tqtest
