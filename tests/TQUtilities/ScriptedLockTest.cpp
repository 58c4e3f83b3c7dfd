// The database lock's schedule, results and lines, against the scripted
// kernel: every path of the back-off without real waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "LibraryFixture.h"
#include "ScriptedKernel.h"
#include "TQKernel.h"
#include "TQUtilities/TQUtilities.h"
#include "TestSupport.h"

namespace {

using scripted::kernel;
using namespace tqlib;

// As a step's result this makes the wait fail; the step's second field then supplies the last
// error that the lock's line must show.
const std::uint32_t kWaitFailed = 0xFFFFFFFFu;
// UTF-16 units with their terminating 0. The lines and the mutex field spell the same name as
// "syncdb".
const TQMutexNameUnit kName[] = {'s', 'y', 'n', 'c', 'd', 'b', 0};

// Set up with the other namespace-scope objects, ahead of the tests, because every log helper
// below asks it for the store's path.
LoggingEnvironment *const logging = LoggingEnvironment::install();

// Runs one retain against the scripted kernel and keeps what it wrote.
struct RetainRun {
    TQBoolean result = 0;
    TQMutexHandle slot = nullptr;
    Lines lines;
};

// Put in the slot before a retain. It is neither null nor the scripted handle, so a failed retain
// that wrote either one would show.
const TQMutexHandle kUntouched = reinterpret_cast<TQMutexHandle>(static_cast<std::uintptr_t>(0x5107));

// The lines written since the store held before entries, without the trace
// line that the process's first message point also wrote.
Lines linesSince(size_t before)
{
    // The store grows through the whole process, so a case takes just the tail past its own
    // starting count. The min keeps the start iterator in range if the store holds fewer messages
    // than that count.
    Lines all = tqtest::readLogMessages(logging->store());
    Lines lines(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    // Which case writes the trace line depends on which one logs first, and that changes with test
    // filters and order. So it is dropped if present and not required.
    if (!lines.empty() && lines.front().rfind("defaults key ", 0) == 0)
        lines.erase(lines.begin());
    return lines;
}

RetainRun runRetain(const TQMutexNameUnit *name = kName, bool withSlot = true)
{
    // Counted before the call, so that everything the call logs falls after this mark.
    size_t before = tqtest::readLines(logging->store()).size();
    RetainRun run;
    run.slot = kUntouched;
    // Without a slot the library gets null and run.slot keeps kUntouched, so callers can make the
    // same slot check in both cases.
    run.result = TQLocalDatabaseRetain(name, withSlot ? &run.slot : nullptr);
    run.lines = linesSince(before);
    return run;
}

const std::string kRetained = "TQLocalDatabaseRetain: retained local database mutex: syncdb";
const std::string kAbandoned = kAbandonedLine;
const std::string kCeiling = "Max wait time exceeded. Failing the sync";

class ScriptedLock : public testing::Test {
protected:
    // The kernel is one object for the whole process: without the reset, leftover waits, calls and
    // holds would leak into the next test. Tests that loop over cases must call reset again
    // themselves, since SetUp runs once per test.
    void SetUp() override { scripted::reset(); }
};

TEST_F(ScriptedLock, EightTimeOutsBackOffToTheCeilingAndFail)
{
    RetainRun run = runRetain();

    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.slot, kUntouched);
    // The schedule doubles from 2 s: the eighth wait is 2000 * 2^7 = 256000 ms, and together they
    // make 510000 ms.
    EXPECT_EQ(kernel().waitLengths,
              (std::vector<std::uint32_t>{2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000}));
    Lines expected = backOffLines(8);
    expected.push_back(kCeiling);
    EXPECT_EQ(run.lines, expected);
    // The handle was created but ownership was not won, so the failure path has to close without a
    // release.
    EXPECT_TRUE(kernel().closed);
    EXPECT_EQ(kernel().calls.back(), "close");
    EXPECT_EQ(std::count(kernel().calls.begin(), kernel().calls.end(), "release"), 0);
}

// An outcome scripted on one of the waits, after timed-out waits before it.
struct TakenOnAWait {
    const char *outcome;
    // Success can come on the eighth wait. An abandoned result needs one more row for its retry,
    // so the seventh is the last that can still end in a retained lock.
    int lastWait;                            // the last wait it can come on
    std::vector<scripted::WaitStep> steps;   // what that wait, and any after it, return
    Lines linesAfterBackOffs;
    int rowsUsedUp;                          // rows of the schedule it used beyond its own wait
};

const std::vector<TakenOnAWait> &takenOnAWait()
{
    static const std::vector<TakenOnAWait> rows = {
        // Success on any of the eight waits stores the handle.
        {"success", 8, {{kTQWaitSignalled}}, {kRetained}, 0},
        // Abandoned on an early wait retries and holds once: the owner's own
        // recursive wait is signalled, and the abandoned result used up one
        // row of the schedule.
        {"abandoned", 7, {{kTQWaitAbandoned}, {kTQWaitSignalled}}, {kAbandoned, kRetained}, 1},
    };
    return rows;
}

TEST_F(ScriptedLock, SuccessOrAbandonedOnAWaitStoresTheHandleAfterItsBackOffs)
{
    for (const TakenOnAWait &row : takenOnAWait()) {
        for (int k = 1; k <= row.lastWait; ++k) {
            SCOPED_TRACE(std::string(row.outcome) + " on wait " + std::to_string(k));
            // Each round scripts a full run from the first wait, so the steps and records of the
            // previous round must go.
            scripted::reset();
            // The k - 1 time-outs put the scripted outcome exactly on wait k.
            for (int i = 1; i < k; ++i)
                kernel().waits.push_back({kTQWaitTimedOut});
            for (const scripted::WaitStep &step : row.steps)
                kernel().waits.push_back(step);

            RetainRun run = runRetain();

            EXPECT_EQ(run.result, 1);
            EXPECT_EQ(run.slot, scripted::scriptedHandle());
            // One back-off line for each time-out. An abandoned wait writes its own line in place
            // of a back-off line.
            Lines expected = backOffLines(k - 1);
            expected.insert(expected.end(), row.linesAfterBackOffs.begin(), row.linesAfterBackOffs.end());
            EXPECT_EQ(run.lines, expected);
            EXPECT_EQ(kernel().waitLengths.size(), static_cast<size_t>(k + row.rowsUsedUp));
            // Wait n lasts 1000 << n ms. For an abandoned third wait the waits are 2000, 4000,
            // 8000 and then 16000 for the retry: k + rowsUsedUp = 4, and 1000 << 4 = 16000.
            EXPECT_EQ(kernel().waitLengths.back(), 1000u << (k + row.rowsUsedUp));
            EXPECT_EQ(kernel().holds, 1) << "one release must free the mutex";
            // On success the open handle passes to the caller, who gives it to
            // TQLocalDatabaseRelease.
            EXPECT_FALSE(kernel().closed);
        }
    }
}

TEST_F(ScriptedLock, AbandonedOnTheEighthWaitGivesOwnershipUpAndFails)
{
    for (int i = 1; i < 8; ++i)
        kernel().waits.push_back({kTQWaitTimedOut});
    // The abandoned result takes the last row of the schedule. It does grant ownership, but no row
    // is left for a retry, so the call ends at the ceiling.
    kernel().waits.push_back({kTQWaitAbandoned});

    RetainRun run = runRetain();

    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.slot, kUntouched);
    // Seven time-outs give seven back-off lines; the eighth wait adds the abandoned line, and the
    // ceiling line closes the list.
    Lines expected = backOffLines(7);
    expected.push_back(kAbandoned);
    expected.push_back(kCeiling);
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(kernel().waitLengths.size(), 8u);
    EXPECT_EQ(kernel().holds, 0);
    // Stops the test before the index size() - 2 could wrap around on a shorter record.
    ASSERT_GE(kernel().calls.size(), 2u);
    // The release has to come before the close: closing a mutex handle does not give up ownership,
    // and without the handle there is nothing left to release with.
    EXPECT_EQ(kernel().calls[kernel().calls.size() - 2], "release");
    EXPECT_EQ(kernel().calls.back(), "close");
}

