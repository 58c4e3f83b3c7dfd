// Child processes, temporary directories, environment and files for the tests,
// on Linux (posix_spawn) and Windows (CreateProcessW).
#include "TestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../NamedMutex/src/Names.h"

// Lets a test start copies of its own executable as separate processes, watch how they end and
// collect what they wrote. A spawn goes through the platform's spawnRedirected, which fills a
// ChildProcess; waitChild later takes the exit code and clears its running flag, so a finished
// child is not waited for or killed again. A helper is a function entered in a table under a name;
// the spawned copy finds it there through runHelper. The run token is passed down in the
// environment, which is how named-mutex objects made by different processes can be traced to one
// run and removed at its end.
extern char **environ;
#endif

namespace fs = std::filesystem;

namespace tqtest {

// The table is a function-local static, built on first use, so registerHelper works from static
// initialisers in other source files whatever order they run in.
static std::map<std::string, HelperFunction> &helpers()
{
    static std::map<std::string, HelperFunction> table;
    return table;
}

// The constant result lets a namespace-scope variable be initialised with the call, which
// registers the helper before main runs. A second registration under the same name replaces the
// first.
bool registerHelper(const char *name, HelperFunction function)
{
    helpers()[name] = std::move(function);
    return true;
}

int runHelper(const std::string &name, const std::vector<std::string> &args)
{
    auto found = helpers().find(name);
    if (found == helpers().end()) {
        std::fprintf(stderr, "no test helper named %s\n", name.c_str());
        // main returns this value as the exit code, so a parent that asked for an unknown helper
        // sees 99; a helper should not use 99 for a result of its own.
        return 99;
    }
    return found->second(args);
}

// Expects well-formed UTF-8, since the bytes are decoded without being validated.
std::u16string utf16(const std::string &text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp;
        size_t n;
        // The lead byte's high bits give the sequence length n, and its low bits start the code
        // point: 110xxxxx begins two bytes, 1110xxxx three, and what remains is taken as four.
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
        else { cp = c & 0x07; n = 4; }
        // Each further byte adds six bits. For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC, the
        // euro sign. The second bound keeps a sequence cut short by the end of the text from
        // reading past it.
        for (size_t k = 1; k < n && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            // Code points above 0xFFFF need a surrogate pair. 0x1F600 less 0x10000 is 0xF600; its
            // top ten bits are 0x3D and its low ten 0x200, giving D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// The reverse of utf16 for well-formed text. An unpaired surrogate has no UTF-8 form and comes out
// as the replacement character U+FFFD.
std::string utf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate counts as half of a pair only when a low one follows directly; D83D
        // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i skips the low half,
        // which would otherwise be read again as unpaired.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        // The size of the code point picks the shortest encoding, one to four bytes; 0x20AC falls
        // in the three-byte case and becomes E2 82 AC.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

#if defined(_WIN32)

// wchar_t is 16 bits on Windows, so UTF-16 units can be copied over one by one; narrow relies on
// the same fact.
static std::wstring wide(const std::string &text)
{
    std::u16string units = utf16(text);
    return std::wstring(units.begin(), units.end());
}

static std::string narrow(const std::wstring &text)
{
    return utf8(std::u16string(text.begin(), text.end()));
}

std::string executablePath()
{
    // Windows paths can reach 32767 characters, so this size leaves room for the terminator too.
    // The returned length excludes the terminator, and resizing to it drops the unused tail.
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return narrow(buffer);
}

void setEnvironment(const std::string &name, const std::optional<std::string> &value)
{
    std::wstring wname = wide(name);
    std::wstring wvalue = value ? wide(*value) : std::wstring();
    // Updates both the C runtime's copy and the process environment block.
    _wputenv_s(wname.c_str(), wvalue.c_str());
    // A null value deletes the variable, while an empty string would leave it defined but empty.
    // This block is the one a child inherits in spawnRedirected.
    SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

std::optional<std::string> getEnvironment(const std::string &name)
{
    // Reads the C runtime's copy, which setEnvironment updates along with the process block.
    const wchar_t *value = _wgetenv(wide(name).c_str());
    if (!value)
        return std::nullopt;
    return narrow(value);
}

// Writes an argument so that the usual Windows command-line parsing, as in CommandLineToArgvW,
// gives back the same text. Backslashes are special there only in front of a double quote, so they
// are counted first and written once the next character is known.
static std::wstring quoteArgument(const std::wstring &arg)
{
    // An empty argument has to be quoted as well, or it would vanish from the command line and
    // shift those after it.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // Doubled backslashes stand for themselves and the one extra escapes the quote: one
            // backslash before a quote becomes three, then the quote.
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(arg[i]);
        }
    }
    out.push_back(L'"');
    return out;
}

// Starts program; with output paths, its standard output and error go to those files.
static ChildProcess spawnRedirected(const std::string &program, const std::vector<std::string> &args,
                                    const EnvironmentChanges &environment, const std::string *outPath,
                                    const std::string *errPath)
{
    std::wstring commandLine = quoteArgument(wide(program));
    for (const auto &arg : args)
        commandLine += L" " + quoteArgument(wide(arg));
    // The block below ends before the return, so the environment is restored whether or not the
    // process started. Until then the change is visible to the whole process, including its other
    // threads.
    ChildProcess child;
    {
        // The child inherits this process's environment, changed for the spawn only.
        ScopedEnvironment scoped(environment);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        std::wstring wprogram = wide(program);
        HANDLE outFile = INVALID_HANDLE_VALUE, errFile = INVALID_HANDLE_VALUE;
        if (outPath && errPath) {
            // Handles are not inheritable by default; the TRUE here, together with handle
            // inheritance in CreateProcessW, is what lets the child write to these files.
            SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
            outFile = CreateFileW(wide(*outPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
            errFile = CreateFileW(wide(*errPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            startup.hStdOutput = outFile;
            startup.hStdError = errFile;
        }
        // CreateProcessW may modify the command line in place, so it gets the string's own
        // writable buffer. Handle inheritance is switched on just for redirected output, so that a
        // plain spawn does not pass this process's handles on.
        BOOL started = CreateProcessW(wprogram.c_str(), commandLine.data(), nullptr, nullptr, outPath ? TRUE : FALSE,
                                      0, nullptr, nullptr, &startup, &info);
        // The child holds its own inherited handles by now, so the parent's are closed whether or
        // not the start succeeded.
        if (outFile != INVALID_HANDLE_VALUE)
            CloseHandle(outFile);
        if (errFile != INVALID_HANDLE_VALUE)
            CloseHandle(errFile);
        if (!started)
            return child;
        // The thread handle is not needed. The process handle stays open for waitChild, which
        // closes it once the exit code has been read.
        CloseHandle(info.hThread);
        child.handle = reinterpret_cast<std::intptr_t>(info.hProcess);
        child.pid = info.dwProcessId;
        child.running = true;
    }
    return child;
}

// Returns the exit code, nullopt when the time runs out, or -1 for a child that is not running. A
// negative timeout waits without limit.
std::optional<int> waitChild(ChildProcess &child, int timeoutMs)
{
    if (!child.running)
        return -1;
    HANDLE process = reinterpret_cast<HANDLE>(child.handle);
    // On a timeout the handle stays open and running stays true, so the caller can wait again or
    // call killChild.
    if (WaitForSingleObject(process, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    child.running = false;
    return static_cast<int>(code);
}

void killChild(ChildProcess &child)
{
    if (!child.running)
        return;
    // 137 is 128 + 9, the code the Linux waitChild reports after SIGKILL, so tests see the same
    // status on both platforms.
    TerminateProcess(reinterpret_cast<HANDLE>(child.handle), 137);
    waitChild(child, -1);
}

#else

std::string executablePath()
{
    // The link names the executable that is running, independent of argv[0] and the working
    // directory. read_symlink throws if it cannot be read.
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
    if (!value)
        return std::nullopt;
    // The text is copied because a later setenv or unsetenv may invalidate the pointer that getenv
    // returned.
    return std::string(value);
}

// Starts program; with output paths, its standard output and error go to those files.
static ChildProcess spawnRedirected(const std::string &program, const std::vector<std::string> &args,
                                    const EnvironmentChanges &environment, const std::string *outPath,
                                    const std::string *errPath)
{
    // Here the child's environment is built as a separate list, so this process's own stays
    // untouched. A name in changes is left out of the inherited entries and added back only if it
    // has a value: A set to 1 replaces an inherited A, and B with nullopt disappears.
    std::map<std::string, std::optional<std::string>> changes(environment.begin(), environment.end());
    std::vector<std::string> envStrings;
    for (char **entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (changes.count(name) == 0)
            envStrings.push_back(text);
    }
    for (const auto &[name, value] : changes)
        if (value)
            envStrings.push_back(name + "=" + *value);
    // These pointers refer into envStrings, which must not grow or change from here until
    // posix_spawn returns. The same holds for argv and argStrings below; both lists must end in a
    // null pointer.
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
        // These opens happen in the child before the program starts, replacing its descriptors 1
        // and 2; the parent's own output is unaffected.
        posix_spawn_file_actions_addopen(&actions, 1, outPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // posix_spawn returns an error number directly, with zero for success. It uses program as a
    // path and does not search PATH.
    int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return child;
    child.handle = pid;
    child.pid = static_cast<std::uint32_t>(pid);
    child.running = true;
    return child;
}

// Keeps to the contract of the Windows version: exit code, nullopt on timeout, -1 for a child not
// running. A child ended by a signal gives 128 plus the signal number, so SIGKILL gives 137.
std::optional<int> waitChild(ChildProcess &child, int timeoutMs)
{
    if (!child.running)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // A negative timeout blocks inside waitpid; otherwise WNOHANG makes it return 0 at once
        // while the child runs, and the loop polls every 2 ms. A timeout of 0 therefore still
        // checks once.
        pid_t done = waitpid(static_cast<pid_t>(child.handle), &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (done == static_cast<pid_t>(child.handle)) {
            // The child is reaped now and the system may reuse its pid, so clearing running also
            // keeps killChild from signalling an unrelated process.
            child.running = false;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            if (WIFSIGNALED(status))
                return 128 + WTERMSIG(status);
            return -1;
        }
        // waitpid failed, for instance because there is no such child left to reap, so the child
        // is no longer tracked.
        if (done < 0) {
            child.running = false;
            return -1;
        }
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
    // SIGKILL cannot be caught or ignored, so the wait has no limit; it reaps the child, which
    // would otherwise remain as a zombie.
    waitChild(child, -1);
}

#endif

ChildProcess spawnProgram(const std::string &program, const std::vector<std::string> &args,
                          const EnvironmentChanges &environment)
{
    return spawnRedirected(program, args, environment, nullptr, nullptr);
}

// Output goes to files and not pipes, so a child that writes a lot cannot block on a full pipe
// while this process just waits for it. nullopt means that the program did not start or ran out of
// time; a failing exit code is still a result.
std::optional<ProgramOutput> runProgram(const std::string &program, const std::vector<std::string> &args,
                                        const EnvironmentChanges &environment, int timeoutMs)
{
    TempDir outputs;
    std::string outPath = outputs.file("stdout");
    std::string errPath = outputs.file("stderr");
    ChildProcess child = spawnRedirected(program, args, environment, &outPath, &errPath);
    if (!child.running)
        return std::nullopt;
    std::optional<int> status = waitChild(child, timeoutMs);
    if (!status) {
        // The child is ended before outputs goes out of scope, so that it is not still writing
        // while the directory is deleted.
        killChild(child);
        return std::nullopt;
    }
    // Both files are read into the result before the TempDir destructor removes them.
    return ProgramOutput{*status, readFile(outPath), readFile(errPath)};
}

ChildProcess spawnHelperFrom(const std::string &program, const std::string &name,
                             const std::vector<std::string> &args, const EnvironmentChanges &environment)
{
    // This order is what main expects: the flag as argv[1], the helper's name as argv[2], and the
    // helper's own arguments from argv[3] on. So program has to be an executable with that main,
    // such as one made by copyExecutableTo.
    std::vector<std::string> all{"--tq-helper", name};
    all.insert(all.end(), args.begin(), args.end());
    return spawnProgram(program, all, environment);
}

ChildProcess spawnHelper(const std::string &name, const std::vector<std::string> &args,
                         const EnvironmentChanges &environment)
{
    return spawnHelperFrom(executablePath(), name, args, environment);
}

std::uint32_t currentProcessId()
{
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<std::uint32_t>(getpid());
#endif
}

std::uint32_t currentThreadId()
{
#if defined(_WIN32)
    return GetCurrentThreadId();
#else
    // This is the kernel's thread id, not a pthread_t; in the main thread it equals the process
    // id.
    return static_cast<std::uint32_t>(gettid());
#endif
}

std::string copyExecutableTo(const std::string &dir)
{
    fs::path self = fs::u8path(executablePath());
    fs::path copy = fs::u8path(dir) / self.filename();
    fs::copy_file(self, copy, fs::copy_options::overwrite_existing);
#if defined(_WIN32)
    // Windows looks for DLLs in the executable's own directory first, so the ones beside the
    // original go along with the copy.
    for (const auto &entry : fs::directory_iterator(self.parent_path()))
        if (entry.path().extension() == ".dll")
            fs::copy_file(entry.path(), fs::u8path(dir) / entry.path().filename(), fs::copy_options::overwrite_existing);
#endif
    return copy.u8string();
}

ScopedEnvironment::ScopedEnvironment(const EnvironmentChanges &changes)
{
    for (const auto &[name, value] : changes) {
        // The old value has to be read before it is overwritten; nullopt records that the variable
        // was not set, and the destructor then unsets it again.
        saved_.emplace_back(name, getEnvironment(name));
        setEnvironment(name, value);
    }
}

ScopedEnvironment::~ScopedEnvironment()
{
    // Undoing in reverse matters when a name was changed twice: with X going from a to 1 to 2, the
    // saved values are a and 1, and the reverse order ends on a.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
        setEnvironment(it->first, it->second);
}

TempDir::TempDir()
{
    std::random_device random;
    std::mt19937_64 generator((static_cast<std::uint64_t>(random()) << 32) ^ random() ^
                              static_cast<std::uint64_t>(monotonicMs()));
    for (;;) {
        std::ostringstream name;
        name << "tqtest-" << std::hex << generator();
        fs::path candidate = fs::temp_directory_path() / name.str();
        std::error_code error;
        // create_directory returns true only if this call made the directory. A name already taken
        // gives false and another one is tried, so two tests never share a directory.
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.u8string();
            return;
        }
    }
}

TempDir::~TempDir()
{
    // With an error code, remove_all reports failure without throwing for file-system errors,
    // which matters in a destructor; what cannot be deleted is left behind.
    std::error_code error;
    fs::remove_all(fs::u8path(path_), error);
}

std::string TempDir::file(const std::string &name) const
{
    return (fs::u8path(path_) / fs::u8path(name)).u8string();
}

// The first call decides the token for the life of the process: it takes the one inherited from a
// parent or makes its own, such as r1234x56789 for process 1234 at 56789 ms. Putting it in the
// environment hands it to children spawned afterwards, so the call must come before the spawn if
// they are to share it.
std::string runToken()
{
    static const std::string token = [] {
        std::optional<std::string> inherited = getEnvironment("TQTEST_RUN");
        if (inherited && !inherited->empty())
            return *inherited;
        std::string made = "r" + std::to_string(currentProcessId()) + "x" + std::to_string(monotonicMs());
        setEnvironment("TQTEST_RUN", made);
        return made;
    }();
    return token;
}

std::string doorbellFileOf(unsigned uid)
{
    return "/dev/shm/kestrum-" + std::to_string(uid) + ".doorbells";
}

void removeDoorbellFileOf(unsigned uid)
{
#if !defined(_WIN32)
    ::unlink(doorbellFileOf(uid).c_str());
#else
    (void)uid;
#endif
}

// Returns the paths of objects whose file name contains marker; on Windows the list is empty. An
// empty marker matches every name, which matters for removeNamedMutexObjects, since it deletes
// whatever is found here.
std::vector<std::string> namedMutexObjectsMarked(const std::string &marker)
{
    std::vector<std::string> found;
#if defined(_WIN32)
    (void)marker;
#else
    std::error_code error;
    auto collect = [&](const fs::path &dir, const std::string &prefix) {
        std::error_code unreadable;  // another user's directory, when this is not root
        for (const auto &entry : fs::directory_iterator(dir, unreadable)) {
            const std::string file = entry.path().filename().string();
            if (file.compare(0, prefix.size(), prefix) == 0 && file.find(marker) != std::string::npos)
                found.push_back(entry.path().string());
        }
    };
    // Every user's directory, where the named-mutex module keeps that user's
    // objects (Names.h): the directories beside this user's that are the
    // module's directory of the user who owns them.
    const fs::path users = fs::path(namedmutex::scopeDirectory(namedmutex::Scope::Local, geteuid())).parent_path();
    for (const auto &entry : fs::directory_iterator(users, error)) {
        // lstat does not follow links, so a symbolic link fails the directory test. Comparing the
        // path with the one computed for its owner leaves out other directories that merely lie in
        // the same place.
        struct stat status;
        if (lstat(entry.path().c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
            entry.path() == fs::path(namedmutex::scopeDirectory(namedmutex::Scope::Local, status.st_uid)))
            collect(entry.path(), "");
    }
    // Global objects sit beside the per-user directories, owned by whoever made them.
    collect(namedmutex::scopeDirectory(namedmutex::Scope::Global, 0), namedmutex::kGlobalFilePrefix);
#endif
    return found;
}

void removeNamedMutexObjects(const std::string &marker)
{
    for (const std::string &path : namedMutexObjectsMarked(marker))
        std::remove(path.c_str());
}

// Permanently turns this process into the given user and group, so it belongs in a child process.
// It needs the privilege to change ids, and a false result may come after part of the change was
// already made.
bool becomeUser(unsigned id)
{
#if defined(_WIN32)
    (void)id;
    return false;
#else
    // The order matters: supplementary groups and group ids go first, because giving up the user
    // id takes away the right to change them. Setting the real, effective and saved ids together
    // leaves no way back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0 ||
        ::geteuid() != id || ::getegid() != id)
        return false;
    // Changing ids can clear the dumpable flag, and the process's /proc entries then belong to
    // root. Setting it again gives them to the new user.
    return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
#endif
}

bool fileExists(const std::string &path)
{
    std::error_code error;
    return fs::exists(fs::u8path(path), error);
}

// A file that is missing or cannot be opened reads as an empty string; use fileExists to tell the
// cases apart. Binary mode keeps line endings as they are stored.
std::string readFile(const std::string &path)
{
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void writeFile(const std::string &path, const std::string &contents)
{
    std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
    out << contents;
}

std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Binary mode leaves the carriage return of a CRLF ending in place, so one is dropped here
        // and both kinds of file give the same lines. Blank lines are kept.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Tells only that the file exists, not that its writer has finished. The file is checked before
// the clock, so a timeout of 0 still looks once.
bool waitForFile(const std::string &path, int timeoutMs)
{
    std::int64_t deadline = monotonicMs() + timeoutMs;
    while (!fileExists(path)) {
        if (monotonicMs() >= deadline)
            return false;
        sleepMs(5);
    }
    return true;
}

void sleepMs(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The steady clock is not moved by changes to the system time, which suits deadlines. Its starting
// point is arbitrary, so the value is not a date.
std::int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace tqtest
