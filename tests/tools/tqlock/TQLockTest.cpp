// tqlock in real processes: its exit statuses and messages, the command and
// its arguments, interrupts passed on, wait control (-n, -w, -E) and its
// verbose lines, a killed tqlock ending its command before the next taker's
// starts, two tqlocks taking turns, and what the command inherits. The
// commands are helpers of this test binary, so that the cases run the same
// under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TQLockTesting.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/wait.h>
#include <unistd.h>

#include "NamedMutex/NamedMutex.h"
#endif

tqlib::LoggingEnvironment *const tqlocktest::logging = tqlib::LoggingEnvironment::install();

namespace {

namespace fs = std::filesystem;
using namespace tqlib;
using namespace tqlocktest;

// tqlock's own preference domain turns its log on, in the same store. The
// run's turn files go with it (Linux keeps them in /dev/shm, as the mutexes).
class TQLockPreferences : public testing::Environment {
public:
    void SetUp() override { tqtest::writeFile(logging->file("tqlock.json"), "{\"ShouldLog\": \"yes\"}"); }
    void TearDown() override
    {
#if !defined(_WIN32)
        std::error_code error;
        std::string marker = "-" + tqtest::runToken() + "-";
        for (const char *scope : {"local", "global"}) {
            fs::path folder = fs::path("/dev/shm") / ("tqlock-" + std::to_string(geteuid())) / scope;
            for (const auto &entry : fs::directory_iterator(folder, error))
                if (entry.path().filename().string().find(marker) != std::string::npos)
                    fs::remove(entry.path(), error);
        }
#endif
    }
};
[[maybe_unused]] testing::Environment *const preferences = testing::AddGlobalTestEnvironment(new TQLockPreferences);

// ------------------------------------------------------------ helpers (commands)

TQ_TEST_HELPER(exitWith)
{
    return std::stoi(args.at(0));
}

// Writes its arguments to FILE, one per line, in UTF-8.
TQ_TEST_HELPER(recordArguments)
{
    std::vector<std::string> arguments = args;
#if defined(_WIN32)
    // The narrow arguments pass through the code page: read the wide ones.
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    arguments.clear();
    for (int i = 3; i < count; ++i)  // after the program, --tq-helper and the helper's name
        arguments.push_back(tqtest::utf8(std::u16string(wide[i], wide[i] + wcslen(wide[i]))));
    LocalFree(wide);
#endif
    std::ofstream out(arguments.at(0), std::ios::binary);
    for (size_t i = 1; i < arguments.size(); ++i)
        out << arguments[i] << "\n";
    return 0;
}

// Writes "LABEL start" to FILE, waits for GO (when given), writes "LABEL end".
TQ_TEST_HELPER(job)
{
    appendLine(args.at(0), args.at(1) + " start");
    if (args.size() > 2 && !awaitFile(args[2]))
        return 3;
    appendLine(args.at(0), args.at(1) + " end");
    return 0;
}

// Writes READY, then runs until STOP appears, and says so in STOP.done (a
// command that outlives its tqlock, and that the test sees end).
TQ_TEST_HELPER(runUntil)
{
    tqtest::writeFile(args.at(0), "ready");
    bool stopped = awaitFile(args.at(1));
    tqtest::writeFile(args.at(1) + ".done", "done");
    return stopped ? 0 : 3;
}

// Retains NAME through the library, writes READY, and holds NAME until
// RELEASE appears (or for good, with no RELEASE: until it is killed).
TQ_TEST_HELPER(holdName)
{
    if (args.size() < 3)
        return tqlib::retainAndHold(args.at(0), args.at(1));
    std::string release = args[2];
    return tqlib::retainAndHold(args.at(0), args.at(1), [release] { awaitFile(release); });
}

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#if !defined(_WIN32)
// Whether process pid still runs (a zombie has ended).
bool running(long pid)
{
    std::string stat = tqtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}
#endif

// A command that records its own life in JOURNAL: "LABEL start NS PID
// RUNNING" (RUNNING: how many processes that started before it in JOURNAL
// still run, on Linux), then "LABEL tick NS" about every millisecond for MS
// milliseconds, then "LABEL end NS". It first fills MB megabytes of memory,
// which makes a killed one take a while to end (the kernel frees it before
// the process has ended), and with CHILD starts a copy of itself as its
// background child, labelled LABEL-bg, for CHILD milliseconds.
TQ_TEST_HELPER(tick)
{
    const std::string &journal = args.at(0);
    const std::string &label = args.at(1);
    int ms = std::stoi(args.at(2));
    std::vector<char> weight(static_cast<std::size_t>(std::stoi(args.at(3))) << 20);
    for (std::size_t i = 0; i < weight.size(); i += 4096)
        weight[i] = 1;
    int stillRunning = 0;
#if !defined(_WIN32)
    for (const std::string &line : tqtest::readLines(journal)) {
        std::vector<std::string> words;
        std::size_t start = 0;
        while (start <= line.size()) {
            std::size_t end = std::min(line.find(' ', start), line.size());
            words.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        if (words.size() >= 4 && words[1] == "start" && running(std::stol(words[3])))
            ++stillRunning;
    }
#endif
    if (args.size() > 4)
        tqtest::spawnHelper("tick", {journal, label + "-bg", args[4], args[3]});
    FILE *out = std::fopen(journal.c_str(), "ab");
    if (out == nullptr)
        return 3;
    std::fprintf(out, "%s start %lld %lu %d\n", label.c_str(), static_cast<long long>(nowNs()),
                 static_cast<unsigned long>(tqtest::currentProcessId()), stillRunning);
    std::fflush(out);
    for (std::int64_t end = tqtest::monotonicMs() + ms; tqtest::monotonicMs() < end;) {
        tqtest::sleepMs(1);
        std::fprintf(out, "%s tick %lld\n", label.c_str(), static_cast<long long>(nowNs()));
        std::fflush(out);
    }
    std::fprintf(out, "%s end %lld\n", label.c_str(), static_cast<long long>(nowNs()));
    std::fclose(out);
    return 0;
}

// Lists where its open descriptors lead, one per line.
TQ_TEST_HELPER(listDescriptors)
{
    std::string listing;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd", error))
        listing += fs::read_symlink(entry.path(), error).string() + "\n";
    tqtest::writeFile(args.at(0), listing);
    return error ? 3 : 0;
}

// ------------------------------------------------------------ exit statuses

TEST(TQLockStatus, ItExitsWithTheCommandsStatusOrItsOwn)
{
    Scratch scratch;
    std::string notAProgram = scratch.file(kWindows ? "notaprogram.exe" : "notaprogram");
    tqtest::writeFile(notAProgram, "this is text, not a program\n");

    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string error;  // the start of its standard error
    };
    const std::string &name = scratch.name;
    const std::vector<Case> cases = {
        {"success", concat({name}, helperCommand("exitWith", {"0"})), 0, ""},
        {"a failing command", concat({name}, helperCommand("exitWith", {"3"})), 3, ""},
        {"a command's highest status", concat({name}, helperCommand("exitWith", {"255"})), 255, ""},
        {"no such command", {name, "tqlock-test-no-such-command"}, 127, "tqlock: tqlock-test-no-such-command: "},
        {"a file that is no program", {name, notAProgram}, 126, "tqlock: " + notAProgram + ": "},
        // A usage error through the real program: the problem, the usage and
        // status 64. Which command lines are usage errors, and which problem
        // each names, TQLockOptionsTest reads in-process.
        {"an unknown option", {"--fast", name, "x"}, 64, "tqlock: unknown option --fast\n" + kUsageLine},
        // Could not acquire: a real holder would make tqlock wait its whole
        // 510 s schedule first, so a name the system refuses gives the
        // library's false result at once instead.
        {"a name the system refuses", concat({"a\\b"}, helperCommand("exitWith", {"0"})), 75,
         "tqlock: a\\b: a backslash in the wrong place"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tqtest::ProgramOutput result = runTQLock(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err.substr(0, c.error.size()), c.error) << result.err;
        if (c.error.empty()) {
            EXPECT_EQ(result.err, "");
        }
    }
}


TEST(TQLockStatus, HelpAndVersionGoToStandardOutput)
{
    tqtest::ProgramOutput help = runTQLock({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(kUsageLine, 0), 0u) << help.out;
    for (const char *section : {"\nOPTIONS\n", "\nEXIT STATUSES\n", "\nEXAMPLES\n", "--nonblock", "--timeout SECONDS",
                                "--conflict-exit-code N", "--verbose", "--list", "tqlock -n nightly-sync"})
        EXPECT_NE(help.out.find(section), std::string::npos) << section;
    for (const std::string &line : linesOfText(help.out))
        EXPECT_LE(line.size(), 80u) << line;

    tqtest::ProgramOutput version = runTQLock({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tqlock " TQLOCK_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

// ------------------------------------------------------------ the command

TEST(TQLockCommand, ItLogsTheRetainAndTheReleaseAroundTheCommand)
{
    Scratch scratch;
    std::string journal = scratch.file("journal.txt");
    tqtest::ProgramOutput result = runTQLock(concat({scratch.name}, helperCommand("job", {journal, "only"})));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tqtest::readLines(journal), (Lines{"only start", "only end"}));
    std::vector<std::uint32_t> takers = takersOf(scratch.name);
    ASSERT_EQ(takers.size(), 1u);
    EXPECT_EQ(linesOf(takers[0]), (Lines{retainedLine(scratch.name), kReleasedLine}));
}

TEST(TQLockCommand, TheArgumentsReachTheCommandUnchanged)
{
    Scratch scratch;
    const std::vector<std::string> arguments = {
        "plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\slash\\\"quote", "--help",
        "Z\xC3\xBCrich \xE6\x95\xB0\xE6\x8D\xAE"};
    std::string record = scratch.file("arguments.txt");
    tqtest::ProgramOutput result =
        runTQLock(concat({scratch.name}, helperCommand("recordArguments", concat({record}, arguments))));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tqtest::readLines(record), arguments);
}

TEST(TQLockCommand, ItFindsTheCommandOnPathAndLeavesTheStreamsToIt)
{
    Scratch scratch;
    // A copy of this binary under a name of its own, in a folder that only PATH names.
    fs::create_directory(scratch.file("path"));
    fs::path copy = tqtest::copyExecutableTo(scratch.file("path"));
    fs::path renamed = copy.parent_path() / (kWindows ? "tqpathtool.exe" : "tqpathtool");
    fs::rename(copy, renamed);

    std::string record = scratch.file("arguments.txt");
    tqtest::ProgramOutput result = runTQLock({scratch.name, "tqpathtool", "--tq-helper", "recordArguments", record, "found"},
                                             {{"PATH", scratch.file("path")}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tqtest::readLines(record), Lines{"found"});

    // The command writes to tqlock's own standard output and error.
    tqtest::ProgramOutput echoed =
        kWindows ? runTQLock({scratch.name, "cmd", "/c", "echo out& echo err 1>&2& exit 7"})
                 : runTQLock({scratch.name, "sh", "-c", "echo out; echo err >&2; exit 7"});
    EXPECT_EQ(echoed.status, 7);
    EXPECT_EQ(echoed.out.substr(0, 3), "out");
    EXPECT_EQ(echoed.err.substr(0, 3), "err");
}


// ------------------------------------------------------------ interrupts


TEST(TQLockInterrupts, AKilledTQLockEndsItsCommandAndTheNextTakerGetsTheAbandonedMutex)
{
    Scratch scratch;
    std::string journal = scratch.file("journal.txt");
    tqtest::ChildProcess first =
        tqtest::spawnProgram(tqlockPath(), concat({scratch.name}, helperCommand("tick", {journal, "first", "60000", "0"})));
    for (int i = 0; i < 60000 && tqtest::readLines(journal).empty(); i += 10)
        tqtest::sleepMs(10);
    ASSERT_FALSE(tqtest::readLines(journal).empty()) << "the first command started";
    // The next taker waits already (it has backed off once), so that the
    // mutex outlives the killed holder on Windows too, where a named object
    // lasts only as long as a handle to it.
    tqtest::ChildProcess next =
        tqtest::spawnProgram(tqlockPath(), concat({scratch.name}, helperCommand("tick", {journal, "next", "0", "0"})));
    ASSERT_TRUE(awaitFirstLine(next.pid, backOffLine(4)));
    tqtest::killChild(first);

    EXPECT_EQ(tqtest::waitChild(next), 0);
    EXPECT_EQ(linesOf(first.pid), Lines{retainedLine(scratch.name)}) << "killed before it could release";
    EXPECT_EQ(linesOf(next.pid), (Lines{backOffLine(4), kAbandonedLine, retainedLine(scratch.name), kReleasedLine}));
    EXPECT_TRUE(freeNow(scratch.name)) << "the next taker's release freed it";
    // The first command was ended with its tqlock: its journal stops.
    Lines lines = tqtest::readLines(journal);
    tqtest::sleepMs(200);
    EXPECT_EQ(tqtest::readLines(journal), lines) << "nothing ticks any more";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &line) { return line.rfind("first end", 0) == 0; }), 0);
}

// ------------------------------------------------------------ taking turns

TEST(TQLockTurns, TwoTQLocksRunTheirJobsOneAfterTheOther)
{
    Scratch scratch;
    std::string journal = scratch.file("journal.txt");
    std::string go = scratch.file("go");

    // The first job holds the mutex until GO; the second starts meanwhile.
    tqtest::ChildProcess first =
        tqtest::spawnProgram(tqlockPath(), concat({scratch.name}, helperCommand("job", {journal, "first", go})));
    for (int i = 0; i < 60000 && tqtest::readLines(journal).empty(); i += 10)
        tqtest::sleepMs(10);
    ASSERT_EQ(tqtest::readLines(journal), Lines{"first start"});
    tqtest::ChildProcess second =
        tqtest::spawnProgram(tqlockPath(), concat({scratch.name}, helperCommand("job", {journal, "second"})));

    // The second is waiting once it has backed off (its first wait is 2 s).
    ASSERT_TRUE(awaitFirstLine(second.pid, backOffLine(4)));
    EXPECT_EQ(tqtest::readLines(journal), Lines{"first start"}) << "the second job waits for the first";

    tqtest::writeFile(go, "go");
    EXPECT_EQ(tqtest::waitChild(first), 0);
    EXPECT_EQ(tqtest::waitChild(second), 0);
    EXPECT_EQ(tqtest::readLines(journal), (Lines{"first start", "first end", "second start", "second end"}));
    EXPECT_EQ(linesOf(second.pid), (Lines{backOffLine(4), retainedLine(scratch.name), kReleasedLine}));
}


TEST(TQLockTurns, AnOptionLikeNameFollowsTheDoubleDash)
{
    Scratch scratch;
    std::string name = "-" + scratch.name;
    tqtest::ProgramOutput result = runTQLock(concat({"--", name}, helperCommand("exitWith", {"0"})));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(takersOf(name).size(), 1u) << "the name with its dash was taken";
}

// ------------------------------------------------------------ wait control

TEST(TQLockWait, ANonblockingOrTimedTQLockGivesUpWithTheConflictStatusAndLeavesTheNameFree)
{
    struct Case {
        const char *what;
        std::vector<std::string> options;
        int status;
        std::int64_t leastMs;  // how long it waited at least
    };
    const Case cases[] = {
        {"-n", {"-n"}, 75, 0},
        {"--nonblock with -E", {"--nonblock", "-E", "0"}, 0, 0},
        {"-w 0.5", {"-w", "0.5"}, 75, 500},
        {"--timeout=0.3 with --conflict-exit-code=9", {"--timeout=0.3", "--conflict-exit-code=9"}, 9, 300},
        {"-w0 -E3", {"-w0", "-E3"}, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        std::string journal = scratch.file("journal.txt");
        Holder holder(scratch);
        std::int64_t started = tqtest::monotonicMs();
        tqtest::ProgramOutput result =
            runTQLock(concat(concat(c.options, {scratch.name}), helperCommand("job", {journal, "never"})));
        std::int64_t waited = tqtest::monotonicMs() - started;
        EXPECT_EQ(result.status, c.status) << result.err;
        // tqlock counts its time by the coarse clock.
        EXPECT_GE(waited, c.leastMs - tqtest::coarseTickMs());
        EXPECT_EQ(result.err.rfind("tqlock: " + scratch.name + ": ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("held by "), std::string::npos) << result.err;
        if (c.leastMs > 0) {
            EXPECT_NE(result.err.find(", after waiting "), std::string::npos) << result.err;
        }
        if (!kWindows) {
            // By whom: the holder's process, and its command line on a line of its own.
            Lines lines = linesOfText(result.err);
            ASSERT_EQ(lines.size(), 2u) << result.err;
            EXPECT_NE(lines[0].find("held by process " + std::to_string(holder.process.pid) + " for "),
                      std::string::npos)
                << lines[0];
            EXPECT_EQ(lines[1].rfind("tqlock: holder of " + scratch.name + ": ", 0), 0u) << lines[1];
        }
        EXPECT_FALSE(tqtest::fileExists(journal)) << "the command did not run";
        holder.release();
        // Nothing of tqlock's try stays: the next taker finds it free, not abandoned.
        EXPECT_TRUE(freeNow(scratch.name));
    }
}

TEST(TQLockWait, ATimedTQLockTakesTheNameOnceItIsGivenBack)
{
    Scratch scratch;
    std::string journal = scratch.file("journal.txt");
    Holder holder(scratch);
    tqtest::ChildProcess waiter = tqtest::spawnProgram(
        tqlockPath(), concat({"-w", "30", scratch.name}, helperCommand("job", {journal, "timed"})));
    tqtest::sleepMs(300);
    EXPECT_FALSE(tqtest::fileExists(journal)) << "it waits while the name is held";
    holder.release();
    EXPECT_EQ(tqtest::waitChild(waiter), 0);
    EXPECT_EQ(tqtest::readLines(journal), (Lines{"timed start", "timed end"}));
    // The library retained it at once, with the thread owning it already, and
    // released it: the log tells a plain retain and release.
    EXPECT_EQ(linesOf(waiter.pid), (Lines{retainedLine(scratch.name), kReleasedLine}));
    EXPECT_TRUE(freeNow(scratch.name));
}

TEST(TQLockWait, WithVerboseAloneTQLockWaitsAsLongAsTheLibraryWould)
{
    Scratch scratch;
    std::string journal = scratch.file("journal.txt");
    Holder holder(scratch);
    std::optional<tqtest::ProgramOutput> result;
    std::thread run([&] {
        result = tqtest::runProgram(tqlockPath(), concat({"-v", scratch.name}, helperCommand("job", {journal, "late"})));
    });
    // Past the library's first wait (2 s): tqlock still waits.
    tqtest::sleepMs(2500);
    EXPECT_FALSE(tqtest::fileExists(journal));
    holder.release();
    run.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0) << result->err;
    Lines lines = linesOfText(result->err);
    ASSERT_GE(lines.size(), 2u) << result->err;
    EXPECT_EQ(lines.front().rfind("tqlock: waiting for " + scratch.name + ": held by ", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back().rfind("tqlock: took " + scratch.name + " after 2.", 0), 0u) << lines.back();
    EXPECT_EQ(tqtest::readLines(journal), (Lines{"late start", "late end"}));
    std::vector<std::uint32_t> takers = takersOf(scratch.name);
    ASSERT_EQ(takers.size(), 2u) << "the holder, then tqlock";
    EXPECT_EQ(linesOf(takers[1]), (Lines{retainedLine(scratch.name), kReleasedLine}))
        << "tqlock waited; the library retained at once";
}

// tqlock with options, waiting for a holder of the name that dies holding it
// after diesAfterMs; the holder's process id goes to holderPid.
std::optional<tqtest::ProgramOutput> runPastADyingHolder(const Scratch &scratch, const std::vector<std::string> &options,
                                                         int diesAfterMs, std::uint32_t &holderPid)
{
    std::string ready = scratch.file("held");
    tqtest::ChildProcess holder = tqtest::spawnHelper("holdName", {scratch.name, ready});
    holderPid = holder.pid;
    if (!awaitFile(ready, 60000)) {
        tqtest::killChild(holder);
        return std::nullopt;
    }
    std::optional<tqtest::ProgramOutput> result;
    std::thread run([&] {
        result = tqtest::runProgram(tqlockPath(), concat(concat(options, {scratch.name}), helperCommand("exitWith", {"0"})));
    });
    tqtest::sleepMs(diesAfterMs);
    tqtest::killChild(holder);
    run.join();
    return result;
}

TEST(TQLockWait, VerboseLinesTellTheWaitTheAbandonmentAndTheTake)
{
    Scratch scratch;
    std::uint32_t holderPid = 0;
    std::optional<tqtest::ProgramOutput> result = runPastADyingHolder(scratch, {"-v", "-w", "30"}, 500, holderPid);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0) << result->err;
    Lines lines = linesOfText(result->err);
    // Linux tells who holds it: the holder's process id, and on a line of
    // its own its command line.
    ASSERT_EQ(lines.size(), kWindows ? 3u : 4u) << result->err;
    EXPECT_EQ(lines[0].rfind("tqlock: waiting for " + scratch.name + ": held by ", 0), 0u) << lines[0];
    if (!kWindows) {
        EXPECT_EQ(lines[0].rfind("tqlock: waiting for " + scratch.name + ": held by process " +
                                     std::to_string(holderPid) + " for ",
                                 0),
                  0u)
            << lines[0];
        EXPECT_EQ(lines[1].rfind("tqlock: holder of " + scratch.name + ": ", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find(": " + tqtest::executablePath().substr(0, 8)), std::string::npos) << lines[1];
        EXPECT_LE(lines[1].size(), 80u) << "cut to fit";
        lines.erase(lines.begin() + 1);
    }
    EXPECT_EQ(lines[1], "tqlock: " + scratch.name + " was abandoned: its work may be half done");
    EXPECT_EQ(lines[2].rfind("tqlock: took " + scratch.name + " after ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[2].substr(lines[2].size() - 2), " s");
    // Within 80 columns for a name of up to 16 characters.
    for (const std::string &line : lines)
        EXPECT_LE(line.size() - scratch.name.size(), 80u - 16u) << line;
    EXPECT_TRUE(freeNow(scratch.name)) << "given back whole: the abandoned hold and the library's";

    // Free at once: only the take is told.
    tqtest::ProgramOutput free = runTQLock(concat({"--verbose", scratch.name}, helperCommand("exitWith", {"0"})));
    EXPECT_EQ(free.status, 0);
    ASSERT_EQ(linesOfText(free.err).size(), 1u) << free.err;
    EXPECT_EQ(free.err.rfind("tqlock: took " + scratch.name + " after 0.", 0), 0u) << free.err;

    // Without -v the abandonment is told all the same: the log does not see
    // it. (On Windows a mutex with no handle left goes with its holder.)
    if (kWindows)
        return;
    Scratch again;
    tqtest::ChildProcess dead = tqtest::spawnHelper("holdName", {again.name, again.file("held")});
    ASSERT_TRUE(awaitFile(again.file("held"), 60000));
    tqtest::killChild(dead);
    tqtest::ProgramOutput quiet = runTQLock(concat({"-n", again.name}, helperCommand("exitWith", {"0"})));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "tqlock: " + again.name + " was abandoned: its work may be half done\n");
}

TEST(TQLockWait, ARefusedNameIsToldByItsReason)
{
    struct Case {
        std::string name;
        std::string reason;
    };
    const Case cases[] = {
        {"a\\b", "a backslash in the wrong place (only Global\\, Local\\ or Session\\ may lead) (error 3)"},
        {"\\rooted", "an invalid name (it may not begin with a backslash) (error 161)"},
        {"Global\\", "an invalid name (nothing, or an empty part, after the prefix) (error 123)"},
        {"Global", "a reserved word (Global, Local and Session name namespaces), or not a mutex (error 6)"},
        // Linux takes names up to 32766 units, as many as Wine tells apart;
        // Windows takes longer ones.
        {std::string(32767, 'x'), "too long (error 206)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        if (kWindows && c.name.size() == 32767)
            continue;
        for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"-n"}}) {
            tqtest::ProgramOutput result = runTQLock(concat(concat(options, {c.name}), helperCommand("exitWith", {"0"})));
            EXPECT_EQ(result.status, 75);
            EXPECT_EQ(result.err, "tqlock: " + c.name + ": " + c.reason + "\n");
        }
    }
}


// ------------------------------------------------------------ --list

TEST(TQLockList, ItShowsEachNameWithItsStateHolderAndWaitersWithoutChangingThem)
{
    if (kWindows) {
        tqtest::ProgramOutput result = runTQLock({"--list"});
        EXPECT_EQ(result.status, 69);
        EXPECT_EQ(result.err, "tqlock: --list: the Windows kernel does not tell who holds a mutex\n");
        EXPECT_EQ(result.out, "");
        return;
    }
    Scratch held, free, abandoned, unused;
    Holder holder(held);
    ASSERT_TRUE(freeNow(free.name));
    tqtest::ChildProcess dead = tqtest::spawnHelper("holdName", {abandoned.name, abandoned.file("held")});
    ASSERT_TRUE(awaitFile(abandoned.file("held"), 60000));
    tqtest::killChild(dead);
    // Someone waits for the held one.
    tqtest::ChildProcess waiter =
        tqtest::spawnProgram(tqlockPath(), concat({"-w", "30", held.name}, helperCommand("exitWith", {"0"})));
    tqtest::sleepMs(300);

    const std::vector<std::string> names = {held.name, free.name, abandoned.name, unused.name};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tqtest::ProgramOutput table = runTQLock(concat({"--list"}, names));
        ASSERT_EQ(table.status, 0) << table.err;
        Lines lines = linesOfText(table.out);
        ASSERT_EQ(lines.size(), 5u) << table.out;
        const std::string &header = lines[0];
        EXPECT_EQ(header.rfind("NAME", 0), 0u) << header;
        std::size_t scope = header.find("SCOPE"), state = header.find("STATE"), pid = header.find("PID"),
                    waiters = header.find("WAITERS"), command = header.find("COMMAND");
        ASSERT_NE(command, std::string::npos) << header;
        auto cell = [&](const std::string &line, std::size_t at) { return line.substr(at, line.find(' ', at) - at); };
        const struct {
            std::string name, state, pid, waiters;
        } rows[] = {
            {held.name, "held", std::to_string(holder.process.pid), "yes"},
            {free.name, "free", "-", "no"},
            {abandoned.name, "abandoned", "-", "no"},
            {unused.name, "free", "-", "no"},
        };
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(rows[i].name);
            const std::string &line = lines[i + 1];
            EXPECT_EQ(cell(line, 0), rows[i].name);
            EXPECT_EQ(cell(line, scope), "local");
            EXPECT_EQ(cell(line, state), rows[i].state);
            EXPECT_EQ(cell(line, pid), rows[i].pid);
            EXPECT_EQ(cell(line, waiters), rows[i].waiters);
        }
        EXPECT_NE(lines[1].find("--tq-helper holdName " + held.name, command), std::string::npos) << lines[1];

        tqtest::ProgramOutput json = runTQLock(concat({"--list", "--json"}, names));
        ASSERT_EQ(json.status, 0) << json.err;
        nlohmann::json entries = nlohmann::json::parse(json.out);
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[0]["name"], held.name);
        EXPECT_EQ(entries[0]["scope"], "local");
        EXPECT_EQ(entries[0]["state"], "held");
        EXPECT_EQ(entries[0]["pid"], holder.process.pid);
        EXPECT_NE(entries[0]["command"].get<std::string>().find("holdName"), std::string::npos);
        EXPECT_GE(entries[0]["heldSeconds"].get<double>(), 0.3);
        EXPECT_EQ(entries[0]["waiters"], true);
        EXPECT_EQ(entries[2]["state"], "abandoned");
        EXPECT_TRUE(entries[2]["pid"].is_null());
        EXPECT_EQ(entries[3]["state"], "free");
    }
    // Every name of this user, the held one among them.
    tqtest::ProgramOutput all = runTQLock({"--list"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("\n" + held.name + " "), std::string::npos);

    holder.release();
    EXPECT_EQ(tqtest::waitChild(waiter), 0);
    // Reading took nothing: the abandoned one is handed over abandoned still.
    TQMutexHandle handle = nullptr;
    Name abandonedName = toName(abandoned.name);
    std::size_t before = linesOf(tqtest::currentProcessId()).size();
    ASSERT_TRUE(TQLocalDatabaseRetain(abandonedName.c_str(), &handle));
    TQLocalDatabaseRelease(handle);
    Lines lines = linesOf(tqtest::currentProcessId());
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines[before], kAbandonedLine);
}





// ------------------------------------------------------------ ways to start and end

TEST(TQLockStartAndEnd, QuietAndBundledOptionsOnAHeldName)
{
    Scratch scratch;
    Holder holder(scratch);
    const std::string held = "tqlock: " + scratch.name + ": held by ";
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string error;  // the start of standard error; empty: nothing at all
    };
    const Case cases[] = {
        {{"-q", "-n"}, 75, ""},
        {{"--quiet", "-w", "0.2"}, 75, ""},
        {{"-qn"}, 75, ""},
        {{"-qw0.2", "-E", "9"}, 9, ""},
        {{"-nv"}, 75, held},
        {{"-vnE9"}, 9, held},
        {{"-vw", "0.2"}, 75, "tqlock: waiting for " + scratch.name + ": held by "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        tqtest::ProgramOutput result = runTQLock(concat(concat(c.options, {scratch.name}), helperCommand("exitWith", {"0"})));
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.error.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
        }
    }
}

