// This file specifies tqlock's command line: what it asks for, read from the
// arguments as a pure function (no output, no state), so that every command
// line can be checked in-process. The texts of --help and of the usage lines
// live here too, beside the options they describe.
#pragma once

#include <string>
#include <vector>

namespace tqlock {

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

// What a command line asks for.
struct Request {
    enum Action {
        take,     // take NAME and run COMMAND
        list,     // --list
        names,    // the hidden --names: every name, one a line, for completion
        help,     // --help: kHelp on standard output, status 0
        version,  // --version
        usage     // a usage error: problem says what, status kExitUsage
    } action = take;
    bool json = false;
    bool all = false;
    bool verbose = false;
    bool quiet = false;
    bool nonblock = false;
    bool timed = false;
    double timeoutSeconds = 0;
    int conflictStatus = kExitNotAcquired;
    // The index of NAME, or of the first NAME of --list, in the arguments.
    int first = 0;
    std::string problem;
};

// Reads the arguments after the program's name (as UTF-8): options first,
// parsed as util-linux tools do (getopt_long: bundled short options such as
// -nv, -w5, --timeout=5, unambiguous long prefixes), up to the first argument
// that is not an option or up to "--"; then NAME and COMMAND.
Request readCommandLine(const std::vector<std::string> &arguments);

// "tqlock: PROBLEM" and the usage lines, as standard error shows them.
std::string usageMessage(const std::string &problem);

// The whole of `tqlock --help`, and the one source of its manual page.
extern const char kHelp[];

}  // namespace tqlock
