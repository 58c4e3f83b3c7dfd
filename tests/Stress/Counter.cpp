// The counter run: processes take turns on a shared counter file through the
// lock, with a read-modify-write that loses increments unless the lock keeps
// them apart; the final count must be exactly processes times cycles.
#include <algorithm>
#include <cinttypes>
#include <thread>

#include "Stress.h"

namespace tqstress {

namespace {

// Runs one program in two roles. runCounter lays out a run directory, a zeroed counter and a mutex
// name, starts copies of its own executable as counterWorker, and lets them go by creating one
// file. The workers meet at the counter file and the named mutex, and report back through exit
// statuses and log stores. runCounter waits for them against one deadline, then judges the count,
// the stores and the mutex itself. With the lock switched off the verdict turns round: a run that
// loses nothing fails.
struct CounterRun {
    long long processes = 0;
    long long cycles = 0;
    bool locked = true;
    bool logging = true;
    long long deadlineSeconds = 0;
};

// Called for failed runs too. Lost increments are the expected total less the count read: 8
// processes of 2000 cycles and a count of 15990 show 10 lost.
void printFigures(const CounterRun &run, std::uint64_t finalCount, double seconds, long long backOffs)
{
    long long expected = run.processes * run.cycles;
    std::printf("run: counter%s\n", run.locked ? "" : " (unlocked)");
    std::printf("processes: %lld\n", run.processes);
    std::printf("cycles per process: %lld\n", run.cycles);
    std::printf("cycles: %lld\n", expected);
    std::printf("final count: %" PRIu64 "\n", finalCount);
    std::printf("increments lost: %lld\n", expected - static_cast<long long>(finalCount));
    std::printf("time: %.2f s\n", seconds);
    std::printf("cycles per second: %.0f\n", seconds > 0 ? static_cast<double>(expected) / seconds : 0.0);
    if (run.locked)
        std::printf("back-offs: %lld\n", backOffs);
}

}  // namespace

// counter-worker NAME COUNTER CYCLES LOCKED GO: once GO exists, CYCLES times
// retain NAME (unless LOCKED is 0), add one to COUNTER, release.
int counterWorker(const std::vector<std::string> &args)
{
    // Each way to fail has its own status, which the parent prints: 2 for arguments, 3 for a
    // failed retain, 4 for the counter file, 5 for a go file that never came, 6 for an unreadable
    // count.
    if (args.size() != 5)
        return 2;
    Name name = toName(args[0]);
    long long cycles = std::stoll(args[2]);
    bool locked = args[3] != "0";
    // Opens for update without truncating; a mode that empties the file would wipe the count the
    // workers share.
    std::FILE *counter = std::fopen(args[1].c_str(), "r+b");
    if (counter == nullptr)
        return 4;
    // Everyone starts together, so that the processes contend from the first cycle.
    if (!tqtest::waitForFile(args[4], 60000))
        return 5;
    for (long long cycle = 0; cycle < cycles; ++cycle) {
        TQMutexHandle handle = nullptr;
        if (locked && !TQLocalDatabaseRetain(name.c_str(), &handle))
            return 3;
        std::uint64_t value = readCounter(counter);
        if (value == UINT64_MAX)
            return 6;
        // Another process that reads now reads the same value: the window the lock must close.
        std::this_thread::yield();
        // writeCounter flushes before it returns, so the new digits have left this process's
        // buffer before the release below lets the next owner read.
        writeCounter(counter, value + 1);
        if (locked)
            TQLocalDatabaseRelease(handle);
    }
    std::fclose(counter);
    return 0;
}

int runCounter(const Options &options)
{
    CounterRun run;
    run.processes = options.number("processes", 8);
    run.cycles = options.number("cycles", 2000);
    run.locked = !options.flag("unlocked");
    std::string log = options.text("log", "yes");
    run.logging = log == "yes";
    run.deadlineSeconds = options.number("deadline", 600);
    // Read this early because allKnown reports every given key that no lookup has asked for yet.
    bool keep = options.flag("keep");
    if (!options.allKnown())
        return 2;
    if (run.processes < 1 || run.processes > 256 || run.cycles < 1 || (log != "yes" && log != "no") ||
        run.deadlineSeconds < 1) {
        std::fprintf(stderr, "tqstress counter: --processes 1..256, --cycles >= 1, --log yes|no, --deadline >= 1\n");
        return 2;
    }

    RunDirectory dir(keep, run.logging);
    std::string mutexName = uniqueMutexName("counter");
    std::string counterPath = dir.file("counter");
    std::string go = dir.file("go");
    // Must come before the workers start, as each opens the existing file before it waits for go.
    createCounter(counterPath);

    // Once set it stays set: later checks still run, so one run can report more than its first
    // failure.
    bool failed = false;
    std::vector<tqtest::ChildProcess> workers;
    std::vector<std::string> stores;
    for (long long i = 0; i < run.processes; ++i) {
        // Pushed even when the worker then fails to start, so that stores and workers keep the
        // same index.
        stores.push_back(dir.file("store-" + std::to_string(i) + ".jsonl"));
        workers.push_back(tqtest::spawnProgram(
            tqtest::executablePath(),
            {"counter-worker", mutexName, counterPath, std::to_string(run.cycles), run.locked ? "1" : "0", go},
            dir.environmentFor(stores.back())));
        if (!workers.back().running) {
            std::fprintf(stderr, "FAILED: worker %lld did not start\n", i);
            failed = true;
        }
    }
    tqtest::writeFile(go, "go");
    std::int64_t start = tqtest::monotonicMs();

    // Each worker is waited for until the run's deadline; one still running then is a hang.
    std::int64_t deadline = start + run.deadlineSeconds * 1000;
    for (size_t i = 0; i < workers.size(); ++i) {
        if (!workers[i].running)
            continue;
        // One deadline serves all: if the first worker takes 590 of 600 seconds, the second has 10
        // left. Past it, the floor of 0 keeps the timeout from going negative.
        long long left = std::max<long long>(0, deadline - tqtest::monotonicMs());
        std::optional<int> status = tqtest::waitChild(workers[i], static_cast<int>(left));
        if (!status) {
            std::fprintf(stderr, "FAILED: worker %zu was still running at the deadline (%llds)\n", i,
                         run.deadlineSeconds);
            tqtest::killChild(workers[i]);
            failed = true;
        } else if (*status != 0) {
            std::fprintf(stderr, "FAILED: worker %zu ended with status %d\n", i, *status);
            failed = true;
        }
    }
    double seconds = secondsSince(start);

    std::uint64_t finalCount = 0;
    if (!readCounterFile(counterPath, finalCount)) {
        std::fprintf(stderr, "FAILED: the counter file does not hold a count\n");
        failed = true;
    }
    long long expected = run.processes * run.cycles;

    long long backOffs = 0;
    if (!run.locked) {
        // The same work without the lock must lose increments, or the run proves nothing.
        if (!failed && static_cast<long long>(finalCount) >= expected) {
            std::fprintf(stderr, "FAILED: without the lock no increment was lost (%" PRIu64 " of %lld)\n",
                         finalCount, expected);
            failed = true;
        }
    } else {
        if (static_cast<long long>(finalCount) != expected) {
            std::fprintf(stderr, "FAILED: the count is %" PRIu64 ", not %lld\n", finalCount, expected);
            failed = true;
        }
        for (size_t i = 0; i < stores.size(); ++i) {
            StoreCounts counts = countStore(stores[i]);
            // Back-offs are summed for the figures and fail nothing, since waiting is normal under
            // contention.
            backOffs += counts.backOffs;
            long long lines = run.logging ? run.cycles : 0;
            // Logging on demands one retained and one released line per cycle, 2000 of each by
            // default; logging off demands none. A torn last line counts against the worker too.
            if (counts.retained != lines || counts.released != lines || counts.abandoned != 0 ||
                counts.failures != 0 || counts.unparsable != 0 || counts.tornLast) {
                std::fprintf(stderr,
                             "FAILED: worker %zu logged %lld retained, %lld released, %lld abandoned, %lld failure "
                             "and %lld unparsable lines for %lld cycles\n",
                             i, counts.retained, counts.released, counts.abandoned, counts.failures, counts.unparsable,
                             run.cycles);
                failed = true;
            }
        }
        std::string why;
        if (!mutexIsFreeForAFreshProcess(dir, mutexName, why)) {
            std::fprintf(stderr, "FAILED: the mutex is not free at the end: %s\n", why.c_str());
            failed = true;
        }
    }
    // Only after the probe, which has to meet the mutex as the workers left it.
    tqtest::removeNamedMutexObjects(mutexName);
    printFigures(run, finalCount, seconds, backOffs);
    std::printf("result: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}

}  // namespace tqstress