TEST(TQLockStartAndEnd, NamesAndCommandsOnStandardErrorCannotDriveTheTerminal)
{
    // A name and a command name with an escape sequence and a line feed:
    // standard error shows them with '?', as --list does.
    Scratch scratch;
    const std::string shown = "tqlock: " + scratch.name + "-?[2J?forged: ";
    scratch.name += "-\x1b[2J\nforged";
    Holder holder(scratch);
    tqtest::ProgramOutput held = runTQLock(concat({"-n", scratch.name}, helperCommand("exitWith", {"0"})));
    EXPECT_EQ(held.status, 75);
    EXPECT_EQ(held.err.rfind(shown + "held by ", 0), 0u) << held.err;
    EXPECT_EQ(held.err.find('\x1b'), std::string::npos) << held.err;
    holder.release();

    tqtest::ProgramOutput missing = runTQLock({scratch.name + "-free", "no\x1b]0;title\x07" "command"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.err.rfind("tqlock: no?]0;title?command: ", 0), 0u) << missing.err;
}

TEST(TQLockStartAndEnd, VerboseAloneTellsAnAbandonmentItWaitedFor)
{
    Scratch scratch;
    std::uint32_t holderPid = 0;
    std::optional<tqtest::ProgramOutput> result = runPastADyingHolder(scratch, {"-v"}, kWindows ? 3000 : 500, holderPid);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0) << result->err;
    EXPECT_NE(result->err.find("\ntqlock: " + scratch.name + " was abandoned: its work may be half done\n"),
              std::string::npos)
        << result->err;
    EXPECT_TRUE(freeNow(scratch.name));
}

