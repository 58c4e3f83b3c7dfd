// tqlog reading logs that the library really wrote: processes of this test
// binary hold, wait, are killed and fail, logging to one store; tqlog then
// reads the store back. Small hand-written logs cover what a real run cannot
// make at will: cut lines, a process id used again, a log without threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "LibraryFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tqlib;
using nlohmann::json;

// Feeds logs to tqlog and checks what it makes of them: JSON records, the text timeline, exit
// status and error text. Helper processes defined here take mutexes and log to a store; RealRun
// starts them once and its tests only read the result. The hand-written part builds most of its
// lines with storeLine and compares the records with expected ones. Both ways go through runTQLog,
// and records() turns the --json output into a list that only() filters. The environment is
// installed by this initialiser, before main starts.
LoggingEnvironment *const logging = LoggingEnvironment::install();

const bool kWindows =
#if defined(_WIN32)
    true;
#else
    false;
#endif

std::string tqlogPath()
{
    return (fs::path(tqtest::executablePath()).parent_path() / TQLOG_PROGRAM).string();
}

tqtest::ProgramOutput runTQLog(const std::vector<std::string> &args, const tqtest::EnvironmentChanges &env = {})
{
    std::optional<tqtest::ProgramOutput> result = tqtest::runProgram(tqlogPath(), args, env);
    if (!result) {
        ADD_FAILURE() << "tqlog did not start or did not end";
        return {};
    }
    return *result;
}

// tqlog --json's records.
std::vector<json> records(const std::vector<std::string> &args, const tqtest::EnvironmentChanges &env = {})
{
    std::vector<std::string> all{"--json"};
    all.insert(all.end(), args.begin(), args.end());
    tqtest::ProgramOutput output = runTQLog(all, env);
    EXPECT_EQ(output.status, 0) << output.err;
    std::vector<json> list;
    std::size_t start = 0;
    // The output holds one JSON record per line. A last line without its newline is read up to the
    // end of the text, and start = end + 1 then lies past the size, which ends the loop.
    while (start < output.out.size()) {
        std::size_t end = output.out.find('\n', start);
        if (end == std::string::npos)
            end = output.out.size();
        // With exceptions off a bad line becomes a discarded value, so the failure can quote the
        // line instead of ending the test with a parse error.
        json record = json::parse(output.out.substr(start, end - start), nullptr, false);
        EXPECT_FALSE(record.is_discarded()) << output.out.substr(start, end - start);
        list.push_back(record);
        start = end + 1;
    }
    return list;
}

std::vector<json> only(const std::vector<json> &list, const std::string &kind, const std::string &name = "")
{
    std::vector<json> chosen;
    // operator[] on a const json needs the key to exist, so this relies on tqlog giving each
    // record both "record" and "name"; the name may be null, hence the is_string test.
    for (const json &record : list)
        if (record["record"] == kind && (name.empty() || (record["name"].is_string() && record["name"] == name)))
            chosen.push_back(record);
    return chosen;
}

// ------------------------------------------------------------ helpers

// Holds NAME for MS milliseconds, saying so by writing READY (without MS: until killed).
TQ_TEST_HELPER(hold)
{
    if (args.size() < 3)
        return retainAndHold(args.at(0), args.at(1));
    const int ms = std::stoi(args.at(2));
    return retainAndHold(args.at(0), args.at(1), [ms] { tqtest::sleepMs(ms); });
}

// Retains NAME (waiting as long as the library does) and gives it back at once.
TQ_TEST_HELPER(retain)
{
    Name name = toName(args.at(0));
    TQMutexHandle handle = nullptr;
    // Status 2 means the library gave no mutex; the run below expects it from the refused name.
    if (!TQLocalDatabaseRetain(name.c_str(), &handle))
        return 2;
    TQLocalDatabaseRelease(handle);
    return 0;
}

// Retains NAME twice on one thread, then gives both back.
TQ_TEST_HELPER(retainTwice)
{
    Name name = toName(args.at(0));
    TQMutexHandle outer = nullptr, inner = nullptr;
    if (!TQLocalDatabaseRetain(name.c_str(), &outer))
        return 2;
    if (!TQLocalDatabaseRetain(name.c_str(), &inner))
        return 3;
    // Inner before outer: the test of the name taken twice expects the hold of depth 2 to end
    // first.
    TQLocalDatabaseRelease(inner);
    TQLocalDatabaseRelease(outer);
    return 0;
}

