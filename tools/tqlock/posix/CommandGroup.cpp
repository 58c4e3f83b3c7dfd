// This file is the command group on Linux (see CommandGroup.h): the command
// in a process group of its own led by a keeper, a child that ends the group
// once the pipe from tqlock closes (when tqlock ends, however it ends);
// tqlock as the subreaper of what the command starts, which it ends when the
// command ends, also what left the group (a daemon's setsid); the
// turn file, whose flock the group holds through one inherited descriptor;
// the interrupts passed on to the command; and the terminal handed to the
// group, as a shell hands it to a job.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CommandGroup.h"
#include "CommandSearch.h"
#include "Program.h"
#include "TQKernel.h"
#include "TQLockPlatform.h"
#include "TurnFile.h"

extern char **environ;

namespace tqlock {

namespace {

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

void pause(int milliseconds)
{
    struct timespec interval = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&interval, nullptr);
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

// The interpreter that the "#!" line of command's file names; false when the
// file cannot be found or read or has no such line.
bool interpreterOf(const char *command, std::string &interpreter)
{
    std::string path;
    if (!tqtools::findCommand(command, path))
        return false;
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    char line[256];
    ssize_t got = read(file, line, sizeof line - 1);
    close(file);
    if (got < 3 || line[0] != '#' || line[1] != '!')
        return false;
    line[got] = '\0';
    const char *first = line + 2;
    while (*first == ' ' || *first == '\t')
        ++first;
    std::size_t length = strcspn(first, " \t\n");
    if (length == 0)
        return false;
    interpreter.assign(first, length);
    return true;
}

// The children of this process, living or ended but not yet reaped, as
// /proc lists them for each of its threads; false when /proc cannot tell.
bool childrenOfThisProcess(std::vector<pid_t> &children)
{
    children.clear();
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    bool read = false;
    while (struct dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
        int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0)
            continue;
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(file, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        close(file);
        read = true;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find(' ', at);
            if (end == std::string::npos)
                end = text.size();
            if (end > at)
                children.push_back(static_cast<pid_t>(std::stol(text.substr(at, end - at))));
            at = end + 1;
        }
    }
    closedir(tasks);
    return read;
}

}  // namespace

struct CommandGroup::Parts {
    std::u16string name;
    // The turn file of the name; the command inherits it, locked.
    int turn = -1;
    std::string turnReason;  // why it could not be opened
    // The interrupts that are kept for the command (those tqlock was not
    // started ignoring), and the mask tqlock was started with, which the
    // command gets.
    sigset_t interrupts;
    sigset_t originalMask;
    bool holding = false;
    pid_t command = 0;
    // The keeper: it leads the command's process group and ends that group
    // once the pipe from tqlock closes.
    pid_t keeper = 0;
    int keeperPipe = -1;
    // Whether tqlock is the subreaper of what the command starts.
    bool reaping = false;
    // tqlock's controlling terminal, when it has one, and whether tqlock gave
    // its foreground to the command's group.
    int terminal = -1;
    bool gaveForeground = false;

    bool interruptPending(int &which) const
    {
        sigset_t pending;
        sigemptyset(&pending);
        if (!holding || sigpending(&pending) != 0)
            return false;
        for (int signal : kInterrupts) {
            if (sigismember(&interrupts, signal) && sigismember(&pending, signal)) {
                which = signal;
                return true;
            }
        }
        return false;
    }