// ------------------------------------------------------------ the kill table

// One way to end a tqlock whose command runs (or starts).
struct KillWay {
    const char *label;
    bool childInBackground;  // the command runs a background child too
    bool endsAtOnce;         // ended right after it was started, while it starts
    bool terminate;          // SIGTERM rather than SIGKILL (Linux)
    bool commandEndsFirst;   // not ended: the command ends, leaving its child
    bool onWindows;
};

const KillWay kKillWays[] = {
    {"SigkillWhileTheCommandRuns", false, false, false, false, true},
    {"SigkillWhileItStarts", false, true, false, false, false},
    {"SigkillWhileABackgroundChildRuns", true, false, false, false, true},
    {"SigtermWhileABackgroundChildRuns", true, false, true, false, false},
    {"TheCommandEndsBeforeItsBackgroundChild", true, false, false, true, false},
};

class TQLockKill : public testing::TestWithParam<KillWay> {};

struct JournalLine {
    std::string label, what;
    long long ns = 0;
    int running = 0;
};

std::vector<JournalLine> readJournal(const std::string &path)
{
    std::vector<JournalLine> lines;
    for (const std::string &text : tqtest::readLines(path)) {
        JournalLine line;
        char label[64] = {0}, what[16] = {0};
        unsigned long pid = 0;
        int fields = std::sscanf(text.c_str(), "%63s %15s %lld %lu %d", label, what, &line.ns, &pid, &line.running);
        if (fields >= 3) {
            line.label = label;
            line.what = what;
            lines.push_back(line);
        }
    }
    return lines;
}

