// This file is tqlock's portable part: it reads the command line, takes the
// named local-database mutex through the TQUtilities library (with its own
// wait first when told how long to wait), waits for its turn, runs the command
// while holding both, gives them back, and exits with the command's status.
// It also shows what holds which name (--list).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Options.h"
#include "TQLockPlatform.h"
#include "TextLayer/Utf.h"
#include "TQUtilities/TQUtilities.h"

#ifndef TQLOCK_VERSION
#define TQLOCK_VERSION "unknown"
#endif

namespace tqlock {

namespace {

using namespace platform;

// The library gives up once a wait would reach five minutes: after 510 s.
constexpr std::int64_t kLibraryScheduleMs = 510000;

// Text for a terminal: control characters (C0, DEL and C1) shown as '?', and
// bytes that are not UTF-8 too, so that a name or a command line cannot move
// the cursor or make lines of its own.
std::string printable(const std::string &text)
{
    std::u16string units = textlayer::utf8ToUtf16Lenient(text);
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t unit = units[i];
        if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0) || unit == 0xFFFD)
            units[i] = u'?';
    }
    textlayer::utf16ToUtf8(units.data(), units.size(), out, true);
    return out;
}

void say(const std::string &line)
{
    writeText(true, "tqlock: " + printable(line) + "\n");
}

int usageError(const std::string &problem)
{
    writeText(true, usageMessage(printable(problem)));
    return kExitUsage;
}

std::vector<std::string> argumentTexts()
{
    std::vector<std::string> texts;
    for (int index = 0; index < argumentCount(); ++index)
        texts.push_back(argumentText(index));
    return texts;
}

// ------------------------------------------------------------ words

// Why the system refused a name, by the platform's error code (the Windows
// values on both targets).
std::string refusalReason(std::uint32_t error, bool global)
{
    switch (error) {
    case 2:
    case 3:
        return "a backslash in the wrong place (only Global\\ or Local\\ may lead)";
    case 5:
        return global ? "another user's global object" : "not permitted for this user";
    case 6:
        return "a reserved word (Global, Local and Session name namespaces), or not a mutex";
    case 8:
        return "the system ran out of memory or handles";
    case 11:
        return "an object of another architecture or build (32- and 64-bit differ)";
    case 123:
        return "an invalid name (nothing, or an empty part, after the prefix)";
    case 161:
        return "an invalid name (it may not begin with a backslash)";
    case 206:
        return "too long";
    default:
        return "refused by the system";
    }
}

std::string seconds(std::int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(ms) / 1000.0);
    return text;
}

// A duration for people: 45 s, 12 min 5 s, 3 h 20 min.
std::string duration(std::uint64_t ms)
{
    std::uint64_t s = ms / 1000;
    if (s < 60)
        return std::to_string(s) + " s";
    if (s < 3600)
        return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

// Keeps text within width columns (counting UTF-8 characters), ending in "..."
// when it was cut.
std::string fitted(const std::string &text, std::size_t width)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (++characters > width) {
            std::size_t cut = 0;
            std::size_t kept = 0;
            for (std::size_t k = 0; k < text.size() && kept + 3 < width; ++k) {
                if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80)
                    ++kept;
                cut = k + 1;
            }
            while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                ++cut;
            return text.substr(0, cut) + "...";
        }
    }
    return text;
}