// ------------------------------------------------------------ a real run

// One run for the whole suite: a holder and a waiter that gets its turn; a
// holder that is killed while another process waits; a name the system
// refuses; a thread that takes its name twice.
class RealRun : public testing::Test {
protected:
    // Runs once before the first test of the suite, as the scenarios take seconds. They share one
    // store but use separate mutex names, so a test can pick out its own part.
    static void SetUpTestSuite()
    {
        dir_ = new tqtest::TempDir();
        store_ = dir_->file("run.jsonl");
        turns_ = uniqueName("turns");
        killed_ = uniqueName("killed");
        twice_ = uniqueName("twice");
        const tqtest::EnvironmentChanges env{{"KESTRUM_STORE", store_}};

        tqtest::ChildProcess first = tqtest::spawnHelper("hold", {turns_, dir_->file("first"), "3000"}, env);
        tqtest::ChildProcess doomed = tqtest::spawnHelper("hold", {killed_, dir_->file("doomed")}, env);
        // Both holders must have their names before the waiters start; otherwise a waiter could
        // take a free name at once and there would be no wait to record.
        ASSERT_TRUE(tqtest::waitForFile(dir_->file("first")));
        ASSERT_TRUE(tqtest::waitForFile(dir_->file("doomed")));
        // The first holder keeps its name for 3 s. A first wait of 2 s fails and the next, of 4 s,
        // covers the rest, so this waiter should log one back-off and then succeed.
        tqtest::ChildProcess second = tqtest::spawnHelper("retain", {turns_}, env);
        tqtest::ChildProcess finder = tqtest::spawnHelper("retain", {killed_}, env);
        // The finder's first wait (2 s) times out; it is in its second when
        // the holder dies.
        tqtest::sleepMs(2600);
        // doomed was given no duration, so it is still holding here and dies without releasing.
        tqtest::killChild(doomed);
        tqtest::waitChild(doomed);
        // The backslash stands inside the name after a prefix that is not one of the allowed ones,
        // so the retain fails and the helper ends with 2.
        tqtest::ChildProcess refused = tqtest::spawnHelper("retain", {"bad\\" + uniqueName("refused")}, env);
        tqtest::ChildProcess recursive = tqtest::spawnHelper("retainTwice", {twice_}, env);
        EXPECT_EQ(tqtest::waitChild(first), 0);
        EXPECT_EQ(tqtest::waitChild(second), 0);
        EXPECT_EQ(tqtest::waitChild(finder), 0);
        EXPECT_EQ(tqtest::waitChild(refused), 2);
        EXPECT_EQ(tqtest::waitChild(recursive), 0);
        pids_ = {{"first", first.pid}, {"second", second.pid}, {"doomed", doomed.pid},
                 {"finder", finder.pid}, {"refused", refused.pid}, {"recursive", recursive.pid}};
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static tqtest::TempDir *dir_;
    static std::string store_, turns_, killed_, twice_;
    static std::map<std::string, std::uint32_t> pids_;
};
tqtest::TempDir *RealRun::dir_ = nullptr;
std::string RealRun::store_, RealRun::turns_, RealRun::killed_, RealRun::twice_;
std::map<std::string, std::uint32_t> RealRun::pids_;

TEST_F(RealRun, AHolderAndAWaiterAreTwoHoldsInTurnAndAWaitWithItsBackOff)
{
    std::vector<json> list = records({store_});
    std::vector<json> holds = only(list, "hold", turns_);
    ASSERT_EQ(holds.size(), 2u) << store_;
    // Records come as holds end: the second's short hold can end before the
    // first's release line is written, so they are taken in the order they began.
    std::sort(holds.begin(), holds.end(), [](const json &a, const json &b) {
        // Comparing the text orders the times correctly as long as they share one fixed-width form
        // in one zone.
        return a["from"].get<std::string>() < b["from"].get<std::string>();
    });
    EXPECT_EQ(holds[0]["pid"], pids_["first"]);
    EXPECT_EQ(holds[0]["end"], "released");
    // The hold was asked to last 3000 ms; 100 ms are allowed for the distance between the real
    // steps and the logged ones.
    EXPECT_GE(holds[0]["ms"].get<std::int64_t>(), 2900);
    EXPECT_EQ(holds[0]["program"], programName());
    EXPECT_EQ(holds[1]["pid"], pids_["second"]);
    EXPECT_EQ(holds[1]["end"], "released");
    // The second takes the name when the first gives it back (each logs
    // its own step, so their times may differ by a moment).
    const std::string firstTo = holds[0]["to"], secondFrom = holds[1]["from"];
    EXPECT_GE(secondFrom, firstTo);
    EXPECT_LT(holds[1]["waited_ms"].get<std::int64_t>(), 4000);

    std::vector<json> waits = only(list, "wait", turns_);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0]["pid"], pids_["second"]);
    EXPECT_EQ(waits[0]["end"], "taken");
    ASSERT_EQ(waits[0]["backoffs"].size(), 1u);
    EXPECT_EQ(waits[0]["backoffs"][0]["seconds"], 4);
    // One retained line both ends the wait and begins the hold, so the two records share that
    // time, and the hold repeats the wait's length as waited_ms.
    EXPECT_EQ(waits[0]["to"], holds[1]["from"]);
    EXPECT_EQ(holds[1]["waited_ms"], waits[0]["ms"]);
    EXPECT_FALSE(waits[0]["ambiguous"].get<bool>());
    EXPECT_EQ(waits[0]["lines"].size(), 2u);
}

