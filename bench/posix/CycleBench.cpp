// This file contains the single-process figures, timed with Google Benchmark:
// the library's uncontended cycle on 1 name and on rotations of 8 names
// (within the names a process keeps mapped, Sweep.h) and 1,000 names (beyond
// them), the robust mutex's lock+unlock, the robust priority-inheritance
// mutex's trylock+unlock, flock's full cycle and its lock+unlock on an open
// descriptor; with --logging, the cycle with logging on against opening
// the store file, appending the same two lines and closing it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Anchors.h"
#include "Sweep.h"
#include "BenchStats.h"

namespace {

using tqbench::Json;

std::map<long, std::vector<std::u16string>> nameSets;
pthread_mutex_t *robustMutex = nullptr;
pthread_mutex_t *robustPiMutex = nullptr;
std::string lockPath;
std::string storePath;
std::string anchorStorePath;
std::string firstLine;
std::string secondLine;

// Google Benchmark hands every repetition to this reporter; nothing is printed.
class Collector : public benchmark::BenchmarkReporter {
public:
    std::vector<double> *samples = nullptr;
    std::string error;
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred)
                error = run.error_message;
            else if (run.run_type == Run::RT_Iteration && samples != nullptr)
                samples->push_back(run.GetAdjustedRealTime());
        }
    }
};

void tqCycle(benchmark::State &state, long count)
{
    const std::vector<std::u16string> &names = nameSets[count];
    // Used once more before the timing: the other rotations made these the
    // names used longest ago, which the process may have let go.
    for (const std::u16string &name : names)
        tqbench::cycle(name);
    std::size_t next = 0;
    for (auto _ : state) {
        if (!tqbench::cycle(names[next])) {
            state.SkipWithError("TQLocalDatabaseRetain failed");
            break;
        }
        if (++next == names.size())
            next = 0;
    }
}

void robustLockUnlock(benchmark::State &state)
{
    for (auto _ : state) {
        tqbench::robustMutexLock(robustMutex);
        tqbench::robustMutexUnlock(robustMutex);
    }
}

// What the library's uncontended cycle comes down to: a try-lock and an
// unlock of a robust, recursive, process-shared mutex with priority
// inheritance, the kind its objects hold.
void robustPiTrylockUnlock(benchmark::State &state)
{
    for (auto _ : state) {
        if (pthread_mutex_trylock(robustPiMutex) != 0) {
            state.SkipWithError("trylock failed");
            break;
        }
        pthread_mutex_unlock(robustPiMutex);
    }
}

void flockFullCycle(benchmark::State &state)
{
    for (auto _ : state) {
        int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) {
            state.SkipWithError("open or flock failed");
            break;
        }
        flock(fd, LOCK_UN);
        close(fd);
    }
}

void flockOpenDescriptor(benchmark::State &state)
{
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    for (auto _ : state) {
        if (flock(fd, LOCK_EX) != 0) {
            state.SkipWithError("flock failed");
            break;
        }
        flock(fd, LOCK_UN);
    }
    close(fd);
}

// The store grows by two entries a cycle: emptied after every run, outside the timing.
void tqCycleLogging(benchmark::State &state)
{
    const std::u16string &name = nameSets[1][0];
    for (auto _ : state) {
        if (!tqbench::cycle(name)) {
            state.SkipWithError("TQLocalDatabaseRetain failed");
            break;
        }
    }
    truncate(storePath.c_str(), 0);
}

void storeAppend(benchmark::State &state)
{
    for (auto _ : state) {
        int fd = open(anchorStorePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, firstLine.data(), firstLine.size()) < 0 ||
            write(fd, secondLine.data(), secondLine.size()) < 0) {
            state.SkipWithError("store append failed");
            break;
        }
        close(fd);
    }
    truncate(anchorStorePath.c_str(), 0);
}

std::vector<std::string> storeLines()
{
    std::vector<std::string> lines;
    std::string text = tqbench::readText(storePath);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// One benchmark's samples while the rounds go on.
struct Series {
    std::string name;
    std::vector<double> samples;
    double previousMedian = -1;
    int settled = 0;
    int rounds = 0;
    bool done = false;
    std::string error;
};

// Runs the benchmarks in turn, one round of repetitions each, so that a change
// in the machine's load reaches a figure and its anchors alike; a benchmark
// leaves the rotation once its median has settled. The time bound covers all.
void measureInTurn(std::vector<Series> &series, double maxSeconds)
{
    const double tolerance = 0.015;
    Collector collector;
    double start = tqbench::monotonicSeconds();
    for (bool pending = true; pending;) {
        pending = false;
        for (Series &entry : series) {
            if (entry.done)
                continue;
            collector.samples = &entry.samples;
            collector.error.clear();
            std::size_t before = entry.samples.size();
            benchmark::RunSpecifiedBenchmarks(&collector, "^" + entry.name + "(/|$)");
            if (!collector.error.empty())
                entry.error = collector.error;
            ++entry.rounds;
            double current = tqbench::median(entry.samples);
            bool settledNow = entry.previousMedian > 0 &&
                              std::abs(current - entry.previousMedian) <= tolerance * entry.previousMedian;
            entry.settled = settledNow ? entry.settled + 1 : 0;
            entry.previousMedian = current;
            entry.done = entry.samples.size() == before || (entry.rounds >= 3 && entry.settled >= 2);
            pending = pending || !entry.done;
        }
        if (tqbench::monotonicSeconds() - start > maxSeconds)
            break;
    }
}

benchmark::internal::Benchmark *timed(benchmark::internal::Benchmark *benchmark)
{
    return benchmark->Unit(benchmark::kNanosecond)->Repetitions(3)->MinTime(0.05)->UseRealTime();
}

}  // namespace

