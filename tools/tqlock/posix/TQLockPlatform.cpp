// This file is tqlock's Linux platform part: main, posix_spawnp for the
// command, and the interrupts that are passed on to it.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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
pid_t gCommandPid = 0;

}  // namespace

namespace tqlock {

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
}

CommandStart startCommand(int first)
{
    CommandStart start;
    // An interrupt that came while the mutex was being taken: tqlock stops
    // without starting the command.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0) {
        for (int signal : kInterrupts) {
            if (sigismember(&gInterrupts, signal) && sigismember(&pending, signal)) {
                start.outcome = CommandStart::interrupted;
                start.signal = signal;
                return start;
            }
        }
    }

    // The command starts with tqlock's original signal mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &gOriginalMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, gArgv[first + 1], nullptr, &attributes, gArgv + first + 1, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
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
        siginfo_t info{};
        int signal = sigwaitinfo(&awaited, &info);
        if (signal < 0 || signal == SIGCHLD)
            continue;
        // The terminal sends its interrupts to the whole foreground process
        // group, which the command shares: it has had this one already.
        if (info.si_code != SI_KERNEL)
            kill(gCommandPid, signal);
    }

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

}  // namespace tqlock

int main(int argc, char **argv)
{
    gArgc = argc;
    gArgv = argv;
    return tqlock::run();
}
