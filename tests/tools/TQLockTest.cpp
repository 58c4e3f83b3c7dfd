// tqlock in real processes: its exit statuses and messages, the command and
// its arguments, interrupts passed on, a killed tqlock abandoning the mutex,
// two tqlocks taking turns, and what the command inherits. The commands are
// helpers of this test binary, so that the cases run the same under Wine.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../TQUtilities/LibraryFixture.h"
#include "LogStore.h"
#include "TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace tqlib;

LoggingEnvironment *const logging = LoggingEnvironment::install();

// tqlock's own preference domain turns its log on, in the same store.
class TQLockPreferences : public testing::Environment {
public:
    void SetUp() override { tqtest::writeFile(logging->file("tqlock.json"), "{\"ShouldLog\": \"yes\"}"); }
};
[[maybe_unused]] testing::Environment *const preferences = testing::AddGlobalTestEnvironment(new TQLockPreferences);

const bool kWindows =
#if defined(_WIN32)
    true;
#else
    false;
#endif

std::string binDir()
{
    return fs::path(tqtest::executablePath()).parent_path().string();
}

std::string tqlockPath()
{
    return (fs::path(binDir()) / TQLOCK_PROGRAM).string();
}

// The arguments that make tqlock run helper `name` of this binary.
std::vector<std::string> helperCommand(const std::string &name, const std::vector<std::string> &args = {})
{
    std::vector<std::string> command{tqtest::executablePath(), "--tq-helper", name};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string> &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

tqtest::ProgramOutput runTQLock(const std::vector<std::string> &args, const tqtest::EnvironmentChanges &env = {})
{
    std::optional<tqtest::ProgramOutput> result = tqtest::runProgram(tqlockPath(), args, env);
    if (!result) {
        ADD_FAILURE() << "tqlock did not start or did not end";
        return {};
    }
    return *result;
}

void appendLine(const std::string &path, const std::string &line)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << line << "\n";
}

// Polls for the file; false when it had not come after timeoutMs.
bool awaitFile(const std::string &path, int timeoutMs = 120000)
{
    return tqtest::waitForFile(path, timeoutMs);
}

// The store's lines of one process, without the log switch's trace line.
Lines linesOf(std::uint32_t pid)
{
    Lines lines;
    for (const std::string &line : messagesOf(logging->store(), pid))
        if (line.rfind("defaults key ", 0) != 0)
            lines.push_back(line);
    return lines;
}

// The processes whose retained line names the mutex, in the order they took it.
std::vector<std::uint32_t> takersOf(const std::string &text)
{
    std::vector<std::uint32_t> pids;
    for (const tqtest::LogEntry &entry : tqtest::readLogStore(logging->store()))
        if (entry.message == retainedLine(text))
            pids.push_back(static_cast<std::uint32_t>(entry.pid));
    return pids;
}

// Polls until process pid has logged its first line (after the trace line),
// and tells whether that line is `line`.
bool awaitFirstLine(std::uint32_t pid, const std::string &line)
{
    for (int waited = 0; waited < 60000; waited += 20) {
        Lines lines = linesOf(pid);
        if (!lines.empty())
            return lines.front() == line;
        tqtest::sleepMs(20);
    }
    return false;
}

// This process takes the mutex and tells whether it came at once: no back-off
// and no abandoned hold before it.
bool freeNow(const std::string &text)
{
    Name name = toName(text);
    size_t before = linesOf(tqtest::currentProcessId()).size();
    TQMutexHandle handle = nullptr;
    if (!TQLocalDatabaseRetain(name.c_str(), &handle))
        return false;
    TQLocalDatabaseRelease(handle);
    Lines lines = linesOf(tqtest::currentProcessId());
    return lines.size() == before + 2 && lines[before] == retainedLine(text);
}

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

#if !defined(_WIN32)
volatile std::sig_atomic_t gSignalSeen = 0;

// Writes READY once it catches SIGINT, SIGTERM and SIGHUP; on the first that
// comes it writes "signal N" to OUT and, with MODE "die", lets it end the
// process, otherwise exits 40 + N a little later.
TQ_TEST_HELPER(awaitSignal)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, [](int caught) { gSignalSeen = caught; });
    tqtest::writeFile(args.at(0), "ready");
    for (int i = 0; i < 60000 && !gSignalSeen; ++i)
        tqtest::sleepMs(1);
    int caught = gSignalSeen;
    if (!caught)
        return 3;
    tqtest::writeFile(args.at(1), "signal " + std::to_string(caught) + "\n");
    if (args.at(2) == "die") {
        std::signal(caught, SIG_DFL);
        std::raise(caught);
    }
    tqtest::sleepMs(200);
    return 40 + caught;
}
#endif

// A name of this run, and a file of this test's own.
struct Scratch {
    tqtest::TempDir dir;
    std::string name = uniqueName("tqlock");
    std::string file(const std::string &leaf) const { return dir.file(leaf); }
};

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
        {"no arguments", {}, 64, "tqlock: NAME and COMMAND are missing\nusage: tqlock "},
        {"no command", {name}, 64, "tqlock: COMMAND is missing\nusage: tqlock "},
        {"an unknown option", {"--fast", name, "x"}, 64, "tqlock: unknown option --fast\nusage: tqlock "},
        {"an empty name", {"", "x"}, 64, "tqlock: NAME is empty\nusage: tqlock "},
        // Could not acquire: a real holder would make tqlock wait its whole
        // 510 s schedule first, so a name the system refuses gives the
        // library's false result at once instead.
        {"a name the system refuses", concat({"a\\b"}, helperCommand("exitWith", {"0"})), 75,
         "tqlock: could not acquire a\\b\n"},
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

