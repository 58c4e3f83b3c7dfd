// tqlog reading logs that the library really wrote: processes of this test
// binary hold, wait, are killed and fail, logging to one store; tqlog then
// reads the store back. Small hand-written logs cover what a real run cannot
// make at will: cut lines, a process id used again, a log without threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <TextLayer/IsoTime.h>

#include "LibraryFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tqlib;
using nlohmann::json;

// The initializer runs at static initialization, before main enters the test runner, so the
// logging environment is in place by the time a test body or one of the helpers below logs its
// first line.
LoggingEnvironment *const logging = LoggingEnvironment::install();

using tqtest::kWindows;

// Milliseconds since 1970 of a time as tqlog's JSON gives it
// ("2026-12-22T15:39:20.123Z").
std::int64_t isoMs(const std::string &text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    // The count of converted fields must be 7, so a date without a time or a null written as text
    // gives -1 and fails the callers' checks for a time of at least 0. The final Z comes after the
    // last conversion and does not change the count. The fraction is read as a plain integer,
    // which is right for three digits: .250 is 250 ms, while .5 would be read as 5 ms.
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &year, &month, &day, &hour, &minute, &second, &ms) != 7)
        return -1;
    const std::int64_t days = textlayer::daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Days are 64-bit, which carries the whole sum past the range of int. For
    // 2026-12-25T03:00:00.250Z the parts are (days * 24 + 3) hours, then 0 minutes, then 250 ms,
    // together 1798167600250.
    return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
}

std::string tqlogPath()
{
    // The program is looked up beside the running test binary, so the tests exercise the tqlog of
    // the same build and do not depend on the working directory or on PATH.
    return (fs::path(tqtest::executablePath()).parent_path() / TQLOG_PROGRAM).string();
}

// Runs tqlog to its end and hands back exit status, standard output and standard error. The exit
// status is left to the caller, because some tests expect 1 or 2.
tqtest::ProgramOutput runTQLog(const std::vector<std::string> &args, const tqtest::EnvironmentChanges &env = {})
{
    std::optional<tqtest::ProgramOutput> result = tqtest::runProgram(tqlogPath(), args, env);
    if (!result) {
        // A value has to be returned here, which rules out the ASSERT macros. The failure is
        // recorded and the test goes on with an empty output, so its later checks may fail as a
        // consequence of this one.
        ADD_FAILURE() << "tqlog did not start or did not end";
        return {};
    }
    return *result;
}

// tqlog --json's records.
std::vector<json> records(const std::vector<std::string> &args, const tqtest::EnvironmentChanges &env = {})
{
    // The option goes in front of the caller's arguments, which may hold further options as well
    // as log files. Output is one JSON object per line, and the list keeps the order in which
    // tqlog printed them; several tests compare whole lists and depend on that.
    std::vector<std::string> all{"--json"};
    all.insert(all.end(), args.begin(), args.end());
    tqtest::ProgramOutput output = runTQLog(all, env);
    // Status 0 is part of what this helper checks. A test that expects records together with a
    // failing status has to call runTQLog and parse the lines itself, as the test with many logs
    // does.
    EXPECT_EQ(output.status, 0) << output.err;
    std::vector<json> list;
    std::size_t start = 0;
    while (start < output.out.size()) {
        std::size_t end = output.out.find('\n', start);
        if (end == std::string::npos)
            end = output.out.size();
        // With exceptions turned off, a line that is not JSON becomes a discarded value. The next
        // check then fails with the text of that line, where a throw would end the test without
        // showing it.
        json record = json::parse(output.out.substr(start, end - start), nullptr, false);
        EXPECT_FALSE(record.is_discarded()) << output.out.substr(start, end - start);
        list.push_back(record);
        start = end + 1;
    }
    return list;
}

// Picks the records of one kind, and of one name if a name is given, in their original order. The
// kind is tested first, so the name is looked up just in records of that kind. Those must have a
// "name" key, since reading an absent key of a const json is not allowed; its value may be null,
// and such a record matches no name.
std::vector<json> only(const std::vector<json> &list, const std::string &kind, const std::string &name = "")
{
    std::vector<json> chosen;
    for (const json &record : list)
        if (record["record"] == kind && (name.empty() || (record["name"].is_string() && record["name"] == name)))
            chosen.push_back(record);
    return chosen;
}

// ------------------------------------------------------------ helpers

// Holds NAME for MS milliseconds, saying so by writing READY (without MS: until killed).
TQ_TEST_HELPER(hold)
{
    // Two arguments mean a hold that lasts until the process is killed, three a hold of a set
    // length. The killed holder of the real run is started the first way, so that no release line
    // of its own can reach the log.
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
    // Status 2 stands for a retain that failed. The real run tells the refused name from the
    // others by it: that process must exit with 2, the waiting ones with 0.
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
    // The second take comes from the thread that already holds the mutex, so it must succeed at
    // once and not wait for itself. Its own status 3 separates a failure here from a failure of
    // the first take.
    if (!TQLocalDatabaseRetain(name.c_str(), &inner))
        return 3;
    // Inner before outer matters to the test that reads this log: it expects the record with depth
    // 2 to end first and the one with depth 1 after it.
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
    // Runs once, before the first test of the suite, and writes the one store that the tests then
    // read. The order is what makes the scene: both holders are known to hold before a waiter
    // starts, the kill falls while the finder waits, and the children have ended before a test
    // opens the store. The ASSERT lines return from this function early, which leaves the
    // remaining steps undone.
    static void SetUpTestSuite()
    {
        dir_ = new tqtest::TempDir();
        store_ = dir_->file("run.jsonl");
        // Mutex names are visible to other processes of the machine, so each role gets a name
        // unique to this run. A fixed name could meet a holder from another run and turn an
        // immediate take into a wait.
        turns_ = uniqueName("turns");
        killed_ = uniqueName("killed");
        twice_ = uniqueName("twice");
        // The children are pointed at a store of their own, so the records read from it come from
        // these six processes alone and the tests can count them exactly.
        const tqtest::EnvironmentChanges env{{"KESTRUM_STORE", store_}};

        // The length of 3 s is chosen against the library's waits. The second process starts once
        // this hold is ready, times out after 2 s, logs a back-off of 4 s and gets the name about
        // 1 s into it. That gives exactly one back-off and a total wait below 4 s, as the first
        // test expects.
        tqtest::ChildProcess first = tqtest::spawnHelper("hold", {turns_, dir_->file("first"), "3000"}, env);
        tqtest::ChildProcess doomed = tqtest::spawnHelper("hold", {killed_, dir_->file("doomed")}, env);
        // Without these two waits a waiter could take the name before its intended holder, and the
        // roles in the log would be swapped.
        ASSERT_TRUE(tqtest::waitForFile(dir_->file("first")));
        ASSERT_TRUE(tqtest::waitForFile(dir_->file("doomed")));
        tqtest::ChildProcess second = tqtest::spawnHelper("retain", {turns_}, env);
        tqtest::ChildProcess finder = tqtest::spawnHelper("retain", {killed_}, env);
        // The finder's first wait (2 s) times out; it is in its second when
        // the holder dies.
        tqtest::sleepMs(2600);
        tqtest::killChild(doomed);
        // The killed process is waited for without a check of its status, which says nothing
        // useful after a kill. Once this returns, the process is gone and its hold can be found
        // abandoned.
        tqtest::waitChild(doomed);
        // The backslash after "bad" makes the name one the system refuses. The unique part behind
        // it does not change that; it keeps the name from being shared with another run.
        tqtest::ChildProcess refused = tqtest::spawnHelper("retain", {"bad\\" + uniqueName("refused")}, env);
        tqtest::ChildProcess recursive = tqtest::spawnHelper("retainTwice", {twice_}, env);
        EXPECT_EQ(tqtest::waitChild(first), 0);
        EXPECT_EQ(tqtest::waitChild(second), 0);
        EXPECT_EQ(tqtest::waitChild(finder), 0);
        EXPECT_EQ(tqtest::waitChild(refused), 2);
        EXPECT_EQ(tqtest::waitChild(recursive), 0);
        // The roles are mapped to process ids for the tests. A test that asks for a role not
        // listed here would get 0 from the map and not an error, so a new role needs an entry.
        pids_ = {{"first", first.pid}, {"second", second.pid}, {"doomed", doomed.pid},
                 {"finder", finder.pid}, {"refused", refused.pid}, {"recursive", recursive.pid}};
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        // The pointer is reset so that the suite can be set up afresh when the test program
        // repeats its tests in one process.
        dir_ = nullptr;
    }
    // Static, because the suite's set-up has no fixture object and each test gets a new one. What
    // the set-up learned (paths, names, process ids) can reach the tests through these members
    // alone.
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
    // Fatal, because the lines below index the first two holds. A different count would read past
    // the end of the vector.
    ASSERT_EQ(holds.size(), 2u) << store_;
    // Records come as holds end: the second's short hold can end before the
    // first's release line is written, so they are taken in the order they began.
    std::sort(holds.begin(), holds.end(), [](const json &a, const json &b) {
        // The times are strings of one fixed width and in one zone, so comparing them as text
        // gives the same order as comparing them as times.
        return a["from"].get<std::string>() < b["from"].get<std::string>();
    });
    EXPECT_EQ(holds[0]["pid"], pids_["first"]);
    EXPECT_EQ(holds[0]["end"], "released");
    // The holder sleeps 3000 ms between its two log lines. The 100 ms below that allow for the
    // coarseness of sleeps and of the times in the log.
    EXPECT_GE(holds[0]["ms"].get<std::int64_t>(), 2900);
    EXPECT_EQ(holds[0]["program"], programName());
    EXPECT_EQ(holds[1]["pid"], pids_["second"]);
    EXPECT_EQ(holds[1]["end"], "released");
    // The second takes the name when the first gives it back. Each logs its
    // own step after it, so the second's line may come first by a moment:
    // the first's writing of its line, far less than its hold.
    const std::string firstTo = holds[0]["to"], secondFrom = holds[1]["from"];
    // Both times must have been readable first: isoMs gives -1 for text it cannot read, and with
    // two such values the comparison below would pass without proving anything.
    ASSERT_GE(isoMs(firstTo), 0) << firstTo;
    ASSERT_GE(isoMs(secondFrom), 0) << secondFrom;
    EXPECT_GE(isoMs(secondFrom), isoMs(firstTo) - 500) << secondFrom << " against " << firstTo;
    EXPECT_LT(holds[1]["waited_ms"].get<std::int64_t>(), 4000);

    // The second's wait. The first holder may show a wait of a clock tick
    // (Windows counts milliseconds in ticks of about 16), now that every
    // wait's length is in the log.
    std::vector<json> waits = only(list, "wait", turns_);
    // Drops just the short waits of other processes, those of a known length under 100 ms. A long
    // wait, or one of unknown length, by a process other than the second stays in the list and
    // makes the count below fail.
    waits.erase(std::remove_if(waits.begin(), waits.end(),
                               [&](const json &wait) {
                                   return wait["pid"] != pids_["second"] && wait["ms"].is_number() &&
                                          wait["ms"].get<std::int64_t>() < 100;
                               }),
                waits.end());
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0]["pid"], pids_["second"]);
    EXPECT_EQ(waits[0]["end"], "taken");
    ASSERT_EQ(waits[0]["backoffs"].size(), 1u);
    EXPECT_EQ(waits[0]["backoffs"][0]["seconds"], 4);
    // One retained line ends the wait and begins the hold, so the two times must be the same
    // string and the two lengths the same number, with no tolerance.
    EXPECT_EQ(waits[0]["to"], holds[1]["from"]);
    EXPECT_EQ(holds[1]["waited_ms"], waits[0]["ms"]);
    EXPECT_FALSE(waits[0]["ambiguous"].get<bool>());
    // The back-off line and the retained line are the evidence for this wait, and the record must
    // carry both.
    EXPECT_EQ(waits[0]["lines"].size(), 2u);
}

