// The database lock through the real library and the real kernel objects:
// other holders are other processes of this test binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "LibraryFixture.h"

namespace {

using namespace tqlib;

LoggingEnvironment *const logging = LoggingEnvironment::install();

// This process's lines, without the switch's trace line.
Lines allMyLines()
{
    Lines lines;
    for (const std::string &line : messagesOf(logging->store(), tqtest::currentProcessId()))
        if (line.rfind("defaults key ", 0) != 0)
            lines.push_back(line);
    return lines;
}

// Each case sees only the lines that this process wrote while it ran.
class Lock : public testing::Test {
protected:
    void SetUp() override { mark_ = allMyLines().size(); }
    Lines myLines() const
    {
        Lines lines = allMyLines();
        return Lines(lines.begin() + static_cast<long>(std::min(mark_, lines.size())), lines.end());
    }

private:
    size_t mark_ = 0;
};

// Holds NAME, saying so by writing the file READY, for MS milliseconds
// (without MS: until it is killed).
TQ_TEST_HELPER(hold)
{
    if (args.size() < 3)
        return tqlib::retainAndHold(args.at(0), args.at(1));
    int ms = std::stoi(args.at(2));
    return tqlib::retainAndHold(args.at(0), args.at(1), [ms] { tqtest::sleepMs(ms); });
}

// Retains NAME and exits 0 only when it came at the first wait.
TQ_TEST_HELPER(retainAtOnce)
{
    return retainAtOnce(args.at(0));
}

TEST_F(Lock, WithNoOtherHolderTheFirstWaitSucceeds)
{
    std::string text = uniqueName("free");
    Name name = toName(text);
    TQMutexHandle handle = nullptr;

    ASSERT_EQ(TQLocalDatabaseRetain(name.c_str(), &handle), 1);
    EXPECT_NE(handle, nullptr);
    TQLocalDatabaseRelease(handle);

    EXPECT_EQ(myLines(), (Lines{retainedLine(text), kReleasedLine}));
}

TEST_F(Lock, AHolderInAnotherProcessMakesItBackOffOnce)
{
    std::string text = uniqueName("held");
    std::string ready = logging->file(text + ".ready");
    tqtest::ChildProcess holder = tqtest::spawnHelper("hold", {text, ready, "3000"});
    ASSERT_TRUE(tqtest::waitForFile(ready));

    Name name = toName(text);
    TQMutexHandle handle = nullptr;
    ASSERT_EQ(TQLocalDatabaseRetain(name.c_str(), &handle), 1);
    TQLocalDatabaseRelease(handle);

    EXPECT_EQ(myLines(), (Lines{backOffLine(4), retainedLine(text), kReleasedLine}));
    EXPECT_EQ(tqtest::waitChild(holder), 0);
}

// Retains name on a thread of its own, as a waiter that is already inside
// its waits when the test goes on.
struct Waiter {
    explicit Waiter(const Name &name)
        : thread([this, name] {
              TQMutexHandle handle = nullptr;
              result = TQLocalDatabaseRetain(name.c_str(), &handle);
              if (result)
                  TQLocalDatabaseRelease(handle);
          })
    {
        // Long enough to be inside its first (2 s) wait.
        tqtest::sleepMs(500);
    }
    TQBoolean finish()
    {
        thread.join();
        return result;
    }
    std::atomic<TQBoolean> result{0};
    std::thread thread;
};

// Drops back-off lines from the front: how many waits pass before the
// holder's end is seen depends on how fast a process is killed here.
Lines withoutLeadingBackOffs(Lines lines)
{
    while (!lines.empty() && lines.front().rfind("Could not acquire  mutex", 0) == 0)
        lines.erase(lines.begin());
    return lines;
}

TEST_F(Lock, AHolderKilledDuringTheWaitLeavesItAbandonedAndOneReleaseFreesIt)
{
    std::string text = uniqueName("killed");
    std::string ready = logging->file(text + ".ready");
    tqtest::ChildProcess holder = tqtest::spawnHelper("hold", {text, ready});
    ASSERT_TRUE(tqtest::waitForFile(ready));

    Waiter waiter(toName(text));
    tqtest::killChild(holder);
    EXPECT_EQ(waiter.finish(), 1);
    EXPECT_EQ(withoutLeadingBackOffs(myLines()), (Lines{kAbandonedLine, retainedLine(text), kReleasedLine}));

    // After the waiter's single release a third process takes it at its first wait.
    tqtest::ChildProcess third = tqtest::spawnHelper("retainAtOnce", {text});
    EXPECT_EQ(tqtest::waitChild(third), 0);
}

// This process's entries, with their fields, from the store's line first on.
std::vector<tqtest::LogEntry> myEntriesFrom(size_t first)
{
    std::vector<tqtest::LogEntry> all = tqtest::readLogStore(logging->store());
    std::vector<tqtest::LogEntry> mine;
    for (size_t i = first; i < all.size(); ++i)
        if (all[i].pid == static_cast<long long>(tqtest::currentProcessId()) &&
            all[i].message.rfind("defaults key ", 0) != 0)
            mine.push_back(all[i]);
    return mine;
}

// A wait that ends before the first back-off (under 2 s) leaves no line of
// its own: the retained line tells how long it was, as this process's own
// clock saw it, and that nothing was abandoned.
TEST_F(Lock, AWaitUnderTwoSecondsIsToldByTheRetainedLine)
{
    std::string text = uniqueName("short");
    std::string ready = logging->file(text + ".ready");
    tqtest::ChildProcess holder = tqtest::spawnHelper("hold", {text, ready, "1200"});
    ASSERT_TRUE(tqtest::waitForFile(ready));
    const size_t first = tqtest::readLines(logging->store()).size();
    Name name = toName(text);
    TQMutexHandle handle = nullptr;
    const std::int64_t start = tqtest::monotonicMs();
    ASSERT_EQ(TQLocalDatabaseRetain(name.c_str(), &handle), 1);
    const std::int64_t waited = tqtest::monotonicMs() - start;
    TQLocalDatabaseRelease(handle);
    EXPECT_EQ(tqtest::waitChild(holder), 0);

    std::vector<tqtest::LogEntry> entries = myEntriesFrom(first);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, retainedLine(text));
    ASSERT_TRUE(entries[0].waitedMs.has_value());
    EXPECT_GT(waited, 500) << "the holder held it while this process waited";
    // The library's clock moves in the kernel's ticks, a few milliseconds.
    EXPECT_LE(*entries[0].waitedMs, waited + 20);
    EXPECT_GE(*entries[0].waitedMs, waited - 20);
    EXPECT_EQ(entries[0].abandoned, std::optional<bool>(false));
    EXPECT_EQ(entries[1].message, kReleasedLine);
    EXPECT_EQ(entries[1].mutex, std::optional<std::string>(text));
}

