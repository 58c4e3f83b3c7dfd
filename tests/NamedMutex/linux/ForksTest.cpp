// What a forked child finds when its parent's other threads were busy with
// names at the fork: whole tables, and names that it can make, wait for and
// use, its own and its parent's alike.

#include "PosixTesting.h"

#include <atomic>

namespace {

// One use of a name: open, take, release, close. False at the first step that failed.
bool useOnce(const std::u16string &name)
{
    mx::Handle handle = mx::create(false, name.c_str());
    if (!handle)
        return false;
    const bool used = mx::wait(handle, kLongWait) == NM_WAIT_OBJECT_0 && mx::release(handle);
    return mx::close(handle) && used;
}

// The exit status of a forked child, 128 + N after signal N, or nullopt
// when it had not ended within 20 s (it is killed then).
std::optional<int> endOfForked(pid_t child)
{
    tqtest::ChildProcess forked;
    forked.handle = child;
    forked.pid = static_cast<std::uint32_t>(child);
    forked.running = true;
    std::optional<int> status = tqtest::waitChild(forked, 20000);
    if (!status)
        tqtest::killChild(forked);
    return status;
}

}  // namespace

// Four threads use names while the main thread forks args[1] children, one
// at a time, once each thread has used its first name: half the names are fresh, so that names are made and sweeps let
// them go all the time, half come from a pool the threads share. Each child
// uses names of the pool and fresh names of its own (its sweeps come due)
// and ends. 0 when every child and every thread succeeded; 10 a child
// failed a use, 20 a child hung, 30 + N a child ended by signal N, 4 a
// thread failed.
TQ_TEST_HELPER(forkWhileThreadsUseNames)
{
    const std::string prefix = args.at(0);
    const int trials = std::stoi(args.at(1));
    constexpr unsigned kThreads = 4;
    constexpr unsigned kPool = 3 * namedmutex::kKeptNames;
    const auto poolName = [&](unsigned i) { return utf16(prefix + "pool-" + std::to_string(i % kPool)); };
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<unsigned> started{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (unsigned n = 0; !stop.load(); ++n) {
                const std::u16string name = n % 2 ? poolName(n * 7 + t)
                                                  : utf16(prefix + "fresh-" + std::to_string(t) + "-" +
                                                          std::to_string(n));
                if (!useOnce(name))
                    ++failures;
                if (n == 0)
                    ++started;
            }
        });
    // The forks begin once every thread has used a name: what the process
    // sets up at its first use is done by then.
    while (started.load() < kThreads)
        tqtest::sleepMs(1);
    int result = 0;
    for (int trial = 0; trial < trials && result == 0; ++trial) {
        const pid_t child = ::fork();
        if (child < 0) {
            result = 3;
            break;
        }
        if (child == 0) {
            for (unsigned i = 0; i < 2 * namedmutex::kKeptNames + 1; ++i) {
                const std::u16string name =
                    i % 2 ? poolName(i) : utf16(prefix + "child-" + std::to_string(trial) + "-" + std::to_string(i));
                if (!useOnce(name))
                    ::_exit(10);
            }
            ::_exit(0);
        }
        const std::optional<int> status = endOfForked(child);
        if (!status)
            result = 20;
        else if (*status > 128)
            result = 30 + (*status - 128);
        else
            result = *status;
    }
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    return result == 0 && failures.load() != 0 ? 4 : result;
}

// A process forks while its threads are busy with names, many times over:
// every child finds its parent's tables whole (no lock left held, no entry
// half changed) and uses names its parent's threads were using, and names of
// its own, as any process would.
TEST(NamedMutexLifetime, AChildForkedWhileOtherThreadsUseNamesUsesNamesAsAnyProcess)
{
    tqtest::ChildProcess parent =
        tqtest::spawnHelper("forkWhileThreadsUseNames", {utf8(uniqueName("forkbusy")) + "-", "150"});
    EXPECT_EQ(tqtest::waitChild(parent, 120000), std::optional<int>(0));
}