TEST_F(ScriptedLock, FailedWaitReportsItsErrorAndCloses)
{
    struct Case {
        std::vector<scripted::WaitStep> before;
        std::uint32_t error;
        Lines lines;
    };
    // The cases fail on the first wait, after two time-outs, and after an abandoned wait. In the
    // second, the waits of 2 s and 4 s time out and leave the back-off lines for 4 and 8.
    const Case cases[] = {
        {{}, 6, {"Wait failed.  Error: 6. Failing Sync"}},
        {{{kTQWaitTimedOut}, {kTQWaitTimedOut}}, 87, {backOffLine(4), backOffLine(8), "Wait failed.  Error: 87. Failing Sync"}},
        {{{kTQWaitAbandoned}}, 5, {kAbandoned, "Wait failed.  Error: 5. Failing Sync"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.back());
        scripted::reset();
        kernel().waits.assign(c.before.begin(), c.before.end());
        // The failing step goes last, behind the steps that lead up to it, because the waits are
        // taken in order.
        kernel().waits.push_back({kWaitFailed, c.error});

        RetainRun run = runRetain();

        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.slot, kUntouched);
        EXPECT_EQ(run.lines, c.lines);
        EXPECT_TRUE(kernel().closed);
        // In the third case the abandoned wait had already won a hold, so the failure path must
        // release as well as close. In the other two there was no hold to give back.
        EXPECT_EQ(kernel().holds, 0) << "a hold won by an abandoned wait is given back";
    }
}