// One thread that holds two names at once: each release names the mutex it
// gave back, in either order, and so does a release on the wrong thread.
TEST_F(Lock, EachReleaseNamesItsMutexWhenOneThreadHoldsTwo)
{
    const std::string a = uniqueName("first");
    const std::string b = uniqueName("second");
    for (bool firstOut : {true, false}) {
        SCOPED_TRACE(firstOut ? "released in the order taken" : "released in the other order");
        const size_t first = tqtest::readLines(logging->store()).size();
        Name nameA = toName(a);
        Name nameB = toName(b);
        TQMutexHandle handleA = nullptr;
        TQMutexHandle handleB = nullptr;
        ASSERT_EQ(TQLocalDatabaseRetain(nameA.c_str(), &handleA), 1);
        ASSERT_EQ(TQLocalDatabaseRetain(nameB.c_str(), &handleB), 1);
        TQLocalDatabaseRelease(firstOut ? handleA : handleB);
        TQLocalDatabaseRelease(firstOut ? handleB : handleA);
        std::vector<tqtest::LogEntry> entries = myEntriesFrom(first);
        ASSERT_EQ(entries.size(), 4u);
        const Lines expected = {a, b, firstOut ? a : b, firstOut ? b : a};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(entries[i].message, i < 2 ? retainedLine(expected[i]) : kReleasedLine);
            EXPECT_EQ(entries[i].mutex, std::optional<std::string>(expected[i])) << i;
        }
    }

    const size_t first = tqtest::readLines(logging->store()).size();
    Name nameA = toName(a);
    TQMutexHandle handle = nullptr;
    ASSERT_EQ(TQLocalDatabaseRetain(nameA.c_str(), &handle), 1);
    std::thread([&] { TQLocalDatabaseRelease(handle); }).join();
    std::vector<tqtest::LogEntry> entries = myEntriesFrom(first);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].message, kReleaseNotOwnerLine);
    EXPECT_EQ(entries[1].mutex, std::optional<std::string>(a));
}

TEST_F(Lock, TheHoldingThreadCanRetainAgain)
{
    std::string text = uniqueName("reentry");
    Name name = toName(text);
    TQMutexHandle first = nullptr;
    TQMutexHandle second = nullptr;

    ASSERT_EQ(TQLocalDatabaseRetain(name.c_str(), &first), 1);
    ASSERT_EQ(TQLocalDatabaseRetain(name.c_str(), &second), 1);
    EXPECT_NE(first, second);
    TQLocalDatabaseRelease(second);
    TQLocalDatabaseRelease(first);

    EXPECT_EQ(myLines(), (Lines{retainedLine(text), retainedLine(text), kReleasedLine, kReleasedLine}));
    // Both holds were given back: another thread takes it at once.
    TQBoolean other = 0;
    std::thread([&] {
        TQMutexHandle handle = nullptr;
        other = TQLocalDatabaseRetain(name.c_str(), &handle);
        if (other)
            TQLocalDatabaseRelease(handle);
    }).join();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(myLines().size(), 6u) << "no back-off for the other thread";
}

