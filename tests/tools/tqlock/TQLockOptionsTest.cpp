// tqlock's command line read in-process: each command line gives a request
// or a usage message, as util-linux tools read theirs (getopt_long).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace {

using tqlock::Request;

// What a request says, in one line, so that a table can spell it.
std::string describe(const Request &request)
{
    // Usage, help, version and names return here, so a row expecting one of them cannot notice
    // flags that were also set. There is no default: an action added to Request but not here would
    // leave the switch and be spelled "take".
    switch (request.action) {
    case Request::usage:
        return "usage: " + request.problem;
    case Request::help:
        return "help";
    case Request::version:
        return "version";
    case Request::names:
        return "names";
    case Request::list:
    case Request::take:
        break;
    }
    // The words below come in a fixed order, not that of the command line: -nv and -vn both give
    // "take nonblock verbose at 1".
    std::string text = request.action == Request::list ? "list" : "take";
    if (request.nonblock)
        text += " nonblock";
    // Whole milliseconds, so that 0.25 reads "250ms"; the cast drops any smaller part. The product
    // must fit an int, which keeps the table's accepted timeouts below about 2147483 seconds.
    if (request.timed)
        text += " wait " + std::to_string(static_cast<int>(request.timeoutSeconds * 1000)) + "ms";
    // Told only when it differs from the default: -E 0 gives "conflict 0", but an -E that repeats
    // the default reads as if it were not given.
    if (request.conflictStatus != tqlock::kExitNotAcquired)
        text += " conflict " + std::to_string(request.conflictStatus);
    if (request.verbose)
        text += " verbose";
    if (request.quiet)
        text += " quiet";
    // json and all can only follow "list" in the table, as either one without --list is expected
    // to be a usage error.
    if (request.json)
        text += " json";
    if (request.all)
        text += " all";
    // An index into the arguments, counted from 0 without a program name: "-w 5 db sync" gives 2,
    // "-w5 db sync" gives 1. A "--" that ends the options is counted too. With no operand it
    // equals the number of arguments, as in "list at 1" for --list alone.
    return text + " at " + std::to_string(request.first);
}