TEST(TQLockStatus, ANameThatIsNotUtf8IsAUsageError)
{
    if (kWindows)
        GTEST_SKIP() << "Windows hands tqlock its name in UTF-16";
    for (const std::string bytes : {"\xff", "ab\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80z"}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        tqtest::ProgramOutput result = runTQLock({bytes, "true"});
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.err, "tqlock: NAME is not valid UTF-8\nusage: tqlock [--help | --version] [--] NAME COMMAND [ARG...]\n");
    }
}

TEST(TQLockStatus, HelpAndVersionGoToStandardOutput)
{
    tqtest::ProgramOutput help = runTQLock({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: tqlock [--help | --version] [--] NAME COMMAND [ARG...]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("75"), std::string::npos) << "it lists the exit statuses";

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
    EXPECT_EQ(messagesOf(logging->store(), takers[0]),
              (Lines{traceLine("tqlock", "yes"), retainedLine(scratch.name), kReleasedLine}));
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

TEST(TQLockCommand, TheCommandInheritsNoDescriptorOfTheLock)
{
    if (kWindows)
        GTEST_SKIP() << "the Windows mutex handle is made not inheritable; /proc lists descriptors on Linux only";
    Scratch scratch;
    std::string listing = scratch.file("descriptors.txt");
    tqtest::ProgramOutput result = runTQLock(concat({scratch.name}, helperCommand("listDescriptors", {listing})));
    ASSERT_EQ(result.status, 0) << result.err;
    Lines targets = tqtest::readLines(listing);
    ASSERT_GE(targets.size(), 3u) << "the standard streams at least";
    for (const std::string &target : targets)
        EXPECT_EQ(target.find("namedmutex"), std::string::npos) << target;
}

// ------------------------------------------------------------ interrupts

TEST(TQLockInterrupts, AnInterruptReachesTheCommandAndTheMutexIsGivenBack)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Linux signals";
#else
    // Whatever this process was started with, tqlock starts with the defaults.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, SIG_DFL);
    struct Case {
        int signal;
        const char *mode;
        int status;
    };
    const Case cases[] = {
        {SIGTERM, "die", 128 + SIGTERM},  // the command ended by it: tqlock exits 128 + N
        {SIGINT, "die", 128 + SIGINT},
        {SIGHUP, "exit", 40 + SIGHUP},    // the command outlives it: tqlock waits and takes its status
        {SIGTERM, "exit", 40 + SIGTERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.signal) + " " + c.mode);
        Scratch scratch;
        std::string ready = scratch.file("ready");
        std::string seen = scratch.file("seen");
        tqtest::ChildProcess tqlock =
            tqtest::spawnProgram(tqlockPath(), concat({scratch.name}, helperCommand("awaitSignal", {ready, seen, c.mode})));
        ASSERT_TRUE(awaitFile(ready, 30000));
        ASSERT_EQ(kill(static_cast<pid_t>(tqlock.pid), c.signal), 0);
        EXPECT_EQ(tqtest::waitChild(tqlock), c.status);
        EXPECT_EQ(tqtest::readFile(seen), "signal " + std::to_string(c.signal) + "\n") << "passed on exactly once";
        EXPECT_EQ(linesOf(tqlock.pid), (Lines{retainedLine(scratch.name), kReleasedLine}));
        EXPECT_TRUE(freeNow(scratch.name));
    }
#endif
}

TEST(TQLockInterrupts, AKilledTQLockLeavesTheMutexAbandonedForTheNextTaker)
{
    Scratch scratch;
    std::string ready = scratch.file("ready");
    std::string stop = scratch.file("stop");
    // The command outlives its killed tqlock: stop it before the folder goes.
    struct StopCommand {
        std::string path;
        ~StopCommand()
        {
            tqtest::writeFile(path, "stop");
            tqtest::waitForFile(path + ".done", 30000);
        }
    } stopCommand{stop};

    tqtest::ChildProcess first =
        tqtest::spawnProgram(tqlockPath(), concat({scratch.name}, helperCommand("runUntil", {ready, stop})));
    ASSERT_TRUE(awaitFile(ready, 60000));
    // The next taker waits already (it has backed off once), so that the
    // mutex outlives the killed holder on Windows too, where a named object
    // lasts only as long as a handle to it.
    tqtest::ChildProcess next =
        tqtest::spawnProgram(tqlockPath(), concat({scratch.name}, helperCommand("exitWith", {"0"})));
    ASSERT_TRUE(awaitFirstLine(next.pid, backOffLine(4)));
    tqtest::killChild(first);

    EXPECT_EQ(tqtest::waitChild(next), 0);
    EXPECT_EQ(linesOf(first.pid), Lines{retainedLine(scratch.name)}) << "killed before it could release";
    EXPECT_EQ(linesOf(next.pid), (Lines{backOffLine(4), kAbandonedLine, retainedLine(scratch.name), kReleasedLine}));
    EXPECT_TRUE(freeNow(scratch.name)) << "the next taker's release freed it";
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

}  // namespace
