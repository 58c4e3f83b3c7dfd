// This file is tqlock's portable part: it reads the command line, takes the
// named local-database mutex through the TQUtilities library (with its own
// wait first, through the kernel seam, when told how long to wait or to
// tell about the wait), waits for its turn, runs the command in its group
// while holding both, gives them back, and exits with the command's status.
// --list is List.cpp's.
#include <cmath>
#include <string>
#include <vector>

#include "CommandGroup.h"
#include "Lines.h"
#include "Options.h"
#include "TQKernel.h"
#include "TQLogTexts.h"
#include "TQLockLog.h"
#include "TQLockPlatform.h"
#include "TQUtilities/TQUtilities.h"
#include "Words.h"

#ifndef TQLOCK_VERSION
#define TQLOCK_VERSION "unknown"
#endif

namespace tqlock {

namespace {

using namespace platform;

// The library gives up once a wait would reach five minutes: after 510 s.
constexpr std::int64_t kLibraryScheduleMs = tqlogtexts::kScheduleMs;
const std::string kStillHeldAfterSchedule =
    "still held by another process after " + std::to_string(kLibraryScheduleMs / 1000) + " s";

using LibraryName = std::basic_string<TQMutexNameUnit>;

struct Taking {
    const Request &request;
    std::u16string name;
    LibraryName libraryName;
    std::string text;  // NAME as given, for messages
    bool global = false;
    std::int64_t started = 0;
    bool abandoned = false;  // tqlock's own wait found NAME abandoned
};

// How a step of taking NAME ended: NAME is tqlock's, or tqlock ends with
// an exit status.
struct Outcome {
    bool held = false;
    int status = 0;  // tqlock's exit status when not held
};

Outcome held() { return Outcome{true, 0}; }
Outcome ended(int status) { return Outcome{false, status}; }

// WHY of tqlock's log lines for a holder: who holds NAME, with its command.
std::string heldByForLog(const Holding &holding)
{
    return lockLog::heldBy(holding.process, holding.command.empty() ? std::string() : shellQuoted(holding.command));
}

// The milliseconds left of the wait tqlock was given (-1: no limit of its own).
std::int64_t remainingMs(const Taking &taking)
{
    if (taking.request.nonblock)
        return 0;
    if (!taking.request.timed)
        return -1;
    std::int64_t limit = static_cast<std::int64_t>(std::llround(taking.request.timeoutSeconds * 1000.0));
    std::int64_t left = limit - (tqKernelMonotonicMs() - taking.started);
    return left > 0 ? left : 0;
}

// The one place where tqlock gives NAME up because it stayed held (-n, the
// end of -w, the library's ceiling, a last holder's processes that still
// run): what it says, unless -q, and the conflict status.
int giveUp(const Taking &taking, const std::string &what, const Holding *holding = nullptr)
{
    // The log shows a job that -n or -w skipped, and who held NAME then.
    if (taking.request.nonblock || taking.request.timed)
        lockLog::gaveUp(taking.text, taking.request.nonblock, taking.request.timeoutSeconds, taking.request.first + 1,
                        holding != nullptr ? heldByForLog(*holding) : what, tqKernelMonotonicMs() - taking.started,
                        taking.abandoned);
    if (!taking.request.quiet) {
        say(taking.text + ": " + what);
        if (holding != nullptr)
            sayHolderCommand(*holding, taking.text);
    }
    return taking.request.conflictStatus;
}

int refused(const Taking &taking, std::uint32_t error)
{
    say(taking.text + ": " + refusalReason(error, taking.global, refusalWords(error, taking.global)));
    return kExitNotAcquired;
}

// NAME as the kernel seam opens it, not owned; null after the refusal was told.
TQMutexHandle openOwn(const Taking &taking, int &status)
{
    TQMutexHandle own = tqKernelCreateMutex(taking.libraryName.c_str());
    if (own == nullptr)
        status = refused(taking, tqKernelLastError());
    return own;
}

// Takes NAME through the library; when held, handle holds the library's
// handle.
Outcome takeName(Taking &taking, TQMutexHandle &handle)
{
    const Request &request = taking.request;
    int status = 0;

    if (!request.nonblock && !request.timed && !request.verbose) {
        // The library's own schedule, exactly: its log tells every step.
        if (TQLocalDatabaseRetain(taking.libraryName.c_str(), &handle))
            return held();
        std::int64_t waited = tqKernelMonotonicMs() - taking.started;
        TQMutexHandle own = openOwn(taking, status);
        if (own == nullptr)
            return ended(status);
        tqKernelClose(own);
        if (waited >= kLibraryScheduleMs - 1000)
            return ended(giveUp(taking, kStillHeldAfterSchedule));
        say(taking.text + ": the wait failed (the diagnostic log has the error)");
        return ended(kExitNotAcquired);
    }

    // tqlock takes NAME itself first, so that it sees a holder, an abandoned
    // NAME and the end of its own wait; the library then finds the thread
    // owning NAME already and retains it at once. With -v alone tqlock waits
    // as long as the library would, 510 s in all.
    TQMutexHandle own = openOwn(taking, status);
    if (own == nullptr)
        return ended(status);
    std::uint32_t take = tqKernelWait(own, 0);
    const bool waits = take == kTQWaitTimedOut;
    if (waits) {
        Holding holding = inspectName(taking.name);
        if (request.nonblock) {
            tqKernelClose(own);
            return ended(giveUp(taking, heldBy(holding), &holding));
        }
        if (request.verbose) {
            say("waiting for " + taking.text + ": " + heldBy(holding));
            sayHolderCommand(holding, taking.text);
        }
        // The library does not see this wait: tqlock's own lines tell it.
        lockLog::waiting(taking.text, heldByForLog(holding));
        std::int64_t left = request.timed ? remainingMs(taking) : kLibraryScheduleMs;
        take = tqKernelWait(own, static_cast<std::uint32_t>(left));
        if (take == kTQWaitTimedOut) {
            tqKernelClose(own);
            if (!request.timed)
                return ended(giveUp(taking, kStillHeldAfterSchedule));
            std::string waited = seconds(tqKernelMonotonicMs() - taking.started);
            Holding last = inspectName(taking.name);
            return ended(giveUp(taking, "still " + heldBy(last) + ", after waiting " + waited + " s", &last));
        }
    }
    if (take != kTQWaitSignalled && take != kTQWaitAbandoned) {
        std::uint32_t error = tqKernelLastError();
        tqKernelClose(own);
        say(taking.text + ": the wait failed (error " + std::to_string(error) + ")");
        return ended(kExitNotAcquired);
    }
    // Said with or without -v, and logged: the library's log does not see an
    // abandonment that tqlock took itself.
    if (take == kTQWaitAbandoned) {
        taking.abandoned = true;
        say(taking.text + " was abandoned: its work may be half done");
        lockLog::abandoned(taking.text);
    }
    if (waits || taking.abandoned)
        lockLog::took(taking.text, tqKernelMonotonicMs() - taking.started, taking.abandoned);
    bool retained = TQLocalDatabaseRetain(taking.libraryName.c_str(), &handle) != 0;
    // Only the library's hold stays; a failure leaves NAME free, not abandoned.
    tqKernelRelease(own);
    tqKernelClose(own);
    if (!retained) {
        say(taking.text + ": the library could not retain it (the diagnostic log has the error)");
        return ended(kExitNotAcquired);
    }
    return held();
}

// Waits for NAME's turn while holding NAME: held when the turn is tqlock's
// now, or when an interrupt came meanwhile (which then keeps the command
// from starting); else NAME is given back.
Outcome awaitTurnOf(Taking &taking, CommandGroup &group, TQMutexHandle handle)
{
    std::int64_t limit = remainingMs(taking);
    if (limit < 0)
        limit = kLibraryScheduleMs;
    bool waited = false;
    std::string reason;
    Turn turn = group.awaitTurn(0, waited, reason);
    if (turn == Turn::busy && limit > 0) {
        if (taking.request.verbose)
            say("waiting for the processes of " + taking.text + "'s last holder to end");
        turn = group.awaitTurn(limit, waited, reason);
    }
    if (turn == Turn::taken || turn == Turn::interrupted)
        return held();
    TQLocalDatabaseRelease(handle);
    if (turn == Turn::busy)
        return ended(giveUp(taking, "the processes of its last holder still run"));
    say(taking.text + ": " + reason);
    return ended(kExitNotAcquired);
}

int exitStatusOf(const CommandEnd &end)
{
    if (end.signalled)
        return kExitSignalBase + static_cast<int>(end.value);
    // Windows exit codes are 32-bit; they pass through whole.
    return static_cast<int>(end.value);
}

// Runs the command in its group while NAME is held; returns tqlock's exit
// status. The one place where the command is about to run.
int runCommand(CommandGroup &group, int first)
{
    CommandStart start = group.start(first);
    switch (start.outcome) {
    case CommandStart::started:
        return exitStatusOf(group.wait());
    case CommandStart::notFound:
        say(argumentText(first) + ": " + start.reason);
        return kExitNotFound;
    case CommandStart::notExecutable:
        say(argumentText(first) + ": " + start.reason);
        return kExitNotExecutable;
    case CommandStart::interrupted:
        break;
    }
    // Stopped before the command began: end as the interrupt would have ended it.
    return start.interruptStatus;
}

}  // namespace

void say(const std::string &line)
{
    writeText(true, "tqlock: " + printable(line) + "\n");
}

int usageError(const std::string &problem)
{
    writeText(true, usageMessage(printable(problem)));
    return kExitUsage;
}

std::string heldBy(const Holding &holding)
{
    if (holding.state != Holding::held || holding.process == 0)
        return "held by another process";
    return "held by process " + std::to_string(holding.process) + " for " + duration(holding.heldMs);
}

void sayHolderCommand(const Holding &holding, const std::string &name)
{
    if (holding.state == Holding::held && !holding.command.empty())
        writeText(true, fitted("tqlock: holder of " + printable(name) + ": " + shellQuoted(holding.command), 80) + "\n");
}

int run()
{
    std::vector<std::string> arguments;
    for (int index = 0; index < argumentCount(); ++index)
        arguments.push_back(argumentText(index));
    Request request = readCommandLine(arguments);
    switch (request.action) {
    case Request::usage:
        return usageError(request.problem);
    case Request::help:
        writeText(false, kHelp);
        return 0;
    case Request::version:
        writeText(false, "tqlock " TQLOCK_VERSION "\n");
        return 0;
    case Request::list:
    case Request::names:
        return list(request);
    case Request::take:
        break;
    }

    int nameIndex = request.first;
    Taking taking{request, {}, {}, argumentText(nameIndex), false, tqKernelMonotonicMs()};
    if (!argumentName(nameIndex, taking.name))
        return usageError("NAME is not valid UTF-8");
    taking.libraryName.assign(taking.name.begin(), taking.name.end());
    taking.global = scopeOf(taking.name).global;

    // The group's calls, in their order (CommandGroup.h).
    CommandGroup group(taking.name);
    TQMutexHandle handle = nullptr;
    Outcome taken = takeName(taking, handle);
    if (!taken.held)
        return taken.status;
    // Holding the mutex: an interrupt must now reach the command, not end
    // tqlock, so that the mutex is given back rather than abandoned.
    group.holdInterrupts();
    Outcome turn = awaitTurnOf(taking, group, handle);
    if (!turn.held)
        return turn.status;
    if (request.verbose)
        say("took " + taking.text + " after " + seconds(tqKernelMonotonicMs() - taking.started) + " s");
    lockLog::running(taking.text, nameIndex + 1);
    int status = runCommand(group, nameIndex + 1);
    group.giveTurnBack();
    TQLocalDatabaseRelease(handle);
    return status;
}

}  // namespace tqlock