TEST_F(RealRun, AKilledHolderIsAHoldEndedByAbandonmentFoundByTheWaiter)
{
    std::vector<json> list = records({store_});
    std::vector<json> holds = only(list, "hold", killed_);
    // No sort is needed here. The doomed process's hold ends when the finder reports it, which is
    // before the finder can give the name back, so the order of ends is fixed.
    ASSERT_EQ(holds.size(), 2u);
    EXPECT_EQ(holds[0]["pid"], pids_["doomed"]);
    EXPECT_EQ(holds[0]["end"], "abandoned");
    EXPECT_EQ(holds[1]["pid"], pids_["finder"]);
    EXPECT_EQ(holds[1]["end"], "released");

    std::vector<json> found = only(list, "abandonment", killed_);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["pid"], pids_["finder"]);
    EXPECT_EQ(found[0]["holder"]["pid"], pids_["doomed"]);
    // A killed process writes no release line. The end given for its hold is therefore the moment
    // when the finder logged the abandonment, and the two records must agree on it to the
    // character.
    EXPECT_EQ(found[0]["time"], holds[0]["to"]);

    // The finder's wait; the doomed holder may have waited a moment too,
    // now that every wait's length is in the log.
    std::vector<json> waits = only(list, "wait", killed_);
    // Unlike the filter of the test before, this one drops other processes' waits whatever their
    // length, since the finder's wait is the subject here.
    waits.erase(std::remove_if(waits.begin(), waits.end(),
                               [&](const json &wait) { return wait["pid"] != pids_["finder"]; }),
                waits.end());
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0]["end"], "taken");
    EXPECT_TRUE(waits[0]["abandoned"].get<bool>());
}

TEST_F(RealRun, ARefusedNameIsACreationFailureInWordsAndATakenTwiceNameHasDepthTwo)
{
    std::vector<json> list = records({store_});
    // No name is given, so the count covers the whole store: the refused process must be the only
    // one that failed to create its mutex.
    std::vector<json> failures = only(list, "creation-failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["pid"], pids_["refused"]);
    EXPECT_EQ(failures[0]["error"], 3);
    EXPECT_EQ(failures[0]["words"], "a backslash in the wrong place (only Global\\, Local\\ or Session\\ may lead)");
    // A search backwards from position 0 can match at the start alone, so this is a test for the
    // prefix. The rest of the name is unique to the run and is not known here.
    EXPECT_EQ(failures[0]["name"].get<std::string>().rfind("bad\\", 0), 0u) << failures[0].dump();  // the line's field

    std::vector<json> holds = only(list, "hold", twice_);
    // Both holds belong to one process and one name, so it is the depth that tells them apart: 1
    // for the outer take, 2 for the take inside it.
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
    // A thread number cannot be foretold, so a line is matched in two halves with digits between
    // them. For "taken ... (thread 4711): after waiting", the first half ends before 4711 and the
    // second begins at the closing bracket. At least one digit is required, and the search goes on
    // to later places if the text after the digits differs, because the same event may be listed
    // for one process more than once.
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
    // These parts of the output can be matched as fixed text. The spaces after the event words
    // count, because the timeline pads that column to a fixed width. The last two expected strings
    // come from the summary, where each name has its number of holds and abandonments.
    for (const std::string &expected : std::vector<std::string>{"holder died     " + killed_ + "  " + doomed + " ",
          std::string("creation failed bad\\"),
          "  " + turns_ + ": 2 holds, longest ", "  " + killed_ + ": 2 holds, ", "; 1 abandonment"})
        EXPECT_NE(output.out.find(expected), std::string::npos) << expected << "\n" << output.out;
}

TEST_F(RealRun, NamePidAndTimeChooseTheRecordsShown)
{
    // The unfiltered records are the measure for the whole test. Each case says which of them its
    // options should keep, so what is expected follows the real run and need not be written out by
    // hand.
    std::vector<json> all = records({store_});
    std::vector<json> holds = only(all, "hold", turns_);
    ASSERT_EQ(holds.size(), 2u);
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const json &)> kept;
    };
    const std::uint32_t second = pids_["second"];
    // The end of the first hold serves as the time limit, which puts one record exactly on the
    // edge. It tests that the limit itself is included.
    const std::string between = holds[0]["to"];
    const std::vector<Case> cases = {
        {{"--name", turns_}, [&](const json &r) { return r["name"] == turns_; }},
        {{"--pid", std::to_string(second)}, [&](const json &r) { return r["pid"] == second; }},
        // A hold that lasted until --since or later is kept: the first ended there.
        {{"--name", turns_, "--since", between},
         [&](const json &r) {
             if (r["name"] != turns_)
                 return false;
             // Holds and waits have a "to", single events have a "time". A hold still open has no
             // string there and counts as lasting beyond the limit, so it is kept.
             const json end = r.contains("to") ? r["to"] : r.value("time", json());
             return !end.is_string() || end.get<std::string>() >= between;
         }},
        {{"--name=" + turns_, "--until", "1970-01-02"}, [](const json &) { return false; }},
    };
    // Two checks work together. Each record shown must fit the case, and their number must equal
    // the number of fitting records in the full list, so neither an extra record nor a lost one
    // can pass. Summaries are left out on both sides because they are not events of the log.
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(store_);
        std::vector<json> shown = records(args);
        std::size_t expected = 0;
        for (const json &record : all)
            if (record["record"] != "summary" && c.kept(record))
                ++expected;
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
    // The store is cut in half below, so there must be enough lines for both parts to hold real
    // entries and for events to span the cut.
    ASSERT_GT(lines.size(), 8u);
    tqtest::TempDir dir;
    const std::string current = dir.file("store.jsonl");
    std::string older, newer;
    // The conditional picks the string to append to, so the first half goes to the older part and
    // the rest to the newer one. With 9 lines, 4 are older and 5 newer. An event that starts in
    // one part and ends in the other can be paired if the older part is read first.
    for (std::size_t i = 0; i < lines.size(); ++i)
        (i < lines.size() / 2 ? older : newer) += lines[i] + "\n";
    tqtest::writeFile(current, newer);
    tqtest::writeFile(dir.file("older"), older);
    // The compressed part gets the name of the store plus .1.gz, which is how tqlog recognizes it
    // as the store's older part. The plain copy named "older" stays in the folder too; if it were
    // read as well, its entries would come twice and the comparisons would fail.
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
    // The caller gives minutes, seconds and milliseconds, and the day and the hour are fixed:
    // "00:02.000" becomes 2026-12-25T03:00:02.000Z. Dumping through the JSON library also escapes
    // quotes and control characters in a message, so a log line stays one valid line.
    json line;
    line["time"] = "2026-12-25T03:" + time + "Z";
    line["pid"] = pid;
    // A negative thread leaves the key out altogether, which stands for a log that does not say
    // which thread wrote an entry. Zero would still be written as a thread.
    if (thread >= 0)
        line["thread"] = thread;
    line["process"] = process;
    line["facility"] = "TQLog";
    line["level"] = 5;
    line["message"] = message;
    return line.dump();
}

