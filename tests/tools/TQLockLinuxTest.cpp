// tqlock on Linux started and ended as daemons, cron, service managers and
// terminals start and end programs: with standard streams closed, with a
// command that stops, under a strict umask as an ordinary user, with its
// turn folder squatted by another user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// Starts tqlock with args, in a session of its own (no controlling terminal,
// as under cron or a service manager), with the standard streams in closed
// closed and standard error, when open, to errPath.
tqtest::ChildProcess spawnTQLock(const std::vector<std::string> &args, const std::vector<int> &closed = {},
                                 const std::string &errPath = "")
{
    std::vector<std::string> texts{tqlockPath()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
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

// As user UID, runs tqlock with the arguments that follow under umask MASK
// (octal), its standard error to ERR; exits with tqlock's status (99 when it
// could not become the user or run tqlock).
TQ_TEST_HELPER(tqlockAsUser)
{
    if (!tqtest::becomeUser(static_cast<unsigned>(std::stoul(args.at(0)))))
        return 99;
    // The umask is tqlock's alone: this helper's own files need the usual one.
    std::vector<std::string> shell = {"-c", "umask \"$0\" && exec \"$@\"", args.at(1), tqlockPath()};
    shell.insert(shell.end(), args.begin() + 3, args.end());
    std::optional<tqtest::ProgramOutput> result = tqtest::runProgram("/bin/sh", shell);
    if (!result)
        return 99;
    tqtest::writeFile(args.at(2), result->err);
    return result->status;
}

// Removes what tqlock and the named-mutex module keep in /dev/shm for uid.
void removeTreesOf(unsigned uid)
{
    std::error_code error;
    fs::remove_all("/dev/shm/tqlock-" + std::to_string(uid), error);
    fs::remove_all("/dev/shm/namedmutex-" + std::to_string(uid), error);
}

// Runs tqlock as kUser with umask mask; its standard error in err.
int runAsUser(const std::string &mask, const std::vector<std::string> &args, std::string &err)
{
    tqtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    std::string errPath = dir.file("err");
    tqtest::ChildProcess child =
        tqtest::spawnHelper("tqlockAsUser", concat({std::to_string(kUser), mask, errPath}, args));
    std::optional<int> status = tqtest::waitChild(child, 60000);
    err = tqtest::readFile(errPath);
    return status ? *status : -1;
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
    Scratch scratch;
    std::string err;
    EXPECT_EQ(runAsUser("0277", {scratch.name, "/bin/true"}, err), 0) << err;
    EXPECT_EQ(runAsUser("022", {scratch.name, "/bin/true"}, err), 0) << err;
    EXPECT_EQ(runAsUser("022", {"another-" + scratch.name, "/bin/true"}, err), 0) << err;
    struct stat status;
    ASSERT_EQ(stat(("/dev/shm/tqlock-" + std::to_string(kUser)).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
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

}  // namespace