int main(int argc, char **argv)
{
    tqbench::allowManyNames();
    bool logging = false;
    double maxSeconds = 4.0;
    std::string only;  // one benchmark alone, for a profiler
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--logging") == 0)
            logging = true;
        else if (std::strncmp(argv[i], "--seconds=", 10) == 0)
            maxSeconds = std::atof(argv[i] + 10);
        else if (std::strncmp(argv[i], "--only=", 7) == 0)
            only = argv[i] + 7;
    }

    tqbench::LibraryRun run;
    if (!tqbench::prepareLibraryRun("cycle", logging, run)) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    const std::string &dir = run.dir;
    storePath = run.storePath;
    anchorStorePath = dir + "/anchor-store.jsonl";
    lockPath = dir + "/lock";

    void *segment = tqbench::sharedSegment(2 * sizeof(pthread_mutex_t));
    robustMutex = static_cast<pthread_mutex_t *>(segment);
    robustPiMutex = robustMutex ? robustMutex + 1 : nullptr;
    if (robustMutex == nullptr || !tqbench::robustMutexInit(robustMutex) ||
        !tqbench::robustMutexInit(robustPiMutex, true)) {
        std::fprintf(stderr, "cannot make the robust mutex\n");
        return 1;
    }

    // Every name is opened once before timing: the figures are for names the
    // process has used before, with the log level resolved.
    // Rotations: within the names a process keeps mapped, and beyond them
    // (each name mapped anew, and its object removed when it leaves).
    const long kept = static_cast<long>(namedmutex::kKeptNames);
    std::vector<long> counts = logging ? std::vector<long>{1} : std::vector<long>{1, kept, 1000};
    // A profiler's run warms only the names its one benchmark uses.
    const std::string rotationPrefix = "tq_cycle_names_";
    if (!only.empty())
        counts = {only.rfind(rotationPrefix, 0) == 0 ? std::atol(only.c_str() + rotationPrefix.size()) : 1L};
    for (long count : counts) {
        for (long i = 0; i < count; ++i)
            nameSets[count].push_back(tqbench::uniqueMutexName("cycle" + std::to_string(count), i));
        for (const std::u16string &name : nameSets[count]) {
            if (!tqbench::cycle(name)) {
                std::fprintf(stderr, "TQLocalDatabaseRetain failed on %s\n", tqbench::narrow(name).c_str());
                return 1;
            }
        }
    }

    Json entries;
    if (logging) {
        // The anchor appends exactly the two entries the library writes for one cycle.
        truncate(storePath.c_str(), 0);
        const int probeCycles = 10;
        for (int i = 0; i < probeCycles; ++i)
            tqbench::cycle(nameSets[1][0]);
        std::vector<std::string> lines = storeLines();
        entries.field("entriesPerCycle", static_cast<double>(lines.size()) / probeCycles);
        if (lines.size() >= 2) {
            firstLine = lines[lines.size() - 2];
            secondLine = lines[lines.size() - 1];
            entries.field("firstEntry", firstLine).field("secondEntry", secondLine);
        }
        truncate(storePath.c_str(), 0);
    }

    int gbenchArgc = 1;
    char *gbenchArgv[] = {argv[0], nullptr};
    benchmark::Initialize(&gbenchArgc, gbenchArgv);

    std::vector<std::string> order;
    if (logging) {
        timed(benchmark::RegisterBenchmark("tq_cycle_logging", tqCycleLogging));
        timed(benchmark::RegisterBenchmark("store_append_two_lines", storeAppend));
        order = {"tq_cycle_logging", "store_append_two_lines"};
    } else {
        for (long count : counts) {
            std::string name = "tq_cycle_names_" + std::to_string(count);
            timed(benchmark::RegisterBenchmark(name.c_str(), tqCycle, count));
            order.push_back(name);
        }
        timed(benchmark::RegisterBenchmark("robust_lock_unlock", robustLockUnlock));
        timed(benchmark::RegisterBenchmark("robust_pi_trylock_unlock", robustPiTrylockUnlock));
        timed(benchmark::RegisterBenchmark("flock_full_cycle", flockFullCycle));
        timed(benchmark::RegisterBenchmark("flock_open_descriptor", flockOpenDescriptor));
        order.insert(order.end(),
                     {"robust_lock_unlock", "robust_pi_trylock_unlock", "flock_full_cycle", "flock_open_descriptor"});
    }

    std::vector<Series> series;
    for (const std::string &name : order) {
        if (!only.empty() && name != only)
            continue;
        Series entry;
        entry.name = name;
        series.push_back(entry);
    }
    double start = tqbench::monotonicSeconds();
    measureInTurn(series, maxSeconds * static_cast<double>(series.size()));
    double seconds = tqbench::monotonicSeconds() - start;

    Json figures;
    Json errors;
    for (const Series &entry : series) {
        tqbench::Summary summary = tqbench::summarize(entry.samples);
        summary.rounds = entry.rounds;
        summary.stable = entry.done && entry.error.empty();
        summary.seconds = seconds;
        std::fprintf(stderr, "  %-26s median %10.1f ns  (%zu repetitions, %s)\n", entry.name.c_str(), summary.median,
                     summary.count, summary.stable ? "settled" : "time bound");
        figures.field(entry.name, summary);
        if (!entry.error.empty())
            errors.field(entry.name, entry.error);
    }
    benchmark::Shutdown();

    Json out;
    out.field("program", "cycle").field("logging", logging).field("domain", run.domain).field("figures", figures);
    if (!errors.value.empty())
        out.field("errors", errors);
    if (logging)
        out.field("store", entries);
    std::printf("%s\n", out.str().c_str());
    tqbench::removeTree(dir);
    return 0;
}