TEST_F(Lock, ReleaseFromANonOwningThreadClosesButDoesNotFree)
{
    std::string text = uniqueName("nonowner");
    Name name = toName(text);
    TQMutexHandle handle = nullptr;
    std::atomic<bool> held{false};
    std::atomic<bool> end{false};
    std::thread owner([&] {
        ASSERT_EQ(TQLocalDatabaseRetain(name.c_str(), &handle), 1);
        held = true;
        while (!end)
            tqtest::sleepMs(5);
        // Ends while still owning the mutex.
    });
    while (!held)
        tqtest::sleepMs(5);
    Waiter waiter(name);

    // This thread does not own the mutex: the release fails and the handle is closed.
    TQLocalDatabaseRelease(handle);
    tqtest::sleepMs(300);
    end = true;
    owner.join();

    EXPECT_EQ(waiter.finish(), 1);
    // Had the stranger's release freed it, the waiter would have got it
    // without the abandoned line; and the log says that it did not.
    EXPECT_EQ(myLines(),
              (Lines{retainedLine(text), kReleaseNotOwnerLine, kAbandonedLine, retainedLine(text), kReleasedLine}));
}

TEST_F(Lock, ANameThePlatformRefusesFailsAtOnceWithItsError)
{
    struct Case {
        std::string name;
        unsigned long error;
    };
    const Case cases[] = {{"\\" + uniqueName("root"), 161}, {uniqueName("a") + "\\b", 3}, {"Global\\", 123}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = myLines().size();
        Name name = toName(c.name);
        TQMutexHandle handle = reinterpret_cast<TQMutexHandle>(static_cast<std::uintptr_t>(0x5107));
        std::int64_t start = tqtest::monotonicMs();
        EXPECT_EQ(TQLocalDatabaseRetain(name.c_str(), &handle), 0);
        EXPECT_LT(tqtest::monotonicMs() - start, 1500) << "no wait is started";
        EXPECT_EQ(handle, reinterpret_cast<TQMutexHandle>(static_cast<std::uintptr_t>(0x5107)));
        Lines lines = myLines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), "Failed to create Sync Mutex. Error: " + std::to_string(c.error) + ". Failing Sync");
    }
}

TEST_F(Lock, NamesOutsideAsciiAndWithPercentAreLoggedExactly)
{
    for (const std::string &stem : {std::string("Z\xC3\xBCrich-\xE6\x95\xB0\xE6\x8D\xAE-\xF0\x9F\x98\x80"),
                                    std::string("50%done%s%n%@")}) {
        std::string text = uniqueName(stem);
        Name name = toName(text);
        size_t before = myLines().size();
        TQMutexHandle handle = nullptr;
        ASSERT_EQ(TQLocalDatabaseRetain(name.c_str(), &handle), 1);
        TQLocalDatabaseRelease(handle);
        Lines lines = myLines();
        ASSERT_EQ(lines.size(), before + 2);
        EXPECT_EQ(lines[before], retainedLine(text));
    }
}

}  // namespace

namespace {

TEST_F(Lock, AProgramThatLoadsTheLibraryAtRunTimeLogsExactlyItsLines)
{
    tqtest::TempDir prefs;
    tqtest::writeFile(prefs.file("tqdynload.json"), "{\"ShouldLog\": \"yes\"}");
    std::string store = prefs.file("store.jsonl");
    std::string bin = std::filesystem::path(tqtest::executablePath()).parent_path().string();
    std::string text = uniqueName("dynload");
    tqtest::ChildProcess child = tqtest::spawnProgram(
        (std::filesystem::path(bin) / TQ_DYNLOAD_PROGRAM).string(),
        {(std::filesystem::path(bin) / TQ_LIBRARY_FILE).string(), text},
        // LeakSanitizer's exit-time scan misreads the dynamic thread-local
        // storage of libraries loaded with dlopen on this C library and
        // crashes; the probe is checked without it (valgrind finds it clean).
        {{"ULVAKIT_PREFERENCES_DIR", prefs.path()}, {"KESTRUM_STORE", store}, {"LSAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_TRUE(child.running);
    EXPECT_EQ(tqtest::waitChild(child), 0);

    std::vector<tqtest::LogEntry> entries = tqtest::readLogStore(store);
    Lines lines;
    for (const tqtest::LogEntry &entry : entries) {
        lines.push_back(entry.message);
        EXPECT_EQ(entry.facility, "TQLog");
        EXPECT_EQ(entry.level, 5);
        EXPECT_EQ(entry.pid, static_cast<long long>(child.pid));
    }
    EXPECT_EQ(lines, (Lines{traceLine("tqdynload", "yes"), retainedLine(text), kReleasedLine}));
}

}  // namespace