// Trials of one way: a first tqlock runs a ticking command, a second one
// waits for the name, the first is ended; the second command must start only
// after every process of the first has stopped ticking (and, on Linux, after
// none of them runs any more).
TEST_P(TQLockKill, TheNextCommandStartsOnlyOnceTheEndedOnesProcessesHaveEnded)
{
    const KillWay &way = GetParam();
    if (kWindows && !way.onWindows)
        GTEST_SKIP() << "under Wine the job object's cases alone (every process costs seconds there)";
    const int trials = kWindows ? 3 : 12;
    int overlaps = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Scratch scratch;
        std::string journal = scratch.file("journal.txt");
        std::vector<std::string> first = {journal, "first", way.commandEndsFirst ? "50" : "30000", kWindows ? "0" : "64"};
        if (way.childInBackground)
            first.push_back(way.commandEndsFirst ? "400" : "30000");
        tqtest::ChildProcess holder = tqtest::spawnProgram(tqlockPath(), concat({scratch.name}, helperCommand("tick", first)));
        if (way.endsAtOnce) {
            // Somewhere in taking the name, starting the keeper or the command.
            tqtest::sleepMs(trial % 6);
        } else {
            for (int i = 0; i < 60000 && tqtest::readLines(journal).empty(); i += 5)
                tqtest::sleepMs(5);
            ASSERT_FALSE(tqtest::readLines(journal).empty()) << "the first command started";
        }
        tqtest::ChildProcess next =
            tqtest::spawnProgram(tqlockPath(), concat({"-w", "60", scratch.name}, helperCommand("tick", {journal, "next", "0", "0"})));
        if (!way.endsAtOnce)
            tqtest::sleepMs(kWindows ? 3000 : 30);  // the next one waits for the name by now
        if (way.commandEndsFirst) {
            // Nothing to end: the command ends by itself, its child goes on.
        } else if (way.terminate) {
#if !defined(_WIN32)
            kill(static_cast<pid_t>(holder.pid), SIGTERM);
#endif
        } else {
            tqtest::killChild(holder);
        }
        ASSERT_EQ(tqtest::waitChild(next, 120000), 0);
        if (holder.running)
            tqtest::waitChild(holder);

        long long nextStart = 0;
        long long lastOfFirst = 0;
        int stillRunning = 0;
        for (const JournalLine &line : readJournal(journal)) {
            if (line.label == "next" && line.what == "start") {
                nextStart = line.ns;
                stillRunning = line.running;
            } else if (line.label != "next") {
                lastOfFirst = std::max(lastOfFirst, line.ns);
            }
        }
        ASSERT_NE(nextStart, 0) << "the next command ran";
        bool overlap = lastOfFirst > nextStart || stillRunning != 0;
        EXPECT_FALSE(overlap) << "the first one's processes ran " << (lastOfFirst - nextStart) / 1000
                              << " us into the next command; " << stillRunning << " still ran at its start";
        overlaps += overlap ? 1 : 0;
    }
    std::printf("kill table: %s: %d trials, %d overlaps\n", way.label, trials, overlaps);
}

