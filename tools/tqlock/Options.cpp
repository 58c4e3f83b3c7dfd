// This file reads tqlock's command line with getopt_long (glibc's, and
// mingw-w64's on Windows) into a Request, and holds the texts of --help and
// the usage lines.
#include "Options.h"

#include <getopt.h>

#include <cmath>
#include <cstdlib>

namespace tqlock {

namespace {

// Longer than any finite wait the platforms take.
constexpr double kLongestTimeoutSeconds = 4294967.0;

// Both lines end in a newline, so a message can append this text as it is. kHelp opens with the
// same two lines in a copy of its own; a changed synopsis has to be changed in both.
const char kUsage[] =
    "usage: tqlock [-n | -w SECONDS] [-E N] [-q | -v] [--] NAME COMMAND [ARG...]\n"
    "       tqlock --list [--all] [--json] [NAME...]\n";

// A decimal number of seconds: digits with at most one '.', nothing else.
bool parseSeconds(const std::string &text, double &seconds)
{
    // The characters are checked first because strtod alone would also take signs, leading spaces,
    // exponents, hexadecimal, "inf" and "nan". find and rfind agree when there is one '.' or none,
    // so "1.2.3" fails (positions 1 and 3), while "5." and ".5" pass.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".")
        return false;
    seconds = std::strtod(text.c_str(), nullptr);
    // A value above the limit is refused, not clamped. At the limit the wait is 4294967000 ms,
    // still below 4294967295, so the milliseconds fit the 32-bit count that TQLock.cpp hands to
    // tqKernelWait. A digit string too long for a double comes out infinite and fails here too.
    return std::isfinite(seconds) && seconds <= kLongestTimeoutSeconds;
}

bool parseStatus(const std::string &text, int &status)
{
    // Three digits at most keep atoi from overflowing, and digits alone rule out a sign. Leading
    // zeros count towards the length: "007" is 7, but "0255" is refused.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    status = std::atoi(text.c_str());
    // status is already overwritten when this says no (256, for instance), so the caller must drop
    // it, as readCommandLine does by returning a new Request.
    return status <= 255;
}

// The values getopt_long returns for options without a short form.
enum LongOnly { kList = 256, kJson, kAll, kVersion, kNames };

// With a null flag pointer getopt_long returns the last field, so a long option and its short form
// reach the same case in the switch. Values without a short form start at 256, above any option
// letter. Long names may be abbreviated while unambiguous, so a new entry can take an abbreviation
// away: "--ver" already fits both verbose and version. The row of zeros must stay last.
const struct option kLongOptions[] = {
    {"nonblock", no_argument, nullptr, 'n'},
    {"timeout", required_argument, nullptr, 'w'},
    {"conflict-exit-code", required_argument, nullptr, 'E'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"list", no_argument, nullptr, kList},
    {"json", no_argument, nullptr, kJson},
    {"all", no_argument, nullptr, kAll},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    // Not in --help: what bash completion asks for.
    {"names", no_argument, nullptr, kNames},
    {nullptr, 0, nullptr, 0},
};

// Starts from a new Request, so that no option read before the error, nor a half-checked value,
// reaches the caller.
Request usage(const std::string &problem)
{
    Request request;
    request.action = Request::usage;
    request.problem = problem;
    return request;
}

// How the user spelt the option that getopt_long stopped at: a long one as
// its argument has it (up to any '='), a short one as "-x", also when it
// stood inside a bundle. The argument is the one getopt_long was reading.
std::string spelling(const char *argument, int shortOption)
{
    // rfind with position 0 tests the beginning only. "--bogus=1" gives "--bogus"; without '='
    // find returns npos and substr keeps the whole argument.
    std::string text = argument != nullptr ? argument : "";
    if (text.rfind("--", 0) == 0)
        return text.substr(0, text.find('='));
    return std::string("-") + static_cast<char>(shortOption);
}

}  // namespace

std::string usageMessage(const std::string &problem)
{
    return "tqlock: " + problem + "\n" + kUsage;
}

// The loop turns options into fields and stops at the first error; combinations that do not depend
// on the options' order are checked after it. getopt_long keeps its place in global variables, so
// calls may follow one another but must not overlap in two threads.
Request readCommandLine(const std::vector<std::string> &arguments)
{
    // getopt_long wants main's layout: writable strings with the program's name at index 0. texts
    // owns the copies that argv points into, so it must not grow or change once argv is filled.
    std::vector<std::string> texts{"tqlock"};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &text : texts)
        argv.push_back(text.data());
    // argv[argc] is null, as in main, so looking up argv[before] stays in bounds even at the end.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(texts.size());