// One hand-written log and what tqlog must make of it. The expected list is compared in order, so
// it has to follow the order of the output: finished events as they end, holds still open after
// them.
struct Pairing {
    const char *what;
    std::vector<std::string> log;
    // The records expected, as "kind name end" (a mark: "kind name"), with
    // " ambiguous" where the pairing is not certain.
    std::vector<std::string> expected;
};

// Reduces a record to the words a Pairing is written in, such as "hold db released" or "wait ?
// gave-up", where the question mark stands for a name the log does not give. The "ambiguous" key
// is read without a check for its presence, so the caller leaves out summaries first.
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
    // The log is written exactly as listed, cut lines and garbage included, and goes through the
    // real program. The summary records are skipped, and the others must match in number, order
    // and wording.
    const Pairing &pairing = GetParam();
    tqtest::TempDir dir;
    std::string text;
    for (const std::string &line : pairing.log)
        text += line + "\n";
    tqtest::writeFile(dir.file("log"), text);
    std::vector<std::string> got;
    for (const json &record : records({dir.file("log")}))
        if (record["record"] != "summary")
            got.push_back(shortForm(record));
    EXPECT_EQ(got, pairing.expected) << pairing.what;
}

// These lines come from retainedLine, which needs the name alone. A case that wants another holder
// changes the process id or the thread around the same text.
const std::string kRetainedDb = retainedLine("db");
const std::string kRetainedOther = retainedLine("other");

// The cases differ in what the log can prove. Process 10 takes db at 0 s and other at 1 s and
// releases at 2 s and 3 s: without threads either release could be either name's, so both holds
// are ambiguous. With threads 11 and 12 on the lines, the release at 2 s belongs to db and the one
// at 3 s to other. A process id that returns under another program's name ends the earlier hold as
// unknown, because the first process cannot still be running.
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
                    // Built by a function called on the spot, since the lines follow a rule. The
                    // back-offs double from 4 << 0 = 4 to 4 << 7 = 512 seconds. The entries stand
                    // one second apart, far closer than real waits, which does not matter here
                    // because the case checks how the wait ended and not its length.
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

// Three processes take one name in turn, each logging to a store of its
// own; the first store is rotated twice. Named together, the stores are
// read as the one log of all their lines in time order: every hold ends
// at its own release, before the next process takes the name.
TEST(TQLogLogs, SeveralLogsAreMergedByTimeWithEachOnesPartsOldestFirst)
{
    tqtest::TempDir dir;
    std::vector<std::string> all;
    std::map<int, std::vector<std::string>> ofLog;
    // Each turn takes two seconds: the retain at an even second, the release one second later.
    // Turn 4, for example, goes to log 1 with process 20, retained at 8 s and released at 9 s.
    // With 30 turns over three logs, each log gets 10 holds or 20 lines.
    for (int turn = 0; turn < 30; ++turn) {
        const int log = turn % 3;
        const std::uint32_t pid = 10 + 10 * static_cast<std::uint32_t>(log);
        const auto at = [](int second) {
            return (second < 60 ? "00:" : "01:") + std::string(second % 60 < 10 ? "0" : "") +
                   std::to_string(second % 60) + ".000";
        };
        for (const std::string &line : {storeLine(at(2 * turn), pid, "sync", kRetainedDb),
                                        storeLine(at(2 * turn + 1), pid, "sync", kReleasedLine)}) {
            // Every line goes both to the combined log and to the log of its process. The turns
            // run forward in time, so the combined one is in time order without sorting and can
            // serve as the reference.
            all.push_back(line);
            ofLog[log].push_back(line);
        }
    }
    const auto text = [](std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
        std::string joined;
        for (auto line = from; line != to; ++line)
            joined += *line + "\n";
        return joined;
    };
    const std::vector<std::string> &first = ofLog[0];
    const std::string a = dir.file("a.jsonl");
    tqtest::writeFile(a, text(first.begin() + 14, first.end()));
    tqtest::writeFile(a + ".1", text(first.begin() + 6, first.begin() + 14));
    tqtest::writeFile(kWindows ? a + ".2" : dir.file("oldest"), text(first.begin(), first.begin() + 6));
    if (!kWindows) {
        // On this side the oldest part is compressed and the middle one is plain, so one log mixes
        // both kinds. The uncompressed source has a name that does not link it to the log.
        ASSERT_EQ(std::system(("gzip -c " + dir.file("oldest") + " > " + a + ".2.gz").c_str()), 0);
    }
    tqtest::writeFile(dir.file("b.jsonl"), text(ofLog[1].begin(), ofLog[1].end()));
    tqtest::writeFile(dir.file("c.jsonl"), text(ofLog[2].begin(), ofLog[2].end()));
    tqtest::writeFile(dir.file("whole"), text(all.begin(), all.end()));

    const std::vector<json> whole = records({dir.file("whole")});
    const std::vector<json> holds = only(whole, "hold", "db");
    // The reference itself is checked before it is used. If the combined log did not give 30 clean
    // holds, equal results from the separate logs would prove little.
    ASSERT_EQ(holds.size(), 30u);
    for (const json &hold : holds)
        EXPECT_EQ(hold["end"], "released") << hold.dump();
    // The stores in any order, the newest part naming the rotated log.
    EXPECT_EQ(records({a, dir.file("b.jsonl"), dir.file("c.jsonl")}), whole);
    EXPECT_EQ(records({dir.file("c.jsonl"), dir.file("b.jsonl"), a}), whole);
}