TEST_F(RealRun, AKilledHolderIsAHoldEndedByAbandonmentFoundByTheWaiter)
{
    std::vector<json> list = records({store_});
    std::vector<json> holds = only(list, "hold", killed_);
    // No sorting is needed here: the finder can only take the name once the doomed hold is over,
    // so that hold's record comes first.
    ASSERT_EQ(holds.size(), 2u);
    EXPECT_EQ(holds[0]["pid"], pids_["doomed"]);
    EXPECT_EQ(holds[0]["end"], "abandoned");
    EXPECT_EQ(holds[1]["pid"], pids_["finder"]);
    EXPECT_EQ(holds[1]["end"], "released");

    std::vector<json> found = only(list, "abandonment", killed_);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["pid"], pids_["finder"]);
    EXPECT_EQ(found[0]["holder"]["pid"], pids_["doomed"]);
    // A killed process logs nothing, so its hold is given the time at which the finder discovered
    // the abandonment, not the time of the kill.
    EXPECT_EQ(found[0]["time"], holds[0]["to"]);

    std::vector<json> waits = only(list, "wait", killed_);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0]["end"], "taken");
    // Finding the mutex abandoned still counts as getting it: the wait ends as "taken" and carries
    // the flag beside it.
    EXPECT_TRUE(waits[0]["abandoned"].get<bool>());
}

