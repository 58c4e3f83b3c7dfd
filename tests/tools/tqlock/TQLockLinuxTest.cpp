// tqlock's Linux-only cases: started and ended as daemons, cron, service
// managers and terminals start and end programs (standard streams closed, a
// command that stops, a strict umask as an ordinary user, a turn folder
// squatted by another user); signals passed on; the turn's descriptor and a
// process that left the group; names that are not UTF-8; another user's
// objects; --list, which Windows cannot do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Layout.h"
#include "NamedMutex/NamedMutex.h"
#include "TQLockTesting.h"

extern char **environ;

namespace {

using namespace tqlocktest;

// Users made up for these cases (as root): the one that runs tqlock, and
// another that gets in its way.
constexpr unsigned kUser = 61017;
constexpr unsigned kSquatter = 61018;

// Whether process pid still runs (a zombie has ended).
bool running(long pid)
{
    std::string stat = tqtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Whether process pid is stopped.
bool stopped(long pid)
{
    std::string stat = tqtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

bool awaitEnd(long pid, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (!running(pid))
            return true;
        tqtest::sleepMs(10);
    }
    return !running(pid);
}

// The argument vector of a program to spawn or exec: pointers into `texts`,
// which must outlive it, and the null that ends them.
std::vector<char *> argvOf(std::vector<std::string> &texts)
{
    std::vector<char *> argv;
    for (std::string &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    return argv;
}

// Starts tqlock with args, in a session of its own (no controlling terminal,
// as under cron or a service manager), with the standard streams in closed
// closed and standard error, when open, to errPath.
tqtest::ChildProcess spawnTQLock(const std::vector<std::string> &args, const std::vector<int> &closed = {},
                                 const std::string &errPath = "")
{
    std::vector<std::string> texts{tqlockPath()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char *> argv = argvOf(texts);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto isClosed = [&](int stream) { return std::find(closed.begin(), closed.end(), stream) != closed.end(); };
    for (int stream = 0; stream < 3; ++stream) {
        if (isClosed(stream))
            posix_spawn_file_actions_addclose(&actions, stream);
        else if (stream == 2 && !errPath.empty())
            posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        else
            posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    tqtest::ChildProcess child;
    if (failed == 0) {
        child.handle = pid;
        child.pid = static_cast<std::uint32_t>(pid);
        child.running = true;
    }
    return child;
}

// ------------------------------------------------------------ helpers (commands)

// Writes "N TARGET" for each of its open descriptors to FILE (leaving out
// the one that reads the listing).
TQ_TEST_HELPER(describeDescriptors)
{
    std::string listing;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.find("/fd") == std::string::npos || target.rfind("/proc/", 0) != 0)
            listing += entry.path().filename().string() + " " + target + "\n";
    }
    tqtest::writeFile(args.at(0), listing);
    return 0;
}

// Writes its process id to READY, then sleeps (a minute at most).
TQ_TEST_HELPER(pidThenSleep)
{
    tqtest::writeFile(args.at(0) + ".tmp", std::to_string(getpid()));
    std::rename((args.at(0) + ".tmp").c_str(), args.at(0).c_str());
    tqtest::sleepMs(60000);
    return 0;
}

// Writes its process id to READY and stops itself (kill -STOP $$), then
// sleeps (a minute at most) once continued.
TQ_TEST_HELPER(stopSelf)
{
    tqtest::writeFile(args.at(0) + ".tmp", std::to_string(getpid()));
    std::rename((args.at(0) + ".tmp").c_str(), args.at(0).c_str());
    raise(SIGSTOP);
    tqtest::sleepMs(60000);
    return 0;
}

// As user UID, runs the program PROGRAM (tqlock) with the arguments that
// follow under umask MASK (octal), its standard error to ERR; exits with its
// status (99 when it could not become the user or run it).
TQ_TEST_HELPER(tqlockAsUser)
{
    if (!tqtest::becomeUser(static_cast<unsigned>(std::stoul(args.at(0)))))
        return 99;
    // The umask is tqlock's alone: this helper's own files need the usual one.
    std::vector<std::string> shell = {"-c", "umask \"$0\" && exec \"$@\"", args.at(1), args.at(3)};
    shell.insert(shell.end(), args.begin() + 4, args.end());
    std::optional<tqtest::ProgramOutput> result = tqtest::runProgram("/bin/sh", shell);
    if (!result)
        return 99;
    tqtest::writeFile(args.at(2), result->err);
    return result->status;
}

// tqlock and the libraries beside it, copied into a folder that every user
// may enter: the build tree may lie where another user cannot reach (root's
// home). LD_LIBRARY_PATH makes the copy load the copied libraries.
class TQLockForAnyone {
public:
    TQLockForAnyone()
    {
        ::chmod(dir_.path().c_str(), 0755);
        fs::path bin = fs::path(tqlockPath()).parent_path();
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(bin, error)) {
            std::string file = entry.path().filename().string();
            if (file.rfind("lib", 0) == 0 && file.find(".so") != std::string::npos)
                fs::copy_file(entry.path(), fs::path(dir_.path()) / file, fs::copy_options::overwrite_existing, error);
        }
        fs::copy_file(tqlockPath(), program(), fs::copy_options::overwrite_existing, error);
    }
    std::string program() const { return dir_.file("tqlock"); }
    tqtest::EnvironmentChanges environment() const { return {{"LD_LIBRARY_PATH", dir_.path()}}; }

private:
    tqtest::TempDir dir_;
};

// Removes what tqlock and the named-mutex module keep in /dev/shm for uid.
void removeTreesOf(unsigned uid)
{
    std::error_code error;
    fs::remove_all("/dev/shm/tqlock-" + std::to_string(uid), error);
    fs::remove_all("/dev/shm/namedmutex-" + std::to_string(uid), error);
}

// Runs tqlock as kUser with umask mask, after the program and arguments of
// before when given (unshare -U -r, say); its standard error in err.
int runAsUser(const std::string &mask, const std::vector<std::string> &args, std::string &err,
              const std::vector<std::string> &before = {})
{
    static const TQLockForAnyone tqlock;
    tqtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    std::string errPath = dir.file("err");
    tqtest::ChildProcess child = tqtest::spawnHelper(
        "tqlockAsUser", concat(concat({std::to_string(kUser), mask, errPath}, before), concat({tqlock.program()}, args)),
        tqlock.environment());
    std::optional<int> status = tqtest::waitChild(child, 60000);
    err = tqtest::readFile(errPath);
    return status ? *status : -1;
}

// Starts a child that leaves the process group (a session of its own) and
// lives MS milliseconds, writing STARTED first; then ends at once, or with
// STAY runs on (a minute at most) until it is ended.
TQ_TEST_HELPER(leaveGroup)
{
    pid_t child = fork();
    if (child == 0) {
        setsid();
        tqtest::writeFile(args.at(0), "started");
        tqtest::sleepMs(std::stoi(args.at(1)));
        _exit(0);
    }
    if (!awaitFile(args.at(0)))
        return 3;
    if (args.size() > 2)
        tqtest::sleepMs(60000);
    return 0;
}

// Starts a daemon as daemons start: fork, the parent exits, setsid, fork.
// The daemon writes its process id to PIDFILE and lives 30 s. With WHEN
// "at-once" the command exits at once, with "once-running" only once the
// daemon has written PIDFILE.
TQ_TEST_HELPER(daemonize)
{
    pid_t child = fork();
    if (child < 0)
        return 3;
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            tqtest::writeFile(args.at(0) + ".tmp", std::to_string(getpid()));
            std::rename((args.at(0) + ".tmp").c_str(), args.at(0).c_str());
            tqtest::sleepMs(30000);
        }
        _exit(0);
    }
    if (args.at(1) == "once-running")
        return awaitFile(args.at(0), 10000) ? 0 : 3;
    return 0;
}

