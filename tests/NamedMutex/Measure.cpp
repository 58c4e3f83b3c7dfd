// A quick measurement of the mutex operations, not a test: run
// `NamedMutexTests --tq-helper measure` (natively, or under Wine for the
// Windows kernel's figures) and read what it prints.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "MutexTesting.h"

using namespace mutextest;
using tqtest::utf16;
using tqtest::utf8;

namespace {

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename Body>
double nsPerRound(int rounds, Body body)
{
    std::int64_t start = nowNs();
    for (int i = 0; i < rounds; ++i)
        body(i);
    return static_cast<double>(nowNs() - start) / rounds;
}

}  // namespace

// The second process of the hand-off: for each round, waits for `go-N`, says
// it is about to wait, waits, writes when it woke to `woke-N`, and releases.
TQ_TEST_HELPER(measureWaker)
{
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    const std::string directory = args.at(1);
    int rounds = std::stoi(args.at(2));
    if (!handle)
        return 2;
    for (int round = 0; round < rounds; ++round) {
        if (!tqtest::waitForFile(directory + "/go-" + std::to_string(round), 60000))
            return 3;
        tqtest::writeFile(directory + "/waiting-" + std::to_string(round), "");
        if (mx::wait(handle, mx::kInfinite) != mx::kWaitObject0)
            return 4;
        std::int64_t woke = nowNs();
        publishFile(directory + "/woke-" + std::to_string(round), std::to_string(woke));
        mx::release(handle);
    }
    return 0;
}

TQ_TEST_HELPER(measure)
{
    std::printf("mutex operations of %s\n", mx::kImplementation);

    // Fixed names throughout, so that repeated runs add no objects.
    std::u16string known = u"nmmeasure-known";
    mx::Handle keep = mx::create(false, known.c_str());
    const int cycles = 200000;
    double cycle = nsPerRound(cycles, [&](int) {
        mx::Handle handle = mx::create(false, known.c_str());
        mx::wait(handle, mx::kInfinite);
        mx::release(handle);
        mx::close(handle);
    });
    std::printf("  create + wait + release + close, known name, uncontended: %.0f ns\n", cycle);
    double waitRelease = nsPerRound(cycles * 5, [&](int) {
        mx::wait(keep, 0);
        mx::release(keep);
    });
    std::printf("  wait + release on an open handle, uncontended:            %.0f ns\n", waitRelease);
    mx::close(keep);

    // The first run makes these, later runs open existing ones.
    const int names = 200;
    double firstOpen = nsPerRound(names, [&](int i) {
        mx::Handle handle = mx::create(false, utf16("nmmeasure-first-open-" + std::to_string(i)).c_str());
        mx::close(handle);
    });
    std::printf("  first create or open of a name in the process:            %.1f us\n", firstOpen / 1000);

    // Release-to-wake between two processes: the other process sleeps in its
    // wait when this one releases.
    tqtest::TempDir directory;
    const int rounds = 100;
    std::u16string name = u"nmmeasure-handoff";
    mx::Handle handle = mx::create(false, name.c_str());
    tqtest::ChildProcess child =
        tqtest::spawnHelper("measureWaker", {utf8(name), directory.path(), std::to_string(rounds)});
    std::vector<double> latencies;
    for (int round = 0; round < rounds; ++round) {
        mx::wait(handle, mx::kInfinite);
        tqtest::writeFile(directory.file("go-" + std::to_string(round)), "");
        if (!tqtest::waitForFile(directory.file("waiting-" + std::to_string(round)), 60000))
            return 2;
        tqtest::sleepMs(5);
        std::int64_t released = nowNs();
        mx::release(handle);
        // Waits until the other process has had its turn: a releaser that
        // waits again at once may take the mutex back first.
        std::string woke = directory.file("woke-" + std::to_string(round));
        if (!tqtest::waitForFile(woke, 60000))
            return 3;
        latencies.push_back(static_cast<double>(std::stoll(tqtest::readFile(woke)) - released) / 1000);
    }
    if (tqtest::waitChild(child) != 0)
        return 4;
    std::sort(latencies.begin(), latencies.end());
    std::printf("  release-to-wake hand-off between processes:                median %.1f us, "
                "min %.1f us, 90th percentile %.1f us (%d rounds)\n",
                latencies[latencies.size() / 2], latencies.front(), latencies[latencies.size() * 9 / 10], rounds);
    mx::close(handle);
    return 0;
}