TEST_F(RealRun, ARefusedNameIsACreationFailureInWordsAndATakenTwiceNameHasDepthTwo)
{
    std::vector<json> list = records({store_});
    std::vector<json> failures = only(list, "creation-failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["pid"], pids_["refused"]);
    EXPECT_EQ(failures[0]["error"], 3);
    EXPECT_EQ(failures[0]["words"], "a backslash in the wrong place (only Global\\, Local\\ or Session\\ may lead)");
    EXPECT_TRUE(failures[0]["name"].is_null());  // the library's line does not name it

    std::vector<json> holds = only(list, "hold", twice_);
    ASSERT_EQ(holds.size(), 2u);
    // The inner hold ends first.
    EXPECT_EQ(holds[0]["depth"], 2);
    EXPECT_EQ(holds[1]["depth"], 1);
    EXPECT_EQ(holds[0]["end"], "released");
    EXPECT_EQ(holds[1]["end"], "released");
}

TEST_F(RealRun, TheTextTimelineHasALinePerEventAndASummaryPerName)
{
    tqtest::ProgramOutput output = runTQLog({store_});
    ASSERT_EQ(output.status, 0) << output.err;
    const std::string second = std::to_string(pids_["second"]);
    const std::string doomed = std::to_string(pids_["doomed"]);
    const std::string finder = std::to_string(pids_["finder"]);
    // The store names the thread of every entry: "PROGRAM (thread N)".
    const std::string byThread = " " + programName() + " (thread ";
    // Looks for before, then at least one digit, then after. The digits are the thread number,
    // which the test cannot know. When one occurrence does not fit, the search goes on from the
    // next character, so another line with the same beginning can still match.
    auto hasLine = [&](const std::string &before, const std::string &after) {
        for (std::size_t at = output.out.find(before); at != std::string::npos;
             at = output.out.find(before, at + 1)) {
            std::size_t digits = at + before.size();
            std::size_t end = output.out.find_first_not_of("0123456789", digits);
            if (end != std::string::npos && end > digits && output.out.compare(end, after.size(), after) == 0)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(hasLine("taken           " + turns_ + "  " + second + byThread, "): after waiting ")) << output.out;
    EXPECT_TRUE(hasLine("found abandoned " + killed_ + "  " + finder + byThread, "): found it abandoned by " + doomed))
        << output.out;
    // The question mark takes the place of the name that the creation failure lacks. The later
    // fragments come from the summary lines per name.
    for (const std::string &expected : std::vector<std::string>{"holder died     " + killed_ + "  " + doomed + " ",
          std::string("creation failed ?  ") + std::to_string(pids_["refused"]) + " ",
          "  " + turns_ + ": 2 holds, longest ", "  " + killed_ + ": 2 holds, ", "; 1 abandonment"})
        EXPECT_NE(output.out.find(expected), std::string::npos) << expected << "\n" << output.out;
}

TEST_F(RealRun, NamePidAndTimeChooseTheRecordsShown)
{
    std::vector<json> all = records({store_});
    std::vector<json> holds = only(all, "hold", turns_);
    ASSERT_EQ(holds.size(), 2u);
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const json &)> kept;
    };
    const std::uint32_t second = pids_["second"];
    // The end of the first hold is used as --since, so the boundary itself must be included for
    // that hold to stay.
    const std::string between = holds[0]["to"];
    const std::vector<Case> cases = {
        {{"--name", turns_}, [&](const json &r) { return r["name"] == turns_; }},
        {{"--pid", std::to_string(second)}, [&](const json &r) { return r["pid"] == second; }},
        // A hold that lasted until --since or later is kept: the first ended there.
        {{"--name", turns_, "--since", between}, [&](const json &r) { return r["name"] == turns_; }},
        {{"--name=" + turns_, "--until", "1970-01-02"}, [](const json &) { return false; }},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(store_);
        std::vector<json> shown = records(args);
        std::size_t expected = 0;
        for (const json &record : all)
            if (record["record"] != "summary" && c.kept(record))
                ++expected;
        // The equal count shows that nothing was lost, and the predicate that nothing wrong was
        // shown. Summaries are not events and are left out of both counts.
        std::size_t got = 0;
        for (const json &record : shown)
            if (record["record"] != "summary") {
                ++got;
                EXPECT_TRUE(c.kept(record)) << record.dump();
            }
        EXPECT_EQ(got, expected) << c.args[0];
    }
}

TEST_F(RealRun, RotatedAndCompressedPartsReadAsTheWholeStore)
{
    if (kWindows)
        GTEST_SKIP() << "compressed logs are read by the Linux build";
    const std::vector<std::string> lines = tqtest::readLines(store_);
    ASSERT_GT(lines.size(), 8u);
    tqtest::TempDir dir;
    const std::string current = dir.file("store.jsonl");
    std::string older, newer;
    // Splits by line, in order: of 9 lines, the first 4 go to the older part and the last 5 to the
    // newer. A hold may begin in one part and end in the other, so the parts must be joined in
    // time order to give the same records.
    for (std::size_t i = 0; i < lines.size(); ++i)
        (i < lines.size() / 2 ? older : newer) += lines[i] + "\n";
    tqtest::writeFile(current, newer);
    tqtest::writeFile(dir.file("older"), older);
    ASSERT_EQ(std::system(("gzip -c " + dir.file("older") + " > " + current + ".1.gz").c_str()), 0);

    std::vector<json> whole = records({store_});
    // Named in any order, and found beside KESTRUM_STORE without any FILE.
    EXPECT_EQ(records({current, current + ".1.gz"}), whole);
    EXPECT_EQ(records({}, {{"KESTRUM_STORE", current}}), whole);
}

// ------------------------------------------------------------ hand-written logs

std::string storeLine(const std::string &time, std::uint32_t pid, const std::string &process,
                      const std::string &message, std::int64_t thread = -1)
{
    json line;
    // time is minutes, seconds and milliseconds within one hour: "05:00.000" becomes
    // 2026-12-25T03:05:00.000Z.
    line["time"] = "2026-12-25T03:" + time + "Z";
    line["pid"] = pid;
    // A negative thread leaves the key out altogether, as in a log without threads.
    if (thread >= 0)
        line["thread"] = thread;
    line["process"] = process;
    line["facility"] = "TQLog";
    line["level"] = 5;
    line["message"] = message;
    // dump() escapes control characters and throws on bytes that are not UTF-8, so lines with such
    // bytes have to be written by hand.
    return line.dump();
}

struct Pairing {
    const char *what;
    std::vector<std::string> log;
    // The records expected, as "kind name end" (a mark: "kind name"), with
    // " ambiguous" where the pairing is not certain.
    std::vector<std::string> expected;
};

// Gives, for example, "hold db released" or, with a null name, "note ? ambiguous". Records without
// an "end", such as notes and release failures, get no ending word.
std::string shortForm(const json &record)
{
    std::string text = record["record"].get<std::string>();
    text += " " + (record["name"].is_string() ? record["name"].get<std::string>() : std::string("?"));
    if (record.contains("end"))
        text += " " + record["end"].get<std::string>();
    if (record["ambiguous"].get<bool>())
        text += " ambiguous";
    return text;
}

class HandWritten : public testing::TestWithParam<Pairing> {};

TEST_P(HandWritten, IsPairedOrSaidToBeAmbiguous)
{
    const Pairing &pairing = GetParam();
    tqtest::TempDir dir;
    std::string text;
    for (const std::string &line : pairing.log)
        text += line + "\n";
    tqtest::writeFile(dir.file("log"), text);
    // The order counts: records come as things end, and holds still open at the end of the log are
    // expected after the others.
    std::vector<std::string> got;
    for (const json &record : records({dir.file("log")}))
        if (record["record"] != "summary")
            got.push_back(shortForm(record));
    EXPECT_EQ(got, pairing.expected) << pairing.what;
}

const std::string kRetainedDb = retainedLine("db");
const std::string kRetainedOther = retainedLine("other");

// The release line names no mutex, so a release is matched through the process id and, where
// logged, the thread. That is why two names held by one process without threads give ambiguous
// pairings. A hold is "open" when the log stops before its end, and "unknown" when later lines
// show that it must have ended without saying when. In the case of missing back-off lines, 4 is
// followed by 32, so 8 and 16 are absent.
INSTANTIATE_TEST_SUITE_P(
    Logs, HandWritten,
    testing::Values(
        Pairing{"a cut line and garbage are notes; the entries after them are still read",
                {storeLine("00:00.000", 10, "sync", kRetainedDb), "{\"time\":\"2026-12-25T03:00:01.000Z\",\"pid\":1",
                 "\x01garbage", storeLine("00:02.000", 10, "sync", kReleasedLine)},
                {"note ? ambiguous", "note ? ambiguous", "hold db released"}},
        Pairing{"a process id used again by another program ends the first one's hold as unknown",
                {storeLine("00:00.000", 10, "sync", kRetainedDb), storeLine("05:00.000", 10, "backup", kRetainedDb)},
                {"hold db unknown ambiguous", "hold db open"}},
        Pairing{"a release with no retain in the log is a note",
                {storeLine("00:00.000", 10, "sync", kReleasedLine)},
                {"note ? ambiguous"}},
        Pairing{"without threads, the releases of a process that holds two names are both ambiguous",
                {storeLine("00:00.000", 10, "sync", kRetainedDb), storeLine("00:01.000", 10, "sync", kRetainedOther),
                 storeLine("00:02.000", 10, "sync", kReleasedLine), storeLine("00:03.000", 10, "sync", kReleasedLine)},
                {"hold other released ambiguous", "hold db released ambiguous"}},
        Pairing{"with threads, each release pairs with its own thread's hold",
                {storeLine("00:00.000", 10, "sync", kRetainedDb, 11),
                 storeLine("00:01.000", 10, "sync", kRetainedOther, 12),
                 storeLine("00:02.000", 10, "sync", kReleasedLine, 11),
                 storeLine("00:03.000", 10, "sync", kReleasedLine, 12)},
                {"hold db released", "hold other released"}},
        Pairing{"a release on a thread that holds nothing says which thread keeps the mutex",
                {storeLine("00:00.000", 10, "sync", kRetainedDb, 11),
                 storeLine("00:01.000", 10, "sync", kReleasedLine, 12)},
                {"note db ambiguous", "hold db open"}},
        Pairing{"a failed release leaves the hold open: the mutex stays its holder's",
                {storeLine("00:00.000", 10, "sync", kRetainedDb, 11),
                 storeLine("00:01.000", 10, "sync",
                           "TQLocalDatabaseRelease: failed to release local database mutex. Error: 288 (not the "
                           "thread that holds it)",
                           12)},
                {"release-failure db", "hold db open"}},
        Pairing{"a thread that takes its name again is one hold inside another",
                {storeLine("00:00.000", 10, "sync", kRetainedDb, 11), storeLine("00:01.000", 10, "sync", kRetainedDb, 11),
                 storeLine("00:02.000", 10, "sync", kReleasedLine, 11),
                 storeLine("00:03.000", 10, "sync", kReleasedLine, 11)},
                {"hold db released", "hold db released"}},
        Pairing{"a retain while another process holds the name, and no release of it follows",
                {storeLine("00:00.000", 10, "sync", kRetainedDb), storeLine("00:01.000", 20, "sync", kRetainedDb),
                 storeLine("00:02.000", 20, "sync", kReleasedLine)},
                {"hold db released", "hold db unknown ambiguous"}},
        Pairing{"the next taker's retained line before the holder's released line (as the journal may order them)",
                {storeLine("00:00.000", 10, "sync", kRetainedDb), storeLine("00:00.500", 20, "sync", backOffLine(4)),
                 storeLine("00:01.000", 20, "sync", kRetainedDb), storeLine("00:01.000", 10, "sync", kReleasedLine)},
                {"wait db taken", "hold db released", "hold db open"}},
        Pairing{"eight back-offs and the ceiling are a give-up after 510 s; the name is not in the library's lines",
                [] {
                    // Waits double from 2 s, and each line announces the next one: 4 << k gives 4
                    // for k = 0 and 512 for k = 7. The waits really made are 2, 4, 8 and so on up
                    // to 256, which add up to 510 s; the 512 s wait is the one refused.
                    std::vector<std::string> log;
                    for (int k = 0; k < 8; ++k)
                        log.push_back(storeLine("10:0" + std::to_string(k) + ".000", 30, "sync", backOffLine(4 << k)));
                    log.push_back(storeLine("10:09.000", 30, "sync", "Max wait time exceeded. Failing the sync"));
                    return log;
                }(),
                {"wait ? gave-up"}},
        Pairing{"missing back-off lines make the wait ambiguous",
                {storeLine("00:00.000", 30, "sync", backOffLine(4)), storeLine("00:14.000", 30, "sync", backOffLine(32)),
                 storeLine("00:15.000", 30, "sync", kRetainedDb)},
                {"wait db taken ambiguous", "hold db open"}},
        Pairing{"a failed wait keeps its error",
                {storeLine("00:00.000", 30, "sync", "Wait failed.  Error: 6. Failing Sync")},
                {"wait ? wait-failed"}}),
    [](const testing::TestParamInfo<Pairing> &info) { return "Case" + std::to_string(info.index); });

TEST(TQLogKinds, TheJournalsExportAndSyslogLinesReadAsTheStoreDoes)
{
    tqtest::TempDir dir;
    // The same two entries are written in three formats: a retain at 0.250 s and a release at
    // 3.500 s, 3250 ms apart. The journal counts microseconds since 1970, so 1798167600250000 is
    // 0.25 s after the full second worked out below. One of its messages is an array of byte
    // values, a form journalctl's JSON output can give instead of a string, and must be read like
    // one.
    const std::string store = storeLine("00:00.250", 42, "sync", kRetainedDb) + "\n" +
                              storeLine("00:03.500", 42, "sync", kReleasedLine) + "\n";
    // 2026-12-25T03:00:00Z is 1798167600 s after 1970.
    const std::string journal =
        "{\"__REALTIME_TIMESTAMP\":\"1798167600250000\",\"SYSLOG_IDENTIFIER\":\"TQLog\",\"_PID\":\"42\","
        "\"_COMM\":\"sync\",\"MESSAGE\":\"" + kRetainedDb + "\",\"_TRANSPORT\":\"syslog\"}\n"
        "{\"__REALTIME_TIMESTAMP\":\"1798167601000000\",\"SYSLOG_IDENTIFIER\":\"cron\",\"_PID\":\"7\","
        "\"MESSAGE\":\"another program\"}\n"
        "{\"__REALTIME_TIMESTAMP\":\"1798167603500000\",\"SYSLOG_IDENTIFIER\":\"TQLog\",\"_PID\":\"42\","
        "\"_COMM\":\"sync\",\"MESSAGE\":[84,81,76,111,99,97,108,68,97,116,97,98,97,115,101,82,101,108,101,97,115,101,"
        "58,32,114,101,108,101,97,115,101,100,32,108,111,99,97,108,32,100,97,116,97,98,97,115,101,32,109,117,116,101,"
        "120]}\n";
    // The offset +00:00 and six decimals must come to the same time as Z and three. The cron line,
    // here and in the journal, belongs to another program and must add nothing.
    const std::string syslog = "2026-12-25T03:00:00.250000+00:00 host TQLog[42]: " + kRetainedDb + "\n" +
                               "2026-12-25T03:00:01.000000+00:00 host cron[7]: another program\n" +
                               "2026-12-25T03:00:03.500000+00:00 host TQLog[42]: " + kReleasedLine + "\n";
    tqtest::writeFile(dir.file("store"), store);
    tqtest::writeFile(dir.file("journal"), journal);
    tqtest::writeFile(dir.file("syslog"), syslog);
    std::vector<json> fromStore = only(records({dir.file("store")}), "hold");
    ASSERT_EQ(fromStore.size(), 1u);
    // The journal's TID is the entry's thread.
    tqtest::writeFile(dir.file("journal-tid"),
                      "{\"__REALTIME_TIMESTAMP\":\"1798167600250000\",\"SYSLOG_IDENTIFIER\":\"TQLog\",\"_PID\":\"42\","
                      "\"TID\":\"43\",\"MESSAGE\":\"" + kRetainedDb + "\"}\n");
    // No release follows in this file, so the hold stays open, yet it must still be reported. The
    // thread arrives as a string and is expected as a number.
    std::vector<json> threaded = only(records({dir.file("journal-tid")}), "hold");
    ASSERT_EQ(threaded.size(), 1u);
    EXPECT_EQ(threaded[0]["thread"], 43);
    for (const char *kind : {"journal", "syslog"}) {
        std::vector<json> holds = only(records({dir.file(kind)}), "hold");
        ASSERT_EQ(holds.size(), 1u) << kind;
        // The program name is not compared: the syslog lines carry only the TQLog tag and the
        // process id.
        for (const char *key : {"name", "pid", "from", "to", "ms", "end"})
            EXPECT_EQ(holds[0][key], fromStore[0][key]) << kind << " " << key;
    }
}

TEST(TQLogCommandLine, WrongUseIsExitStatusTwoAndAMissingFileOne)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    tqtest::TempDir dir;
    // Month 13 has the right shape but is no date, and -3 must be taken as the value of --pid and
    // then refused. Only the file that cannot be found gives status 1, since the command itself
    // was well formed.
    const std::vector<Case> cases = {
        {{"--since", "soonish"}, 2, "--since takes a time as journalctl does"},
        {{"--until", "2026-13-01"}, 2, "--until takes a time as journalctl does"},
        {{"--pid", "-3"}, 2, "--pid takes a process id"},
        {{"--frobnicate"}, 2, "unknown option --frobnicate"},
        {{"--json", "--html", dir.file("page.html")}, 2, "exclude each other"},
        {{dir.file("absent")}, 1, "absent: "},
    };
    for (const Case &c : cases) {
        tqtest::ProgramOutput output = runTQLog(c.args);
        EXPECT_EQ(output.status, c.status) << c.args[0];
        EXPECT_NE(output.err.find(c.err), std::string::npos) << output.err;
    }
}