INSTANTIATE_TEST_SUITE_P(Ways, TQLockKill, testing::ValuesIn(kKillWays),
                         [](const testing::TestParamInfo<KillWay> &info) { return std::string(info.param.label); });

// ------------------------------------------------------------ tqlock's own lines

// text quoted as a POSIX shell quotes it.
std::string shellQuoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string quotedCommand(const std::vector<std::string> &command)
{
    std::string out;
    for (const std::string &argument : command)
        out += (out.empty() ? "" : " ") + shellQuoted(argument);
    return out;
}

// Every line of the store that starts with prefix.
Lines storeLinesStartingWith(const std::string &store, const std::string &prefix)
{
    Lines lines;
    for (const std::string &line : tqtest::readLogMessages(store))
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    return lines;
}

// The log says which job a hold belongs to: tqlock's own line, between the
// library's retained and released lines, names the command with each
// argument quoted, and the name it holds.
TEST(TQLockLog, WhatTQLockRunsIsLoggedWithItsArgumentsQuotedWhileItHoldsTheName)
{
    Scratch scratch;
    std::string journal = scratch.file("journal.txt");
    const std::vector<std::string> command = helperCommand("job", {journal, "it's two words"});
    tqtest::ProgramOutput result = runTQLock(concat({scratch.name}, command));
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::uint32_t> takers = takersOf(scratch.name);
    ASSERT_EQ(takers.size(), 1u);
    EXPECT_EQ(messagesOf(logging->store(), takers[0]),
              (Lines{traceLine("tqlock", "yes"), retainedLine(scratch.name),
                     "tqlock: running " + quotedCommand(command) + " holding " + shellQuoted(scratch.name),
                     kReleasedLine}));
    EXPECT_EQ(shellQuoted("it's"), "'it'\\''s'");
}