    Request request;
    bool waitGiven = false;
    bool statusGiven = false;
    bool listOnly = false;  // --json or --all given
    // "+": options end at the first argument that is not one (NAME), so that
    // COMMAND's own options stay COMMAND's; ":": a missing value is told
    // apart from an unknown option. optind 0 starts getopt afresh.
    optind = 0;
    // Keeps getopt_long from printing its own messages; errors leave here only as a Request.
    opterr = 0;
    for (;;) {
        // Noted before the call, which moves optind past an argument it has finished. For "-n
        // --bogus" the second round has before = 2, the bad option, while optind is 3 afterwards.
        int before = optind == 0 ? 1 : optind;
        int found = getopt_long(argc, argv.data(), "+:nw:E:vqh", kLongOptions, nullptr);
        if (found == -1)
            break;
        switch (found) {
        case 'h':
            // Returns at once, so later arguments are not read and the checks below are skipped:
            // "--help --bogus" shows the help, "--bogus --help" is a usage error.
            request.action = Request::help;
            return request;
        case kVersion:
            request.action = Request::version;
            return request;
        case 'n':
            // waitGiven is set by -n and -w alike, and nonblock tells which it was. So a repeated
            // -n passes, and so does a repeated -w, whose last value counts.
            if (waitGiven && !request.nonblock)
                return usage("-n and -w exclude each other");
            request.nonblock = waitGiven = true;
            break;
        case 'w': {
            std::string value = optarg;
            if (waitGiven && request.nonblock)
                return usage("-n and -w exclude each other");
            if (!parseSeconds(value, request.timeoutSeconds))
                return usage("-w needs a number of seconds, such as 30 or 0.5, not '" + value + "'");
            // timed is kept apart from the number because 0 is a valid limit: "-w 0" leaves
            // remainingMs at 0, whereas without timed it returns -1, no limit.
            request.timed = waitGiven = true;
            break;
        }
        case 'E': {
            std::string value = optarg;
            if (!parseStatus(value, request.conflictStatus))
                return usage("-E needs a status from 0 to 255, not '" + value + "'");
            // The value cannot show that -E was given, since "-E 75" equals the default; --list
            // needs to know.
            statusGiven = true;
            break;
        }
        case 'v':
            request.verbose = true;
            break;
        case 'q':
            request.quiet = true;
            break;
        case kList:
            request.action = Request::list;
            break;
        case kNames:
            // --list and --names set the same field, so the later one wins.
            request.action = Request::names;
            break;
        case kJson:
            request.json = listOnly = true;
            break;
        case kAll:
            request.all = listOnly = true;
            break;
        default: {
            // ':' a value is missing, '?' an unknown option; a long option
            // that takes no value but was given one comes as either.
            std::string option = spelling(argv[before], optopt);
            // optopt is 0 for an unknown long option and the table's value for a known one. So
            // "--json=1" takes no value, "--bogus=1" is unknown, and "--timeout" as the last
            // argument goes on to "needs a value".
            if (optopt != 0 && option.rfind("--", 0) == 0 && std::string(argv[before]).find('=') != std::string::npos)
                return usage(option + " takes no value");
            return usage(found == ':' ? option + " needs a value" : "unknown option " + option);
        }
        }
    }
    // For "-n NAME CMD" optind is 2 and first is 1, NAME's index in arguments. A "--" has been
    // stepped over already.
    request.first = optind - 1;  // counted from the first argument after the program's name
    const int count = static_cast<int>(arguments.size());
    if (request.action == Request::names)
        return request;
    if (request.action == Request::list) {
        if (waitGiven || statusGiven)
            return usage("--list takes no -n, -w or -E");
        if (request.quiet)
            return usage("--list takes no -q");
        return request;
    }
    // --json sets listOnly as well, so it is tested first; what is left for the next check is
    // --all alone.
    if (request.json)
        return usage("--json goes with --list");
    if (listOnly)
        return usage("--all goes with --list");
    if (request.quiet && request.verbose)
        return usage("-q and -v exclude each other");
    if (request.first >= count)
        return usage("NAME and COMMAND are missing");
    // run() takes COMMAND from first + 1, so that index has to exist.
    if (request.first + 1 >= count)
        return usage("COMMAND is missing");
    // The checks above make this index valid.
    if (arguments[static_cast<std::size_t>(request.first)].empty())
        return usage("NAME is empty");
    return request;
}