// The children of this process, living or not yet reaped.
std::vector<pid_t> childrenOfThisProcess()
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto &task : fs::directory_iterator("/proc/self/task", error))
        for (const std::string &line : tqtest::readLines(task.path().string() + "/children"))
            for (std::size_t at = 0; at < line.size();) {
                std::size_t end = line.find(' ', at);
                if (end == std::string::npos)
                    end = line.size();
                if (end > at)
                    children.push_back(static_cast<pid_t>(std::stol(line.substr(at, end - at))));
                at = end + 1;
            }
    return children;
}

// As a subreaper, so that every process tqlock leaves behind comes to it
// once tqlock has ended, runs the tqlock TQLOCK with the arguments that
// follow and writes to OUT tqlock's exit status, then each process that
// outlived it (ended ones not yet reaped too) as "PID STATE", one a line.
// It ends and reaps those.
TQ_TEST_HELPER(tqlockAsReaper)
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return 99;
    std::vector<std::string> texts(args.begin() + 1, args.end());
    std::vector<char *> argv = argvOf(texts);
    pid_t tqlock = 0;
    if (posix_spawn(&tqlock, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return 99;
    int status = 0;
    while (waitpid(tqlock, &status, 0) < 0)
        if (errno != EINTR)
            return 99;
    std::string report = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + "\n";
    for (pid_t left : childrenOfThisProcess()) {
        std::string stat = tqtest::readFile("/proc/" + std::to_string(left) + "/stat");
        std::size_t paren = stat.rfind(')');
        report += std::to_string(left) + " " +
                  (paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?") + "\n";
        kill(left, SIGKILL);
        waitpid(left, nullptr, 0);
    }
    tqtest::writeFile(args.at(0), report);
    return 0;
}

volatile std::sig_atomic_t gSignalSeen = 0;

// Writes READY once it catches SIGINT, SIGTERM and SIGHUP; on the first that
// comes it writes "signal N" to OUT and, with MODE "die", lets it end the
// process, otherwise exits 40 + N a little later.
TQ_TEST_HELPER(awaitSignal)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, [](int caught) { gSignalSeen = caught; });
    tqtest::writeFile(args.at(0), "ready");
    for (int i = 0; i < 60000 && !gSignalSeen; ++i)
        tqtest::sleepMs(1);
    int caught = gSignalSeen;
    if (!caught)
        return 3;
    tqtest::writeFile(args.at(1), "signal " + std::to_string(caught) + "\n");
    if (args.at(2) == "die") {
        std::signal(caught, SIG_DFL);
        std::raise(caught);
    }
    tqtest::sleepMs(200);
    return 40 + caught;
}

// ------------------------------------------------------------ closed streams

TEST(TQLockStartAndEnd, WithStandardStreamsClosedTheCommandGetsThemClosedAndEndsWithTQLock)
{
    const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1, 2}};
    for (const std::vector<int> &closed : cases) {
        std::string label;
        for (int stream : closed)
            label += std::to_string(stream) + " ";
        SCOPED_TRACE("closed: " + label);
        Scratch scratch;
        std::string turn = "/dev/shm/tqlock-" + std::to_string(geteuid()) + "/local/" + scratch.name;
        // Repeated: the keeper's closing of a stolen stream was a race.
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE("trial " + std::to_string(trial));
            std::string listing = scratch.file("fds-" + std::to_string(trial));
            tqtest::ChildProcess tqlock =
                spawnTQLock(concat({scratch.name}, helperCommand("describeDescriptors", {listing})), closed);
            ASSERT_TRUE(tqlock.running);
            std::optional<int> status = tqtest::waitChild(tqlock);
            EXPECT_EQ(status, std::optional<int>(0));
            if (status != 0)
                continue;
            bool turnSeen = false;
            for (const std::string &line : tqtest::readLines(listing)) {
                int descriptor = std::stoi(line);
                std::string target = line.substr(line.find(' ') + 1);
                EXPECT_EQ(std::find(closed.begin(), closed.end(), descriptor), closed.end())
                    << "descriptor " << descriptor << " was closed for tqlock, and is open for its command: "
                    << target;
                if (target == turn) {
                    turnSeen = true;
                    EXPECT_GE(descriptor, 3) << "the turn is no standard stream";
                }
            }
            EXPECT_TRUE(turnSeen) << "the command has the turn";
        }

        // Killed, tqlock still ends its command.
        std::string ready = scratch.file("ready");
        tqtest::ChildProcess tqlock = spawnTQLock(concat({scratch.name}, helperCommand("pidThenSleep", {ready})), closed);
        bool started = awaitFile(ready, 10000);
        EXPECT_TRUE(started) << "the command started";
        if (!started) {
            tqtest::killChild(tqlock);
            continue;
        }
        long command = std::stol(tqtest::readFile(ready));
        tqtest::killChild(tqlock);
        EXPECT_TRUE(awaitEnd(command, 5000)) << "the command outlived its tqlock";
        if (running(command))
            kill(static_cast<pid_t>(command), SIGKILL);
    }
}

