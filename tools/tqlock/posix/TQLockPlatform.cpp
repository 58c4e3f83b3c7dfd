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
sigset_t gInterruptSet;
sigset_t gOriginalMask;

// The running command; 0 when there is none to pass interrupts on to.
volatile sig_atomic_t gCommandPid = 0;

void passOn(int signal, siginfo_t *info, void *)
{
    // The terminal sends its interrupts to the whole foreground process group,
    // which the command shares: it has had this one already.
    if (info && info->si_code == SI_KERNEL)
        return;
    pid_t pid = gCommandPid;
    if (pid > 0) {
        int savedErrno = errno;
        kill(pid, signal);
        errno = savedErrno;
    }
}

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

void deferInterrupts()
{
    sigemptyset(&gInterruptSet);
    for (int signal : kInterrupts)
        sigaddset(&gInterruptSet, signal);
    sigprocmask(SIG_BLOCK, &gInterruptSet, &gOriginalMask);
    for (int signal : kInterrupts) {
        struct sigaction previous;
        sigaction(signal, nullptr, &previous);
        // An interrupt that tqlock was started ignoring stays ignored, for the
        // command too (as exec keeps it).
        if (previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_sigaction = passOn;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        action.sa_mask = gInterruptSet;
        sigaction(signal, &action, nullptr);
    }
}

CommandStart startCommand(int first)
{
    CommandStart start;
    // An interrupt that came while the mutex was being taken or just after:
    // tqlock stops without starting the command.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0) {
        for (int signal : kInterrupts) {
            if (sigismember(&pending, signal)) {
                struct sigaction current;
                sigaction(signal, nullptr, &current);
                if (current.sa_handler == SIG_IGN)
                    continue;
                start.outcome = CommandStart::interrupted;
                start.signal = signal;
                return start;
            }
        }
    }

    // The command starts with tqlock's original signal mask; exec sets the
    // handled interrupts back to their defaults and keeps ignored ones.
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
    // Interrupts held back until now reach the command from here on.
    sigprocmask(SIG_SETMASK, &gOriginalMask, nullptr);
    return start;
}

CommandEnd waitCommand()
{
    CommandEnd end;
    pid_t pid = gCommandPid;
    // Wait without reaping first: while the command is a zombie its pid
    // cannot be reused, so an interrupt passed on meanwhile cannot reach a
    // stranger.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    sigprocmask(SIG_BLOCK, &gInterruptSet, nullptr);
    gCommandPid = 0;

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            end.value = 1;
            return end;
        }
    }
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