TEST_F(ScriptedLock, OtherWaitResultsCountAsFailures)
{
    // None of these is kWaitFailed, yet each must end the call at once: one failure line, no
    // back-off line and no retry. A lock that compared results loosely could take one of them for
    // a time-out or a success.
    for (std::uint32_t result : {1u, 0x81u, 0x101u, 0x103u}) {
        scripted::reset();
        // The second field is the last error, which the expected line prints as "Error: 1".
        kernel().waits.push_back({result, 1});
        RetainRun run = runRetain();
        EXPECT_EQ(run.result, 0) << result;
        EXPECT_EQ(run.lines, (Lines{"Wait failed.  Error: 1. Failing Sync"})) << result;
        EXPECT_TRUE(kernel().closed);
    }
}

TEST_F(ScriptedLock, FailedCreationReportsItsErrorWithoutWaiting)
{
    kernel().createFails = true;
    kernel().createError = 161;

    RetainRun run = runRetain();

    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.slot, kUntouched);
    EXPECT_EQ(run.lines, (Lines{"Failed to create Sync Mutex. Error: 161. Failing Sync"}));
    // The error is read straight after the failed create. No wait follows, and no close either,
    // since there is no handle to close.
    EXPECT_EQ(kernel().calls, (Lines{"create", "lastError"}));
}

TEST_F(ScriptedLock, UnusableArgumentsFailBeforeAnythingIsCreated)
{
    // A name that is just its terminator, as distinct from a null pointer.
    const TQMutexNameUnit empty[] = {0};
    struct Case {
        const TQMutexNameUnit *name;
        bool withSlot;
        std::string line;
    };
    // The last case settles the order of the checks: with both arguments unusable the error is 87,
    // the one for the slot, so the slot is checked before the name.
    const Case cases[] = {
        {kName, false, "Failed to create Sync Mutex. Error: 87. Failing Sync"},
        {nullptr, true, "Failed to create Sync Mutex. Error: 123. Failing Sync"},
        {empty, true, "Failed to create Sync Mutex. Error: 123. Failing Sync"},
        {nullptr, false, "Failed to create Sync Mutex. Error: 87. Failing Sync"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        scripted::reset();
        RetainRun run = runRetain(c.name, c.withSlot);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.slot, kUntouched);
        EXPECT_EQ(run.lines, (Lines{c.line}));
        // Not even "lastError" is recorded, so these error numbers come from the library's own
        // checks and not from the kernel.
        EXPECT_TRUE(kernel().calls.empty());
    }
}