std::size_t columns(const std::string &text)
{
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

// "held by process 1234 for 3 s", or "held by another process" where the
// platform cannot tell.
std::string heldBy(const Holding &holding)
{
    if (holding.state != Holding::held || holding.process == 0)
        return "held by another process";
    return "held by process " + std::to_string(holding.process) + " for " + duration(holding.heldMs);
}

// "tqlock: holder of NAME: COMMAND", within 80 columns, where the platform
// can tell the holder's command line.
void sayHolderCommand(const Holding &holding, const std::string &name)
{
    if (holding.state == Holding::held && !holding.command.empty())
        writeText(true, fitted("tqlock: holder of " + printable(name) + ": " + printable(holding.command), 80) + "\n");
}

// ------------------------------------------------------------ taking NAME

struct Taking {
    const Request &request;
    std::u16string name;
    std::string text;  // NAME as given, for messages
    bool global = false;
    std::int64_t started = 0;
};

// The milliseconds left of the wait tqlock was given (-1: no limit of its own).
std::int64_t remainingMs(const Taking &taking)
{
    if (taking.request.nonblock)
        return 0;
    if (!taking.request.timed)
        return -1;
    std::int64_t limit = static_cast<std::int64_t>(std::llround(taking.request.timeoutSeconds * 1000.0));
    std::int64_t left = limit - (monotonicMs() - taking.started);
    return left > 0 ? left : 0;
}

// The one place where tqlock gives NAME up because it stayed held (-n, the
// end of -w, the library's ceiling, a last holder's processes that still
// run): what it says, unless -q, and the conflict status.
int giveUp(const Taking &taking, const std::string &what, const Holding *holding = nullptr)
{
    if (!taking.request.quiet) {
        say(taking.text + ": " + what);
        if (holding != nullptr)
            sayHolderCommand(*holding, taking.text);
    }
    return taking.request.conflictStatus;
}

int refused(const Taking &taking, std::uint32_t error)
{
    say(taking.text + ": " + refusalReason(error, taking.global) + " (error " + std::to_string(error) + ")");
    return kExitNotAcquired;
}

// Takes NAME through the library; on success handle holds the library's
// handle. Returns -1 on success, else tqlock's exit status.
int takeName(Taking &taking, TQMutexHandle &handle)
{
    const Request &request = taking.request;
    std::basic_string<TQMutexNameUnit> libraryName(taking.name.begin(), taking.name.end());
    beforeTaking(taking.name);

    if (!request.nonblock && !request.timed && !request.verbose) {
        // The library's own schedule, exactly: its log tells every step.
        if (TQLocalDatabaseRetain(libraryName.c_str(), &handle))
            return -1;
        std::int64_t waited = monotonicMs() - taking.started;
        std::uint32_t error = 0;
        void *own = openName(taking.name, error);
        if (own == nullptr)
            return refused(taking, error);
        closeName(own);
        if (waited >= kLibraryScheduleMs - 1000)
            return giveUp(taking, "still held by another process after 510 s");
        say(taking.text + ": the wait failed (the diagnostic log has the error)");
        return kExitNotAcquired;
    }

    // tqlock takes NAME itself first, so that it sees a holder, an abandoned
    // NAME and the end of its own wait; the library then finds the thread
    // owning NAME already and retains it at once. With -v alone tqlock waits
    // as long as the library would, 510 s in all.
    std::uint32_t error = 0;
    void *own = openName(taking.name, error);
    if (own == nullptr)
        return refused(taking, error);
    Take take = platform::takeName(own, 0, error);
    if (take == Take::held) {
        Holding holding = inspectName(taking.name);
        if (request.nonblock) {
            closeName(own);
            return giveUp(taking, heldBy(holding), &holding);
        }
        if (request.verbose) {
            say("waiting for " + taking.text + ": " + heldBy(holding));
            sayHolderCommand(holding, taking.text);
        }
        std::int64_t left = request.timed ? remainingMs(taking) : kLibraryScheduleMs;
        take = platform::takeName(own, static_cast<std::uint32_t>(left), error);
        if (take == Take::held) {
            closeName(own);
            if (!request.timed)
                return giveUp(taking, "still held by another process after 510 s");
            std::string waited = seconds(monotonicMs() - taking.started);
            Holding last = inspectName(taking.name);
            return giveUp(taking, "still " + heldBy(last) + ", after waiting " + waited + " s", &last);
        }
    }
    if (take == Take::failed) {
        closeName(own);
        say(taking.text + ": the wait failed (error " + std::to_string(error) + ")");
        return kExitNotAcquired;
    }
    // Said with or without -v: the library's log does not see an abandonment
    // that tqlock took itself.
    if (take == Take::abandoned)
        say(taking.text + " was abandoned: its work may be half done");
    bool retained = TQLocalDatabaseRetain(libraryName.c_str(), &handle) != 0;
    // Only the library's hold stays; a failure leaves NAME free, not abandoned.
    releaseName(own);
    closeName(own);
    if (!retained) {
        say(taking.text + ": the library could not retain it (the diagnostic log has the error)");
        return kExitNotAcquired;
    }
    return -1;
}

// Waits for NAME's turn while holding NAME; -1 when it is tqlock's now, or
// when an interrupt came meanwhile (which then keeps the command from starting).
int takeTurnOf(Taking &taking, TQMutexHandle handle)
{
    std::int64_t limit = remainingMs(taking);
    if (limit < 0)
        limit = kLibraryScheduleMs;
    bool waited = false;
    std::string reason;
    Turn turn = takeTurn(taking.name, 0, waited, reason);
    if (turn == Turn::busy && limit > 0) {
        if (taking.request.verbose)
            say("waiting for the processes of " + taking.text + "'s last holder to end");
        turn = takeTurn(taking.name, limit, waited, reason);
    }
    if (turn == Turn::taken || turn == Turn::interrupted)
        return -1;
    TQLocalDatabaseRelease(handle);
    if (turn == Turn::busy)
        return giveUp(taking, "the processes of its last holder still run");
    say(taking.text + ": " + reason);
    return kExitNotAcquired;
}

int exitStatusOf(const CommandEnd &end)
{
    if (end.signalled)
        return kExitSignalBase + static_cast<int>(end.value);
    // Windows exit codes are 32-bit; they pass through whole.
    return static_cast<int>(end.value);
}

// Runs the command while the mutex is held; returns tqlock's exit status.
int runCommand(int first)
{
    CommandStart start = startCommand(first);
    switch (start.outcome) {
    case CommandStart::started:
        return exitStatusOf(waitCommand());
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

// ------------------------------------------------------------ --list

const char *stateWord(Holding::State state)
{
    switch (state) {
    case Holding::free:
        return "free";
    case Holding::held:
        return "held";
    case Holding::abandoned:
        return "abandoned";
    default:
        return "unknown";
    }
}

bool startsWith(const std::u16string &text, const std::u16string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

int list(const Request &request)
{
    if (!canList()) {
        say("--list: the Windows kernel does not tell who holds a mutex");
        return kExitUnavailable;
    }
    std::vector<Holding> rows;
    if (request.first < argumentCount()) {
        for (int index = request.first; index < argumentCount(); ++index) {
            std::u16string name;
            if (!argumentName(index, name))
                return usageError("NAME is not valid UTF-8");
            Holding holding = inspectName(name);
            if (holding.state == Holding::unknown) {
                bool global = startsWith(name, u"Global\\");
                say(argumentText(index) + ": cannot be read: " + refusalReason(holding.error, global) + " (error " +
                    std::to_string(holding.error) + ")");
                return kExitOsError;
            }
            rows.push_back(holding);
        }
    } else {
        std::uint32_t error = 0;
        if (!listNames(rows, error)) {
            say("--list: the named mutexes cannot be read (error " + std::to_string(error) + ")");
            return kExitOsError;
        }
    }

    if (request.action == Request::names) {
        // For completion: every name as the user would type it, one a line;
        // a name that a line cannot hold is left out.
        std::string text;
        for (const Holding &row : rows)
            if (printable(row.name) == row.name)
                text += (row.global ? "Global\\" : "") + row.name + "\n";
        writeText(false, text);
        return 0;
    }

    if (request.json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const Holding &row : rows) {
            nlohmann::ordered_json entry = {{"name", row.name},
                                    {"scope", row.global ? "global" : "local"},
                                    {"state", stateWord(row.state)},
                                    {"pid", nullptr},
                                    {"command", nullptr},
                                    {"heldSeconds", nullptr},
                                    {"waiters", row.waiters}};
            if (row.state == Holding::held) {
                if (row.process != 0)
                    entry["pid"] = row.process;
                if (!row.command.empty())
                    entry["command"] = row.command;
                entry["heldSeconds"] = static_cast<double>(row.heldMs) / 1000.0;
            }
            out.push_back(entry);
        }
        writeText(false, out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
        return 0;
    }

    std::vector<std::vector<std::string>> table{{"NAME", "SCOPE", "STATE", "PID", "HELD", "WAITERS", "COMMAND"}};
    for (const Holding &row : rows) {
        bool held = row.state == Holding::held;
        table.push_back({printable(row.name), row.global ? "global" : "local", stateWord(row.state),
                         held && row.process ? std::to_string(row.process) : "-", held ? duration(row.heldMs) : "-",
                         row.waiters ? "yes" : "no", held && !row.command.empty() ? row.command : "-"});
    }
    std::vector<std::size_t> widths(table[0].size(), 0);
    for (const auto &line : table)
        for (std::size_t column = 0; column < line.size(); ++column)
            if (columns(line[column]) > widths[column])
                widths[column] = columns(line[column]);
    std::string text;
    for (const auto &line : table) {
        std::string out;
        for (std::size_t column = 0; column < line.size(); ++column) {
            out += line[column];
            if (column + 1 < line.size())
                out += std::string(widths[column] - columns(line[column]) + 2, ' ');
        }
        text += out + "\n";
    }
    writeText(false, text);
    return 0;
}

}  // namespace

int run()
{
    Request request = readCommandLine(argumentTexts());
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
    Taking taking{request, {}, argumentText(nameIndex), false, monotonicMs()};
    if (!argumentName(nameIndex, taking.name))
        return usageError("NAME is not valid UTF-8");
    taking.global = startsWith(taking.name, u"Global\\");

    TQMutexHandle handle = nullptr;
    int failed = takeName(taking, handle);
    if (failed >= 0)
        return failed;
    // Holding the mutex: an interrupt must now reach the command, not end
    // tqlock, so that the mutex is given back rather than abandoned.
    deferInterrupts();
    failed = takeTurnOf(taking, handle);
    if (failed >= 0)
        return failed;
    if (request.verbose)
        say("took " + taking.text + " after " + seconds(monotonicMs() - taking.started) + " s");
    int status = runCommand(nameIndex + 1);
    giveTurnBack();
    TQLocalDatabaseRelease(handle);
    return status;
}

}  // namespace tqlock