    // Gives the terminal's foreground to group, as a shell gives it to a
    // job; SIGTTOU is held back meanwhile, as tqlock may be in the background.
    void giveForeground(pid_t group) const
    {
        sigset_t ttou, saved;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &saved);
        tcsetpgrp(terminal, group);
        sigprocmask(SIG_SETMASK, &saved, nullptr);
    }

    // In the terminal's foreground, tqlock hands it on to the command's
    // group, so that the command reads from it and gets its Ctrl+C directly.
    void followForeground()
    {
        gaveForeground = terminal >= 0 && tcgetpgrp(terminal) == getpgrp();
        if (gaveForeground)
            giveForeground(keeper);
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
            // The keeper holds none of the standard streams open (its pipe
            // end is never one of them: main made sure that 0, 1 and 2 are open).
            for (int stream = 0; stream < 3; ++stream)
                if (stream != ends[0])
                    close(stream);
            keep(ends[0]);
        }
        // Set on both sides, so that the group exists before the command joins it.
        setpgid(pid, pid);
        close(ends[0]);
        keeper = pid;
        keeperPipe = ends[1];
        terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        followForeground();
        return true;
    }

    // Ends the command's group, the keeper too, and waits for the keeper:
    // once tqlock returns, nothing of its own runs on (a keeper not yet
    // reaped would still hold what it inherited at the fork, and would end
    // after tqlock's caller had gone on).
    void endGroup()
    {
        if (keeper <= 0)
            return;
        kill(-keeper, SIGKILL);
        while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
        }
        keeper = 0;
        if (keeperPipe >= 0) {
            close(keeperPipe);
            keeperPipe = -1;
        }
        if (terminal >= 0) {
            if (gaveForeground)
                giveForeground(getpgrp());
            gaveForeground = false;
            close(terminal);
            terminal = -1;
        }
    }

    // Ends what the command started outside its group: a process that left
    // it (setsid, as a daemon does) came to tqlock, their subreaper, when its
    // parent ended, and its own children come once it has ended. So every
    // child of tqlock's is ended and reaped, one generation after the other,
    // until none is left. Nothing but the command's processes can be a child
    // of tqlock's once the keeper has gone, and an unreaped child's id cannot
    // go to another process.
    void endDescendants()
    {
        if (!reaping)
            return;
        std::vector<pid_t> children;
        while (childrenOfThisProcess(children) && !children.empty()) {
            for (pid_t child : children)
                kill(child, SIGKILL);
            for (pid_t child : children)
                while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
                }
        }
    }
};

// The turn file is opened before NAME is taken, so that this tqlock marks
// it waits (--list reads the marks); a turn file that cannot be opened is
// told once NAME is held, by awaitTurn.
CommandGroup::CommandGroup(const std::u16string &name) : parts_(new Parts)
{
    parts_->name = name;
    parts_->turn = platform::openTurnFile(name, parts_->turnReason);
    if (parts_->turn >= 0)
        platform::markWaiting(parts_->turn);
}

CommandGroup::~CommandGroup()
{
    parts_->endGroup();
    if (parts_->command > 0) {
        kill(parts_->command, SIGKILL);
        while (waitpid(parts_->command, nullptr, 0) < 0 && errno == EINTR) {
        }
        parts_->command = 0;
    }
    parts_->endDescendants();
    giveTurnBack();
}

// Interrupts and the command's end are taken synchronously, with
// sigwaitinfo, rather than by handlers: nothing runs at an arbitrary moment,
// and the command's pid is known whenever an interrupt is passed on.
void CommandGroup::holdInterrupts()
{
    sigemptyset(&parts_->interrupts);
    for (int signal : kInterrupts) {
        struct sigaction current;
        sigaction(signal, nullptr, &current);
        // An interrupt that tqlock was started ignoring stays ignored, for
        // the command too (exec keeps it).
        if (current.sa_handler != SIG_IGN)
            sigaddset(&parts_->interrupts, signal);
    }
    // An inherited SIGCHLD disposition of "ignore" would reap the command
    // before tqlock could learn its status.
    signal(SIGCHLD, SIG_DFL);
    sigset_t blocked = parts_->interrupts;
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &parts_->originalMask);
    parts_->holding = true;
}

// The turn is an exclusive lock (flock) on the name's turn file, whose open
// file the command and everything it starts inherit: the kernel gives it up
// only when the last process that has it open has ended.
Turn CommandGroup::awaitTurn(std::int64_t milliseconds, bool &waited, std::string &reason)
{
    if (parts_->turn < 0) {
        parts_->turn = platform::openTurnFile(parts_->name, parts_->turnReason);
        if (parts_->turn < 0) {
            reason = parts_->turnReason;
            return Turn::failed;
        }
    }
    // Holding NAME: this tqlock no longer waits for it.
    platform::unmarkWaiting(parts_->turn);
    std::int64_t deadline = tqKernelMonotonicMs() + milliseconds;
    int interval = 1;
    for (;;) {
        if (flock(parts_->turn, LOCK_EX | LOCK_NB) == 0)
            return Turn::taken;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            reason = "cannot lock its turn file: " + std::string(strerror(errno));
            return Turn::failed;
        }
        int signal = 0;
        if (parts_->interruptPending(signal))
            return Turn::interrupted;
        std::int64_t left = deadline - tqKernelMonotonicMs();
        if (left <= 0)
            return Turn::busy;
        waited = true;
        pause(static_cast<int>(left < interval ? left : interval));
        if (interval < 10)
            ++interval;
    }
}

