// An owning thread that ends while holding, inside a process whose other
// threads run on: the next waiter, a thread of that process or another
// process, is told the mutex was abandoned and gets it, and it is free after.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "LibraryFixture.h"

namespace {

using namespace tqlib;

LoggingEnvironment *const logging = LoggingEnvironment::install();

// The lines of process pid without the switch's trace lines and, unless
// asked for, without back-offs: how many waits pass before an ending thread
// is seen depends on how busy the machine is.
Lines linesOf(std::uint32_t pid, bool withBackOffs = false)
{
    Lines lines;
    for (const std::string &line : messagesOf(logging->store(), pid))
        if (line.rfind("defaults key ", 0) != 0 &&
            (withBackOffs || line.rfind("Could not acquire  mutex", 0) != 0))
            lines.push_back(line);
    return lines;
}

// Retains and releases name on a thread of its own; true when it got it.
bool retainOnAThread(const Name &name, std::atomic<bool> *started = nullptr)
{
    bool got = false;
    std::thread([&] {
        if (started)
            *started = true;
        TQMutexHandle handle = nullptr;
        got = TQLocalDatabaseRetain(name.c_str(), &handle) == 1;
        if (got)
            TQLocalDatabaseRelease(handle);
    }).join();
    return got;
}

// ownerThreadEnds NAME HELD GO QUIT [waiter]: a process of several running
// threads, one of which retains NAME, writes HELD, and ends once GO exists
// without releasing. With "waiter" a thread of its own, already waiting, is
// the next owner and GO is not waited for. Stays alive until QUIT exists;
// exits 0 when every step went as planned (1: the owner could not retain,
// 2: the inner waiter did not get the mutex, 3: no QUIT in time).
TQ_TEST_HELPER(ownerThreadEnds)
{
    Name name = toName(args.at(0));
    const std::string held = args.at(1), go = args.at(2), quit = args.at(3);
    bool innerWaiter = args.size() > 4 && args[4] == "waiter";

    std::atomic<bool> busyEnd{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; ++i)
        busy.emplace_back([&] {
            while (!busyEnd)
                tqtest::sleepMs(1);
        });

    std::atomic<bool> owning{false};
    std::atomic<bool> ownerMayEnd{false};
    bool retained = false;
    std::thread owner([&] {
        TQMutexHandle handle = nullptr;
        retained = TQLocalDatabaseRetain(name.c_str(), &handle) == 1;
        owning = true;
        while (!ownerMayEnd)
            tqtest::sleepMs(1);
        // Ends while it still owns the mutex.
    });
    while (!owning)
        tqtest::sleepMs(1);
    if (!retained)
        return 1;
    tqtest::writeFile(held, "held");

    int status = 0;
    if (innerWaiter) {
        std::atomic<bool> started{false};
        std::thread waiter([&] {
            if (!retainOnAThread(name, &started))
                status = 2;
        });
        while (!started)
            tqtest::sleepMs(1);
        tqtest::sleepMs(300);  // inside its first wait
        ownerMayEnd = true;
        owner.join();
        waiter.join();
    } else {
        tqtest::waitForFile(go, 60000);
        ownerMayEnd = true;
        owner.join();
    }
    if (!tqtest::waitForFile(quit, 60000) && status == 0)
        status = 3;
    busyEnd = true;
    for (std::thread &thread : busy)
        thread.join();
    return status;
}

// Retains NAME and exits 0 only when it came at the first wait.
TQ_TEST_HELPER(retainAtOnce)
{
    return retainAtOnce(args.at(0));
}

TEST(Stress, AnOwningThreadThatEndsWhileHoldingLeavesTheMutexAbandonedToTheNextWaiter)
{
    struct Case {
        const char *label;
        bool waiterInTheOwnersProcess;
    };
    for (const Case &c : {Case{"a thread of the owner's process waits", true},
                          Case{"another process waits", false}}) {
        SCOPED_TRACE(c.label);
        std::string text = uniqueName("ownerthread");
        std::string held = logging->file(text + ".held"), go = logging->file(text + ".go");
        std::string quit = logging->file(text + ".quit");
        std::vector<std::string> args{text, held, go, quit};
        if (c.waiterInTheOwnersProcess)
            args.push_back("waiter");
        tqtest::ChildProcess owner = tqtest::spawnHelper("ownerThreadEnds", args);
        ASSERT_TRUE(owner.running);
        ASSERT_TRUE(tqtest::waitForFile(held));
        Name name = toName(text);

        if (c.waiterInTheOwnersProcess) {
            tqtest::writeFile(quit, "quit");
            EXPECT_EQ(tqtest::waitChild(owner), 0);
            EXPECT_EQ(linesOf(owner.pid), (Lines{retainedLine(text), kAbandonedLine, retainedLine(text), kReleasedLine}));
        } else {
            size_t before = linesOf(tqtest::currentProcessId()).size();
            std::atomic<bool> started{false};
            bool got = false;
            std::thread waiter([&] { got = retainOnAThread(name, &started); });
            while (!started)
                tqtest::sleepMs(1);
            tqtest::sleepMs(300);  // inside its first wait
            tqtest::writeFile(go, "go");
            waiter.join();
            EXPECT_TRUE(got);
            Lines mine = linesOf(tqtest::currentProcessId());
            EXPECT_EQ(Lines(mine.begin() + static_cast<long>(before), mine.end()),
                      (Lines{kAbandonedLine, retainedLine(text), kReleasedLine}));
            EXPECT_EQ(linesOf(owner.pid), (Lines{retainedLine(text)}));
            tqtest::writeFile(quit, "quit");
            EXPECT_EQ(tqtest::waitChild(owner), 0) << "the owner's process runs on after its thread ended";
        }

        // Whoever got it released it once, and that freed it: a fresh process
        // and a fresh thread each take it at their first wait.
        tqtest::ChildProcess fresh = tqtest::spawnHelper("retainAtOnce", {text});
        EXPECT_EQ(tqtest::waitChild(fresh), 0);
        size_t before = linesOf(tqtest::currentProcessId(), true).size();
        EXPECT_TRUE(retainOnAThread(name));
        Lines after = linesOf(tqtest::currentProcessId(), true);
        EXPECT_EQ(Lines(after.begin() + static_cast<long>(std::min(before, after.size())), after.end()),
                  (Lines{retainedLine(text), kReleasedLine}));
    }
}

}  // namespace
