// Handles that TQLocalDatabaseRelease was never meant to see: none, made up,
// closed, released twice, or released by a thread that does not own the
// mutex. Each is survived, logged as a release that failed (never as one
// that released), and leaves every mutex as its ownership says.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "Hostile.h"
#include "MutexTesting.h"

namespace {

using namespace hostile;
namespace mx = mutexapi;

[[maybe_unused]] LoggingEnvironment *const installed = logging();

TQMutexHandle madeUp()
{
    // On Linux not a multiple of 4, so never a handle; on Windows far beyond
    // the handle table (the kernel ignores a handle's two low bits).
    return reinterpret_cast<TQMutexHandle>(static_cast<std::uintptr_t>(kWindows ? 0x3FFFFFF0u : 0x5107u));
}

// A mutex this thread holds through the library, to see that a bad release
// leaves it alone.
struct Witness {
    Witness() : name(toName(uniqueName("witness")))
    {
        EXPECT_EQ(TQLocalDatabaseRetain(name.c_str(), &handle), 1);
    }
    bool heldByThisThreadAlone() const
    {
        return mutextest::waitOnAnotherThread(static_cast<mx::Handle>(handle), 0) == mx::kWaitTimeout;
    }
    Name name;
    TQMutexHandle handle = nullptr;
};

TEST(HostileHandles, ReleasingNoHandleOrOneNeverIssuedOrClosedHarmsNothingAndLogsThatItFailed)
{
    struct Case {
        std::string what;
        std::function<TQMutexHandle()> make;  // the bad handle, made just before the release
    };
    const std::vector<Case> cases = {
        {"no handle", [] { return TQMutexHandle(nullptr); }},
        {"a handle never issued", [] { return madeUp(); }},
        {"a handle released already", [] {
             Name name = toName(uniqueName("twice"));
             TQMutexHandle handle = nullptr;
             EXPECT_EQ(TQLocalDatabaseRetain(name.c_str(), &handle), 1);
             TQLocalDatabaseRelease(handle);
             return handle;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Witness witness;
        ASSERT_TRUE(witness.heldByThisThreadAlone());
        TQMutexHandle bad = c.make();
        MyLines mine(logging()->store());
        TQLocalDatabaseRelease(bad);
        EXPECT_EQ(mine.sinceMark(), (Lines{kReleaseNotOpenLine}));
        EXPECT_TRUE(witness.heldByThisThreadAlone()) << "another mutex of this thread was given up";
        // The witness's own handle still works, and one release frees it.
        TQLocalDatabaseRelease(witness.handle);
        // Windows may give a closed handle's value to the next handle made.
        if (!kWindows) {
            EXPECT_EQ(mutextest::waitOnAnotherThread(static_cast<mx::Handle>(witness.handle), 0), mx::kWaitFailed)
                << "its handle is closed";
        }
        Name again = witness.name;
        TQMutexHandle handle = nullptr;
        std::atomic<TQBoolean> taken{0};
        MyLines other(logging()->store());
        std::thread([&] {
            taken = TQLocalDatabaseRetain(again.c_str(), &handle);
            if (taken)
                TQLocalDatabaseRelease(handle);
        }).join();
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(other.sinceMark(), (Lines{retainedLine(tqtest::utf8(std::u16string(again.begin(), again.end()))),
                                            kReleasedLine}))
            << "free at the first wait";
    }
}

TEST(HostileHandles, AStaleHandleNeverReachesTheMutexOfANewerOne)
{
    if (kWindows)
        GTEST_SKIP() << "the Windows kernel hands out the values of closed handles again, so a stale value may name a "
                        "newer handle, as the platform's own rules allow";
    // Closed slots are handed out again, first to the thread that closed
    // them: the newer handle very likely sits in the stale one's slot.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        Name first = toName(uniqueName("stale"));
        TQMutexHandle stale = nullptr;
        ASSERT_EQ(TQLocalDatabaseRetain(first.c_str(), &stale), 1);
        TQLocalDatabaseRelease(stale);
        Witness newer;
        MyLines mine(logging()->store());
        TQLocalDatabaseRelease(stale);
        EXPECT_EQ(mine.sinceMark(), (Lines{kReleaseNotOpenLine}));
        EXPECT_TRUE(newer.heldByThisThreadAlone());
        EXPECT_EQ(mx::wait(static_cast<mx::Handle>(newer.handle), 0), mx::kWaitObject0) << "its handle is still open";
        EXPECT_TRUE(mx::release(static_cast<mx::Handle>(newer.handle)));
        TQLocalDatabaseRelease(newer.handle);
        EXPECT_EQ(mutextest::waitOnAnotherThread(static_cast<mx::Handle>(stale), 0), mx::kWaitFailed);
    }
}

TEST(HostileHandles, AReleaseFromAThreadThatDoesNotOwnTheMutexLeavesItToItsOwner)
{
    // The owner keeps the mutex until its thread ends, then the next waiter
    // finds it abandoned; the stranger's release closed the handle all the same.
    Name name = toName(uniqueName("stranger"));
    TQMutexHandle handle = nullptr;
    std::atomic<int> step{0};
    std::thread owner([&] {
        EXPECT_EQ(TQLocalDatabaseRetain(name.c_str(), &handle), 1);
        step = 1;
        while (step != 2)
            tqtest::sleepMs(2);
    });
    while (step != 1)
        tqtest::sleepMs(2);
    // A handle of this thread's own to watch the mutex with.
    Name watchName = name;
    TQMutexHandle watch = nullptr;
    mutextest::Opened opened = mutextest::openMutex(std::u16string(watchName.begin(), watchName.end()));
    ASSERT_TRUE(opened.handle);
    watch = opened.handle.get();

    MyLines mine(logging()->store());
    TQLocalDatabaseRelease(handle);
    EXPECT_EQ(mine.sinceMark(), (Lines{kReleaseNotOwnerLine}));
    EXPECT_EQ(mutextest::waitOnAnotherThread(static_cast<mx::Handle>(watch), 0), mx::kWaitTimeout)
        << "the owner still holds it";
    // Windows may give a closed handle's value to the next handle made.
    if (!kWindows) {
        EXPECT_EQ(mutextest::waitOnAnotherThread(static_cast<mx::Handle>(handle), 0), mx::kWaitFailed)
            << "the released handle is closed";
        MyLines again(logging()->store());
        TQLocalDatabaseRelease(handle);  // and again, by the same stranger
        EXPECT_EQ(again.sinceMark(), (Lines{kReleaseNotOpenLine}));
        EXPECT_EQ(mutextest::waitOnAnotherThread(static_cast<mx::Handle>(watch), 0), mx::kWaitTimeout);
    }

    step = 2;
    owner.join();
    EXPECT_EQ(mutextest::waitOnAnotherThread(static_cast<mx::Handle>(watch), 0), mx::kWaitAbandoned);
    EXPECT_EQ(mutextest::waitOnAnotherThread(static_cast<mx::Handle>(watch), 0), mx::kWaitObject0);
}

}  // namespace