CommandStart CommandGroup::start(int first)
{
    CommandStart start;
    char **argv = platform::programArguments() + first + 1;
    // An interrupt that came while the mutex was being taken: tqlock stops
    // without starting the command.
    int signal = 0;
    if (parts_->interruptPending(signal)) {
        start.outcome = CommandStart::interrupted;
        start.interruptStatus = 128 + signal;
        return start;
    }
    // What leaves the command's group comes to tqlock once its parent ends,
    // so that wait() can end it too.
    parts_->reaping = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    if (!parts_->startKeeper()) {
        start.outcome = CommandStart::notExecutable;
        start.reason = std::string("cannot start its process group: ") + strerror(errno);
        return start;
    }
    // The command inherits the turn; nothing else of the lock.
    if (parts_->turn >= 0)
        fcntl(parts_->turn, F_SETFD, 0);

    // The command starts with tqlock's original signal mask, in the keeper's group.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &parts_->originalMask);
    posix_spawnattr_setpgroup(&attributes, parts_->keeper);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        parts_->endGroup();
        start.outcome = (error == ENOENT || error == ENOTDIR) ? CommandStart::notFound : CommandStart::notExecutable;
        start.reason = error == ENOENT ? "command not found" : strerror(error);
        // ENOENT for a file that is there: its interpreter is missing, which
        // shells tell as a command that cannot run (126), with the reason.
        std::string interpreter;
        if (error == ENOENT && interpreterOf(argv[0], interpreter)) {
            start.outcome = CommandStart::notExecutable;
            start.reason = "bad interpreter " + interpreter + ": " + strerror(error);
        }
        return start;
    }
    parts_->command = pid;
    start.outcome = CommandStart::started;
    return start;
}

CommandEnd CommandGroup::wait()
{
    Parts &parts = *parts_;
    CommandEnd end;
    sigset_t awaited = parts.interrupts;
    sigaddset(&awaited, SIGCHLD);
    for (;;) {
        // The command is not reaped until the loop ends, so its pid cannot be
        // reused by a stranger while interrupts are passed on to it.
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(parts.command), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            ended.si_pid == parts.command)
            break;
        if (parts.terminal >= 0) {
            // The command stopped (Ctrl+Z, or reading the terminal from the
            // background: `tqlock NAME cat &`): tqlock takes the terminal back
            // and stops too, so that the shell sees its job stop. Once the
            // shell continues it (fg or bg), tqlock hands the terminal on if
            // it is in the foreground now, and continues the command's group.
            // Without a terminal nobody would continue a stopped tqlock, so
            // tqlock stays awake and the signals it passes on end the command.
            siginfo_t stopped{};
            if (waitid(P_PID, static_cast<id_t>(parts.command), &stopped, WSTOPPED | WNOHANG) == 0 &&
                stopped.si_pid == parts.command) {
                if (parts.gaveForeground)
                    parts.giveForeground(getpgrp());
                raise(SIGTSTP);
                parts.followForeground();
                // Continued in the background (bg), or never stopped: the
                // kernel drops SIGTSTP in an orphaned process group. A
                // command that stops again at once must not make this loop
                // spin, so it waits a moment first.
                if (!parts.gaveForeground)
                    pause(100);
                kill(-parts.keeper, SIGCONT);
                continue;
            }
        }
        siginfo_t info{};
        int signal = sigwaitinfo(&awaited, &info);
        if (signal < 0 || signal == SIGCHLD)
            continue;
        // The command has a process group of its own: what reaches tqlock
        // did not reach it (the terminal's interrupts go to the command's
        // group directly, once it has the terminal). SIGCONT follows, as a
        // shell's `kill %job` sends it, so that a stopped command gets the
        // signal now rather than whenever it is continued.
        kill(parts.command, signal);
        kill(-parts.keeper, SIGCONT);
    }

    // What the command left running in its group ends with it.
    parts.endGroup();
    int status = 0;
    while (waitpid(parts.command, &status, 0) < 0) {
        if (errno != EINTR) {
            parts.command = 0;
            parts.endDescendants();
            end.value = 1;
            return end;
        }
    }
    parts.command = 0;
    // And what it started that left its group.
    parts.endDescendants();
    if (WIFSIGNALED(status)) {
        end.signalled = true;
        end.value = static_cast<unsigned long>(WTERMSIG(status));
    } else {
        end.value = static_cast<unsigned long>(WEXITSTATUS(status));
    }
    return end;
}

void CommandGroup::giveTurnBack()
{
    if (parts_->turn >= 0) {
        close(parts_->turn);
        parts_->turn = -1;
    }
}

}  // namespace tqlock
