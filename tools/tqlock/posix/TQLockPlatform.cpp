// This file is tqlock's Linux platform part: main, the named mutex through
// NamedMutex, the turn file, the command in a process group of its own with
// a keeper process that ends the group when tqlock ends, the interrupts that
// are passed on to the command, and what /proc tells about a holder.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "NamedMutex/NamedMutex.h"
#include "TQLockPlatform.h"

extern char **environ;

namespace {

int gArgc = 0;
char **gArgv = nullptr;

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
// The interrupts that are kept for the command (those tqlock was not started
// ignoring), and the mask tqlock was started with, which the command gets.
sigset_t gInterrupts;
sigset_t gOriginalMask;
bool gDeferred = false;
pid_t gCommandPid = 0;
// The keeper: a child of tqlock that leads the command's process group and
// ends that group once the pipe from tqlock closes, which it does when tqlock
// ends, however it ends.
pid_t gKeeperPid = 0;
int gKeeperPipe = -1;
// The turn file of the name, locked; the command inherits it.
int gTurn = -1;
// tqlock's controlling terminal, when tqlock gave its foreground to the command.
int gTerminal = -1;

// ------------------------------------------------------------ the turn file

// Where the turn files live: one folder per user (a global name's object
// belongs to one user too, so its turn does as well).
const char kTurnRoot[] = "/dev/shm";

// Opens (making it when missing) the folder name in the folder at, which
// must be this user's own, a real folder, and closed to everyone else.
int openOwnFolder(int at, const char *name, std::string &reason)
{
    if (mkdirat(at, name, 0700) != 0 && errno != EEXIST) {
        reason = std::string("cannot make its turn folder ") + name + ": " + strerror(errno);
        return -1;
    }
    int folder = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        reason = std::string("cannot open its turn folder ") + name + ": " + strerror(errno);
        return -1;
    }
    struct stat status;
    if (fstat(folder, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        close(folder);
        reason = std::string("its turn folder ") + name + " is not this user's alone";
        return -1;
    }
    return folder;
}

// The name's file name: every unit outside [A-Za-z0-9_-] as '.' and four hex
// digits, so that names and files match one to one.
std::string fileNameOf(const std::u16string &rest)
{
    static const char hex[] = "0123456789abcdef";
    std::string file;
    for (char16_t c : rest) {
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
            c == u'-') {
            file.push_back(static_cast<char>(c));
        } else {
            file.push_back('.');
            file.push_back(hex[(c >> 12) & 0xF]);
            file.push_back(hex[(c >> 8) & 0xF]);
            file.push_back(hex[(c >> 4) & 0xF]);
            file.push_back(hex[c & 0xF]);
        }
    }
    return file;
}

