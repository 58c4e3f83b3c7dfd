// This file is the command group on Windows (see CommandGroup.h): NAME's
// job object, made or opened before tqlock takes NAME, into which the holder
// alone puts its command (started suspended, so that it is in the job before
// it can start others); the kernel ends the job's processes when the last
// handle to it closes, and the next holder ends what a killed holder left in
// it and waits for its processes to end. Ctrl+C and Ctrl+Break reach every
// process of the console, the command included; tqlock outlives them so that
// it can give the mutex back once the command has ended.
#include <windows.h>

#include <string>
#include <vector>

#include "CommandGroup.h"
#include "CommandSearch.h"
#include "Program.h"
#include "TQKernel.h"
#include "TQLockPlatform.h"
#include "TextLayer/WideText.h"

namespace tqlock {

namespace {

// What cmd.exe shows for a program that Ctrl+C ended (STATUS_CONTROL_C_EXIT).
constexpr DWORD kControlCExit = 0xC000013Au;

// A Ctrl+C or Ctrl+Break came while tqlock outlived it (the console's
// handler is a function of the process, so the mark is the process's).
volatile LONG gInterrupted = 0;

// Closing the console still ends tqlock.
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

bool jobEmpty(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr))
        return true;
    return accounting.ActiveProcesses == 0;
}

std::string utf8Of(const std::wstring &text)
{
    std::string out;
    textlayer::utf8FromWide(text.data(), text.size(), out, true);
    return out;
}

}  // namespace

struct CommandGroup::Parts {
    // NAME's job, one for every tqlock of NAME; null where it cannot be had
    // (another user's, say): then the command gets a job of its own at its
    // start, and nothing orders it after a killed holder's processes.
    HANDLE job = nullptr;
    HANDLE process = nullptr;
};

// NAME's job: in the name's own namespace, "tqlock-job." and the rest of the
// name (which holds no backslash, or the mutex would have been refused).
CommandGroup::CommandGroup(const std::u16string &name) : parts_(new Parts)
{
    platform::ScopedName scoped = platform::scopeOf(name);
    std::wstring jobName = scoped.global ? L"Global\\" : L"Local\\";
    jobName += L"tqlock-job.";
    jobName.append(scoped.rest.begin(), scoped.rest.end());
    parts_->job = CreateJobObjectW(nullptr, jobName.c_str());
    if (parts_->job != nullptr && !endsWithItsLastHandle(parts_->job)) {
        CloseHandle(parts_->job);
        parts_->job = nullptr;
    }
}

CommandGroup::~CommandGroup()
{
    if (parts_->process != nullptr)
        CloseHandle(parts_->process);
    // The last handle to a job ends its processes.
    if (parts_->job != nullptr)
        CloseHandle(parts_->job);
}

void CommandGroup::holdInterrupts()
{
    SetConsoleCtrlHandler(outliveInterrupt, TRUE);
}

// Holding the mutex, tqlock ends what still runs in NAME's job (a killed
// holder's command; after a holder that gave the mutex back, nothing) and
// waits until none of its processes runs.
Turn CommandGroup::awaitTurn(std::int64_t milliseconds, bool &waited, std::string &)
{
    if (parts_->job == nullptr)
        return Turn::taken;
    TerminateJobObject(parts_->job, ERROR_PROCESS_ABORTED);
    std::int64_t deadline = tqKernelMonotonicMs() + milliseconds;
    while (!jobEmpty(parts_->job)) {
        if (tqKernelMonotonicMs() >= deadline)
            return Turn::busy;
        waited = true;
        Sleep(1);
    }
    return Turn::taken;
}

CommandStart CommandGroup::start(int first)
{
    CommandStart start;
    wchar_t **argv = platform::programArguments();
    int argc = platform::programArgumentCount();
    // A Ctrl+C that came while the mutex was being taken: tqlock stops
    // without starting the command.
    if (gInterrupted) {
        start.outcome = CommandStart::interrupted;
        start.interruptStatus = static_cast<int>(kControlCExit);
        return start;
    }
    std::wstring command = argv[first + 1];
    std::wstring path;
    if (!tqtools::findCommand(command, path)) {
        start.outcome = CommandStart::notFound;
        start.reason = "command not found";
        return start;
    }
    std::wstring commandLine = textlayer::quotedArgument(command);
    for (int i = first + 2; i < argc; ++i)
        commandLine += L" " + textlayer::quotedArgument(argv[i]);

    // Without NAME's job, one of the command's own: it ends every process in
    // it once tqlock's handle, the only one, closes.
    HANDLE &job = parts_->job;
    if (job == nullptr) {
        job = CreateJobObjectW(nullptr, nullptr);
        if (job != nullptr && !endsWithItsLastHandle(job)) {
            CloseHandle(job);
            job = nullptr;
        }
    }
    if (job == nullptr) {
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
        return start;
    }
    if (!AssignProcessToJobObject(job, information.hProcess)) {
        DWORD error = GetLastError();
        TerminateProcess(information.hProcess, ERROR_PROCESS_ABORTED);
        CloseHandle(information.hThread);
        CloseHandle(information.hProcess);
        start.outcome = CommandStart::notExecutable;
        start.reason = "cannot put it in a job object (error " + std::to_string(error) + ")";
        return start;
    }
    ResumeThread(information.hThread);
    CloseHandle(information.hThread);
    parts_->process = information.hProcess;
    start.outcome = CommandStart::started;
    return start;
}

CommandEnd CommandGroup::wait()
{
    CommandEnd end;
    DWORD code = 1;
    WaitForSingleObject(parts_->process, INFINITE);
    GetExitCodeProcess(parts_->process, &code);
    CloseHandle(parts_->process);
    parts_->process = nullptr;
    // What the command left running in its job ends with it.
    TerminateJobObject(parts_->job, code);
    // A command that Ctrl+C or Ctrl+Break interrupted and that then exits 0
    // (ping prints its statistics) still did not finish its work: tqlock
    // gives what cmd.exe shows for a program Ctrl+C ended, so that a
    // script's "&& next-step" stops.
    if (code == 0 && gInterrupted)
        code = kControlCExit;
    end.value = code;
    return end;
}

// The job's processes have ended; the job stays open until tqlock ends, as
// NAME's other tqlocks may have it open too.
void CommandGroup::giveTurnBack()
{
}

}  // namespace tqlock
