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

#include "TQLockLog.h"
#include "TQLockPlatform.h"
#include "TQUtilities/TQUtilities.h"

#ifndef TQLOCK_VERSION
#define TQLOCK_VERSION "unknown"
#endif

namespace tqlock {

namespace {

using namespace platform;

// tqlock's own exit statuses: those of <sysexits.h> for a usage error, a
// resource that is not available, a service the platform does not offer and an
// operating-system error, and the shells' for a command that cannot run.
constexpr int kExitUsage = 64;
constexpr int kExitUnavailable = 69;
constexpr int kExitOsError = 71;
constexpr int kExitNotAcquired = 75;
constexpr int kExitNotExecutable = 126;
constexpr int kExitNotFound = 127;
constexpr int kExitSignalBase = 128;

// The library gives up once a wait would reach five minutes: after 510 s.
constexpr std::int64_t kLibraryScheduleMs = 510000;
// Longer than any finite wait the platforms take.
constexpr double kLongestTimeoutSeconds = 4294967.0;

const char kUsage[] =
    "usage: tqlock [-n | -w SECONDS] [-E N] [-v] [--] NAME COMMAND [ARG...]\n"
    "       tqlock --list [--json] [NAME...]\n";

// The whole of `tqlock --help`, and the one source of its manual page.
const char kHelp[] =
    "usage: tqlock [-n | -w SECONDS] [-E N] [-v] [--] NAME COMMAND [ARG...]\n"
    "       tqlock --list [--json] [NAME...]\n"
    "       tqlock --help | --version\n"
    "\n"
    "Runs COMMAND with its arguments while holding the local-database mutex\n"
    "NAME, which all processes that use the same NAME take in turn. COMMAND is\n"
    "found on PATH and run without a shell; tqlock gives NAME back when it has\n"
    "ended and exits with its status.\n"
    "\n"
    "OPTIONS\n"
    "  -n, --nonblock          do not wait: when NAME is held elsewhere, exit at\n"
    "                          once with the conflict status\n"
    "  -w, --timeout SECONDS   wait at most SECONDS in all (decimals allowed),\n"
    "                          then exit with the conflict status\n"
    "  -E, --conflict-exit-code N\n"
    "                          the conflict status, 0 to 255 (75 by default)\n"
    "  -v, --verbose           tell on standard error when waiting starts and who\n"
    "                          holds NAME, when NAME was abandoned, and when it is\n"
    "                          taken\n"
    "  --list [NAME...]        show the named mutexes (all, or those named): name,\n"
    "                          scope, state, holder, how long held, waiters\n"
    "                          (Linux; Windows does not tell who holds a mutex)\n"
    "  --json                  with --list: one JSON array, for scripts\n"
    "  -h, --help              show this text\n"
    "  --version               show tqlock's version\n"
    "  --                      ends the options, so that NAME may begin with -\n"
    "\n"
    "WAITING\n"
    "  Without -n or -w, tqlock waits as the TQUtilities library does: 2 s,\n"
    "  then 4 s, 8 s and so on, at most 510 s in all.\n"
    "\n"
    "NAMES\n"
    "  A plain NAME or \"Local\\NAME\" is shared by this user's processes (by\n"
    "  the session's on Windows). \"Global\\NAME\" is machine-wide, and the\n"
    "  user whose process made it owns it: another user's global NAME is\n"
    "  refused.\n"
    "\n"
    "THE COMMAND\n"
    "  SIGINT, SIGTERM and SIGHUP that reach tqlock are passed on to COMMAND.\n"
    "  COMMAND runs in a process group (a job object on Windows) of its own.\n"
    "  When COMMAND ends, whatever it left running in that group is ended too;\n"
    "  when tqlock itself is killed, the whole group is ended. The next taker's\n"
    "  COMMAND starts only once every process of the group has ended: on Linux\n"
    "  COMMAND inherits one descriptor, of NAME's turn file, and the next taker\n"
    "  waits until no process has it open; on Windows the next taker waits\n"
    "  until the job has no process left. A process that leaves the group\n"
    "  (setsid) is not ended, and on Linux the next taker waits for it while\n"
    "  it keeps that descriptor.\n"
    "\n"
    "VERBOSE LINES (standard error; the abandoned line also without -v when\n"
    "-n or -w is given, as the library's log does not see that abandonment)\n"
    "  tqlock: waiting for NAME: held by process PID for N s\n"
    "  tqlock: holder of NAME: ITS COMMAND LINE\n"
    "  tqlock: waiting for NAME: held by another process\n"
    "  tqlock: waiting for the processes of NAME's last holder to end\n"
    "  tqlock: NAME was abandoned: its work may be half done\n"
    "  tqlock: took NAME after N.NN s\n"
    "\n"
    "EXIT STATUSES\n"
    "  COMMAND's  COMMAND ran; 128 + N when signal N ended it\n"
    "  64         usage error, also a NAME that is not valid UTF-8\n"
    "  69         --list on Windows, which cannot tell who holds a mutex\n"
    "  71         --list could not read the named mutexes\n"
    "  75         NAME stayed held elsewhere (the conflict status, which -E N\n"
    "             changes); whatever -E says, also a NAME the system refuses\n"
    "             or a wait that failed\n"
    "  126        COMMAND was found but could not be run\n"
    "  127        COMMAND was not found\n"
    "\n"
    "EXAMPLES\n"
    "  A crontab line that skips the sync while the last one still runs:\n"
    "    */5 * * * * tqlock -n nightly-sync /usr/local/bin/sync-db\n"
    "  Wait at most 30 s, and tell about the wait:\n"
    "    tqlock -v -w 30 nightly-sync sync-db --full\n"
    "  Who holds what:\n"
    "    tqlock --list\n"
    "\n"
    "Diagnostic log: ulvakit-defaults write tqlock ShouldLog yes\n";

// What the command line asks for.
struct Request {
    bool list = false;
    bool json = false;
    bool verbose = false;
    bool nonblock = false;
    bool timed = false;
    double timeoutSeconds = 0;
    int conflictStatus = kExitNotAcquired;
    int first = 0;  // the index of NAME, or of the first NAME of --list
};

int usageError(const std::string &problem)
{
    writeText(true, "tqlock: " + problem + "\n" + kUsage);
    return kExitUsage;
}

void say(const std::string &line)
{
    writeText(true, "tqlock: " + line + "\n");
}

// A decimal number of seconds: digits with at most one '.', nothing else.
bool parseSeconds(const std::string &text, double &seconds)
{
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".")
        return false;
    seconds = std::strtod(text.c_str(), nullptr);
    return std::isfinite(seconds) && seconds <= kLongestTimeoutSeconds;
}

bool parseStatus(const std::string &text, int &status)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    status = std::atoi(text.c_str());
    return status <= 255;
}