TEST_F(ScriptedLock, ReleaseGivesBackClosesAndSaysSo)
{
    kernel().holds = 1;
    size_t before = tqtest::readLines(logging->store()).size();
    TQLocalDatabaseRelease(scripted::scriptedHandle());
    Lines lines = linesSince(before);

    // A release that succeeds does not read the last error.
    EXPECT_EQ(kernel().calls, (Lines{"release", "close"}));
    EXPECT_EQ(kernel().holds, 0);
    EXPECT_EQ(lines, (Lines{"TQLocalDatabaseRelease: released local database mutex"}));
}

TEST_F(ScriptedLock, AFailedReleaseStillClosesAndSaysItFailedWithTheErrorTakenBeforeTheClose)
{
    // No hold: the stand-in's release fails as the wrong thread's does, and
    // its close then clears the last error.
    size_t before = tqtest::readLines(logging->store()).size();
    TQLocalDatabaseRelease(scripted::scriptedHandle());
    Lines lines = linesSince(before);

    // The error is read between the two calls. Read after the close, it would already be cleared
    // and the line would report the wrong number.
    EXPECT_EQ(kernel().calls, (Lines{"release", "lastError", "close"}));
    EXPECT_EQ(lines, (Lines{"TQLocalDatabaseRelease: failed to release local database mutex. Error: 288 (this "
                            "thread does not own the mutex)"}));
}

// --- the fields beside the texts --------------------------------------------