TEST(TQLogText, ControlCharactersFromTheLogDoNotReachTheTerminal)
{
    tqtest::TempDir dir;
    // The first sequence clears a terminal's screen and the second sets its title; they sit in the
    // process name and the mutex name, both of which are printed. storeLine stores them as JSON
    // escapes, so tqlog has the real bytes again after parsing.
    tqtest::writeFile(dir.file("log"), storeLine("00:00.000", 10, "sync\x1b[2J", retainedLine("db\x1b]0;owned\x07")) + "\n");
    tqtest::ProgramOutput output = runTQLog({dir.file("log")});
    EXPECT_EQ(output.out.find('\x1b'), std::string::npos) << output.out;
    EXPECT_NE(output.out.find("db\\x1b]0;owned\\x07  10 sync\\x1b[2J"), std::string::npos) << output.out;
}

// tqlock's lines (with the log on) name their mutex, shell-quoted.
TEST(TQLogTQLock, ASkippedJobIsAWaitNamedWithItsHolderAndARunJobJoinsItsHold)
{
    tqtest::TempDir dir;
    // In shell quoting, it's-db becomes 'it'\''s-db': the quote is closed, an escaped one is added
    // and the quote is opened again. tqlog must undo this to join tqlock's lines with the retained
    // line, which has the plain name.
    const std::string log =
        storeLine("00:00.000", 10, "tqlock", retainedLine("it's-db")) + "\n" +
        storeLine("00:00.002", 10, "tqlock", "tqlock: running 'sync-db' '--full' holding 'it'\\''s-db'") + "\n" +
        storeLine("00:30.000", 11, "tqlock",
                  "tqlock: gave up on 'it'\\''s-db' (-w 30): not running 'sync-db': held by process 10 (its command: "
                  "'sync-db' '--full')") + "\n" +
        storeLine("00:31.000", 12, "tqlock",
                  "tqlock: gave up on 'it'\\''s-db' (-n): not running 'true': held by another process") + "\n" +
        storeLine("00:40.000", 10, "tqlock", kReleasedLine) + "\n";
    tqtest::writeFile(dir.file("log"), log);
    std::vector<json> list = records({dir.file("log")});
    std::vector<json> waits = only(list, "wait", "it's-db");
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0]["end"], "skipped");
    // The log has no line for the start of the wait. It is derived from -w 30: given up at
    // 00:30.000, less 30 s, gives 00:00.000. With -n there is no waiting, hence the 0 below.
    EXPECT_EQ(waits[0]["ms"], 30000);
    EXPECT_EQ(waits[0]["holder"]["pid"], 10);
    EXPECT_EQ(waits[1]["end"], "skipped");
    EXPECT_EQ(waits[1]["ms"], 0);
    EXPECT_FALSE(waits[1].contains("holder"));
    std::vector<json> holds = only(list, "hold", "it's-db");
    ASSERT_EQ(holds.size(), 1u);
    // Retained, running and released: the running line joins the hold of the same process.
    ASSERT_EQ(holds[0]["lines"].size(), 3u);
    EXPECT_NE(holds[0]["lines"][1].get<std::string>().find("running 'sync-db'"), std::string::npos);
    // --utc keeps the times in the expected text the same whatever the machine's time zone.
    tqtest::ProgramOutput text = runTQLog({"--utc", dir.file("log")});
    EXPECT_NE(text.out.find("skipped         it's-db  11 tqlock: not running 'sync-db': held by process 10"),
              std::string::npos)
        << text.out;
    // The hold runs from 00:00.000 to 00:40.000, hence 40.0 s. tqlock's lines say "gave up", but
    // they count as skipped and not as give-ups.
    EXPECT_NE(text.out.find("  it's-db: 1 hold, longest 40.0 s by 10 tqlock from 2026-12-25T03:00:00.000Z; longest "
                            "wait 30.0 s by 11 tqlock from 2026-12-25T03:00:00.000Z; 0 give-ups, 2 skipped"),
              std::string::npos)
        << text.out;
}

TEST(TQLogText, JsonOutputIsValidJsonWhateverBytesTheLogHolds)
{
    tqtest::TempDir dir;
    // A name with a quote, a backslash, a control character and a byte that
    // is not UTF-8, as a damaged store could hold it.
    tqtest::writeFile(dir.file("log"),
                      "{\"time\":\"2026-12-25T03:00:00.000Z\",\"pid\":10,\"process\":\"sync\",\"facility\":\"TQLog\","
                      "\"level\":5,\"message\":\"" + retainedLine("a\\\"b\\\\c\\u0001d\xff") + "\"}\n");
    std::vector<json> holds = only(records({dir.file("log")}), "hold");
    ASSERT_EQ(holds.size(), 1u);
    // The literal is split because \x01d would be read as one hexadecimal escape, 0x1d. The byte
    // ff is replaced by U+FFFD, which is ef bf bd in UTF-8.
    EXPECT_EQ(holds[0]["name"], std::string("a\"b\\c\x01") + "d\xef\xbf\xbd");
}

}  // namespace
