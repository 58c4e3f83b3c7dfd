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
#include "TextLayer/Utf.h"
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
// tqlock's controlling terminal, when it has one, and whether tqlock gave its
// foreground to the command's group.
int gTerminal = -1;
bool gGaveForeground = false;

// ------------------------------------------------------------ the turn file

// Where the turn files live: one folder per user (a global name's object
// belongs to one user too, so its turn does as well).
const char kTurnRoot[] = "/dev/shm";

// "owned by user N" when another user made path first (a folder, a link or
// anything else in its place), so that the message says who squats it.
std::string ownerOf(int at, const char *name)
{
    struct stat status;
    if (fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid == geteuid())
        return std::string();
    return " (owned by user " + std::to_string(status.st_uid) + ")";
}

// Opens (making it when missing) the folder name in the folder at, which
// must be this user's own, a real folder, and closed to everyone else. Its
// mode is set to rwx for the user alone whatever the umask, so that a folder
// made under a strict umask does not lock out the runs that come after.
int openOwnFolder(int at, const char *name, const std::string &path, std::string &reason)
{
    if (mkdirat(at, name, 0700) != 0 && errno != EEXIST) {
        reason = "cannot make its turn folder " + path + ": " + strerror(errno);
        return -1;
    }
    int folder = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        int error = errno;
        reason = "cannot open its turn folder " + path + ownerOf(at, name) + ": " + strerror(error);
        return -1;
    }
    struct stat status;
    if (fstat(folder, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        close(folder);
        reason = "its turn folder " + path + " is not this user's alone" + ownerOf(at, name);
        return -1;
    }
    if ((status.st_mode & 0777) != 0700 && fchmod(folder, 0700) != 0) {
        reason = "cannot set the mode of its turn folder " + path + ": " + strerror(errno);
        close(folder);
        return -1;
    }
    return folder;
}

// The turn file's name: the file name of NAME's object, as NamedMutex maps
// it, so that names and turn files match one to one.
bool turnFileNameOf(const std::u16string &name, std::string &file)
{
    char path[4096];
    if (nm_object_path(name.c_str(), path, sizeof path) != NM_ERROR_SUCCESS)
        return false;
    const char *slash = strrchr(path, '/');
    file = slash ? slash + 1 : path;
    return true;
}

int openTurnFile(const std::u16string &name, std::string &reason)
{
    bool global = name.compare(0, 7, u"Global\\") == 0;
    std::string file;
    if (!turnFileNameOf(name, file)) {
        reason = "cannot name its turn file";
        return -1;
    }
    int root = open(kTurnRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        reason = std::string("cannot open ") + kTurnRoot + ": " + strerror(errno);
        return -1;
    }
    std::string user = "tqlock-" + std::to_string(geteuid());
    std::string userPath = std::string(kTurnRoot) + "/" + user;
    int base = openOwnFolder(root, user.c_str(), userPath, reason);
    close(root);
    if (base < 0)
        return -1;
    const char *scopeName = global ? "global" : "local";
    int scope = openOwnFolder(base, scopeName, userPath + "/" + scopeName, reason);
    close(base);
    if (scope < 0)
        return -1;
    // Read-only is all a lock needs; the mode is set whatever the umask.
    int turn = openat(scope, file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = errno;
    std::string owner = turn < 0 ? ownerOf(scope, file.c_str()) : std::string();
    close(scope);
    if (turn < 0) {
        reason = "cannot open its turn file" + owner + ": " + std::string(strerror(error));
        return -1;
    }
    struct stat status{};
    if (fstat(turn, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        close(turn);
        reason = "its turn file is not this user's own file";
        if (status.st_uid != geteuid())
            reason += " (owned by user " + std::to_string(status.st_uid) + ")";
        return -1;
    }
    if ((status.st_mode & 0777) != 0600 && fchmod(turn, 0600) != 0) {
        reason = "cannot set the mode of its turn file: " + std::string(strerror(errno));
        close(turn);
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
    const char *bytes = gArgv[index + 1];
    return textlayer::utf8ToUtf16(reinterpret_cast<const std::uint8_t *>(bytes), strlen(bytes), name);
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
    if (!textlayer::utf8ToUtf16(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), units))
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
    textlayer::utf16ToUtf8(name.data(), name.size(), holding.name, true);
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
    textlayer::utf16ToUtf8(rest.data(), rest.size(), holding.name, true);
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
        if (gGaveForeground)
            giveForeground(getpgrp());
        gGaveForeground = false;
        close(gTerminal);
        gTerminal = -1;
    }
}

// In the terminal's foreground, tqlock hands it on to the command's group,
// so that the command reads from it and gets its Ctrl+C directly.
void followForeground()
{
    gGaveForeground = gTerminal >= 0 && tcgetpgrp(gTerminal) == getpgrp();
    if (gGaveForeground)
        giveForeground(gKeeperPid);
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
        // The keeper holds none of the standard streams open (its pipe end is
        // never one of them: main made sure that 0, 1 and 2 are open).
        for (int stream = 0; stream < 3; ++stream)
            if (stream != ends[0])
                close(stream);
        keep(ends[0]);
    }
    // Set on both sides, so that the group exists before the command joins it.
    setpgid(pid, pid);
    close(ends[0]);
    gKeeperPid = pid;
    gKeeperPipe = ends[1];
    gTerminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    followForeground();
    return true;
}