// The whole text is compared, so a flag set by mistake fails a row just as a missing one does.
TEST(TQLockOptions, EachCommandLineGivesARequestOrAUsageMessage)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string request;
    };
    // Some rows fix which answer wins: -h is answered before the unknown --bogus after it is
    // looked at, while --json may precede its --list. A missing value is told with the option as
    // typed (--timeout), a bad one with the short name (-w) even after --timeout=-1.
    const Case cases[] = {
        // The plain forms.
        {{"db", "sync"}, "take at 0"},
        {{"-n", "db", "sync"}, "take nonblock at 1"},
        {{"--nonblock", "db", "sync"}, "take nonblock at 1"},
        {{"-w", "5", "db", "sync"}, "take wait 5000ms at 2"},
        {{"--timeout", "0.5", "db", "sync"}, "take wait 500ms at 2"},
        {{"-E", "3", "-n", "db", "sync"}, "take nonblock conflict 3 at 3"},
        {{"-v", "db", "sync"}, "take verbose at 1"},
        {{"-q", "-n", "db", "sync"}, "take nonblock quiet at 2"},
        {{"--quiet", "--nonblock", "db", "sync"}, "take nonblock quiet at 2"},
        // Bundled short options and values joined to their option.
        {{"-nv", "db", "sync"}, "take nonblock verbose at 1"},
        {{"-vn", "db", "sync"}, "take nonblock verbose at 1"},
        {{"-qn", "db", "sync"}, "take nonblock quiet at 1"},
        {{"-w5", "db", "sync"}, "take wait 5000ms at 1"},
        {{"-vw5", "db", "sync"}, "take wait 5000ms verbose at 1"},
        {{"-nE9", "db", "sync"}, "take nonblock conflict 9 at 1"},
        {{"-vw", "2", "db", "sync"}, "take wait 2000ms verbose at 2"},
        {{"--timeout=0.25", "--conflict-exit-code=0", "db", "sync"}, "take wait 250ms conflict 0 at 2"},
        // Unambiguous prefixes of long options, as getopt_long takes them.
        {{"--non", "--verb", "db", "sync"}, "take nonblock verbose at 2"},
        // Options end at NAME: COMMAND's options stay COMMAND's.
        {{"db", "sync", "-n", "--help"}, "take at 0"},
        {{"-n", "db", "-v"}, "take nonblock at 1"},
        {{"--", "-db", "sync"}, "take at 1"},
        {{"-n", "--", "--", "sync"}, "take nonblock at 2"},
        {{"-", "sync"}, "take at 0"},
        // --list and its companions.
        {{"--list"}, "list at 1"},
        {{"--list", "--json"}, "list json at 2"},
        {{"--json", "--list", "--all", "a", "b"}, "list json all at 3"},
        {{"--list", "-v"}, "list verbose at 2"},
        {{"--names"}, "names"},
        {{"--help"}, "help"},
        {{"-h", "--bogus"}, "help"},
        {{"--version", "x"}, "version"},
        {{"-nh"}, "help"},
        // Usage errors, each told by what is wrong.
        {{}, "usage: NAME and COMMAND are missing"},
        {{"db"}, "usage: COMMAND is missing"},
        {{"-n"}, "usage: NAME and COMMAND are missing"},
        {{"", "sync"}, "usage: NAME is empty"},
        {{"--fast", "db", "sync"}, "usage: unknown option --fast"},
        {{"--fast=1", "db", "sync"}, "usage: unknown option --fast"},
        {{"-x", "db", "sync"}, "usage: unknown option -x"},
        {{"-nx", "db", "sync"}, "usage: unknown option -x"},
        {{"--verbose=yes", "db", "sync"}, "usage: --verbose takes no value"},
        {{"-w"}, "usage: -w needs a value"},
        {{"--timeout"}, "usage: --timeout needs a value"},
        {{"-nw"}, "usage: -w needs a value"},
        {{"-E"}, "usage: -E needs a value"},
        {{"-w", "soon", "db", "sync"}, "usage: -w needs a number of seconds, such as 30 or 0.5, not 'soon'"},
        {{"--timeout=-1", "db", "sync"}, "usage: -w needs a number of seconds, such as 30 or 0.5, not '-1'"},
        {{"-w", "1.2.3", "db", "sync"}, "usage: -w needs a number of seconds, such as 30 or 0.5, not '1.2.3'"},
        {{"-w", "1e3", "db", "sync"}, "usage: -w needs a number of seconds, such as 30 or 0.5, not '1e3'"},
        {{"-w", "99999999", "db", "sync"}, "usage: -w needs a number of seconds, such as 30 or 0.5, not '99999999'"},
        {{"-E", "256", "db", "sync"}, "usage: -E needs a status from 0 to 255, not '256'"},
        {{"-E", "-1", "db", "sync"}, "usage: -E needs a status from 0 to 255, not '-1'"},
        {{"-n", "-w", "1", "db", "sync"}, "usage: -n and -w exclude each other"},
        {{"-w1", "-n", "db", "sync"}, "usage: -n and -w exclude each other"},
        {{"-qv", "db", "sync"}, "usage: -q and -v exclude each other"},
        {{"--json", "db", "sync"}, "usage: --json goes with --list"},
        {{"--all", "db", "sync"}, "usage: --all goes with --list"},
        {{"--list", "-n"}, "usage: --list takes no -n, -w or -E"},
        {{"--list", "-E", "75"}, "usage: --list takes no -n, -w or -E"},
        {{"--list", "-q"}, "usage: --list takes no -q"},
    };
    for (const Case &c : cases) {
        // One EXPECT serves every row, so the trace is what tells which command line failed.
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        // EXPECT rather than ASSERT, so that one wrong row does not hide the rows after it.
        EXPECT_EQ(describe(tqlock::readCommandLine(c.arguments)), c.request);
    }
}

TEST(TQLockOptions, ReadingTwiceGivesTheSameAnswer)
{
    // getopt_long keeps state between calls; each reading starts afresh.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(describe(tqlock::readCommandLine({"-nv", "db", "sync"})), "take nonblock verbose at 1");
        // This reading fails inside a bundle, after n and at x, and so could leave a position
        // within the word behind for the next call.
        EXPECT_EQ(describe(tqlock::readCommandLine({"-nx", "db", "sync"})), "usage: unknown option -x");
        // A shorter command line follows a longer one here, so an index left over would point past
        // its end. From the second round on, the good reading above also comes right after this
        // failure.
        EXPECT_EQ(describe(tqlock::readCommandLine({"-w"})), "usage: -w needs a value");
    }
}

}  // namespace
