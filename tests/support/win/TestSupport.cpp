// The test support on Windows: child processes by CreateProcessW (their
// arguments quoted by the text layer's quotedArgument, the function tqlock
// uses), the environment, the running executable.
#include "TestSupport.h"

#include <windows.h>

#include <filesystem>
#include <string>

#include "TextLayer/WideText.h"

namespace fs = std::filesystem;

namespace tqtest {

// Starts and ends child processes through Win32 calls, turning UTF-8 text into wide strings on the
// way in and back on the way out. spawnRedirected puts the process handle into the ChildProcess,
// which owns it until waitChild sees the end and closes it; killChild terminates and then goes
// through waitChild too. A child gets its environment by inheritance, so changes meant for it are
// made to this process's environment, shared by all its threads, around the spawn.
ChildProcess spawnRedirected(const std::string &program, const std::vector<std::string> &args,
                             const EnvironmentChanges &environment, const std::string *outPath,
                             const std::string *errPath);

static std::wstring wide(const std::string &text)
{
    return textlayer::wideFromUtf8Lenient(text);
}

static std::string narrow(const std::wstring &text)
{
    std::string out;
    textlayer::utf8FromWide(text.data(), text.size(), out, true);
    return out;
}

std::string executablePath()
{
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // Cuts the zero padding, which narrow would otherwise convert as part of the path.
    buffer.resize(length);
    return narrow(buffer);
}

void setEnvironment(const std::string &name, const std::optional<std::string> &value)
{
    std::wstring wname = wide(name);
    // Removal passes an empty string, which _wputenv_s takes as a request to remove the variable.
    std::wstring wvalue = value ? wide(*value) : std::wstring();
    // Updates both the C runtime's copy and the process environment block.
    _wputenv_s(wname.c_str(), wvalue.c_str());
    // Has to come second: for an empty value the call above removes the variable, and this one
    // sets it, empty, in the block that children inherit.
    SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

std::optional<std::string> getEnvironment(const std::string &name)
{
    // Reads the C runtime's copy, so a variable set to an empty string through setEnvironment
    // comes back as nullopt.
    const wchar_t *value = _wgetenv(wide(name).c_str());
    if (!value)
        return std::nullopt;
    return narrow(value);
}

// Starts program; with output paths, its standard output and error go to those files.
ChildProcess spawnRedirected(const std::string &program, const std::vector<std::string> &args,
                                    const EnvironmentChanges &environment, const std::string *outPath,
                                    const std::string *errPath)
{
    // Windows hands a child one string that it splits itself, so each part is quoted, with the
    // program first as its argv[0].
    std::wstring commandLine = textlayer::quotedArgument(wide(program));
    for (const auto &arg : args)
        commandLine += L" " + textlayer::quotedArgument(wide(arg));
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
            // TRUE marks the file handles as inheritable; they reach the child only because
            // CreateProcessW below is also told to inherit.
            SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
            outFile = CreateFileW(wide(*outPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
            errFile = CreateFileW(wide(*errPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
            // With this flag all three streams come from startup, so standard input must be passed
            // on as well.
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            startup.hStdOutput = outFile;
            startup.hStdError = errFile;
        }
        // The command line must be a writable buffer, as CreateProcessW may modify it. The null
        // environment means this process's current block, with the scoped changes in it.
        BOOL started = CreateProcessW(wprogram.c_str(), commandLine.data(), nullptr, nullptr, outPath ? TRUE : FALSE,
                                      0, nullptr, nullptr, &startup, &info);
        // The child has its own duplicates by now. These are closed whether or not it started, or
        // the files would stay open here.
        if (outFile != INVALID_HANDLE_VALUE)
            CloseHandle(outFile);
        if (errFile != INVALID_HANDLE_VALUE)
            CloseHandle(errFile);
        if (!started)
            return child;
        // Only the process handle is kept, for waitChild to close.
        CloseHandle(info.hThread);
        child.handle = reinterpret_cast<std::intptr_t>(info.hProcess);
        child.pid = info.dwProcessId;
        child.running = true;
    }
    return child;
}

std::optional<int> waitChild(ChildProcess &child, int timeoutMs)
{
    if (!child.running)
        return -1;
    HANDLE process = reinterpret_cast<HANDLE>(child.handle);
    // A timeout of 0 just looks. On nullopt the handle stays open and running stays true, so the
    // child can still be waited for or killed.
    if (WaitForSingleObject(process, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    // Goes with closing the handle: a later waitChild or killChild returns early instead of using
    // a closed one.
    child.running = false;
    return static_cast<int>(code);
}

void killChild(ChildProcess &child)
{
    if (!child.running)
        return;
    // 137 is 128 + 9, the status that the Linux waitChild gives after SIGKILL.
    TerminateProcess(reinterpret_cast<HANDLE>(child.handle), 137);
    // TerminateProcess only starts the ending; this waits until it is done and closes the handle.
    waitChild(child, -1);
}

std::uint32_t currentProcessId()
{
    return GetCurrentProcessId();
}

std::uint32_t currentThreadId()
{
    return GetCurrentThreadId();
}

std::string copyExecutableTo(const std::string &dir)
{
    fs::path self = fs::u8path(executablePath());
    fs::path copy = fs::u8path(dir) / self.filename();
    fs::copy_file(self, copy, fs::copy_options::overwrite_existing);
    // Looks only in the executable's own folder, not below it. Overwriting lets the same dir be
    // filled again.
    for (const auto &entry : fs::directory_iterator(self.parent_path()))
        if (entry.path().extension() == ".dll")
            fs::copy_file(entry.path(), fs::u8path(dir) / entry.path().filename(), fs::copy_options::overwrite_existing);
    return copy.u8string();
}

void removeDoorbellFileOf(unsigned)
{
}

bool becomeUser(unsigned)
{
    return false;
}

}  // namespace tqtest