int openTurnFile(const std::u16string &name, std::string &reason)
{
    bool global = name.compare(0, 7, u"Global\\") == 0;
    std::u16string rest = global ? name.substr(7) : name.compare(0, 6, u"Local\\") == 0 ? name.substr(6) : name;
    int root = open(kTurnRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        reason = std::string("cannot open ") + kTurnRoot + ": " + strerror(errno);
        return -1;
    }
    std::string user = "tqlock-" + std::to_string(geteuid());
    int base = openOwnFolder(root, user.c_str(), reason);
    close(root);
    if (base < 0)
        return -1;
    int scope = openOwnFolder(base, global ? "global" : "local", reason);
    close(base);
    if (scope < 0)
        return -1;
    std::string file = fileNameOf(rest);
    int turn = openat(scope, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = errno;
    close(scope);
    if (turn < 0) {
        reason = "cannot open its turn file: " + std::string(strerror(error));
        return -1;
    }
    struct stat status;
    if (fstat(turn, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        close(turn);
        reason = "its turn file is not this user's own file";
        return -1;
    }
    return turn;
}

bool interruptPending(int &which)
{
    sigset_t pending;
    sigemptyset(&pending);
    if (!gDeferred || sigpending(&pending) != 0)
        return false;
    for (int signal : kInterrupts) {
        if (sigismember(&gInterrupts, signal) && sigismember(&pending, signal)) {
            which = signal;
            return true;
        }
    }
    return false;
}

void pause(int milliseconds)
{
    struct timespec interval = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&interval, nullptr);
}

// ------------------------------------------------------------ the terminal

// Gives the terminal's foreground to group, as a shell gives it to a job;
// SIGTTOU is held back meanwhile, as tqlock may be in the background then.
void giveForeground(pid_t group)
{
    sigset_t ttou, saved;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &saved);
    tcsetpgrp(gTerminal, group);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

// The keeper's whole life: it ignores what the terminal and job control send
// to its group, waits until tqlock's end of the pipe closes, and then ends the
// group, itself included.
[[noreturn]] void keep(int pipeEnd)
{
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
        ::signal(signal, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char byte;
    while (read(pipeEnd, &byte, 1) < 0 && errno == EINTR) {
    }
    kill(0, SIGKILL);
    _exit(0);
}

}  // namespace

namespace tqlock {
namespace platform {

int argumentCount()
{
    return gArgc - 1;
}

std::string argumentText(int index)
{
    return gArgv[index + 1];
}

bool argumentName(int index, std::u16string &name)
{
    return utf16FromUtf8(gArgv[index + 1], name);
}

void writeText(bool toError, const std::string &text)
{
    FILE *stream = toError ? stderr : stdout;
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}

std::int64_t monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ------------------------------------------------------------ the name

void *openName(const std::u16string &name, std::uint32_t &error)
{
    nm_handle handle = nm_create(nullptr, 0, name.c_str());
    error = handle == nullptr ? nm_last_error() : 0;
    return handle;
}

Take takeName(void *handle, std::uint32_t milliseconds, std::uint32_t &error)
{
    std::uint32_t result = nm_wait(handle, milliseconds);
    error = nm_last_error();
    switch (result) {
    case NM_WAIT_OBJECT_0:
        return Take::taken;
    case NM_WAIT_ABANDONED:
        return Take::abandoned;
    case NM_WAIT_TIMEOUT:
        return Take::held;
    default:
        return Take::failed;
    }
}

void releaseName(void *handle)
{
    nm_release(handle);
}

void closeName(void *handle)
{
    if (handle != nullptr)
        nm_close(handle);
}

namespace {

// The holder's command line from /proc, its arguments joined by spaces;
// empty when it cannot be read.
std::string commandLineOf(std::uint32_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return std::string();
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while (bytes.size() < 65536 && (got = read(file, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    close(file);
    while (!bytes.empty() && bytes.back() == '\0')
        bytes.pop_back();
    // Arguments apart by spaces, control characters shown as '?', so that a
    // command line cannot move the cursor or forge lines.
    for (char &c : bytes)
        if (c == '\0')
            c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    std::u16string units;
    if (!utf16FromUtf8(bytes, units))
        for (char &c : bytes)
            if (static_cast<unsigned char>(c) >= 0x80)
                c = '?';
    return bytes;
}

Holding holdingOf(const nm_object_info &info)
{
    Holding holding;
    switch (info.state) {
    case NM_STATE_FREE:
        holding.state = Holding::free;
        break;
    case NM_STATE_HELD:
        holding.state = Holding::held;
        break;
    case NM_STATE_ABANDONED:
        holding.state = Holding::abandoned;
        break;
    default:
        holding.state = Holding::unknown;
        break;
    }
    holding.global = info.global != 0;
    std::u16string name;
    for (std::size_t i = 0; i < sizeof info.name / sizeof info.name[0] && info.name[i]; ++i)
        name.push_back(info.name[i]);
    holding.name = utf8FromUtf16(name);
    if (holding.state == Holding::held) {
        holding.process = info.ownerProcess;
        holding.heldMs = info.heldMilliseconds;
        if (info.ownerProcess != 0)
            holding.command = commandLineOf(info.ownerProcess);
    }
    holding.waiters = info.waiters != 0;
    return holding;
}

}  // namespace

Holding inspectName(const std::u16string &name)
{
    nm_object_info info{};
    std::uint32_t error = nm_inspect(name.c_str(), &info);
    if (error == NM_ERROR_SUCCESS)
        return holdingOf(info);
    Holding holding;
    bool global = name.compare(0, 7, u"Global\\") == 0;
    holding.global = global;
    std::u16string rest = global ? name.substr(7) : name.compare(0, 6, u"Local\\") == 0 ? name.substr(6) : name;
    holding.name = utf8FromUtf16(rest);
    // No object of that name: nobody has used it since the machine started.
    if (error == NM_ERROR_FILE_NOT_FOUND)
        holding.state = Holding::free;
    holding.error = error;
    return holding;
}

bool canList()
{
    return true;
}

bool listNames(std::vector<Holding> &names, std::uint32_t &error)
{
    std::vector<nm_object_info> infos(64);
    std::uint32_t count = 0;
    for (;;) {
        error = nm_list(infos.data(), static_cast<std::uint32_t>(infos.size()), &count);
        if (error != NM_ERROR_SUCCESS)
            return false;
        if (count <= infos.size())
            break;
        infos.resize(count + 16);
    }
    names.clear();
    for (std::uint32_t i = 0; i < count; ++i)
        names.push_back(holdingOf(infos[i]));
    return true;
}

// ------------------------------------------------------------ the turn

// The turn file needs nothing of the holder: its processes hold it.
void beforeTaking(const std::u16string &)
{
}

// The turn is an exclusive lock (flock) on the name's turn file, whose open
// file the command and everything it starts inherit: the kernel gives it up
// only when the last process that has it open has ended.
Turn takeTurn(const std::u16string &name, std::int64_t milliseconds, bool &waited, std::string &reason)
{
    if (gTurn < 0) {
        gTurn = openTurnFile(name, reason);
        if (gTurn < 0)
            return Turn::failed;
    }
    std::int64_t deadline = monotonicMs() + milliseconds;
    int interval = 1;
    for (;;) {
        if (flock(gTurn, LOCK_EX | LOCK_NB) == 0)
            return Turn::taken;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            reason = "cannot lock its turn file: " + std::string(strerror(errno));
            return Turn::failed;
        }
        int signal = 0;
        if (interruptPending(signal))
            return Turn::interrupted;
        std::int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return Turn::busy;
        waited = true;
        pause(static_cast<int>(left < interval ? left : interval));
        if (interval < 10)
            ++interval;
    }
}

void giveTurnBack()
{
    if (gTurn >= 0) {
        close(gTurn);
        gTurn = -1;
    }
}

// ------------------------------------------------------------ the command

// Interrupts and the command's end are taken synchronously, with sigwaitinfo,
// rather than by handlers: nothing runs at an arbitrary moment, and the
// command's pid is known whenever an interrupt is passed on.
void deferInterrupts()
{
    sigemptyset(&gInterrupts);
    for (int signal : kInterrupts) {
        struct sigaction current;
        sigaction(signal, nullptr, &current);
        // An interrupt that tqlock was started ignoring stays ignored, for the
        // command too (exec keeps it).
        if (current.sa_handler != SIG_IGN)
            sigaddset(&gInterrupts, signal);
    }
    // An inherited SIGCHLD disposition of "ignore" would reap the command
    // before tqlock could learn its status.
    signal(SIGCHLD, SIG_DFL);
    sigset_t blocked = gInterrupts;
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &gOriginalMask);
    gDeferred = true;
}

namespace {

// Ends the command's group (the keeper too) and reaps the keeper.
void endGroup()
{
    if (gKeeperPid <= 0)
        return;
    kill(-gKeeperPid, SIGKILL);
    while (waitpid(gKeeperPid, nullptr, 0) < 0 && errno == EINTR) {
    }
    gKeeperPid = 0;
    if (gKeeperPipe >= 0) {
        close(gKeeperPipe);
        gKeeperPipe = -1;
    }
    if (gTerminal >= 0) {
        giveForeground(getpgrp());
        close(gTerminal);
        gTerminal = -1;
    }
}

// Starts the keeper, the leader of the command's process group to be.
bool startKeeper()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        close(ends[1]);
        for (int stream = 0; stream < 3; ++stream)
            close(stream);
        keep(ends[0]);
    }
    // Set on both sides, so that the group exists before the command joins it.
    setpgid(pid, pid);
    close(ends[0]);
    gKeeperPid = pid;
    gKeeperPipe = ends[1];
    // In the terminal's foreground, tqlock hands it on to the command's group,
    // so that the command reads from it and gets its Ctrl+C directly.
    int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0 && tcgetpgrp(terminal) == getpgrp()) {
        gTerminal = terminal;
        giveForeground(pid);
    } else if (terminal >= 0) {
        close(terminal);
    }
    return true;
}

}  // namespace

CommandStart startCommand(int first)
{
    CommandStart start;
    // An interrupt that came while the mutex was being taken: tqlock stops
    // without starting the command.
    if (interruptPending(start.signal)) {
        start.outcome = CommandStart::interrupted;
        return start;
    }
    if (!startKeeper()) {
        start.outcome = CommandStart::notExecutable;
        start.reason = std::string("cannot start its process group: ") + strerror(errno);
        return start;
    }
    // The command inherits the turn; nothing else of the lock.
    if (gTurn >= 0)
        fcntl(gTurn, F_SETFD, 0);

    // The command starts with tqlock's original signal mask, in the keeper's group.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &gOriginalMask);
    posix_spawnattr_setpgroup(&attributes, gKeeperPid);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, gArgv[first + 1], nullptr, &attributes, gArgv + first + 1, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        endGroup();
        start.outcome = (error == ENOENT || error == ENOTDIR) ? CommandStart::notFound : CommandStart::notExecutable;
        start.reason = error == ENOENT ? "command not found" : strerror(error);
        return start;
    }
    gCommandPid = pid;
    start.outcome = CommandStart::started;
    return start;
}

