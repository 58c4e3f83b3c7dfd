// This file is tqlock's Windows platform part: wmain, the named mutex through
// the kernel's own calls, CreateProcessW for the command inside a job object
// that the kernel ends when tqlock's handle to it closes, and console
// interrupts left to the command.
#include <windows.h>

#include <string>
#include <vector>

#include "TQLockPlatform.h"
#include "TextLayer/WideText.h"

namespace {

int gArgc = 0;
wchar_t **gArgv = nullptr;
HANDLE gProcess = nullptr;
// NAME's job, one for every tqlock of NAME: named after the mutex, made or
// opened before tqlock starts to take NAME, so that every waiter has it open
// before the holder's command is put in it. Only the holder of NAME puts its
// command in it; its processes end when the last handle to it closes, and
// the next holder ends what a killed holder left in it.
HANDLE gJob = nullptr;
// A Ctrl+C or Ctrl+Break came while tqlock outlived it.
volatile LONG gInterrupted = 0;

// What cmd.exe shows for a program that Ctrl+C ended (STATUS_CONTROL_C_EXIT).
constexpr DWORD kControlCExit = 0xC000013Au;

// Wide text as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8Of(const std::wstring &text)
{
    std::string out;
    textlayer::utf8FromWide(text.data(), text.size(), out, true);
    return out;
}

// Ctrl+C and Ctrl+Break reach every process of the console, the command
// included; tqlock outlives them so that it can give the mutex back once the
// command has ended. Closing the console still ends tqlock.
BOOL WINAPI outliveInterrupt(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    InterlockedExchange(&gInterrupted, 1);
    return TRUE;
}

// Makes the job end its processes when its last handle closes.
bool endsWithItsLastHandle(HANDLE job)
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != FALSE;
}

// One argument as the C runtime's command-line parser (and
// CommandLineToArgvW) reads it back.
std::wstring quoted(const std::wstring &argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(argument[i]);
        }
    }
    out.push_back(L'"');
    return out;
}

std::wstring environmentValue(const wchar_t *name)
{
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return std::wstring();
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(length < size ? length : 0);
    return value;
}

bool hasExtension(const std::wstring &command)
{
    size_t dot = command.find_last_of(L'.');
    size_t separator = command.find_last_of(L"\\/:");
    return dot != std::wstring::npos && (separator == std::wstring::npos || dot > separator);
}

bool exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The file that runs for command: a command with a directory is taken as it
// is (or with ".exe"); a bare one is looked for in PATH's directories, in
// order, with ".exe" first when it has no extension of its own.
bool findCommand(const std::wstring &command, std::wstring &path)
{
    if (command.find_first_of(L"\\/:") != std::wstring::npos) {
        if (!hasExtension(command) && exists(command + L".exe")) {
            path = command + L".exe";
            return true;
        }
        if (exists(command)) {
            path = command;
            return true;
        }
        return false;
    }
    std::wstring searchPath = environmentValue(L"PATH");
    const wchar_t *directories = searchPath.empty() ? nullptr : searchPath.c_str();
    for (const wchar_t *extension : {L".exe", static_cast<const wchar_t *>(nullptr)}) {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;) {
            DWORD length = SearchPathW(directories, command.c_str(), extension, static_cast<DWORD>(buffer.size()),
                                       buffer.data(), nullptr);
            if (length == 0)
                break;
            if (length < buffer.size()) {
                path.assign(buffer.data(), length);
                return true;
            }
            buffer.resize(length + 1);
        }
    }
    return false;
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
    return utf8Of(gArgv[index + 1]);
}

bool argumentName(int index, std::u16string &name)
{
    // The wide command line is UTF-16 already; its units pass on unchanged.
    const wchar_t *argument = gArgv[index + 1];
    name.assign(argument, argument + wcslen(argument));
    return true;
}

void writeText(bool toError, const std::string &text)
{
    HANDLE stream = GetStdHandle(toError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE)
        return;
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(stream, &mode)) {
        std::wstring wide = textlayer::wideFromUtf8Lenient(text);
        WriteConsoleW(stream, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

std::int64_t monotonicMs()
{
    return static_cast<std::int64_t>(GetTickCount64());
}

void *openName(const std::u16string &name, std::uint32_t &error)
{
    std::wstring wide(name.begin(), name.end());
    HANDLE handle = CreateMutexW(nullptr, FALSE, wide.c_str());
    error = handle == nullptr ? GetLastError() : 0;
    return handle;
}

Take takeName(void *handle, std::uint32_t milliseconds, std::uint32_t &error)
{
    DWORD result = WaitForSingleObject(static_cast<HANDLE>(handle), milliseconds);
    error = result == WAIT_FAILED ? GetLastError() : 0;
    switch (result) {
    case WAIT_OBJECT_0:
        return Take::taken;
    case WAIT_ABANDONED:
        return Take::abandoned;
    case WAIT_TIMEOUT:
        return Take::held;
    default:
        return Take::failed;
    }
}

void releaseName(void *handle)
{
    ReleaseMutex(static_cast<HANDLE>(handle));
}

void closeName(void *handle)
{
    if (handle != nullptr)
        CloseHandle(static_cast<HANDLE>(handle));
}

// The kernel does not tell who holds a mutex, nor lists them.
Holding inspectName(const std::u16string &)
{
    return Holding{};
}

bool canList()
{
    return false;
}

bool listNames(std::vector<Holding> &, std::uint32_t &error)
{
    error = ERROR_NOT_SUPPORTED;
    return false;
}

// NAME's job: in the name's own namespace, "tqlock-job." and the rest of the
// name (which holds no backslash, or the mutex would have been refused),
// made or opened before tqlock starts to take NAME. Where it cannot be had
// (another user's, say) the command gets a job of its own at its start, and
// nothing orders it after a killed holder's processes.
void beforeTaking(const std::u16string &name)
{
    std::wstring wide(name.begin(), name.end());
    std::wstring prefix = L"Local\\";
    if (wide.compare(0, 7, L"Global\\") == 0) {
        prefix = L"Global\\";
        wide.erase(0, 7);
    } else if (wide.compare(0, 6, L"Local\\") == 0) {
        wide.erase(0, 6);
    }
    std::wstring jobName = prefix + L"tqlock-job." + wide;
    gJob = CreateJobObjectW(nullptr, jobName.c_str());
    if (gJob != nullptr && !endsWithItsLastHandle(gJob)) {
        CloseHandle(gJob);
        gJob = nullptr;
    }
}

namespace {

bool jobEmpty(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr))
        return true;
    return accounting.ActiveProcesses == 0;
}

}  // namespace