// A job that -n or -w skipped leaves a line: the name, the option, the
// command that did not run, and who held the name.
TEST(TQLockLog, AGiveUpOfNOrWIsLoggedWithTheNameTheSkippedCommandAndTheHolder)
{
    struct Case {
        std::vector<std::string> options;
        std::string how;
    };
    const Case cases[] = {{{"-n"}, "-n"}, {{"-w", "0.3"}, "-w 0.3"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        Scratch scratch;
        Holder holder(scratch);
        const std::vector<std::string> command = helperCommand("job", {scratch.file("journal.txt"), "skipped"});
        tqtest::ProgramOutput result = runTQLock(concat(concat(c.options, {scratch.name}), command));
        EXPECT_EQ(result.status, 75) << result.err;
        const std::string start = "tqlock: gave up on " + shellQuoted(scratch.name) + " (" + c.how +
                                  "): not running " + quotedCommand(command) + ": ";
        Lines lines = storeLinesStartingWith(logging->store(), "tqlock: gave up on " + shellQuoted(scratch.name));
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
        const std::string why = lines[0].substr(start.size());
        if (kWindows) {
            // Windows does not tell who holds a mutex.
            EXPECT_EQ(why, "held by another process");
        } else {
            const std::string holderStart =
                "held by process " + std::to_string(holder.process.pid) + " (its command: ";
            EXPECT_EQ(why.rfind(holderStart, 0), 0u) << why;
            EXPECT_NE(why.find("--tq-helper holdName"), std::string::npos) << why;
        }
        holder.release();
    }
}

// tqlock's own wait (-v, -w) reaches the log: a line when it begins, one
// when it finds the name abandoned, one when it takes it, each naming the
// mutex; the take tells how long tqlock waited, as its own clock saw it,
// and that it found the name abandoned. The library's retained line after
// it retained at once.
TEST(TQLockLog, AWaitOfVOrWThatFindsTheNameAbandonedIsLoggedWithItsLength)
{
    if (kWindows)
        GTEST_SKIP() << "on Windows a mutex with no handle left goes with its holder";
    for (const std::vector<std::string> &options : {std::vector<std::string>{"-v"}, {"-w", "30"}}) {
        SCOPED_TRACE(options[0]);
        Scratch scratch;
        std::uint32_t holderPid = 0;
        const std::int64_t start = tqtest::monotonicMs();
        std::optional<tqtest::ProgramOutput> result = runPastADyingHolder(scratch, options, 700, holderPid);
        const std::int64_t elapsed = tqtest::monotonicMs() - start;
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->status, 0) << result->err;
        std::vector<std::uint32_t> takers = takersOf(scratch.name);
        ASSERT_EQ(takers.size(), 2u) << "the holder, then tqlock";
        std::vector<tqtest::LogEntry> entries;
        for (const tqtest::LogEntry &entry : tqtest::readLogStore(logging->store()))
            if (entry.pid == static_cast<long long>(takers[1]) && entry.message.rfind("defaults key ", 0) != 0)
                entries.push_back(entry);
        ASSERT_EQ(entries.size(), 6u);
        const std::string quoted = shellQuoted(scratch.name);
        EXPECT_EQ(entries[0].message.rfind("tqlock: waiting for " + quoted + ": held by process " +
                                               std::to_string(holderPid) + " (its command: ",
                                           0),
                  0u)
            << entries[0].message;
        EXPECT_EQ(entries[1].message, "tqlock: " + quoted + " was abandoned: its work may be half done");
        EXPECT_EQ(entries[2].message.rfind("tqlock: took " + quoted + " after waiting ", 0), 0u) << entries[2].message;
        EXPECT_EQ(entries[3].message, retainedLine(scratch.name));
        EXPECT_EQ(entries[4].message.rfind("tqlock: running ", 0), 0u);
        EXPECT_EQ(entries[5].message, kReleasedLine);
        for (const tqtest::LogEntry &entry : entries)
            EXPECT_EQ(entry.mutex, std::optional<std::string>(scratch.name)) << entry.message;
        ASSERT_TRUE(entries[2].waitedMs.has_value());
        EXPECT_GE(*entries[2].waitedMs, 600) << "the holder died 700 ms after tqlock started";
        EXPECT_LE(*entries[2].waitedMs, elapsed);
        EXPECT_EQ(entries[2].abandoned, std::optional<bool>(true));
        EXPECT_FALSE(entries[0].waitedMs.has_value());
        EXPECT_FALSE(entries[1].waitedMs.has_value());
        EXPECT_EQ(entries[3].abandoned, std::optional<bool>(false)) << "the library found it taken by its thread";
    }
}