// Many logs are opened side by side, ahead of their turn. What they show is
// what one log of the same entries shows, whichever thread opened which
// (rotated parts found beside a log or named out of their order among
// them), and a log that cannot be read is said in the order it was named.
TEST(TQLogLogs, ManyLogsReadAtOnceShowWhatOneLogOfTheirEntriesShows)
{
    // The second case needs more open files than the first and large ones among them, so that logs
    // are still unfinished when their turn in the merge comes. A count of 0 marks a case that is
    // left out on this platform.
    struct Case {
        const char *what;
        int logs;
        int large;  // of them, larger than their first read: still open while they wait for their turn
    };
    // A Windows command line holds a few hundred of these names.
    const Case cases[] = {{"small logs", kWindows ? 60 : 400, 0},
                          {"more logs kept open than are opened ahead", kWindows ? 0 : 2100, 300}};
    // Turns milliseconds into the minutes and seconds that storeLine takes: 405 becomes
    // "00:00.405". The largest value used is 4199, well within the hour that storeLine fixes.
    const auto at = [](int ms) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d.%03d", ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
        return std::string(text);
    };
    for (const Case &c : cases) {
        if (c.logs == 0)
            continue;
        SCOPED_TRACE(c.what);
        tqtest::TempDir dir;
        // Log k holds its own name from k ms until every log has taken its
        // own, so the merge goes through all of them twice.
        std::string whole;
        // The closing lines are kept apart while the logs are written, because in the combined log
        // they must come after the opening lines of all logs. With 400 logs, log 5 opens at 5 ms
        // and closes at 405 ms, after log 399 has opened.
        std::vector<std::string> ends;
        std::vector<std::string> names;
        const std::string filler(180, 'x');
        for (int log = 0; log < c.logs; ++log) {
            const std::uint32_t pid = 1000 + static_cast<std::uint32_t>(log);
            const std::string name = "db-" + std::to_string(log);
            const std::string first = storeLine(at(log), pid, "sync", retainedLine(name)) + "\n";
            std::string text = first;
            whole += first;
            // Another program's lines make a large log larger than the read
            // each of 2,100 logs is given at first.
            for (int k = 0; log < c.large && k < 100; ++k)
                text += "{\"time\":\"2026-12-25T03:" + at(log) + "Z\",\"pid\":7,\"process\":\"cron\","
                        "\"facility\":\"cron\",\"level\":5,\"message\":\"" + filler + "\"}\n";
            const std::string last = storeLine(at(c.logs + log), pid, "sync", kReleasedLine) + "\n";
            text += last;
            ends.push_back(last);
            const std::string path = dir.file("store-" + std::to_string(log) + ".jsonl");
            names.push_back(path);
            // The first log's opening line moves to its oldest part and the part between is empty.
            // The hold pairs up only if tqlog finds the oldest part by itself and is not stopped
            // by the empty one, as just the newest part is named on the command line.
            if (log == 0) {
                // A rotated log named by its newest part: its older parts,
                // one of them compressed, are found beside it.
                tqtest::writeFile(path + ".1", "");
                tqtest::writeFile(kWindows ? path + ".2" : dir.file("oldest"), first);
                if (!kWindows) {
                    ASSERT_EQ(std::system(("gzip -c " + dir.file("oldest") + " > " + path + ".2.gz").c_str()), 0);
                }
                text = text.substr(first.size());
            } else if (log == 1) {
                // A rotated log named by both its parts, newest first.
                tqtest::writeFile(path + ".1", first);
                // The older part is named after the newer one, so taking the arguments as they
                // come would put the release before its retain. The name list is now one longer
                // than the number of logs.
                names.push_back(path + ".1");
                text = text.substr(first.size());
            }
            tqtest::writeFile(path, text);
        }
        for (const std::string &last : ends)
            whole += last;
        tqtest::writeFile(dir.file("whole"), whole);
        const std::vector<json> expected = records({dir.file("whole")});
        // Each log contributes one hold, so this count shows that the reference is complete before
        // the many logs are compared with it.
        ASSERT_EQ(only(expected, "hold").size(), static_cast<std::size_t>(c.logs));
        EXPECT_EQ(records(names), expected);

        // A missing log and a folder among them, named in that order.
        std::vector<std::string> withBad = names;
        // The absent file goes in at a third of the list and the folder at two thirds. With 400
        // logs these are positions 133 and 266, so the absent file comes first on the command line
        // and readable logs stand before, between and after the two.
        withBad.insert(withBad.begin() + c.logs / 3, dir.file("missing"));
        const std::string folderName = dir.file("logs.d");
        fs::create_directory(folderName);
        withBad.insert(withBad.begin() + 2 * c.logs / 3, folderName);
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), withBad.begin(), withBad.end());
        const tqtest::ProgramOutput output = runTQLog(args);
        // One unreadable log is enough for status 1, yet the records of the readable ones are
        // still printed. That is why the output is parsed here and not through records, which
        // insists on status 0.
        EXPECT_EQ(output.status, 1);
        const std::size_t missing = output.err.find(dir.file("missing") + ": ");
        const std::size_t folder = output.err.find(folderName + ": a directory, not a log");
        EXPECT_NE(missing, std::string::npos) << output.err;
        EXPECT_NE(folder, std::string::npos) << output.err;
        // The logs are opened side by side, so the failures may be met in either order. The
        // messages must nevertheless follow the command line.
        EXPECT_LT(missing, folder) << output.err;
        // Counting line ends proves that there are two messages and no more: nothing about the
        // good logs and no failure told twice.
        EXPECT_EQ(std::count(output.err.begin(), output.err.end(), '\n'), 2) << output.err;
        std::vector<json> shown;
        for (std::size_t start = 0; start < output.out.size();) {
            const std::size_t end = output.out.find('\n', start);
            shown.push_back(json::parse(output.out.substr(start, end - start), nullptr, false));
            start = end == std::string::npos ? output.out.size() : end + 1;
        }
        // The two failures must cost nothing: the records are the same, in the same order, as
        // without the bad names.
        EXPECT_EQ(shown, expected);
    }
}