// Reads the options; -1 when they are fine, else tqlock's exit status (after
// --help, --version or a usage error).
int parseOptions(Request &request)
{
    int count = argumentCount();
    int index = 0;
    bool waitGiven = false;
    while (index < count) {
        std::string option = argumentText(index);
        if (option == "--") {
            ++index;
            break;
        }
        if (option.size() < 2 || option[0] != '-')
            break;
        // A value: the rest of "-w5" or "--timeout=5", or the next argument.
        std::string value;
        bool hasValue = false;
        auto takeValue = [&](const std::string &longName, const std::string &shortName) {
            if (option == longName || option == shortName) {
                if (index + 1 >= count)
                    return false;
                value = argumentText(++index);
                hasValue = true;
                return true;
            }
            if (option.rfind(longName + "=", 0) == 0) {
                value = option.substr(longName.size() + 1);
                hasValue = true;
                return true;
            }
            if (option.size() > 2 && option.rfind(shortName, 0) == 0 && option[1] != '-') {
                value = option.substr(2);
                hasValue = true;
                return true;
            }
            return false;
        };
        if (option == "--help" || option == "-h") {
            writeText(false, kHelp);
            return 0;
        } else if (option == "--version") {
            writeText(false, "tqlock " TQLOCK_VERSION "\n");
            return 0;
        } else if (option == "-n" || option == "--nonblock") {
            if (waitGiven && !request.nonblock)
                return usageError("-n and -w exclude each other");
            request.nonblock = waitGiven = true;
        } else if (option == "-v" || option == "--verbose") {
            request.verbose = true;
        } else if (option == "--list") {
            request.list = true;
        } else if (option == "--json") {
            request.json = true;
        } else if (takeValue("--timeout", "-w")) {
            if (waitGiven && request.nonblock)
                return usageError("-n and -w exclude each other");
            if (!parseSeconds(value, request.timeoutSeconds))
                return usageError("-w needs a number of seconds, such as 30 or 0.5, not '" + value + "'");
            request.timed = waitGiven = true;
        } else if (takeValue("--conflict-exit-code", "-E")) {
            if (!parseStatus(value, request.conflictStatus))
                return usageError("-E needs a status from 0 to 255, not '" + value + "'");
        } else if (!hasValue && (option == "-w" || option == "--timeout" || option == "-E" ||
                                 option == "--conflict-exit-code")) {
            return usageError(option + " needs a value");
        } else {
            return usageError("unknown option " + option);
        }
        ++index;
    }
    request.first = index;
    if (request.json && !request.list)
        return usageError("--json goes with --list");
    if (request.list && (waitGiven || request.conflictStatus != kExitNotAcquired))
        return usageError("--list takes no -n, -w or -E");
    return -1;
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

// Text for a terminal: control characters shown as '?', so that a name or a
// command line cannot move the cursor or make lines of its own.
std::string printable(std::string text)
{
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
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
        writeText(true, fitted("tqlock: holder of " + name + ": " + printable(holding.command), 80) + "\n");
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

int conflict(const Taking &taking, const std::string &what)
{
    say(taking.text + ": " + what);
    return taking.request.conflictStatus;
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
        if (own == nullptr) {
            say(taking.text + ": " + refusalReason(error, taking.global) + " (error " + std::to_string(error) + ")");
            return kExitNotAcquired;
        }
        closeName(own);
        if (waited >= kLibraryScheduleMs - 1000)
            return conflict(taking, "still held by another process after 510 s");
        say(taking.text + ": the wait failed (the diagnostic log has the error)");
        return kExitNotAcquired;
    }

    // tqlock takes NAME itself first, so that it sees a holder, an abandoned
    // NAME and the end of its own wait; the library then finds the thread
    // owning NAME already and retains it at once.
    std::uint32_t error = 0;
    void *own = openName(taking.name, error);
    if (own == nullptr) {
        say(taking.text + ": " + refusalReason(error, taking.global) + " (error " + std::to_string(error) + ")");
        return kExitNotAcquired;
    }
    Take take = platform::takeName(own, 0, error);
    bool owned = take == Take::taken || take == Take::abandoned;
    if (take == Take::held) {
        Holding holding = inspectName(taking.name);
        if (request.nonblock) {
            closeName(own);
            lockLog::gaveUp(taking.text, true, 0, request.first + 1, lockLog::heldBy(holding.process, holding.command));
            int status = conflict(taking, heldBy(holding));
            sayHolderCommand(holding, taking.text);
            return status;
        }
        if (request.verbose) {
            say("waiting for " + taking.text + ": " + heldBy(holding));
            sayHolderCommand(holding, taking.text);
        }
        if (request.timed) {
            std::int64_t left = remainingMs(taking);
            take = platform::takeName(own, static_cast<std::uint32_t>(left), error);
            owned = take == Take::taken || take == Take::abandoned;
            if (take == Take::held) {
                closeName(own);
                std::string waited = seconds(monotonicMs() - taking.started);
                Holding holding = inspectName(taking.name);
                lockLog::gaveUp(taking.text, false, request.timeoutSeconds, request.first + 1,
                                lockLog::heldBy(holding.process, holding.command));
                int status = conflict(taking, "still " + heldBy(holding) + ", after waiting " + waited + " s");
                sayHolderCommand(holding, taking.text);
                return status;
            }
        } else {
            // The library's schedule does the waiting, and its log tells it.
            closeName(own);
            own = nullptr;
            if (TQLocalDatabaseRetain(libraryName.c_str(), &handle))
                return -1;
            if (monotonicMs() - taking.started >= kLibraryScheduleMs - 1000)
                return conflict(taking, "still held by another process after 510 s");
            say(taking.text + ": the wait failed (the diagnostic log has the error)");
            return kExitNotAcquired;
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
    if (owned)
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
    if (turn == Turn::busy && (taking.request.nonblock || taking.request.timed))
        lockLog::gaveUp(taking.text, taking.request.nonblock, taking.request.timeoutSeconds, taking.request.first + 1,
                        "the processes of its last holder still run");
    if (turn == Turn::busy)
        return conflict(taking, "the processes of its last holder still run");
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
        writeText(true, "tqlock: " + argumentText(first) + ": " + start.reason + "\n");
        return kExitNotFound;
    case CommandStart::notExecutable:
        writeText(true, "tqlock: " + argumentText(first) + ": " + start.reason + "\n");
        return kExitNotExecutable;
    case CommandStart::interrupted:
        break;
    }
    // Stopped before the command began: end as the interrupt would have ended it.
    return kExitSignalBase + start.signal;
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
    Request request;
    int done = parseOptions(request);
    if (done >= 0)
        return done;
    if (request.list)
        return list(request);

    int count = argumentCount();
    int nameIndex = request.first;
    if (nameIndex >= count)
        return usageError("NAME and COMMAND are missing");
    if (nameIndex + 1 >= count)
        return usageError("COMMAND is missing");

    Taking taking{request, {}, argumentText(nameIndex), false, monotonicMs()};
    if (!argumentName(nameIndex, taking.name))
        return usageError("NAME is not valid UTF-8");
    if (taking.name.empty())
        return usageError("NAME is empty");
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
    lockLog::running(taking.text, nameIndex + 1);
    int status = runCommand(nameIndex + 1);
    giveTurnBack();
    TQLocalDatabaseRelease(handle);
    return status;
}

}  // namespace tqlock