// The extern declaration in Options.h gives this array external linkage, which a const at
// namespace scope lacks by default. Statuses and waiting times are written out as text, so a
// changed constant must be changed here by hand.
const char kHelp[] =
    "usage: tqlock [-n | -w SECONDS] [-E N] [-q | -v] [--] NAME COMMAND [ARG...]\n"
    "       tqlock --list [--all] [--json] [NAME...]\n"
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
    "  -q, --quiet             say nothing when NAME stays held (the conflict\n"
    "                          status says it), as for cron\n"
    "  -v, --verbose           tell on standard error when waiting starts and who\n"
    "                          holds NAME, when NAME was abandoned, and when it is\n"
    "                          taken\n"
    "  --list [NAME...]        show the named mutexes that are held, abandoned or\n"
    "                          waited for (or those named): name, scope, state,\n"
    "                          holder, how long held, waiters (Linux; Windows\n"
    "                          does not tell who holds a mutex)\n"
    "  --all                   with --list: every name, the free ones too\n"
    "  --json                  with --list: one JSON array, for scripts\n"
    "  -h, --help              show this text\n"
    "  --version               show tqlock's version\n"
    "  --                      ends the options, so that NAME may begin with -\n"
    "\n"
    "  Short options may be bundled (-nv, -w5) and long ones take their value\n"
    "  after = (--timeout=5).\n"
    "\n"
    "WAITING\n"
    "  Without -n, -w or -v, the TQUtilities library does the waiting, and its\n"
    "  log tells every step: 2 s, then 4 s, 8 s and so on, at most 510 s in\n"
    "  all. With one of them tqlock waits itself (with -v alone as long as the\n"
    "  library would) and the library then retains NAME at once.\n"
    "\n"
    "NAMES\n"
    "  A plain NAME or \"Local\\NAME\" is shared by this user's processes (by\n"
    "  the session's on Windows). \"Global\\NAME\" is machine-wide, and the\n"
    "  user whose process made it owns it: another user's global NAME is\n"
    "  refused.\n"
    "\n"
    "THE COMMAND\n"
    "  SIGINT, SIGTERM and SIGHUP that reach tqlock are passed on to COMMAND,\n"
    "  each followed by SIGCONT, so that a stopped COMMAND gets them too.\n"
    "  COMMAND runs in a process group (a job object on Windows) of its own.\n"
    "  When COMMAND ends, whatever it left running is ended too, a daemon it\n"
    "  started (setsid) included; when tqlock itself is killed, the whole\n"
    "  group is ended. The next taker's COMMAND starts only once every process\n"
    "  of the group has ended: on Linux COMMAND inherits one descriptor, of\n"
    "  NAME's turn file, and the next taker waits until no process has it\n"
    "  open; on Windows the next taker waits until the job has no process\n"
    "  left. On Linux a process that left the group of a killed tqlock is not\n"
    "  ended, and the next taker waits for it while it keeps that\n"
    "  descriptor. On Windows, a COMMAND that Ctrl+C or\n"
    "  Ctrl+Break interrupted and that exits 0 gives 3221225786 (0xC000013A,\n"
    "  as cmd.exe shows for a program Ctrl+C ended).\n"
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
    "  126        COMMAND was found but could not be run (also a script\n"
    "             whose interpreter is missing)\n"
    "  127        COMMAND was not found\n"
    "\n"
    "EXAMPLES\n"
    "  A crontab line that skips the sync while the last one still runs:\n"
    "    */5 * * * * tqlock -n nightly-sync /usr/local/bin/sync-db\n"
    "  The same, saying nothing when it skips (so that cron mails nothing):\n"
    "    */5 * * * * tqlock -nq nightly-sync /usr/local/bin/sync-db\n"
    "  Wait at most 30 s, and tell about the wait:\n"
    "    tqlock -v -w 30 nightly-sync sync-db --full\n"
    "  Who holds what:\n"
    "    tqlock --list\n"
    "\n"
    "Diagnostic log: ulvakit-defaults write tqlock ShouldLog yes\n";

}  // namespace tqlock