// The entries written since the store held before lines, without the trace
// line of the process's first message point.
std::vector<tqtest::LogEntry> entriesSince(size_t before)
{
    // Works like linesSince but keeps whole entries, so that a test can look at the fields beside
    // the message.
    std::vector<tqtest::LogEntry> all = tqtest::readLogStore(logging->store());
    std::vector<tqtest::LogEntry> entries(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    if (!entries.empty() && entries.front().message.rfind("defaults key ", 0) == 0)
        entries.erase(entries.begin());
    return entries;
}

// Every line of a call names its mutex; the line that ends the wait also
// says how long the call waited, by the kernel seam's clock, and whether a
// wait found the mutex abandoned; so does no other line. The release's line
// names the mutex too, and the texts are those of the lines without fields.
TEST_F(ScriptedLock, EveryLineNamesTheMutexAndTheLineThatEndsTheWaitTellsIt)
{
    const std::uint32_t to = kTQWaitTimedOut;
    struct Case {
        const char *name;
        std::vector<scripted::WaitStep> waits;  // then every wait times out
        // The sum of all waits up to the ending line, time-outs at full length and others at their
        // elapsedMs. For the third-wait case that is 2000 + 4000 + 700 = 6700.
        long long waitedMs;
        bool abandoned;
        std::string last;
    };
    std::vector<scripted::WaitStep> sevenTimeOuts(7, scripted::WaitStep{to});
    std::vector<scripted::WaitStep> abandonedLast = sevenTimeOuts;
    // A wait that does not time out moves the clock by its elapsedMs alone, so the full length is
    // given here. Seven time-outs make 254000 ms, and 256000 more make the expected 510000.
    abandonedLast.push_back({kTQWaitAbandoned, 0, 256000});
    // Time spent in an abandoned wait counts too: 1200 ms there and 0 in the retry give 1200, and
    // the abandoned flag stays set although the retry succeeded. In the failing case 2000 + 1500 =
    // 3500.
    const std::vector<Case> cases = {
        {"taken at once", {{kTQWaitSignalled}}, 0, false, kRetained},
        {"taken 700 ms into the third wait", {{to}, {to}, {kTQWaitSignalled, 0, 700}}, 6700, false, kRetained},
        {"abandoned, then taken", {{kTQWaitAbandoned, 0, 1200}, {kTQWaitSignalled}}, 1200, true, kRetained},
        {"every wait times out", {}, 510000, false, kCeiling},
        {"abandoned on the last wait", abandonedLast, 510000, true, kCeiling},
        {"a wait that fails", {{to}, {kWaitFailed, 6, 1500}}, 3500, false, "Wait failed.  Error: 6. Failing Sync"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scripted::reset();
        kernel().waits.assign(c.waits.begin(), c.waits.end());
        size_t before = tqtest::readLines(logging->store()).size();
        TQMutexHandle slot = nullptr;
        const bool retained = TQLocalDatabaseRetain(kName, &slot) != 0;
        // Released inside the measured stretch, so that the release's entry is checked for the
        // mutex name as well.
        if (retained)
            TQLocalDatabaseRelease(slot);
        std::vector<tqtest::LogEntry> entries = entriesSince(before);
        // Also keeps the subtraction for the ending index from wrapping below zero.
        ASSERT_GE(entries.size(), retained ? 2u : 1u);
        // After a successful retain the release adds one entry behind the ending line, which is
        // then the last but one; after a failed retain it is the last.
        const size_t ending = entries.size() - (retained ? 2 : 1);
        EXPECT_EQ(entries[ending].message, c.last);
        for (size_t i = 0; i < entries.size(); ++i) {
            const tqtest::LogEntry &entry = entries[i];
            EXPECT_EQ(entry.mutex, std::optional<std::string>("syncdb")) << entry.message;
            if (i == ending) {
                EXPECT_EQ(entry.waitedMs, std::optional<long long>(c.waitedMs));
                EXPECT_EQ(entry.abandoned, std::optional<bool>(c.abandoned));
                // A comparison of whole lists: an extra, missing or reordered key fails, not just
                // a wrong value.
                EXPECT_EQ(entry.keys, (Lines{"time", "pid", "thread", "process", "facility", "level", "message",
                                             "mutex", "waitedMs", "abandoned"}));
            } else {
                EXPECT_FALSE(entry.waitedMs.has_value()) << entry.message;
                EXPECT_FALSE(entry.abandoned.has_value()) << entry.message;
            }
        }
        if (retained) {
            EXPECT_EQ(entries.back().message, kReleasedLine);
        }
    }
}

// A call that creates nothing names the mutex as it was given: UTF-8, an
// unpaired surrogate as U+FFFD, an empty name as "", no name at all not.
TEST_F(ScriptedLock, ACreationThatFailsNamesTheMutexAsItWasGiven)
{
    // The pair 0xD83D 0xDE00 is one character, U+1F600, and must come out as the four bytes F0 9F
    // 98 80. The 0xD800 before the terminator has no partner and becomes EF BF BD, the UTF-8 form
    // of U+FFFD.
    const TQMutexNameUnit wide[] = {'d', 0xFC, 'b', 0xD83D, 0xDE00, '-', 0xD800, 0};
    const TQMutexNameUnit empty[] = {0};
    struct Case {
        const char *name;
        const TQMutexNameUnit *given;
        bool withSlot;
        bool createFails;
        std::optional<std::string> mutex;
    };
    // The first literal is split before its "b" because a hex escape takes in every hex digit that
    // follows, and b is one. The last two rows keep an empty name, which is logged as an empty
    // field, apart from a null one, which leaves the field out.
    const std::vector<Case> cases = {
        {"refused by the kernel", wide, true, true, std::string("d\xC3\xBC" "b\xF0\x9F\x98\x80-\xEF\xBF\xBD")},
        {"no slot", kName, false, false, std::string("syncdb")},
        {"an empty name", empty, true, false, std::string()},
        {"no name", nullptr, true, false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scripted::reset();
        kernel().createFails = c.createFails;
        // Takes effect in the first case alone; the others are turned down before the kernel is
        // asked.
        kernel().createError = 161;
        size_t before = tqtest::readLines(logging->store()).size();
        TQMutexHandle slot = nullptr;
        EXPECT_EQ(TQLocalDatabaseRetain(c.given, c.withSlot ? &slot : nullptr), 0);
        std::vector<tqtest::LogEntry> entries = entriesSince(before);
        ASSERT_EQ(entries.size(), 1u);
        // Just the prefix is compared, since the error number differs from case to case.
        EXPECT_EQ(entries[0].message.rfind("Failed to create Sync Mutex. Error: ", 0), 0u) << entries[0].message;
        EXPECT_EQ(entries[0].mutex, c.mutex);
        EXPECT_FALSE(entries[0].waitedMs.has_value());
    }
}

// --- first message points in a fresh process --------------------------------

TQ_TEST_HELPER(retainWithFailedCreation)
{
    scripted::reset();
    kernel().createFails = true;
    kernel().createError = 161;
    kernel().storePath = tqtest::getEnvironment("KESTRUM_STORE").value_or("");
    TQMutexHandle slot = nullptr;
    if (TQLocalDatabaseRetain(kName, &slot) != 0)
        return 2;
    // 0 entries means that the error was read before anything was logged. Exit status 3 covers
    // both a later read and no read at all, which leaves the count at -1.
    return kernel().storeEntriesAtLastError == 0 ? 0 : 3;
}

TQ_TEST_HELPER(retainAndReleaseUntilTheCeiling)
{
    scripted::reset();
    TQMutexHandle slot = nullptr;
    // With an empty script this retain runs through all eight time-outs and fails at the ceiling,
    // so it passes the back-off and ceiling messages.
    TQLocalDatabaseRetain(kName, &slot);
    // Queued after the first retain, which would otherwise have used it up. Now the second retain
    // succeeds and the release has a real hold.
    kernel().waits.push_back({kTQWaitSignalled});
    TQLocalDatabaseRetain(kName, &slot);
    TQLocalDatabaseRelease(slot);
    // The parent expects almost no output, which would also be true if nothing had run. Recorded
    // kernel calls show that the lock did its work.
    return kernel().calls.empty() ? 1 : 0;
}

// Runs a helper in a fresh process whose "ShouldLog" is shouldLog, and
// returns its exit status and everything it logged.
struct HelperRun {
    // Stays -1 until the child has been waited for; -2 means that the wait gave no exit status.
    int status = -1;
    Lines lines;
};

HelperRun runInFreshProcess(const std::string &helper, const std::string &shouldLog)
{
    // Holds both the preferences file and the store, and must outlive the child and the reading of
    // its lines.
    tqtest::TempDir dir;
    tqtest::writeFile(dir.file(programName() + ".json"), "{\"ShouldLog\": \"" + shouldLog + "\"}");
    std::string store = dir.file("store.jsonl");
    tqtest::ChildProcess child = tqtest::spawnHelper(
        helper, {}, {{"ULVAKIT_PREFERENCES_DIR", dir.path()}, {"KESTRUM_STORE", store}});
    HelperRun run;
    run.status = tqtest::waitChild(child).value_or(-2);
    // Read after the wait, when the child can no longer add to the store.
    run.lines = tqtest::readLogMessages(store);
    return run;
}


TEST(ScriptedLockFirstUse, LastErrorIsTakenBeforeTheSwitchResolves)
{
    // Needs a fresh process because the switch resolves, and writes its trace line, at the first
    // message point of a process. In the test program itself an earlier test may already have
    // passed that point.
    HelperRun run = runInFreshProcess("retainWithFailedCreation", "yes");
    EXPECT_EQ(run.status, 0) << "3: the last error was read after the switch had written its trace line";
    // The order shows the sequence: the switch writes its trace first, then the failure line
    // follows and still carries 161, the error saved before it.
    EXPECT_EQ(run.lines, (Lines{traceLine(programName(), "yes"), "Failed to create Sync Mutex. Error: 161. Failing Sync"}));
}

TEST(ScriptedLockFirstUse, SwitchOffSilencesEveryLineButTheTrace)
{
    HelperRun run = runInFreshProcess("retainAndReleaseUntilTheCeiling", "no");
    EXPECT_EQ(run.status, 0);
    // The helper passes back-off, ceiling, retain and release messages, and "no" must silence them
    // all. The trace line is written regardless, so the store is not empty.
    EXPECT_EQ(run.lines, (Lines{traceLine(programName(), "no")}));
}

}  // namespace
