// A process on a kernel without FUTEX_LOCK_PI2, acted with a seccomp filter.

#include "PosixTesting.h"

namespace {

using namedmutex::actAsAnOlderKernel;

std::uint32_t recordedKind(const std::u16string &name)
{
    std::string bytes = tqtest::readFile(objectPathOf(name));
    namedmutex::ObjectHeader header;
    if (bytes.size() < sizeof header)
        return 0;
    std::memcpy(&header, bytes.data(), sizeof header);
    return header.mutexKind;
}

}  // namespace

// As a process on a kernel without FUTEX_LOCK_PI2: makes the mutex args[0]
// and says in `made` with which error; tries to open args[2] (made by a
// process of a newer kernel) and writes the error to `refused`; with args[3]
// "hold", then acquires args[0], says so in `held` and waits to be killed;
// else it waits for `opened` and ends (its object stays while another
// process has it open). Exit 100 where the filter cannot be installed.
TQ_TEST_HELPER(asOnAnOlderKernel)
{
    if (!actAsAnOlderKernel())
        return 100;
    const std::string directory = args.at(1);
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    publishFile(directory + "/made", std::to_string(handle ? mx::lastError() : 1000 + mx::lastError()));
    mx::Handle newer = mx::create(false, utf16(args.at(2)).c_str());
    publishFile(directory + "/refused", std::to_string(newer ? 0 : mx::lastError()));
    if (!handle)
        return 2;
    if (args.at(3) != "hold")
        return tqtest::waitForFile(directory + "/opened", 60000) ? 0 : 4;
    if (mx::wait(handle, 100) != NM_WAIT_OBJECT_0 || mx::wait(handle, 0) != NM_WAIT_OBJECT_0)
        return 3;
    publishFile(directory + "/held", "held");
    for (;;)
        tqtest::sleepMs(1000);
}

TEST(NamedMutexOlderKernels, ObjectsMadeThereAreOfTheOlderKindAndEveryProcessUsesThemAlike)
{
    tqtest::TempDir directory;
    std::u16string older = uniqueName("older-kind");
    std::u16string newer = uniqueName("newer-kind");
    ScopedHandle newerHandle(mx::create(false, newer.c_str()));
    ASSERT_TRUE(newerHandle);
    EXPECT_EQ(recordedKind(newer), static_cast<std::uint32_t>(namedmutex::MutexKind::HandOff));
    tqtest::ChildProcess child =
        tqtest::spawnHelper("asOnAnOlderKernel", {utf8(older), directory.path(), utf8(newer), "hold"});
    if (!tqtest::waitForFile(directory.file("held"), 60000) && tqtest::waitChild(child, 0) == 100)
        GTEST_SKIP() << "the older kernel is acted with a seccomp filter written for x86-64";
    ASSERT_TRUE(tqtest::fileExists(directory.file("held")));
    EXPECT_EQ(tqtest::readFile(directory.file("made")), "0");
    // There, a hand-off mutex could not time out on the monotonic clock.
    EXPECT_EQ(tqtest::readFile(directory.file("refused")), std::to_string(NM_ERROR_BAD_FORMAT));
    EXPECT_EQ(recordedKind(older), static_cast<std::uint32_t>(namedmutex::MutexKind::Barging));

    // This process, on a newer kernel, uses the object as it was made.
    ScopedHandle handle(mx::create(false, older.c_str()));
    ASSERT_TRUE(handle);
    EXPECT_EQ(mx::lastError(), NM_ERROR_ALREADY_EXISTS);
    nm_object_info info = inspected(older);
    EXPECT_EQ(info.state, NM_STATE_HELD);
    EXPECT_EQ(info.ownerProcess, child.pid);
    EXPECT_EQ(mx::wait(handle.get(), 0), NM_WAIT_TIMEOUT);
    struct timespec start, end;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(mx::wait(handle.get(), 80), NM_WAIT_TIMEOUT);
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_GE((end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec), 80000000LL);
    std::uint32_t waitResult = 0;
    std::thread waiter([&] {
        waitResult = mx::wait(handle.get(), kLongWait);
        // Recursion works as on the newer kind.
        if (waitResult == NM_WAIT_ABANDONED && mx::wait(handle.get(), 0) == NM_WAIT_OBJECT_0) {
            EXPECT_EQ(waitOnAnotherThread(handle.get(), 0), NM_WAIT_TIMEOUT);
        }
        mx::release(handle.get());
        mx::release(handle.get());
    });
    tqtest::sleepMs(50);
    tqtest::killChild(child);
    waiter.join();
    EXPECT_EQ(waitResult, NM_WAIT_ABANDONED);
    EXPECT_EQ(inspected(older).state, NM_STATE_FREE);
    EXPECT_EQ(waitOnAnotherThread(handle.get(), 0), NM_WAIT_OBJECT_0);
    EXPECT_EQ(recordedKind(older), static_cast<std::uint32_t>(namedmutex::MutexKind::Barging));
}

// The turns of the conformance suite, on a mutex of the older kind: there a
// release wakes a waiter but the looping holder takes the mutex back first.
// This is what the turns case catches, shown on a real object of that kind.
TEST(NamedMutexOlderKernels, TheOlderKindLetsALoopingHolderTakeItsNextTurnBeforeItsWaiters)
{
    tqtest::TempDir directory;
    std::u16string older = uniqueName("older-turns");
    std::u16string newer = uniqueName("older-turns-newer");
    ScopedHandle newerHandle(mx::create(false, newer.c_str()));
    tqtest::ChildProcess child =
        tqtest::spawnHelper("asOnAnOlderKernel", {utf8(older), directory.path(), utf8(newer), "make"});
    if (!tqtest::waitForFile(directory.file("refused"), 60000) && tqtest::waitChild(child, 0) == 100)
        GTEST_SKIP() << "the older kernel is acted with a seccomp filter written for x86-64";
    ScopedHandle handle(mx::create(false, older.c_str()));
    ASSERT_TRUE(handle);
    tqtest::writeFile(directory.file("opened"), "");
    ASSERT_EQ(tqtest::waitChild(child), 0);
    ASSERT_EQ(recordedKind(older), static_cast<std::uint32_t>(namedmutex::MutexKind::Barging));
    // Whether the woken waiter or the releaser runs first is up to the
    // scheduler, and on a loaded machine (or under a sanitizer, which slows
    // the releaser's way back) the waiter sometimes wins: look for a trial
    // out of order among up to a dozen, stopping at the first.
    constexpr int kWaiters = 3;
    constexpr int kMaxTrials = 12;
    int trials = 0;
    bool outOfOrder = false;
    while (!outOfOrder && trials < kMaxTrials) {
        ++trials;
        outOfOrder = turnsOfOneTrial(handle.get(), kWaiters, 150, 25) != turnsInArrivalOrder(kWaiters);
    }
    EXPECT_TRUE(outOfOrder) << "the older kind kept arrival order in all " << trials << " trials";
}