// Retains NAME through the library, writes a line to standard output and
// one to standard error (closed, the writes fail), then releases it.
TQ_TEST_HELPER(retainAndPrint)
{
    Name name = toName(args.at(0));
    TQMutexHandle handle = nullptr;
    if (!TQLocalDatabaseRetain(name.c_str(), &handle))
        return 3;
    const std::string line(200, '#');
    for (int stream : {1, 2})
        (void)!::write(stream, (line + "\n").data(), line.size() + 1);
    TQLocalDatabaseRelease(handle);
    return 0;
}

TEST(TQLockStartAndEnd, WithOutputOrErrorClosedWhatIsPrintedLandsInNoObjectOrTurnFile)
{
    // A program that calls the library, and tqlock -v running one, started
    // with standard output or error closed, print while they hold the name:
    // no descriptor of the library's or tqlock's is 1 or 2, so nothing lands
    // in the name's object or turn file, and later retains work.
    for (int closed : {1, 2}) {
        for (bool underTQLock : {false, true}) {
            SCOPED_TRACE(std::string(underTQLock ? "tqlock -v" : "the library's caller") + ", closed " +
                         std::to_string(closed));
            Scratch scratch;
            std::vector<std::string> command = helperCommand("retainAndPrint", {scratch.name + "-inner"});
            std::vector<std::string> args = underTQLock ? concat({"-v", scratch.name}, command)
                                                        : std::vector<std::string>{"--tq-helper", "retainAndPrint",
                                                                                   scratch.name};
            std::vector<std::string> texts{underTQLock ? tqlockPath() : tqtest::executablePath()};
            texts.insert(texts.end(), args.begin(), args.end());
            std::vector<char *> argv = argvOf(texts);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addclose(&actions, closed);
            pid_t pid = 0;
            ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            for (const std::string &name : {scratch.name, scratch.name + "-inner"}) {
                char path[4096];
                ASSERT_EQ(nm_object_path(tqtest::utf16(name).c_str(), path, sizeof path), 0u);
                std::string bytes = tqtest::readFile(path);
                EXPECT_EQ(bytes.find('#'), std::string::npos) << "the printed line is in the object " << path;
                EXPECT_TRUE(freeNow(name)) << "a later retain of " << name;
                std::string turn = "/dev/shm/tqlock-" + std::to_string(geteuid()) + "/local/" + name;
                EXPECT_EQ(tqtest::readFile(turn).find('#'), std::string::npos) << "in the turn file " << turn;
            }
        }
    }
}

// ------------------------------------------------------------ a stopped command

TEST(TQLockStartAndEnd, AnInterruptEndsAStoppedCommandAndFreesTheName)
{
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        Scratch scratch;
        std::string ready = scratch.file("ready");
        tqtest::ChildProcess tqlock = spawnTQLock(concat({scratch.name}, helperCommand("stopSelf", {ready})));
        ASSERT_TRUE(awaitFile(ready, 30000));
        long command = std::stol(tqtest::readFile(ready));
        for (int waited = 0; waited < 5000 && !stopped(command); waited += 5)
            tqtest::sleepMs(5);
        EXPECT_TRUE(stopped(command));

        ASSERT_EQ(kill(static_cast<pid_t>(tqlock.pid), signal), 0);
        std::optional<int> status = tqtest::waitChild(tqlock, 5000);
        EXPECT_EQ(status, std::optional<int>(128 + signal)) << "ended within 5 s as the signal ended its command";
        if (!status) {
            tqtest::killChild(tqlock);
            kill(static_cast<pid_t>(command), SIGKILL);
        }
        EXPECT_TRUE(awaitEnd(command, 5000));
        EXPECT_TRUE(freeNow(scratch.name)) << "given back, not abandoned";
    }
}

// ------------------------------------------------------------ a missing interpreter