// A give-up of -n or -w ends a wait too: it carries how long tqlock waited.
TEST(TQLockLog, AGiveUpTellsHowLongTQLockWaited)
{
    Scratch scratch;
    Holder holder(scratch);
    const std::int64_t start = tqtest::monotonicMs();
    tqtest::ProgramOutput result = runTQLock(concat({"-w", "0.5", scratch.name}, helperCommand("exitWith", {"0"})));
    const std::int64_t elapsed = tqtest::monotonicMs() - start;
    EXPECT_EQ(result.status, 75) << result.err;
    holder.release();
    std::vector<tqtest::LogEntry> gaveUp;
    for (const tqtest::LogEntry &entry : tqtest::readLogStore(logging->store()))
        if (entry.message.rfind("tqlock: gave up on " + shellQuoted(scratch.name), 0) == 0)
            gaveUp.push_back(entry);
    ASSERT_EQ(gaveUp.size(), 1u);
    EXPECT_EQ(gaveUp[0].mutex, std::optional<std::string>(scratch.name));
    ASSERT_TRUE(gaveUp[0].waitedMs.has_value());
    EXPECT_GE(*gaveUp[0].waitedMs, 450);
    // Counted by the coarse clock, which may step once more than this one.
    EXPECT_LE(*gaveUp[0].waitedMs, elapsed + tqtest::coarseTickMs());
    EXPECT_EQ(gaveUp[0].abandoned, std::optional<bool>(false));
}

// With logging off, tqlock adds nothing: the store holds the library's
// trace lines alone, for a run and for a give-up.
TEST(TQLockLog, WithLoggingOffTQLockWritesNoLinesOfItsOwn)
{
    Scratch scratch;
    tqtest::TempDir noPreferences;
    const std::string store = scratch.file("off.jsonl");
    const tqtest::EnvironmentChanges off = {{"ULVAKIT_PREFERENCES_DIR", noPreferences.path()},
                                            {"KESTRUM_STORE", store}};
    EXPECT_EQ(runTQLock(concat({scratch.name}, helperCommand("exitWith", {"0"})), off).status, 0);
    Holder holder(scratch);
    EXPECT_EQ(runTQLock(concat({"-n", scratch.name}, helperCommand("exitWith", {"0"})), off).status, 75);
    holder.release();
    Lines messages = tqtest::readLogMessages(store);
    EXPECT_FALSE(messages.empty()) << "the trace lines are written regardless";
    for (const std::string &line : messages)
        EXPECT_EQ(line.rfind("defaults key ShouldLog in domain ", 0), 0u) << line;
}

}  // namespace