// Holding the mutex, tqlock ends what still runs in NAME's job (a killed
// holder's command; after a holder that gave the mutex back, nothing) and
// waits until none of its processes runs.
Turn takeTurn(const std::u16string &, std::int64_t milliseconds, bool &waited, std::string &)
{
    if (gJob == nullptr)
        return Turn::taken;
    TerminateJobObject(gJob, ERROR_PROCESS_ABORTED);
    std::int64_t deadline = monotonicMs() + milliseconds;
    while (!jobEmpty(gJob)) {
        if (monotonicMs() >= deadline)
            return Turn::busy;
        waited = true;
        Sleep(1);
    }
    return Turn::taken;
}

void giveTurnBack()
{
}

void deferInterrupts()
{
    SetConsoleCtrlHandler(outliveInterrupt, TRUE);
}

CommandStart startCommand(int first)
{
    CommandStart start;
    // A Ctrl+C that came while the mutex was being taken: tqlock stops
    // without starting the command.
    if (gInterrupted) {
        start.outcome = CommandStart::interrupted;
        start.interruptStatus = static_cast<int>(kControlCExit);
        return start;
    }
    std::wstring command = gArgv[first + 1];
    std::wstring path;
    if (!findCommand(command, path)) {
        start.outcome = CommandStart::notFound;
        start.reason = "command not found";
        return start;
    }
    std::wstring commandLine = quoted(command);
    for (int i = first + 2; i < gArgc; ++i)
        commandLine += L" " + quoted(gArgv[i]);

    // Without NAME's job, one of the command's own: it ends every process in
    // it once tqlock's handle, the only one, closes.
    if (gJob == nullptr) {
        gJob = CreateJobObjectW(nullptr, nullptr);
        if (gJob != nullptr && !endsWithItsLastHandle(gJob)) {
            CloseHandle(gJob);
            gJob = nullptr;
        }
    }
    if (gJob == nullptr) {
        start.outcome = CommandStart::notExecutable;
        start.reason = "cannot make a job object for it (error " + std::to_string(GetLastError()) + ")";
        return start;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    // Handles are inherited only where they were made inheritable: the standard
    // streams are, the library's mutex handle and the job are not. The command
    // starts suspended, so that it is in the job before it can start others.
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &information)) {
        DWORD error = GetLastError();
        start.outcome = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? CommandStart::notFound
                                                                                          : CommandStart::notExecutable;
        start.reason = "cannot run " + utf8Of(path) + " (error " + std::to_string(error) + ")";
        CloseHandle(gJob);
        gJob = nullptr;
        return start;
    }
    if (!AssignProcessToJobObject(gJob, information.hProcess)) {
        DWORD error = GetLastError();
        TerminateProcess(information.hProcess, 1);
        CloseHandle(information.hThread);
        CloseHandle(information.hProcess);
        CloseHandle(gJob);
        gJob = nullptr;
        start.outcome = CommandStart::notExecutable;
        start.reason = "cannot put it in a job object (error " + std::to_string(error) + ")";
        return start;
    }
    ResumeThread(information.hThread);
    CloseHandle(information.hThread);
    gProcess = information.hProcess;
    start.outcome = CommandStart::started;
    return start;
}

CommandEnd waitCommand()
{
    CommandEnd end;
    DWORD code = 1;
    WaitForSingleObject(gProcess, INFINITE);
    GetExitCodeProcess(gProcess, &code);
    CloseHandle(gProcess);
    gProcess = nullptr;
    // What the command left running in its job ends with it.
    TerminateJobObject(gJob, code);
    CloseHandle(gJob);
    gJob = nullptr;
    // A command that Ctrl+C or Ctrl+Break interrupted and that then exits 0
    // (ping prints its statistics) still did not finish its work: tqlock
    // gives what cmd.exe shows for a program Ctrl+C ended, so that a
    // script's "&& next-step" stops.
    if (code == 0 && gInterrupted)
        code = kControlCExit;
    end.value = code;
    return end;
}

}  // namespace platform
}  // namespace tqlock

int wmain(int argc, wchar_t **argv)
{
    gArgc = argc;
    gArgv = argv;
    return tqlock::run();
}