TEST(TQLockStatus, AScriptWhoseInterpreterIsMissingCannotRunAndSaysWhy)
{
    // As shells tell it: found, but not runnable (126), with the reason;
    // by path and found on PATH alike.
    Scratch scratch;
    std::string script = scratch.file("sync-db");
    tqtest::writeFile(script, "#!/nonexistent/interpreter -x\necho never\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const std::string reason = ": bad interpreter /nonexistent/interpreter: No such file or directory\n";
    tqtest::ProgramOutput byPath = runTQLock({scratch.name, script});
    EXPECT_EQ(byPath.status, 126);
    EXPECT_EQ(byPath.err, "tqlock: " + script + reason);
    tqtest::ProgramOutput onPath = runTQLock({scratch.name, "sync-db"}, {{"PATH", scratch.dir.path()}});
    EXPECT_EQ(onPath.status, 126);
    EXPECT_EQ(onPath.err, "tqlock: sync-db" + reason);
}

// ------------------------------------------------------------ a terminal

// An interactive bash on a terminal of its own (a pseudo-terminal), driven
// as a user would type.
class TerminalShell {
public:
    TerminalShell()
    {
        pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("TERM", "dumb", 1);
            execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~TerminalShell()
    {
        if (pid_ <= 0)
            return;
        // A shell that hangs up sends SIGHUP (and SIGCONT) to its jobs.
        kill(pid_, SIGHUP);
        close(terminal_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }
    void type(const std::string &text) { (void)!write(terminal_, text.data(), text.size()); }
    // Reads what the terminal shows until it has shown text count times
    // since the last call, or timeoutMs have passed.
    bool await(const std::string &text, int count = 1, int timeoutMs = 10000)
    {
        std::int64_t deadline = tqtest::monotonicMs() + timeoutMs;
        for (;;) {
            int seen = 0;
            for (std::size_t at = shown_.find(text, from_); at != std::string::npos; at = shown_.find(text, at + 1))
                ++seen;
            if (seen >= count) {
                from_ = shown_.size();
                return true;
            }
            std::int64_t left = deadline - tqtest::monotonicMs();
            if (left <= 0)
                return false;
            struct pollfd ready = {terminal_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left)) > 0) {
                char buffer[4096];
                ssize_t got = read(terminal_, buffer, sizeof buffer);
                if (got <= 0)
                    return false;
                shown_.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    const std::string &shown() const { return shown_; }

private:
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::string shown_;
    std::size_t from_ = 0;
};

TEST(TQLockStartAndEnd, InATerminalABackgroundCommandThatReadsStopsItsJobAndFgHandsItTheTerminal)
{
    if (access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "needs bash";
    Scratch scratch;
    TerminalShell shell;
    ASSERT_TRUE(shell.started());
    shell.type("PS1='ready> '\n");
    ASSERT_TRUE(shell.await("ready> ")) << shell.shown();
    // cat reads the terminal from the background: its job stops.
    shell.type("'" + tqlockPath() + "' " + scratch.name + " cat &\n");
    bool stopped = false;
    for (int i = 0; i < 50 && !stopped; ++i) {
        shell.type("jobs\n");
        ASSERT_TRUE(shell.await("ready> ")) << shell.shown();
        stopped = shell.shown().find("Stopped") != std::string::npos;
        if (!stopped)
            tqtest::sleepMs(100);
    }
    EXPECT_TRUE(stopped) << "the shell sees the job stop: " << shell.shown();
    if (!stopped)
        return;
    // fg: cat gets the terminal, echoes a line, and ends at Ctrl+D.
    shell.type("fg\n");
    tqtest::sleepMs(300);
    shell.type("through-cat\n");
    EXPECT_TRUE(shell.await("through-cat", 2)) << "typed, then cat's copy: " << shell.shown();
    shell.type("\x04");
    ASSERT_TRUE(shell.await("ready> ")) << shell.shown();
    shell.type("echo status=$?\n");
    EXPECT_TRUE(shell.await("status=0")) << shell.shown();
    EXPECT_TRUE(freeNow(scratch.name));
}

// ------------------------------------------------------------ an ordinary user

class TQLockAsAnotherUser : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to act as users made up for the test";
        removeTreesOf(kUser);
    }
    void TearDown() override
    {
        removeTreesOf(kUser);
        std::error_code error;
        fs::remove("/dev/shm/tqlock-" + std::to_string(kUser), error);
        tqtest::removeDoorbellFileOf(kUser);
    }
};

TEST_F(TQLockAsAnotherUser, AStrictUmaskLocksNoLaterRunOut)
{
    // tqlock's turn folders and files get their modes whatever the umask,
    // without the bits it took away. The library's own folder is made for
    // the user beforehand: the named-mutex tests cover it.
    const std::string folder = "/dev/shm/tqlock-" + std::to_string(kUser);
    const std::string libraryFolder = "/dev/shm/namedmutex-" + std::to_string(kUser);
    for (const char *mask : {"0277", "0477", "0777"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        removeTreesOf(kUser);
        ASSERT_EQ(mkdir(libraryFolder.c_str(), 0700), 0);
        ASSERT_EQ(chown(libraryFolder.c_str(), kUser, kUser), 0);
        Scratch scratch;
        std::string err;
        EXPECT_EQ(runAsUser(mask, {scratch.name, "/bin/true"}, err), 0) << err;
        EXPECT_EQ(runAsUser("022", {scratch.name, "/bin/true"}, err), 0) << err;
        EXPECT_EQ(runAsUser("022", {"another-" + scratch.name, "/bin/true"}, err), 0) << err;
        const std::pair<std::string, unsigned> modes[] = {
            {folder, 0700u}, {folder + "/local", 0700u}, {folder + "/local/" + scratch.name, 0600u}};
        for (const auto &[path, mode] : modes) {
            struct stat status;
            ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
            EXPECT_EQ(status.st_mode & 0777, mode) << path;
        }
    }
}

TEST_F(TQLockAsAnotherUser, ASquattedTurnFolderIsToldAsAnotherUsers)
{
    const std::string folder = "/dev/shm/tqlock-" + std::to_string(kUser);
    const std::string owner = "(owned by user " + std::to_string(kSquatter) + ")";
    struct Case {
        const char *what;
        std::function<bool()> squat;
    };
    const Case cases[] = {
        {"a folder", [&] { return mkdir(folder.c_str(), 0700) == 0 && chown(folder.c_str(), kSquatter, kSquatter) == 0; }},
        {"a link", [&] { return symlink("/tmp", folder.c_str()) == 0 && lchown(folder.c_str(), kSquatter, kSquatter) == 0; }},
        {"a FIFO", [&] { return mkfifo(folder.c_str(), 0600) == 0 && chown(folder.c_str(), kSquatter, kSquatter) == 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code error;
        fs::remove_all(folder, error);
        ASSERT_TRUE(c.squat());
        Scratch scratch;
        std::string err;
        EXPECT_EQ(runAsUser("022", {"-n", scratch.name, "/bin/true"}, err), 75);
        EXPECT_EQ(err.rfind("tqlock: " + scratch.name + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(owner), std::string::npos) << err;
        fs::remove_all(folder, error);
    }
}

TEST_F(TQLockAsAnotherUser, InAUserNamespaceOfItsOwnARefusedNameSaysSo)
{
    // unshare -U -r: the user is root in a namespace that maps no one else,
    // so /dev/shm belongs to nobody it knows; every name is refused (error
    // 5), and the words say why rather than blame another user.
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs unshare";
    Scratch scratch;
    std::string err;
    for (const std::string &name : {"Global\\" + scratch.name, scratch.name}) {
        SCOPED_TRACE(name);
        int status = runAsUser("022", {"-n", name, "/bin/true"}, err, {"/usr/bin/unshare", "-U", "-r"});
        if (status != 75 && err.find("unshare") != std::string::npos)
            GTEST_SKIP() << "this machine allows no user namespace: " << err;
        EXPECT_EQ(status, 75) << err;
        EXPECT_EQ(err.rfind("tqlock: " + name + ": refused in this user namespace: ", 0), 0u) << err;
        EXPECT_NE(err.find("(error 5)\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("another user"), std::string::npos) << err;
    }
}

// ------------------------------------------------------------ names, descriptors, signals, users, --list

const int kNoNamespace = 77;

// Runs tqlock with the arguments given, in a mount namespace of its own
// where neither the journal's socket nor /dev/log can be reached (an empty
// /run, /dev/null over /dev/log), as on a machine without a system log;
// 77 when it cannot have the namespace.
TQ_TEST_HELPER(tqlockWithoutSystemLog)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/run", "tmpfs", 0, "mode=0755") != 0)
        return kNoNamespace;
    struct stat log;
    if (lstat("/dev/log", &log) == 0 && !S_ISLNK(log.st_mode) &&
        mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0)
        return kNoNamespace;
    std::vector<std::string> arguments = {tqlockPath()};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char *> argv = argvOf(arguments);
    execv(argv[0], argv.data());
    return 127;
}

// With logging off nothing reaches standard error, ever: not on a machine
// without a system log, not with a store whose folder is missing (what
// cron mails of `tqlock -nq`). With logging on, a process whose entries
// are lost says so once, naming what is missing.
TEST(TQLockLog, WithLoggingOffNothingReachesStandardErrorAndOnALossIsSaidOnce)
{
    Scratch scratch;
    tqtest::TempDir noPreferences;
    const std::string lost = scratch.file("missing/folder/store.jsonl");
    const std::string noLog =
        "Kestrum: no system log on this machine (neither /run/systemd/journal/socket nor /dev/log): log entries "
        "are lost; set KESTRUM_STORE to a file to keep them\n";
    struct Case {
        const char *name;
        bool loggingOn;
        std::optional<std::string> store;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"off, no system log", false, std::nullopt, ""},
        {"on, no system log", true, std::nullopt, noLog},
        {"off, a store whose folder is missing", false, lost, ""},
        {"on, a store whose folder is missing", true, lost,
         "Kestrum: the folder of the log store " + lost + " does not exist: log entries are lost\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tqtest::EnvironmentChanges environment = {{"KESTRUM_STORE", c.store}};
        if (!c.loggingOn)
            environment.push_back({"ULVAKIT_PREFERENCES_DIR", noPreferences.path()});
        std::optional<tqtest::ProgramOutput> output = tqtest::runProgram(
            tqtest::executablePath(),
            concat({"--tq-helper", "tqlockWithoutSystemLog", "-nq", scratch.name}, helperCommand("exitWith", {"0"})),
            environment);
        ASSERT_TRUE(output);
        if (output->status == kNoNamespace)
            GTEST_SKIP() << "cannot give tqlock a mount namespace of its own (needs root)";
        EXPECT_EQ(output->status, 0);
        EXPECT_EQ(output->err, c.expected);
    }
}

TEST(TQLockStatus, ANameThatIsNotUtf8IsAUsageError)
{
    for (const std::string bytes : {"\xff", "ab\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80z"}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        tqtest::ProgramOutput result = runTQLock({bytes, "true"});
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.err.rfind("tqlock: NAME is not valid UTF-8\n" + kUsageLine, 0), 0u) << result.err;
    }
}

TEST(TQLockCommand, TheCommandInheritsTheTurnAndNoDescriptorOfTheMutex)
{
    Scratch scratch;
    std::string listing = scratch.file("descriptors.txt");
    tqtest::ProgramOutput result = runTQLock(concat({scratch.name}, helperCommand("listDescriptors", {listing})));
    ASSERT_EQ(result.status, 0) << result.err;
    Lines targets = tqtest::readLines(listing);
    ASSERT_GE(targets.size(), 3u) << "the standard streams at least";
    int turns = 0;
    for (const std::string &target : targets) {
        EXPECT_EQ(target.find("namedmutex"), std::string::npos) << target;
        if (target == "/dev/shm/tqlock-" + std::to_string(geteuid()) + "/local/" + scratch.name)
            ++turns;
    }
    EXPECT_EQ(turns, 1) << "the turn file of the name, once";
}

TEST(TQLockInterrupts, AnInterruptReachesTheCommandAndTheMutexIsGivenBack)
{
#if defined(__SANITIZE_THREAD__)
    // tqlock blocks the interrupts and takes them with sigwaitinfo. Built
    // with ThreadSanitizer, it once never passed a SIGTERM on in a loaded
    // run: the likely taker is the sanitizer's own thread, which does not
    // block them. The native and AddressSanitizer builds run this case.
    GTEST_SKIP() << "ThreadSanitizer's thread can take the interrupt sent to tqlock";
#endif
    // Whatever this process was started with, tqlock starts with the defaults.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, SIG_DFL);
    struct Case {
        int signal;
        const char *mode;
        int status;
    };
    const Case cases[] = {
        {SIGTERM, "die", 128 + SIGTERM},  // the command ended by it: tqlock exits 128 + N
        {SIGINT, "die", 128 + SIGINT},
        {SIGHUP, "exit", 40 + SIGHUP},    // the command outlives it: tqlock waits and takes its status
        {SIGTERM, "exit", 40 + SIGTERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.signal) + " " + c.mode);
        Scratch scratch;
        std::string ready = scratch.file("ready");
        std::string seen = scratch.file("seen");
        tqtest::ChildProcess tqlock =
            tqtest::spawnProgram(tqlockPath(), concat({scratch.name}, helperCommand("awaitSignal", {ready, seen, c.mode})));
        ASSERT_TRUE(awaitFile(ready, 30000));
        ASSERT_EQ(kill(static_cast<pid_t>(tqlock.pid), c.signal), 0);
        EXPECT_EQ(tqtest::waitChild(tqlock), c.status);
        EXPECT_EQ(tqtest::readFile(seen), "signal " + std::to_string(c.signal) + "\n") << "passed on exactly once";
        EXPECT_EQ(linesOf(tqlock.pid), (Lines{retainedLine(scratch.name), kReleasedLine}));
        EXPECT_TRUE(freeNow(scratch.name));
    }
}

TEST(TQLockTurns, AfterAKilledTQLockAProcessThatLeftTheGroupKeepsTheNextTakerWaitingWhileItHasTheTurn)
{
    Scratch scratch;
    std::string started = scratch.file("started");
    // The command's child, in a session of its own, keeps the turn's
    // descriptor for 1.5 s; tqlock is killed meanwhile, and its keeper ends
    // the command's group, which the child has left.
    tqtest::ChildProcess first =
        tqtest::spawnProgram(tqlockPath(), concat({scratch.name}, helperCommand("leaveGroup", {started, "1500", "stay"})));
    ASSERT_TRUE(awaitFile(started));
    std::int64_t since = tqtest::monotonicMs();
    tqtest::killChild(first);

    tqtest::ProgramOutput skipped = runTQLock(concat({"-n", scratch.name}, helperCommand("exitWith", {"0"})));
    EXPECT_EQ(skipped.status, 75);
    EXPECT_EQ(skipped.err, "tqlock: " + scratch.name + " was abandoned: its work may be half done\ntqlock: " +
                               scratch.name + ": the processes of its last holder still run\n");
    EXPECT_TRUE(freeNow(scratch.name)) << "given back after the give-up";

    tqtest::ProgramOutput waited = runTQLock(concat({"-v", "-w", "30", scratch.name}, helperCommand("exitWith", {"0"})));
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_GE(tqtest::monotonicMs() - since, 1000);
    Lines lines = linesOfText(waited.err);
    ASSERT_EQ(lines.size(), 2u) << waited.err;
    EXPECT_EQ(lines[0], "tqlock: waiting for the processes of " + scratch.name + "'s last holder to end");
    EXPECT_EQ(lines[1].rfind("tqlock: took " + scratch.name + " after ", 0), 0u);
}

// ------------------------------------------------------------ an ordinary end

TEST(TQLockStartAndEnd, AnOrdinaryEndLeavesNoProcessNoObjectAndAFreeTurn)
{
    // Once tqlock has returned nothing of its own runs on (its keeper), nor
    // anything its command started: a background job in the command's group,
    // and a daemon that left the group and session (ended every time, as a
    // job object ends it on Windows), whether the command exits before the
    // daemon runs or after. The name's object is gone, and the next taker's
    // command starts at once.
    struct Case {
        const char *what;
        std::function<std::vector<std::string>(const std::string &pidFile)> command;
    };
    const Case cases[] = {
        {"true", [](const std::string &) { return std::vector<std::string>{"/bin/true"}; }},
        {"a background job", [](const std::string &pidFile) {
             return std::vector<std::string>{"/bin/sh", "-c", "sleep 30 & echo $! > \"$0\"", pidFile};
         }},
        {"a daemon, the command exiting at once",
         [](const std::string &pidFile) { return helperCommand("daemonize", {pidFile, "at-once"}); }},
        {"a daemon, the command exiting once it runs",
         [](const std::string &pidFile) { return helperCommand("daemonize", {pidFile, "once-running"}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        char path[4096];
        ASSERT_EQ(nm_object_path(tqtest::utf16(scratch.name).c_str(), path, sizeof path), 0u);
        int outlived = 0;
        for (int run = 0; run < 10; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            std::string report = scratch.file("report-" + std::to_string(run));
            std::string pidFile = scratch.file("pid-" + std::to_string(run));
            tqtest::ChildProcess reaper = tqtest::spawnHelper(
                "tqlockAsReaper", concat({report, tqlockPath(), scratch.name}, c.command(pidFile)));
            ASSERT_EQ(tqtest::waitChild(reaper), std::optional<int>(0));
            Lines lines = tqtest::readLines(report);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], "0") << "tqlock's status";
            EXPECT_EQ(lines.size(), 1u) << "processes that outlived tqlock (PID STATE): "
                                        << testing::PrintToString(Lines(lines.begin() + 1, lines.end()));
            if (lines.size() > 1)
                ++outlived;
            EXPECT_FALSE(fs::exists(path)) << "the object is left: " << path;
            tqtest::ProgramOutput next = runTQLock({"-n", scratch.name, "/bin/true"});
            EXPECT_EQ(next.status, 0) << next.err;
        }
        EXPECT_EQ(outlived, 0) << "of 10 runs";
    }
}

TEST(TQLockWait, AnotherUsersObjectsAreRefusedAsSuch)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making another user's object needs root";
    Scratch scratch, local;
    // The other user's global object and the local one given to that user
    // are removed however the test ends: no one removes them otherwise, and
    // a global one shows in every user's completion.
    tqtest::NamedMutexObjectsRemoval theirs(scratch.name), given(local.name);
    std::string name = "Global\\" + scratch.name;
    pid_t pid = fork();
    if (pid == 0) {
        if (!tqtest::becomeUser(65534))
            _exit(2);
        _exit(retainAtOnce(name));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user made it";
    tqtest::ProgramOutput result = runTQLock(concat({"-n", name}, helperCommand("exitWith", {"0"})));
    EXPECT_EQ(result.status, 75);
    EXPECT_EQ(result.err, "tqlock: " + name + ": another user's global object (error 5)\n");

    // A local object that is not this user's alone.
    ASSERT_TRUE(freeNow(local.name));
    std::u16string units = tqtest::utf16(local.name);
    char path[4096];
    ASSERT_EQ(nm_object_path(units.c_str(), path, sizeof path), 0u);
    ASSERT_EQ(chown(path, 65534, 65534), 0);
    tqtest::ProgramOutput refused = runTQLock(concat({"-n", local.name}, helperCommand("exitWith", {"0"})));
    EXPECT_EQ(refused.status, 75);
    EXPECT_EQ(refused.err, "tqlock: " + local.name + ": not permitted for this user (error 5)\n");
}

TEST(TQLockList, ARefusedNameIsToldByItsReason)
{
    tqtest::ProgramOutput result = runTQLock({"--list", "a\\b"});
    EXPECT_EQ(result.status, 71);
    EXPECT_EQ(result.err, "tqlock: a\\b: cannot be read: a backslash in the wrong place (only Global\\, Local\\ or "
                          "Session\\ may lead) (error 3)\n");
    EXPECT_EQ(result.out, "");
}

TEST(TQLockWait, AnObjectOfAnotherLayoutOrNamespaceIsToldByItsCause)
{
    // An object that a process still uses (its mark), of another layout, of
    // another machine's build, of another PID namespace: tqlock, taking it
    // with the library's wait or its own, and --list tell the cause that
    // the library found, with error 11.
    using Header = namedmutex::ObjectHeader;
    struct Case {
        const char *what;
        std::size_t offset;
        const char *says;
    };
    const Case cases[] = {
        {"a newer layout", offsetof(Header, layoutVersion), "newer build"},
        {"another machine", offsetof(Header, machine), "architecture"},
        {"another PID namespace", offsetof(Header, pidNamespace), "PID namespace"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        char path[4096];
        ASSERT_EQ(nm_object_path(tqtest::utf16(scratch.name).c_str(), path, sizeof path), 0u);
        std::string bytes;
        {
            Holder holder(scratch);
            bytes = tqtest::readFile(path);
        }
        ASSERT_GT(bytes.size(), c.offset);
        bytes[c.offset] = static_cast<char>(bytes[c.offset] + 1);
        std::error_code error;
        fs::remove(path, error);
        int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        struct flock mark{};
        mark.l_type = F_RDLCK;
        mark.l_whence = SEEK_SET;
        mark.l_len = 1;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &mark), 0);
        for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"-n"}}) {
            SCOPED_TRACE(testing::PrintToString(options));
            tqtest::ProgramOutput result = runTQLock(concat(options, {scratch.name, "/bin/true"}));
            EXPECT_EQ(result.status, 75);
            EXPECT_EQ(result.err.rfind("tqlock: " + scratch.name + ": ", 0), 0u) << result.err;
            EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(" (error 11)\n"), std::string::npos) << result.err;
        }
        tqtest::ProgramOutput listed = runTQLock({"--list", scratch.name});
        EXPECT_EQ(listed.status, 71);
        EXPECT_EQ(listed.err.rfind("tqlock: " + scratch.name + ": cannot be read: ", 0), 0u) << listed.err;
        EXPECT_NE(listed.err.find(c.says), std::string::npos) << listed.err;
        ::close(fd);
        fs::remove(path, error);
    }
}

TEST(TQLockList, JsonNeverCutsAName)
{
    // 32,005 units: far past what a reading's fixed field holds.
    Scratch scratch;
    scratch.name += "-" + std::string(32005 - scratch.name.size() - 1, 'x');
    Holder holder(scratch);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--list", "--json"}, {"--list", "--json", scratch.name}}) {
        SCOPED_TRACE(args.size() == 2 ? "every name" : "the name asked for");
        tqtest::ProgramOutput json = runTQLock(args);
        ASSERT_EQ(json.status, 0) << json.err;
        std::size_t longest = 0;
        bool seen = false;
        for (const auto &entry : nlohmann::json::parse(json.out)) {
            std::string name = entry["name"];
            longest = std::max(longest, name.size());
            seen = seen || (name == scratch.name && entry["state"] == "held");
        }
        EXPECT_TRUE(seen) << "the longest name listed has " << longest << " units";
    }
}

TEST(TQLockList, GlobalNamesShowTheirScope)
{
    Scratch scratch;
    std::string name = "Global\\" + scratch.name;
    ASSERT_TRUE(freeNow(name));
    tqtest::ProgramOutput json = runTQLock({"--list", "--json", name});
    ASSERT_EQ(json.status, 0) << json.err;
    nlohmann::json entries = nlohmann::json::parse(json.out);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["name"], scratch.name) << "the name after the prefix";
    EXPECT_EQ(entries[0]["scope"], "global");
    EXPECT_EQ(entries[0]["state"], "free");
}