TEST(TQLogKinds, TheJournalsExportAndSyslogLinesReadAsTheStoreDoes)
{
    tqtest::TempDir dir;
    // The same hold is written in three formats, from 0.250 s to 3.500 s, so its length is 3250 ms
    // in each. The journal counts in microseconds since 1970, which makes the start 1798167600 s
    // plus 250000. One of its messages is given as an array of byte values, which the journal's
    // JSON may use in place of a string, and it must be read like the text.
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
    // In this format the program's tag and process id stand in the line itself, and the time
    // carries a zone offset. A line of another program lies between the two, as in the journal.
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
    std::vector<json> threaded = only(records({dir.file("journal-tid")}), "hold");
    ASSERT_EQ(threaded.size(), 1u);
    // The process id is 42 and the thread 43, so a reader that took the process id for the thread
    // would be caught.
    EXPECT_EQ(threaded[0]["thread"], 43);
    // Only fields that all three formats can give are compared. The program is not among them,
    // because the syslog lines carry the tag TQLog and no name of the process.
    for (const char *kind : {"journal", "syslog"}) {
        std::vector<json> holds = only(records({dir.file(kind)}), "hold");
        ASSERT_EQ(holds.size(), 1u) << kind;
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
    // Status 2 is for arguments that cannot be understood, status 1 for a log that cannot be read.
    // The second case has the form of a date but a month 13, so the check must go beyond the form.
    // Messages are compared in part, since the full text may hold paths.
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

// Without a FILE, a store that is named but missing is said, with what named
// it (on Linux) as the log client tells it: the variable, set and not empty,
// over the user's preference.
TEST(TQLogCommandLine, AMissingStoreIsSaidWithWhatNamedIt)
{
    tqtest::TempDir dir;
    const std::string byVariable = dir.file("by-variable.jsonl");
    const std::string byPreference = dir.file("by-preference.jsonl");
    // The preference is a JSON file named after its domain, in the folder that the environment
    // variable points to. Neither of the two stores is created, so whichever one is chosen, tqlog
    // must report it as absent.
    tqtest::writeFile(dir.file("Kestrum.json"), json{{"Store", byPreference}}.dump());
    // An empty folder stands for a user with no preference set. It keeps the real preferences of
    // the person running the tests out of the result.
    tqtest::TempDir nothing;
    struct Case {
        const char *what;
        // Absent and empty are different cases here. No value takes the variable out of the
        // child's environment, while an empty string sets it to nothing; both must let the
        // preference decide.
        std::optional<std::string> variable;
        std::string preferences;  // the preference folder
        std::string store;
        const char *namedBy;
    };
    const std::vector<Case> cases = {
        {"the variable alone", byVariable, nothing.path(), byVariable, "named by KESTRUM_STORE"},
        {"the variable over the preference", byVariable, dir.path(), byVariable, "named by KESTRUM_STORE"},
        {"the preference alone", std::nullopt, dir.path(), byPreference,
         "named by the preference Store of the domain Kestrum"},
        {"the preference under an empty variable", std::string(), dir.path(), byPreference,
         "named by the preference Store of the domain Kestrum"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tqtest::ProgramOutput output =
            runTQLog({}, {{"KESTRUM_STORE", c.variable}, {"ULVAKIT_PREFERENCES_DIR", c.preferences}});
        EXPECT_EQ(output.status, 1);
        const std::string namedBy = kWindows ? std::string() : std::string(" (") + c.namedBy + ")";
        // The whole message is compared, so an additional line or a second candidate store would
        // fail the test as well. The part in brackets is built empty for Windows, where tqlog does
        // not say what named the store.
        EXPECT_EQ(output.err, "tqlog: no log found on this machine: the log goes to the store " + c.store + namedBy +
                                  ", which does not exist\n");
        EXPECT_EQ(output.out, "");
    }
}

TEST(TQLogText, ControlCharactersFromTheLogDoNotReachTheTerminal)
{
    tqtest::TempDir dir;
    // Both the program's name and the mutex's name carry terminal control sequences. In the file
    // they are JSON escapes, so the line is valid and tqlog gets the real control characters when
    // it reads it.
    tqtest::writeFile(dir.file("log"), storeLine("00:00.000", 10, "sync\x1b[2J", retainedLine("db\x1b]0;owned\x07")) + "\n");
    tqtest::ProgramOutput output = runTQLog({dir.file("log")});
    EXPECT_EQ(output.out.find('\x1b'), std::string::npos) << output.out;
    // The characters are shown as visible text and not dropped, so a reader can still tell what
    // the log held.
    EXPECT_NE(output.out.find("db\\x1b]0;owned\\x07  10 sync\\x1b[2J"), std::string::npos) << output.out;
}

// tqlock's lines (with the log on) name their mutex, shell-quoted.
TEST(TQLogTQLock, ASkippedJobIsAWaitNamedWithItsHolderAndARunJobJoinsItsHold)
{
    tqtest::TempDir dir;
    // The quoted form 'it'\''s-db' is how a shell writes it's-db, and tqlog must undo it to join
    // these lines with the retained line, which has the bare name. Process 10 holds from 0 to 40
    // s, 11 gives up after its limit of 30 s, and 12 asks without waiting.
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
    // The log has no line for the start of this wait. Its length comes from the -w 30 in the
    // message, which puts the start at 0 s, 30 s before the line; the summary checked below gives
    // that time as the start of the longest wait.
    EXPECT_EQ(waits[0]["ms"], 30000);
    EXPECT_EQ(waits[0]["holder"]["pid"], 10);
    EXPECT_EQ(waits[1]["end"], "skipped");
    EXPECT_EQ(waits[1]["ms"], 0);
    // The second give-up speaks of another process without an id. The record then has no holder at
    // all, although the log would allow a guess at process 10.
    EXPECT_FALSE(waits[1].contains("holder"));
    std::vector<json> holds = only(list, "hold", "it's-db");
    ASSERT_EQ(holds.size(), 1u);
    // The retained line, the line about the running command and the release line all belong to the
    // one hold, so the command can be read from the hold's record.
    ASSERT_EQ(holds[0]["lines"].size(), 3u);
    EXPECT_NE(holds[0]["lines"][1].get<std::string>().find("running 'sync-db'"), std::string::npos);
    // Times are asked for in UTC so that the text does not depend on the time zone of the machine
    // that runs the test.
    tqtest::ProgramOutput text = runTQLog({"--utc", dir.file("log")});
    EXPECT_NE(text.out.find("skipped         it's-db  11 tqlock: not running 'sync-db': held by process 10"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  it's-db: 1 hold, longest 40.0 s by 10 tqlock from 2026-12-25T03:00:00.000Z; longest "
                            "wait 30.0 s by 11 tqlock from 2026-12-25T03:00:00.000Z; 0 give-ups, 2 skipped"),
              std::string::npos)
        << text.out;
}

// The Python module's lines for its own timed waits, with the fields as it
// writes them and, for the give-up, without: a taken wait as long as its
// line says (not the 0 ms of the retain after it), the abandonment it found,
// and a give-up with its holder.
TEST(TQLogPython, ATimedWaitIsAsLongAsItsOwnLineSaysAndAGiveUpIsAGiveUp)
{
    // Builds a normal entry and then lays the given fields over it. The thread is the process id
    // plus one, which is why process 30 appears with thread 31 in the text output further down.
    auto line = [](const std::string &time, std::uint32_t pid, const std::string &message, const json &fields) {
        json entry = json::parse(storeLine(time, pid, "python3", message, pid + 1));
        for (const auto &item : fields.items())
            entry[item.key()] = item.value();
        return entry.dump() + "\n";
    };
    auto ended = [](int waited, bool abandoned) {
        return json{{"mutex", "it's-db"}, {"waitedMs", waited}, {"abandoned", abandoned}};
    };
    const json about = {{"mutex", "it's-db"}};
    const std::string holderLine = storeLine("00:00.000", 10, "sync", retainedLine("it's-db")) + "\n";
    // 20 waits 2.5 s and finds the holder, 10, dead; 30 gives up after 1.5 s
    // (its line with the fields), 40 after 0.75 s (without them).
    const std::string log =
        holderLine +
        line("00:00.500", 20, "python: waiting for 'it'\\''s-db': held by process 10 for 0 s", about) +
        line("00:01.000", 30, "python: waiting for 'it'\\''s-db': held by process 10 for 1 s", about) +
        line("00:02.500", 30, "python: gave up on 'it'\\''s-db' after waiting 1.50 s: held by process 10 for 2 s",
             ended(1500, false)) +
        line("00:03.000", 20, "python: 'it'\\''s-db' was abandoned: its work may be half done", about) +
        line("00:03.000", 20, "python: took 'it'\\''s-db' after waiting 2.50 s", ended(2500, true)) +
        line("00:03.001", 20, retainedLine("it's-db"), ended(0, false)) +
        line("00:04.000", 20, kReleasedLine, about) +
        line("00:05.000", 40, "python: gave up on 'it'\\''s-db' after waiting 0.75 s: held by process 20 for 1 s",
             json::object());
    tqtest::TempDir dir;
    tqtest::writeFile(dir.file("log"), log);
    const std::vector<json> list = records({dir.file("log")});

    const std::vector<json> holds = only(list, "hold", "it's-db");
    ASSERT_EQ(holds.size(), 2u);
    EXPECT_EQ(holds[1]["pid"], 20);
    // The wait is told in two lines: 2500 ms by the module's own line at 3.000 s, then 0 ms by the
    // library's retain at 3.001 s. Taken together it runs from 0.500 s to 3.001 s, which is 2501
    // ms. Using the retained line alone would give 0.
    EXPECT_EQ(holds[1]["waited_ms"], 2501) << holds[1].dump();
    const std::vector<json> waits = only(list, "wait", "it's-db");
    ASSERT_EQ(waits.size(), 3u);
    struct Expected {
        std::uint32_t pid;
        const char *end;
        int ms;
        std::uint32_t holder;
        bool abandoned;
    };
    // The list follows the order in which the waits ended: 30 at 2.5 s, 20 at 3.001 s, 40 at 5 s.
    // For 40 there are no fields, so its 750 ms and its holder come from the words of the message.
    // A holder of 0 means that no holder is checked.
    const Expected expected[] = {{30, "gave-up", 1500, 10, false}, {20, "taken", 2501, 0, true},
                                 {40, "gave-up", 750, 20, false}};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(expected[k].pid);
        EXPECT_EQ(waits[k]["pid"], expected[k].pid) << waits[k].dump();
        EXPECT_EQ(waits[k]["end"], expected[k].end) << waits[k].dump();
        EXPECT_EQ(waits[k]["ms"], expected[k].ms) << waits[k].dump();
        EXPECT_EQ(waits[k]["abandoned"], expected[k].abandoned) << waits[k].dump();
        if (expected[k].holder) {
            EXPECT_EQ(waits[k]["holder"]["pid"], expected[k].holder) << waits[k].dump();
        }
    }
    const std::vector<json> abandonments = only(list, "abandonment", "it's-db");
    // The abandonment shows up in the module's line and in the field of the next one, yet it must
    // be counted once. Its holder is process 10, whose retained line is the last the log has of
    // it.
    ASSERT_EQ(abandonments.size(), 1u);
    EXPECT_EQ(abandonments[0]["pid"], 20);
    EXPECT_EQ(abandonments[0]["holder"]["pid"], 10);
    tqtest::ProgramOutput text = runTQLog({"--utc", dir.file("log")});
    EXPECT_NE(text.out.find("gave up         it's-db  30 python3 (thread 31): waited 1.5 s; held by process 10 for 2 s"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("2 give-ups; 1 abandonment"), std::string::npos) << text.out;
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
    // The byte that is not UTF-8 comes out as the replacement character, three bytes in UTF-8,
    // while the quote, the backslash and the control character survive unchanged. The expected
    // text is joined from two pieces because a d directly after \x01 would be read as one more
    // hexadecimal digit.
    EXPECT_EQ(holds[0]["name"], std::string("a\"b\\c\x01") + "d\xef\xbf\xbd");
}

}  // namespace

// ------------------------------------------------------------ scenes

namespace scenes {

// A steady clock does not jump when the system's time is set, so differences between two readings
// are true lengths. A single reading has no meaning as a date.
std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Retains NAME as the library does, and writes into TRUTH how long the call
// took by this process's own clock.
TQ_TEST_HELPER(timedRetain)
{
    Name name = toName(args.at(0));
    TQMutexHandle handle = nullptr;
    const std::int64_t start = steadyMs();
    if (!TQLocalDatabaseRetain(name.c_str(), &handle))
        return 2;
    // The length is computed before the file is opened, so the writing is not part of it. It is
    // written while the name is still held, which lengthens this process's hold a little but not
    // the wait that is being measured.
    tqtest::writeFile(args.at(1), std::to_string(steadyMs() - start));
    TQLocalDatabaseRelease(handle);
    return 0;
}

// One thread retains A, then B, writes READY, sleeps FIRST ms, gives back
// the one named RELEASE_FIRST, sleeps SECOND ms and gives back the other;
// TRUTH gets "A_MS B_MS", how long each was held by this process's clock.
TQ_TEST_HELPER(twoNames)
{
    const std::string a = args.at(0), b = args.at(1), releaseFirst = args.at(2);
    Name nameA = toName(a), nameB = toName(b);
    TQMutexHandle handleA = nullptr, handleB = nullptr;
    if (!TQLocalDatabaseRetain(nameA.c_str(), &handleA))
        return 2;
    const std::int64_t tookA = steadyMs();
    if (!TQLocalDatabaseRetain(nameB.c_str(), &handleB))
        return 2;
    const std::int64_t tookB = steadyMs();
    tqtest::writeFile(args.at(3), "ready");
    tqtest::sleepMs(std::stoi(args.at(4)));
    // A third argument that is not the first name means that B goes first. With sleeps of 400 and
    // 900 ms, the name released first is held for about 400 ms and the other for about 1300.
    const bool aFirst = releaseFirst == a;
    TQLocalDatabaseRelease(aFirst ? handleA : handleB);
    const std::int64_t firstGone = steadyMs();
    tqtest::sleepMs(std::stoi(args.at(5)));
    TQLocalDatabaseRelease(aFirst ? handleB : handleA);
    const std::int64_t secondGone = steadyMs();
    // Each length runs from the moment its own retain returned to the moment after its own
    // release. The release order decides which of the two end times belongs to which name, so both
    // lines choose by the same flag in opposite ways.
    const std::int64_t heldA = (aFirst ? firstGone : secondGone) - tookA;
    const std::int64_t heldB = (aFirst ? secondGone : firstGone) - tookB;
    tqtest::writeFile(args.at(6), std::to_string(heldA) + " " + std::to_string(heldB));
    return 0;
}

// Reads the number at the given place, counted from 0: from "400 1300", index 1 gives 1300. An
// empty file gives -1, which no measured length can be, so a truth that was not written fails the
// comparisons.
std::int64_t truthOf(const std::string &file, int index = 0)
{
    std::istringstream words(tqtest::readFile(file));
    std::int64_t value = -1;
    for (int k = 0; k <= index; ++k)
        words >> value;
    return value;
}

// The hold of NAME by PID in the records (null when there is none).
json holdOf(const std::vector<json> &list, const std::string &name, std::uint32_t pid)
{
    // The first match is returned, which is enough as long as a process holds a name once in a
    // log. The callers check that they got an object before they read its fields, since the null
    // value has none.
    for (const json &record : list)
        if (record["record"] == "hold" && record["name"] == name && record["pid"] == pid)
            return record;
    return json();
}

// Whether the log's bounds on a hold's length hold the truth (the writers'
// times and the holder's clock differ by a few milliseconds).
bool within(const json &hold, std::int64_t truth)
{
    constexpr std::int64_t slack = 60;
    // An exact length may differ from the truth by 60 ms in either direction. Without one, the
    // truth must lie between the two bounds, each widened by the same 60 ms, so a record that
    // admits uncertainty is still tested for being right.
    if (hold["ms"].is_number())
        return std::llabs(hold["ms"].get<std::int64_t>() - truth) <= slack;
    return hold["ms_at_least"].get<std::int64_t>() - slack <= truth &&
           truth <= hold["ms_at_most"].get<std::int64_t>() + slack;
}

}  // namespace scenes

// Small scenes written by real processes (and, for the fields that newer
// writers add, by hand as they write them), each with its truth from the
// actors' own clocks. tqlog must get every fact right or say that the log
// does not hold it.
class Scenes : public testing::Test {
protected:
    // Starts the holders of five scenes together, adds the waiters once their holders are ready,
    // and collects truths when the processes have ended. The last step cuts one store into a
    // rotated pair, which must wait until nobody writes to it. The ASSERT lines leave the function
    // early, so the tests then fail on what was not set.
    static void SetUpTestSuite()
    {
        using namespace scenes;
        dir_ = new tqtest::TempDir();
        const std::string d = dir_->path() + "/";
        shared_ = d + "shared.jsonl";
        rotated_ = d + "rotated.jsonl";
        perUser_ = d + "per-user.jsonl";
        const tqtest::EnvironmentChanges env{{"KESTRUM_STORE", shared_}};
        for (const char *stem : {"short", "a1", "b1", "a2", "b2", "a3", "b3", "rotated", "per-user"})
            names_[stem] = uniqueName(stem);

        // A wait under 2 s; one thread holding two names released in either
        // order; a waiter on the first of them; a wait with a back-off.
        tqtest::ChildProcess shortHolder = tqtest::spawnHelper("hold", {names_["short"], d + "short-ready", "1200"}, env);
        tqtest::ChildProcess aFirst = tqtest::spawnHelper(
            "twoNames", {names_["a1"], names_["b1"], names_["a1"], d + "r1", "400", "900", d + "truth1"}, env);
        tqtest::ChildProcess bFirst = tqtest::spawnHelper(
            "twoNames", {names_["a2"], names_["b2"], names_["b2"], d + "r2", "400", "900", d + "truth2"}, env);
        // The first name is given back after 1 s and the second 1.5 s later. A waiter on the first
        // name therefore takes it between the two releases, and that is what lets a reader without
        // the fields tell them apart.
        tqtest::ChildProcess waited = tqtest::spawnHelper(
            "twoNames", {names_["a3"], names_["b3"], names_["a3"], d + "r3", "1000", "1500", d + "truth3"}, env);
        // This scene has a store to itself because the file is rewritten in two parts later, which
        // would disturb the other scenes' lines. The hold of 2.6 s outlasts the first wait of 2 s,
        // so the waiter must log a back-off.
        const tqtest::EnvironmentChanges ownStore{{"KESTRUM_STORE", rotated_}};
        tqtest::ChildProcess longHolder =
            tqtest::spawnHelper("hold", {names_["rotated"], d + "rotated-ready", "2600"}, ownStore);
        // Just the three holders with a waiter are waited for. The other two have nobody behind
        // them, so their timing does not depend on another process.
        for (const char *ready : {"short-ready", "r3", "rotated-ready"})
            ASSERT_TRUE(tqtest::waitForFile(d + ready));
        tqtest::ChildProcess shortWaiter = tqtest::spawnHelper("timedRetain", {names_["short"], d + "short-truth"}, env);
        tqtest::ChildProcess firstWaiter = tqtest::spawnHelper("timedRetain", {names_["a3"], d + "a3-truth"}, env);
        tqtest::ChildProcess longWaiter =
            tqtest::spawnHelper("timedRetain", {names_["rotated"], d + "rotated-truth"}, ownStore);

        // The store named the per-user way: no KESTRUM_STORE, the preference.
        perUserPreferences_ = d + "preferences";
        std::filesystem::create_directories(perUserPreferences_);
        tqtest::writeFile(perUserPreferences_ + "/" + programName() + ".json", "{\"ShouldLog\": \"yes\"}");
        tqtest::writeFile(perUserPreferences_ + "/Kestrum.json", json{{"Store", perUser_}}.dump());
        // The variable is removed for these processes, so an outer setting cannot lead them
        // elsewhere. The same environment is used later for tqlog itself, which then has to find
        // the store in the way the writer did.
        perUserEnv_ = {{"KESTRUM_STORE", std::nullopt}, {"ULVAKIT_PREFERENCES_DIR", perUserPreferences_}};
        tqtest::ChildProcess perUser = tqtest::spawnHelper("retain", {names_["per-user"]}, perUserEnv_);

        for (tqtest::ChildProcess *child : {&shortHolder, &aFirst, &bFirst, &waited, &longHolder, &shortWaiter,
                                            &firstWaiter, &longWaiter, &perUser})
            EXPECT_EQ(tqtest::waitChild(*child), 0);
        pids_ = {{"shortWaiter", shortWaiter.pid}, {"aFirst", aFirst.pid}, {"bFirst", bFirst.pid},
                 {"waited", waited.pid}, {"firstWaiter", firstWaiter.pid}, {"longWaiter", longWaiter.pid},
                 {"perUser", perUser.pid}};
        // Read after the children have ended, so each file is complete. Files of two numbers hold
        // A's length first and B's second, hence the index.
        truth_ = {{"short", truthOf(d + "short-truth")}, {"a1", truthOf(d + "truth1", 0)},
                  {"b1", truthOf(d + "truth1", 1)}, {"a2", truthOf(d + "truth2", 0)},
                  {"b2", truthOf(d + "truth2", 1)}, {"a3", truthOf(d + "truth3", 0)},
                  {"b3", truthOf(d + "truth3", 1)}, {"a3 wait", truthOf(d + "a3-truth")},
                  {"rotated", truthOf(d + "rotated-truth")}};

        // The rotated store: its first part, up to the long waiter's back-off
        // line, went to rotated.jsonl.1.gz (rotated.jsonl.1 on Windows, whose
        // build reads no compressed log).
        std::vector<std::string> lines = tqtest::readLines(rotated_);
        std::size_t cut = 0;
        // Finds the first back-off line. The line itself goes to the older part, so the wait's
        // first trace lies in one file and its end in the other, and its length can be found by
        // reading both.
        while (cut < lines.size() && lines[cut].find("backing off") == std::string::npos)
            ++cut;
        // Without a back-off line the index would equal the number of lines and the newer part
        // would be left empty, so the scene would no longer test a wait across two files.
        ASSERT_LT(cut, lines.size()) << "the long waiter wrote no back-off line";
        std::string older, newer;
        for (std::size_t i = 0; i < lines.size(); ++i)
            (i <= cut ? older : newer) += lines[i] + "\n";
        tqtest::writeFile(rotated_, newer);
        if (kWindows) {
            tqtest::writeFile(rotated_ + rotatedPart(), older);
        } else {
            tqtest::writeFile(d + "older", older);
            ASSERT_EQ(std::system(("gzip -c " + d + "older > " + rotated_ + rotatedPart()).c_str()), 0);
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string rotatedPart() { return kWindows ? ".1" : ".1.gz"; }
    static tqtest::TempDir *dir_;
    static std::string shared_, rotated_, perUser_, perUserPreferences_;
    static tqtest::EnvironmentChanges perUserEnv_;
    static std::map<std::string, std::string> names_;
    static std::map<std::string, std::uint32_t> pids_;
    static std::map<std::string, std::int64_t> truth_;
};
tqtest::TempDir *Scenes::dir_ = nullptr;
std::string Scenes::shared_, Scenes::rotated_, Scenes::perUser_, Scenes::perUserPreferences_;
tqtest::EnvironmentChanges Scenes::perUserEnv_;
std::map<std::string, std::string> Scenes::names_;
std::map<std::string, std::uint32_t> Scenes::pids_;
std::map<std::string, std::int64_t> Scenes::truth_;

// The same store as an older writer left it: without the fields that name
// the mutex and say how long a wait took.
std::string withoutFields(const std::string &store)
{
    // The copy lies beside the original, which stays as it was, so both versions of one run can be
    // compared. Each line must be valid JSON, or the parse throws. The streams close when the
    // function returns, so the copy is complete before the caller reads it.
    const std::string older = store + ".older";
    std::ifstream in(store);
    std::ofstream out(older);
    for (std::string line; std::getline(in, line);) {
        json entry = json::parse(line);
        for (const char *field : {"mutex", "waitedMs", "abandoned"})
            entry.erase(field);
        out << entry.dump() << "\n";
    }
    return older;
}

TEST_F(Scenes, EveryFactIsRightOrSaidNotToBeInTheLog)
{
    using scenes::holdOf;
    using scenes::within;
    const std::vector<json> exact = records({shared_});
    const std::vector<json> older = records({withoutFields(shared_)});
    const std::vector<json> rotated = records({rotated_});
    const std::vector<json> perUser = records({}, perUserEnv_);
    struct Scene {
        const char *what;
        std::function<void()> check;
    };
    // Each check is a function of its own. A fatal failure inside one returns from that check
    // alone, so the later scenes are still tested and one run shows the state of all of them.
    const std::vector<Scene> table = {
        {"a wait under 2 s: exact with the fields, bounded without them, never 0",
         [&] {
             // These two test the scene and not tqlog. A waiter that started late, or a machine
             // too slow for the timing, would give a wait that does not show what this case is
             // about.
             ASSERT_LT(truth_["short"], 2000);
             ASSERT_GT(truth_["short"], 500);
             const json hold = holdOf(exact, names_["short"], pids_["shortWaiter"]);
             ASSERT_TRUE(hold.is_object());
             ASSERT_TRUE(hold["waited_ms"].is_number()) << hold.dump();
             EXPECT_NEAR(hold["waited_ms"].get<double>(), static_cast<double>(truth_["short"]), 100) << hold.dump();
             const json bounded = holdOf(older, names_["short"], pids_["shortWaiter"]);
             ASSERT_TRUE(bounded.is_object());
             EXPECT_TRUE(bounded["waited_ms"].is_null()) << bounded.dump();
             // No back-off line was logged before the retain, so the first wait of 2 s cannot have
             // run out. The log proves that the wait was shorter than 2000 ms and no more, so the
             // exact length must be null.
             EXPECT_EQ(bounded["waited_under_ms"], 2000) << bounded.dump();
         }},
        {"one thread holding two names, released in either order: exact with the fields, ambiguous without "
         "them, with bounds that hold the truth",
         [&] {
             // Each pair gives a name and the process that held it. Between them they cover both
             // names for both orders of release, so a reader that assumed last taken, first
             // released would be wrong for one of the processes.
             for (const auto &[stem, pid] : {std::pair<std::string, std::string>{"a1", "aFirst"}, {"b1", "aFirst"},
                                             {"a2", "bFirst"}, {"b2", "bFirst"}}) {
                 const json hold = holdOf(exact, names_[stem], pids_[pid]);
                 ASSERT_TRUE(hold.is_object()) << stem;
                 EXPECT_FALSE(hold.value("ambiguous", false)) << stem << " " << hold.dump();
                 EXPECT_TRUE(hold["ms"].is_number()) << stem << " " << hold.dump();
                 EXPECT_TRUE(within(hold, truth_[stem])) << stem << " held " << truth_[stem] << ": " << hold.dump();
                 const json bounded = holdOf(older, names_[stem], pids_[pid]);
                 ASSERT_TRUE(bounded.is_object()) << stem;
                 // Two releases on one thread fit either name when the lines do not say which. The
                 // record must admit it and still give bounds that include the true length.
                 EXPECT_TRUE(bounded.value("ambiguous", false)) << stem << " " << bounded.dump();
                 EXPECT_TRUE(within(bounded, truth_[stem]))
                     << stem << " held " << truth_[stem] << ": " << bounded.dump();
             }
         }},
        {"a waiter on the first name: without the fields its take settles which release was whose",
         [&] {
             // Both logs must give exact lengths here. The waiter's retained line comes after the
             // first release and before the second, and it could not have taken the name while it
             // was held, so the first release must be that of the awaited name and the second that
             // of the other.
             for (const std::vector<json> *log : {&exact, &older})
                 for (const char *stem : {"a3", "b3"}) {
                     const json hold = holdOf(*log, names_[stem], pids_["waited"]);
                     ASSERT_TRUE(hold.is_object()) << stem;
                     EXPECT_EQ(hold["end"], "released") << stem;
                     EXPECT_TRUE(hold["ms"].is_number()) << stem << " " << hold.dump();
                     EXPECT_TRUE(within(hold, truth_[stem]))
                         << stem << " held " << truth_[stem] << ": " << hold.dump();
                 }
             const json taken = holdOf(older, names_["a3"], pids_["firstWaiter"]);
             ASSERT_TRUE(taken.is_object());
             EXPECT_EQ(taken["waited_under_ms"], 2000) << taken.dump();
             const json exactly = holdOf(exact, names_["a3"], pids_["firstWaiter"]);
             ASSERT_TRUE(exactly.is_object());
             EXPECT_TRUE(exactly["waited_ms"].is_number()) << exactly.dump();
         }},
        {"a store with rotated parts read as FILE: the wait that began in FILE.1.gz",
         [&] {
             const json hold = holdOf(rotated, names_["rotated"], pids_["longWaiter"]);
             ASSERT_TRUE(hold.is_object());
             ASSERT_TRUE(hold["waited_ms"].is_number()) << hold.dump();
             EXPECT_NEAR(hold["waited_ms"].get<double>(), static_cast<double>(truth_["rotated"]), 100) << hold.dump();
             // Naming an older part directly reads that file alone. The records may then be cut
             // short, so tqlog must say on standard error which file of the same log it did not
             // read.
             tqtest::ProgramOutput part = runTQLog({rotated_ + rotatedPart()});
             EXPECT_NE(part.err.find("read only part of the rotated log " + rotated_ + ": " + rotated_ +
                                     " lies beside it, unread"),
                       std::string::npos)
                 << part.err;
         }},
        {"the per-user store with no file named",
         [&] {
             const json hold = holdOf(perUser, names_["per-user"], pids_["perUser"]);
             EXPECT_TRUE(hold.is_object()) << "tqlog did not read " << perUser_;
         }},
    };
    for (const Scene &scene : table) {
        SCOPED_TRACE(scene.what);
        scene.check();
    }
}

// The fields that newer writers add (mutex, waitedMs, abandoned), as they
// write them after the present keys, make the same scenes exact; without
// them the same lines are bounded or ambiguous, and never wrong.
TEST(TQLogFields, TheFieldsMakePairingAndWaitsExactAndTheirAbsenceIsNeverWrong)
{
    // The thread equals the process id, so each process acts as a single thread. That is the hard
    // case for two names at once, because the thread cannot help to pair their releases.
    auto line = [](const std::string &time, std::uint32_t pid, const std::string &message, const json &fields) {
        json entry = json::parse(storeLine(time, pid, "sync", message, pid));
        for (const auto &item : fields.items())
            entry[item.key()] = item.value();
        return entry.dump();
    };
    const json none = json::object();
    auto about = [](const std::string &name) { return json{{"mutex", name}}; };
    auto ended = [](const std::string &name, int waited, bool abandoned) {
        return json{{"mutex", name}, {"waitedMs", waited}, {"abandoned", abandoned}};
    };
    // 10 takes db after 1.2 s and other; gives back db first, then other.
    // 20 waits for db with tqlock -v for 3 s, finds it abandoned, and the
    // library takes it at once.
    const std::vector<std::pair<std::string, json>> lines = {
        {line("00:01.200", 10, retainedLine("db"), ended("db", 1200, false)), none},
        {line("00:01.300", 10, retainedLine("other"), ended("other", 0, false)), none},
        {line("00:02.300", 10, kReleasedLine, about("db")), none},
        {line("00:05.300", 10, kReleasedLine, about("other")), none},
        {line("00:09.000", 20, "tqlock: db was abandoned: its work may be half done", ended("db", 3000, true)), none},
        {line("00:09.001", 20, retainedLine("db"), ended("db", 0, false)), none},
        {line("00:10.001", 20, kReleasedLine, about("db")), none},
    };
    tqtest::TempDir dir;
    std::string withFields, without;
    for (const auto &item : lines) {
        withFields += item.first + "\n";
        // The stripped log comes from the very same lines, so differences between the two results
        // are due to the three fields alone.
        json stripped = json::parse(item.first);
        for (const char *key : {"mutex", "waitedMs", "abandoned"})
            stripped.erase(key);
        without += stripped.dump() + "\n";
    }
    tqtest::writeFile(dir.file("fields"), withFields);
    tqtest::writeFile(dir.file("old"), without);

    const std::vector<json> exact = records({dir.file("fields")});
    const json db = scenes::holdOf(exact, "db", 10), other = scenes::holdOf(exact, "other", 10);
    EXPECT_EQ(db["waited_ms"], 1200);
    // The lengths follow from the times: db from 1.2 s to 2.3 s is 1100 ms, other from 1.3 s to
    // 5.3 s is 4000 ms. The names in the release lines decide this; pairing the last taken with
    // the first released would give 4100 and 1000.
    EXPECT_EQ(db["ms"], 1100);
    EXPECT_EQ(other["ms"], 4000);
    EXPECT_FALSE(db["ambiguous"].get<bool>());
    EXPECT_FALSE(other["ambiguous"].get<bool>());
    const json outer = scenes::holdOf(exact, "db", 20);
    // The 3000 ms in tqlock's line end at 9.000 s and the library's retain follows at 9.001 s. The
    // process waited from 6.000 s until then, so the sum is 3001 ms, and the 0 in the retained
    // line must not replace it.
    EXPECT_EQ(outer["waited_ms"], 3001) << outer.dump();
    std::vector<json> waits = only(exact, "wait", "db");
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0]["ms"], 1200);
    EXPECT_EQ(waits[1]["ms"], 3001);
    EXPECT_TRUE(waits[1]["abandoned"].get<bool>());

    // The same log as an older writer wrote it: no trace line, so how long
    // 10 waited is not known; its two releases are ambiguous, with bounds.
    const std::vector<json> old = records({dir.file("old")});
    const json oldDb = scenes::holdOf(old, "db", 10), oldOther = scenes::holdOf(old, "other", 10);
    EXPECT_TRUE(oldDb["waited_ms"].is_null()) << oldDb.dump();
    // Not even an upper bound may be given. The bound of 2 s in the real scenes rests on the log
    // showing that waits would have been logged, and this log has nothing of the kind.
    EXPECT_FALSE(oldDb.contains("waited_under_ms"));
    for (const json &hold : {oldDb, oldOther}) {
        EXPECT_TRUE(hold["ambiguous"].get<bool>()) << hold.dump();
        EXPECT_TRUE(hold["ms"].is_null()) << hold.dump();
    }
    // Without names, db may have ended at 2.3 s or at 5.3 s, which is 1100 or 4100 ms after its
    // take, and other after 1000 or 4000 ms. The true values are the lower end for db and the
    // upper end for other, so bounds that were too narrow on either side would be noticed.
    EXPECT_TRUE(scenes::within(oldDb, 1100)) << oldDb.dump();
    EXPECT_TRUE(scenes::within(oldOther, 4000)) << oldOther.dump();
}