CommandEnd waitCommand()
{
    CommandEnd end;
    sigset_t awaited = gInterrupts;
    sigaddset(&awaited, SIGCHLD);
    for (;;) {
        // The command is not reaped until the loop ends, so its pid cannot be
        // reused by a stranger while interrupts are passed on to it.
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(gCommandPid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            ended.si_pid == gCommandPid)
            break;
        if (gTerminal >= 0) {
            // Stopped from the terminal (Ctrl+Z): tqlock takes the terminal
            // back and stops too, so that the shell sees the job stop; once
            // continued, it hands the terminal on and continues the group.
            siginfo_t stopped{};
            if (waitid(P_PID, static_cast<id_t>(gCommandPid), &stopped, WSTOPPED | WNOHANG) == 0 &&
                stopped.si_pid == gCommandPid) {
                giveForeground(getpgrp());
                raise(SIGTSTP);
                giveForeground(gKeeperPid);
                kill(-gKeeperPid, SIGCONT);
                continue;
            }
        }
        siginfo_t info{};
        int signal = sigwaitinfo(&awaited, &info);
        if (signal < 0 || signal == SIGCHLD)
            continue;
        // The command has a process group of its own: what reaches tqlock
        // did not reach it (the terminal's interrupts go to the command's
        // group directly, once it has the terminal).
        kill(gCommandPid, signal);
    }

    // What the command left running in its group ends with it.
    endGroup();
    int status = 0;
    while (waitpid(gCommandPid, &status, 0) < 0) {
        if (errno != EINTR) {
            end.value = 1;
            return end;
        }
    }
    gCommandPid = 0;
    if (WIFSIGNALED(status)) {
        end.signalled = true;
        end.value = static_cast<unsigned long>(WTERMSIG(status));
    } else {
        end.value = static_cast<unsigned long>(WEXITSTATUS(status));
    }
    return end;
}

}  // namespace platform
}  // namespace tqlock

int main(int argc, char **argv)
{
    gArgc = argc;
    gArgv = argv;
    return tqlock::run();
}