TEST(TQLockList, EachObjectIsOneRowHoweverItsNameIsSpelt)
{
    // "Local\NAME", "Session\NAME" and "NAME" are one object of the user's;
    // "Global\NAME" is another.
    Scratch scratch;
    Holder holder(scratch);
    const std::vector<std::string> spellings{"Session\\" + scratch.name, "Local\\" + scratch.name, scratch.name,
                                             "Global\\" + scratch.name};
    tqtest::ProgramOutput json = runTQLock(concat({"--list", "--json"}, spellings));
    ASSERT_EQ(json.status, 0) << json.err;
    nlohmann::json entries = nlohmann::json::parse(json.out);
    ASSERT_EQ(entries.size(), 2u) << json.out;
    EXPECT_EQ(entries[0]["name"], scratch.name) << json.out;
    EXPECT_EQ(entries[0]["scope"], "local");
    EXPECT_EQ(entries[0]["state"], "held");
    EXPECT_EQ(entries[1]["name"], scratch.name) << json.out;
    EXPECT_EQ(entries[1]["scope"], "global");
    EXPECT_EQ(entries[1]["state"], "free");

    tqtest::ProgramOutput table = runTQLock(concat({"--list"}, spellings));
    ASSERT_EQ(table.status, 0) << table.err;
    Lines lines = linesOfText(table.out);
    ASSERT_EQ(lines.size(), 3u) << table.out;
    EXPECT_EQ(lines[1].rfind(scratch.name + " ", 0), 0u) << table.out;
    EXPECT_EQ(lines[2].rfind("Global\\" + scratch.name + " ", 0), 0u) << table.out;
}

