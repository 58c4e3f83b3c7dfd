// How long a mutex and its object live: handles closed while owned or
// awaited, processes that end, are killed or stopped at each step of
// creating, opening or removing an object.

#include "PosixTesting.h"

TEST(NamedMutexLifetime, AThreadThatClosedItsOnlyHandleStillOwnsTheMutex)
{
    // Objects stay until removed by hand (unlike the Windows kernel's, which
    // go with their last handle), so opening the name again finds the mutex
    // the thread still owns.
    std::u16string name = uniqueName("onlyhandle");
    mx::Handle handle = mx::create(false, name.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(mx::wait(handle, 0), NM_WAIT_OBJECT_0);
    ASSERT_TRUE(mx::close(handle));
    struct Seen {
        std::uint32_t openError;
        std::uint32_t wait;
    };
    Seen seen = onAnotherThread([&] {
        ScopedHandle other(mx::create(false, name.c_str()));
        std::uint32_t error = mx::lastError();
        return Seen{error, mx::wait(other.get(), 0)};
    });
    EXPECT_EQ(seen.openError, NM_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(seen.wait, NM_WAIT_TIMEOUT);
    ScopedHandle again(mx::create(false, name.c_str()));
    EXPECT_EQ(mx::lastError(), NM_ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(mx::release(again.get()));
    EXPECT_FALSE(mx::release(again.get()));
    EXPECT_EQ(waitOnAnotherThread(again.get(), 0), NM_WAIT_OBJECT_0);
}

TEST(NamedMutexLifetime, AHandleClosedDuringAWaitLeavesTheWaitIntact)
{
    std::u16string name = uniqueName("closewait");
    ScopedHandle mine(mx::create(false, name.c_str()));
    ASSERT_EQ(mx::wait(mine.get(), 0), NM_WAIT_OBJECT_0);
    std::promise<mx::Handle> waiterHandle;
    std::uint32_t waitResult = 0;
    bool releasedThroughClosed = true;
    std::uint32_t releaseError = 0;
    std::thread waiter([&] {
        mx::Handle handle = mx::create(false, name.c_str());
        waiterHandle.set_value(handle);
        waitResult = mx::wait(handle, kLongWait);
        releasedThroughClosed = mx::release(handle);
        releaseError = mx::lastError();
        ScopedHandle again(mx::create(false, name.c_str()));
        mx::release(again.get());
    });
    mx::Handle handle = waiterHandle.get_future().get();
    tqtest::sleepMs(100);
    EXPECT_TRUE(mx::close(handle));
    tqtest::sleepMs(50);
    EXPECT_TRUE(mx::release(mine.get()));
    waiter.join();
    EXPECT_EQ(waitResult, NM_WAIT_OBJECT_0);
    EXPECT_FALSE(releasedThroughClosed);
    EXPECT_EQ(releaseError, NM_ERROR_INVALID_HANDLE);
    EXPECT_EQ(mx::wait(mine.get(), 0), NM_WAIT_OBJECT_0);
    EXPECT_TRUE(mx::release(mine.get()));
}

TEST(NamedMutexLifetime, AnUnnamedMutexClosedWhileOwnedAndAwaitedStaysSafe)
{
    mx::Handle handle = mx::create(false, nullptr);
    ASSERT_NE(handle, nullptr);
    std::promise<void> owned;
    std::promise<void> end;
    std::thread owner([&] {
        EXPECT_EQ(mx::wait(handle, 0), NM_WAIT_OBJECT_0);
        owned.set_value();
        end.get_future().wait();  // ends owning it
    });
    owned.get_future().wait();
    std::uint32_t waitResult = 0;
    std::promise<void> waiting;
    std::thread waiter([&] {
        waiting.set_value();
        waitResult = mx::wait(handle, 300);
    });
    // The close comes while the waiter is inside its wait, however late its
    // thread started.
    waiting.get_future().wait();
    tqtest::sleepMs(100);
    EXPECT_TRUE(mx::close(handle));
    waiter.join();
    EXPECT_EQ(waitResult, NM_WAIT_TIMEOUT);
    EXPECT_EQ(mx::wait(handle, 0), NM_WAIT_FAILED);
    end.set_value();
    owner.join();
    // Closing other handles frees what is no longer owned; nothing may break.
    for (int i = 0; i < 10; ++i) {
        mx::Handle other = mx::create(true, nullptr);
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(mx::close(other));
    }
}

// Handles are checked without a lock, and a closed handle's slot is soon
// handed out again: while threads make, use and close handles, others use the
// values just closed and the ones being closed at that moment. A closed value
// never works again, a use that races a close fails cleanly or acts on the
// handle's own mutex, and nothing touches an unnamed mutex after it is freed.
TEST(NamedMutexLifetime, HandlesClosedWhileOtherThreadsUseThemFailCleanly)
{
    constexpr int kMakers = 4;
    constexpr int kRounds = 1500;
    constexpr int kNames = 2;
    constexpr std::size_t kRecent = 64;
    const std::u16string names[kNames] = {uniqueName("churn"), uniqueName("churn")};
    int counters[kNames] = {};  // plain: only the mutex of their name guards them
    int inside[kNames] = {};
    std::atomic<mx::Handle> recentlyClosed[kRecent] = {};
    std::atomic<std::size_t> closedSoFar{0};
    std::atomic<mx::Handle> beingUsed[kMakers] = {};
    std::atomic<bool> done{false};
    std::atomic<int> overlaps{0}, makerFailures{0}, staleWorked{0}, wrongErrors{0}, racingWorked{0};
    std::vector<mx::Handle> made[kMakers];

    std::vector<std::thread> threads;
    for (int t = 0; t < kMakers; ++t) {
        threads.emplace_back([&, t] {
            // Stops at the first fault; a maker that ends owning a mutex
            // abandons it, so that the others do not wait on it.
            for (int round = 0; round < kRounds && makerFailures.load() + staleWorked.load() == 0; ++round) {
                int which = (t + round) % kNames;
                bool named = round % 3 != 0;
                mx::Handle handle = mx::create(false, named ? names[which].c_str() : nullptr);
                if (!handle) {
                    ++makerFailures;
                    continue;
                }
                made[t].push_back(handle);
                beingUsed[t].store(handle);
                if (mx::wait(handle, kLongWait) != NM_WAIT_OBJECT_0) {
                    ++makerFailures;
                } else {
                    if (named) {
                        if (++inside[which] != 1)
                            ++overlaps;
                        ++counters[which];
                        --inside[which];
                    }
                    if (!mx::release(handle))
                        ++makerFailures;
                }
                if (!mx::close(handle))
                    ++makerFailures;
                recentlyClosed[closedSoFar++ % kRecent].store(handle);
            }
            beingUsed[t].store(nullptr);
        });
    }
    // Every call on a closed value fails with the invalid-handle error.
    auto useClosed = [&] {
        while (!done.load()) {
            for (std::atomic<mx::Handle> &slot : recentlyClosed) {
                mx::Handle handle = slot.load();
                if (!handle)
                    continue;
                std::uint32_t waited = mx::wait(handle, 0);
                if (waited == NM_WAIT_OBJECT_0 || waited == NM_WAIT_ABANDONED) {
                    ++staleWorked;
                    mx::release(handle);  // so that the makers go on
                } else if (waited != NM_WAIT_FAILED || mx::lastError() != NM_ERROR_INVALID_HANDLE)
                    ++wrongErrors;
                if (mx::release(handle) || mx::lastError() != NM_ERROR_INVALID_HANDLE)
                    ++wrongErrors;
                if (mx::close(handle) || mx::lastError() != NM_ERROR_INVALID_HANDLE)
                    ++wrongErrors;
            }
        }
    };
    // This thread owns none of them: a release fails as not owned while the
    // handle is open, as invalid once it is closed.
    auto releaseInUse = [&] {
        while (!done.load()) {
            for (std::atomic<mx::Handle> &slot : beingUsed) {
                mx::Handle handle = slot.load();
                if (!handle)
                    continue;
                if (mx::release(handle))
                    ++racingWorked;
                else if (mx::lastError() != NM_ERROR_NOT_OWNER && mx::lastError() != NM_ERROR_INVALID_HANDLE)
                    ++wrongErrors;
            }
        }
    };
    std::vector<std::thread> users;
    for (int i = 0; i < 2; ++i) {
        users.emplace_back(useClosed);
        users.emplace_back(releaseInUse);
    }
    for (std::thread &thread : threads)
        thread.join();
    done.store(true);
    for (std::thread &thread : users)
        thread.join();

    EXPECT_EQ(makerFailures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counters[0] + counters[1], kMakers * kRounds * 2 / 3);
    EXPECT_EQ(staleWorked.load(), 0);
    EXPECT_EQ(racingWorked.load(), 0);
    EXPECT_EQ(wrongErrors.load(), 0);
    std::set<mx::Handle> distinct;
    for (const std::vector<mx::Handle> &handles : made)
        distinct.insert(handles.begin(), handles.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kMakers * kRounds));
    // Handles made after the makers ended, in the slots they left, are new
    // values, and the closed ones stay closed.
    std::vector<ScopedHandle> after;
    for (int i = 0; i < 2 * kMakers; ++i) {
        after.emplace_back(mx::create(false, i % 2 ? names[0].c_str() : nullptr));
        ASSERT_TRUE(after.back());
        EXPECT_EQ(distinct.count(after.back().get()), 0u);
    }
    for (mx::Handle handle : distinct)
        EXPECT_EQ(mx::wait(handle, 0), NM_WAIT_FAILED);
}

// Uses the mutex and ends normally: args[1] "release" (acquires, releases,
// closes), "hold" (ends owning it), "fork" (a forked child ends first, and
// the object must still be there for this process), "stop-first" before
// any of these stops itself (SIGSTOP) for a tracer. 0, or the failed step.
TQ_TEST_HELPER(useAndEnd)
{
    std::vector<std::string> modes(args.begin() + 1, args.end());
    auto has = [&](const char *mode) { return std::find(modes.begin(), modes.end(), mode) != modes.end(); };
    if (has("stop-first"))
        ::raise(SIGSTOP);
    const std::u16string name = utf16(args.at(0));
    mx::Handle handle = mx::create(false, name.c_str());
    if (!handle)
        return 2;
    std::uint32_t result = mx::wait(handle, 0);
    if (result != NM_WAIT_OBJECT_0 && result != NM_WAIT_ABANDONED)
        return has("hold") ? 3 : 0;  // someone else holds it
    if (has("hold"))
        return 0;
    if (!mx::release(handle) || !mx::close(handle))
        return 4;
    if (has("stop-before-end"))
        ::raise(SIGSTOP);  // a tracer counts the system calls of its end from here
    if (has("fork")) {
        char path[4096];
        nm_object_path(name.c_str(), path, sizeof path);
        pid_t child = ::fork();
        if (child == 0)
            std::exit(0);  // ends normally, with its destructors
        int status = 0;
        ::waitpid(child, &status, 0);
        struct stat st;
        if (::stat(path, &st) != 0)
            return 5;
    }
    return 0;
}

// Opens the mutex and tries to take it: 0 taken (and released), 2 held
// elsewhere, 3 otherwise.
TQ_TEST_HELPER(tryToTake) { return tryToTakeOnce(utf16(args.at(0))); }

// Removes the object's file by hand, as a remover that takes no lock would.
TQ_TEST_HELPER(removeWithoutLock)
{
    char path[4096];
    if (nm_object_path(utf16(args.at(0)).c_str(), path, sizeof path) != NM_ERROR_SUCCESS)
        return 2;
    return ::unlink(path) == 0 ? 0 : 3;
}

// Opens the mutex and forks; the parent ends at once, normally. The child
// waits for args[1]/go, tries the mutex and writes what it got (0 taken,
// 2 held elsewhere) to args[1]/result.
TQ_TEST_HELPER(forkAndEndFirst)
{
    const std::string directory = args.at(1);
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle)
        return 2;
    pid_t child = ::fork();
    if (child < 0)
        return 3;
    if (child > 0)
        return 0;
    if (!tqtest::waitForFile(directory + "/go", 60000))
        std::exit(4);
    std::uint32_t result = mx::wait(handle, 0);
    publishFile(directory + "/result", result == NM_WAIT_TIMEOUT ? "2" : result == NM_WAIT_OBJECT_0 ? "0" : "3");
    if (result == NM_WAIT_OBJECT_0)
        mx::release(handle);
    std::exit(0);
}

// A parent that ends before the child it forked (a daemon's start): the
// object may go with the parent, since the child has not used it since the
// fork, but the child's first use takes the name's object then: the two are
// never split.
TEST(NamedMutexLifetime, AParentEndingBeforeItsForkedChildLeavesTheChildsObject)
{
    tqtest::TempDir directory;
    const std::u16string name = uniqueName("forked-outlives");
    tqtest::ChildProcess parent = tqtest::spawnHelper("forkAndEndFirst", {utf8(name), directory.path()});
    ASSERT_EQ(tqtest::waitChild(parent), 0);
    ScopedHandle here(mx::create(false, name.c_str()));
    ASSERT_EQ(mx::wait(here.get(), 0), NM_WAIT_OBJECT_0);
    tqtest::writeFile(directory.file("go"), "");
    ASSERT_TRUE(tqtest::waitForFile(directory.file("result"), 60000));
    EXPECT_EQ(tqtest::readFile(directory.file("result")), "2") << "the child's mutex is not this one";
    EXPECT_TRUE(mx::release(here.get()));
}

TEST(NamedMutexLifetime, AFreeObjectGoesWithTheLastProcessThatUsedItAndEndedNormally)
{
    struct Case {
        const char *what;
        std::vector<std::string> modes;
        bool openHere;  // this process has it open meanwhile
        bool stays;
        std::uint32_t nextWait;  // of the next taker
    };
    const Case cases[] = {
        {"used alone, released", {"release"}, false, false, NM_WAIT_OBJECT_0},
        {"used alone, held at the end", {"hold"}, false, true, NM_WAIT_ABANDONED},
        {"used while another process has it open", {"release"}, true, true, NM_WAIT_OBJECT_0},
        {"a forked child ended first", {"release", "fork"}, false, false, NM_WAIT_OBJECT_0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string name = uniqueName("goes");
        ScopedHandle here;
        if (c.openHere)
            here = ScopedHandle(mx::create(false, name.c_str()));
        const ino_t before = inodeOf(localPath(name));
        std::vector<std::string> args = {utf8(name)};
        args.insert(args.end(), c.modes.begin(), c.modes.end());
        tqtest::ChildProcess child = tqtest::spawnHelper("useAndEnd", args);
        EXPECT_EQ(tqtest::waitChild(child), 0);
        EXPECT_EQ(tqtest::fileExists(localPath(name)), c.stays);
        if (c.openHere) {
            EXPECT_EQ(inodeOf(localPath(name)), before);
        }
        if (!c.stays)
            continue;
        if (!here)
            here = ScopedHandle(mx::create(false, name.c_str()));
        EXPECT_EQ(mx::wait(here.get(), 0), c.nextWait);
        EXPECT_TRUE(mx::release(here.get()));
    }

    // Killed: what it used stays for the next user of the name, who takes it
    // free and removes it when it ends.
    tqtest::TempDir directory;
    const std::u16string name = uniqueName("goes-killed");
    tqtest::ChildProcess holder = tqtest::spawnHelper("holdUntilAsked", {utf8(name), directory.path()});
    ASSERT_TRUE(tqtest::waitForFile(directory.file("held"), 60000));
    tqtest::killChild(holder);
    EXPECT_TRUE(tqtest::fileExists(localPath(name)));
    tqtest::ChildProcess next = tqtest::spawnHelper("useAndEnd", {utf8(name), "release"});
    EXPECT_EQ(tqtest::waitChild(next), 0);
    EXPECT_FALSE(tqtest::fileExists(localPath(name)));
}

namespace {

// Whether a process that opens the name now meets the mutex this process
// holds: the name has one object.
void expectOneObject(const std::u16string &name, ScopedHandle &here)
{
    std::uint32_t result = mx::wait(here.get(), 0);
    ASSERT_TRUE(result == NM_WAIT_OBJECT_0 || result == NM_WAIT_ABANDONED) << result;
    tqtest::ChildProcess other = tqtest::spawnHelper("tryToTake", {utf8(name)});
    EXPECT_EQ(tqtest::waitChild(other), 2) << "another process took the name's mutex while this one held it";
    EXPECT_TRUE(mx::release(here.get()));
}

}  // namespace

// A creator and a remover killed at each of their system calls in turn,
// alone and while another process uses the name: what is left is a whole
// object or nothing, never a temporary file, and never two objects of one
// name in use at once. A remover that takes no lock is shown to split the name.
TEST(NamedMutexLifetime, ACreatorOrRemoverKilledAtAnyStepNeverSplitsAName)
{
    int steps = 0;
    for (bool usedHere : {false, true}) {
        SCOPED_TRACE(usedHere ? "while this process uses it" : "alone");
        bool ended = false;
        for (int step = 1; !ended && step < 400; ++step) {
            SCOPED_TRACE(step);
            const std::u16string name = uniqueName("killed-at");
            ScopedHandle here;
            if (usedHere)
                here = ScopedHandle(mx::create(false, name.c_str()));
            const ino_t before = usedHere ? inodeOf(localPath(name)) : 0;
            std::optional<int> status =
                runStoppedAtSystemCall({"useAndEnd", utf8(name), "stop-first", "release"}, step);
            ended = status.has_value();
            if (ended) {
                EXPECT_EQ(status, std::optional<int>(0));
                steps = std::max(steps, step - 1);
            }
            std::error_code noDirectoryYet;
            for (const auto &entry : std::filesystem::directory_iterator(userDirectory(), noDirectoryYet))
                EXPECT_NE(entry.path().filename().string().compare(0, 5, ".tmp."), 0) << entry.path();
            if (usedHere) {
                EXPECT_EQ(inodeOf(localPath(name)), before);
            } else if (ended) {
                EXPECT_FALSE(tqtest::fileExists(localPath(name))) << "the last user ended normally";
            }
            if (!here)
                here = ScopedHandle(mx::create(false, name.c_str()));
            ASSERT_TRUE(here) << nm_last_reason();
            expectOneObject(name, here);
        }
        EXPECT_TRUE(ended);
    }
    RecordProperty("systemCallsKilledAt", steps);
    EXPECT_GE(steps, 10);

    // The broken remover: the name now has two objects.
    const std::u16string name = uniqueName("broken-remover");
    ScopedHandle here(mx::create(false, name.c_str()));
    tqtest::ChildProcess remover = tqtest::spawnHelper("removeWithoutLock", {utf8(name)});
    ASSERT_EQ(tqtest::waitChild(remover), 0);
    ASSERT_EQ(mx::wait(here.get(), 0), NM_WAIT_OBJECT_0);
    tqtest::ChildProcess other = tqtest::spawnHelper("tryToTake", {utf8(name)});
    EXPECT_EQ(tqtest::waitChild(other), 0) << "the check did not see a split name";
    EXPECT_TRUE(mx::release(here.get()));
}

// Stops itself for a tracer, opens and takes the mutex, says so in args[1]
// and releases it once args[2] appears.
TQ_TEST_HELPER(stopThenHoldUntilAsked)
{
    ::raise(SIGSTOP);
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle || mx::wait(handle, kLongWait) != NM_WAIT_OBJECT_0)
        return 2;
    publishFile(args.at(1), "held");
    if (!tqtest::waitForFile(args.at(2), 60000))
        return 3;
    return mx::release(handle) ? 0 : 4;
}

// An opener stopped at each of its system calls in turn while another
// process, the object's last other user, ends and removes it: the opener
// then uses the name's one object, old or new, never the removed one.
TEST(NamedMutexLifetime, AnOpenerAndARemoverInEveryOrderUseOneObject)
{
    tqtest::TempDir directory;
    bool ended = false;
    int removedUnderTheOpener = 0;
    for (int step = 1; !ended && step < 400; ++step) {
        SCOPED_TRACE(step);
        const std::u16string name = uniqueName("opener-remover");
        // A free object that no process uses, as a killed one leaves.
        writeFileWithMode(localPath(name), objectBytesFor(name), 0600);
        const std::string held = directory.file("held-" + std::to_string(step));
        const std::string release = directory.file("release-" + std::to_string(step));
        bool removed = false;
        pid_t opener = -1;
        std::optional<int> status =
            runStoppedAtSystemCall({"stopThenHoldUntilAsked", utf8(name), held, release}, step, [&] {
                // Past its open: every order has been tried.
                ended = tqtest::fileExists(held);
                if (ended)
                    return;
                tqtest::ChildProcess remover = tqtest::spawnHelper("useAndEnd", {utf8(name), "release"});
                EXPECT_EQ(tqtest::waitChild(remover), 0);
                removed = !tqtest::fileExists(localPath(name));
            },
            &opener);
        ASSERT_EQ(status, std::optional<int>(-1));
        removedUnderTheOpener += removed;
        ASSERT_TRUE(tqtest::waitForFile(held, 60000));
        tqtest::ChildProcess other = tqtest::spawnHelper("tryToTake", {utf8(name)});
        EXPECT_EQ(tqtest::waitChild(other), 2) << "the opener holds a mutex that the name no longer names";
        tqtest::writeFile(release, "");
        int openerStatus = -1;
        ::waitpid(opener, &openerStatus, 0);
        EXPECT_TRUE(WIFEXITED(openerStatus) && WEXITSTATUS(openerStatus) == 0) << openerStatus;
    }
    EXPECT_TRUE(ended);
    RecordProperty("openerStoppedAt", removedUnderTheOpener);
    // The remover removed the object under the opener at its first steps,
    // before its mark: those are the orders that race.
    EXPECT_GE(removedUnderTheOpener, 3);
}

// Uses `count` names of its own (each created, taken, released) and ends
// normally, or with "killed" holds its last one, says so in args[3] and
// waits to be killed.
TQ_TEST_HELPER(useManyNames)
{
    const std::string prefix = args.at(0);
    const int count = std::stoi(args.at(1));
    std::vector<mx::Handle> handles;
    for (int i = 0; i < count; ++i) {
        mx::Handle handle = mx::create(false, utf16(prefix + std::to_string(i)).c_str());
        if (!handle || mx::wait(handle, 0) != NM_WAIT_OBJECT_0)
            return 2;
        if (i + 1 < count || args.at(2) != "killed")
            mx::release(handle);
        handles.push_back(handle);
    }
    if (args.at(2) != "killed")
        return 0;
    publishFile(args.at(3), "done");
    for (;;)
        tqtest::sleepMs(1000);
}

// The figure of what stays: 100 processes each use 50 names and end, half of
// them killed (each holding one of its names). Left are exactly the objects
// of the killed ones, one abandoned each.
TEST(NamedMutexLifetime, AfterAHundredProcessesOnlyTheObjectsOfTheKilledOnesStay)
{
    constexpr int kProcesses = 100;
    constexpr int kNames = 50;
    constexpr int kAtOnce = 10;
    tqtest::TempDir directory;
    const std::string prefix = utf8(uniqueName("hundred")) + "-";
    for (int first = 0; first < kProcesses; first += kAtOnce) {
        std::vector<tqtest::ChildProcess> children;
        for (int p = first; p < first + kAtOnce; ++p) {
            const bool killed = p % 2 == 1;
            children.push_back(tqtest::spawnHelper(
                "useManyNames", {prefix + std::to_string(p) + "-", std::to_string(kNames), killed ? "killed" : "ends",
                                 directory.file("done-" + std::to_string(p))}));
        }
        for (int i = 0; i < kAtOnce; ++i) {
            const int p = first + i;
            if (p % 2 == 1) {
                ASSERT_TRUE(tqtest::waitForFile(directory.file("done-" + std::to_string(p)), 60000));
                tqtest::killChild(children[i]);
            } else {
                EXPECT_EQ(tqtest::waitChild(children[i]), 0);
            }
        }
    }
    int left = 0, abandoned = 0, ofEndedOnes = 0;
    for (const nm_object_info &info : listed()) {
        const std::string name = utf8(nameOf(info));
        if (info.global || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        ++left;
        abandoned += info.state == NM_STATE_ABANDONED;
        ofEndedOnes += std::stoi(name.substr(prefix.size())) % 2 == 0;
    }
    std::printf("after %d processes x %d names (half killed): %d objects left, %d abandoned, %d of ended ones\n",
                kProcesses, kNames, left, abandoned, ofEndedOnes);
    RecordProperty("objectsLeft", left);
    EXPECT_EQ(left, kProcesses / 2 * kNames);
    EXPECT_EQ(abandoned, kProcesses / 2);
    EXPECT_EQ(ofEndedOnes, 0);
}