// The file that command names, as posix_spawnp finds it: the command itself
// when it holds a slash, else the first executable file of that name in PATH.
bool findCommand(const char *command, std::string &path)
{
    if (strchr(command, '/') != nullptr) {
        path = command;
        return access(command, X_OK) == 0;
    }
    const char *search = getenv("PATH");
    std::string directories = search != nullptr ? search : "/bin:/usr/bin";
    for (std::size_t start = 0; start <= directories.size();) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos)
            end = directories.size();
        std::string directory = directories.substr(start, end - start);
        path = (directory.empty() ? std::string(".") : directory) + "/" + command;
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The interpreter that the "#!" line of command's file names; false when the
// file cannot be found or read or has no such line.
bool interpreterOf(const char *command, std::string &interpreter)
{
    std::string path;
    if (!findCommand(command, path))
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

}  // namespace

CommandStart startCommand(int first)
{
    CommandStart start;
    // An interrupt that came while the mutex was being taken: tqlock stops
    // without starting the command.
    int signal = 0;
    if (interruptPending(signal)) {
        start.outcome = CommandStart::interrupted;
        start.interruptStatus = 128 + signal;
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
        // ENOENT for a file that is there: its interpreter is missing, which
        // shells tell as a command that cannot run (126), with the reason.
        std::string interpreter;
        if (error == ENOENT && interpreterOf(gArgv[first + 1], interpreter)) {
            start.outcome = CommandStart::notExecutable;
            start.reason = "bad interpreter " + interpreter + ": " + strerror(error);
        }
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
            // The command stopped (Ctrl+Z, or reading the terminal from the
            // background: `tqlock NAME cat &`): tqlock takes the terminal back
            // and stops too, so that the shell sees its job stop. Once the
            // shell continues it (fg or bg), tqlock hands the terminal on if
            // it is in the foreground now, and continues the command's group.
            // Without a terminal nobody would continue a stopped tqlock, so
            // tqlock stays awake and the signals it passes on end the command.
            siginfo_t stopped{};
            if (waitid(P_PID, static_cast<id_t>(gCommandPid), &stopped, WSTOPPED | WNOHANG) == 0 &&
                stopped.si_pid == gCommandPid) {
                if (gGaveForeground)
                    giveForeground(getpgrp());
                raise(SIGTSTP);
                followForeground();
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
        // group directly, once it has the terminal). SIGCONT follows, as a
        // shell's `kill %job` sends it, so that a stopped command gets the
        // signal now rather than whenever it is continued.
        kill(gCommandPid, signal);
        kill(-gKeeperPid, SIGCONT);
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

namespace {

// Started with standard input, output or error closed (daemons, some cron
// set-ups), tqlock would get one of 0, 1 and 2 for a descriptor of its own,
// and the command would then take it for a stream. Each closed one is filled
// with /dev/null until the command starts; close-on-exec keeps it from the
// command, which so gets exactly the streams tqlock was given.
void fillClosedStreams()
{
    for (int stream = 0; stream < 3; ++stream) {
        if (fcntl(stream, F_GETFD) != -1 || errno != EBADF)
            continue;
        int filler = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (filler >= 0 && filler != stream)
            close(filler);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    fillClosedStreams();
    gArgc = argc;
    gArgv = argv;
    return tqlock::run();
}