TEST(TQLockList, ByDefaultItShowsTheNamesInUseReadablyAndAllWithAll)
{
    // A held name with a long tail, one in CJK, a global one, and a free one.
    Scratch held, wide, global, free;
    held.name += "-" + std::string(200, 'x');
    wide.name += "-\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93";  // 数据库, six columns
    const std::string globalName = "Global\\" + global.name;
    Holder holder(held);
    tqtest::ChildProcess wideHolder =
        tqtest::spawnHelper("holdName", {wide.name, wide.file("held"), wide.file("release")});
    ASSERT_TRUE(awaitFile(wide.file("held"), 60000));
    tqtest::ChildProcess globalHolder = tqtest::spawnHelper(
        "holdName", {globalName, global.file("held"), global.file("release"), "an argument with spaces"});
    ASSERT_TRUE(awaitFile(global.file("held"), 60000));
    ASSERT_TRUE(freeNow(free.name));

    tqtest::ProgramOutput table = runTQLock({"--list"});
    ASSERT_EQ(table.status, 0) << table.err;
    Lines lines = linesOfText(table.out);
    const std::string &header = lines.at(0);
    std::size_t scope = header.find("SCOPE");
    auto rowOf = [&](const std::string &start) -> std::string {
        for (const std::string &line : lines)
            if (line.rfind(start, 0) == 0)
                return line;
        return "";
    };
    EXPECT_EQ(rowOf(free.name), "") << "a free name is left out without --all";
    // A long name is cut to 48 columns with an ellipsis; the columns stay put.
    std::string heldRow = rowOf(held.name.substr(0, 30));
    ASSERT_NE(heldRow, "") << table.out;
    EXPECT_EQ(heldRow.substr(0, scope + 2), held.name.substr(0, 47) + "\xE2\x80\xA6  ") << heldRow;
    EXPECT_EQ(heldRow.substr(scope + 2, 5), "local") << "the ellipsis: three bytes, one column: " << heldRow;
    // A CJK name: its characters take two columns each, and SCOPE still
    // starts where the header's does (in columns, not bytes).
    std::string wideRow = rowOf(wide.name);
    ASSERT_NE(wideRow, "") << table.out;
    EXPECT_EQ(wideRow.substr(scope + 3, 5), "local") << "three characters of three bytes, two columns each: "
                                                       << wideRow;
    // A global name with its prefix; the holder's command quoted as a shell would.
    std::string globalRow = rowOf(globalName);
    ASSERT_NE(globalRow, "") << table.out;
    EXPECT_NE(globalRow.find(" global "), std::string::npos) << globalRow;
    EXPECT_NE(globalRow.find(" 'an argument with spaces'"), std::string::npos) << globalRow;

    tqtest::ProgramOutput all = runTQLock({"--list", "--all"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("\n" + free.name + " "), std::string::npos) << "--all shows the free ones too";

    // JSON is never cut, and carries the arguments as they are.
    tqtest::ProgramOutput json = runTQLock({"--list", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    bool longSeen = false;
    for (const auto &entry : nlohmann::json::parse(json.out)) {
        longSeen = longSeen || entry["name"] == held.name;
        if (entry["name"] == global.name) {
            EXPECT_EQ(entry["scope"], "global");
            EXPECT_EQ(entry["arguments"].back(), "an argument with spaces");
        }
    }
    EXPECT_TRUE(longSeen);

    tqtest::writeFile(wide.file("release"), "release");
    tqtest::writeFile(global.file("release"), "release");
    EXPECT_EQ(tqtest::waitChild(wideHolder), 0);
    EXPECT_EQ(tqtest::waitChild(globalHolder), 0);
}

TEST(TQLockList, AWaiterIsShownWhileItWaitsAndNotOnceItGaveUp)
{
    Scratch scratch;
    Holder holder(scratch);
    tqtest::ChildProcess waiter =
        tqtest::spawnProgram(tqlockPath(), concat({"-w", "1.5", scratch.name}, helperCommand("exitWith", {"0"})));
    nlohmann::json entry;
    for (int waited = 0; waited < 1000; waited += 20) {
        tqtest::ProgramOutput json = runTQLock({"--list", "--json", scratch.name});
        ASSERT_EQ(json.status, 0) << json.err;
        entry = nlohmann::json::parse(json.out).at(0);
        if (entry["waiters"] == true)
            break;
        tqtest::sleepMs(20);
    }
    EXPECT_EQ(entry["waiters"], true);
    EXPECT_EQ(entry["waitingProcesses"], nlohmann::json::array({waiter.pid}));
    EXPECT_EQ(tqtest::waitChild(waiter), 75) << "it gave up";

    // The kernel's mark stays until the next release; it is no longer a "yes".
    tqtest::ProgramOutput json = runTQLock({"--list", "--json", scratch.name});
    entry = nlohmann::json::parse(json.out).at(0);
    EXPECT_NE(entry["waiters"], true) << json.out;
    EXPECT_EQ(entry["waitingProcesses"], nlohmann::json::array());
    tqtest::ProgramOutput table = runTQLock({"--list", scratch.name});
    Lines lines = linesOfText(table.out);
    ASSERT_EQ(lines.size(), 2u) << table.out;
    std::size_t waiters = lines[0].find("WAITERS");
    EXPECT_NE(lines[1].substr(waiters, 4), "yes ") << table.out;
}

}  // namespace
