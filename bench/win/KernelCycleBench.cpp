// This file contains the Windows figures: the library's cycle against the
// kernel's own named-mutex cycle through kernel32 (create, wait, release,
// close) on the same name, in alternating batches so that drift hits both;
// and, as the reference for the Linux figures, the kernel's own turns,
// hand-off latency and contention, between threads that each open the name.
#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <TQUtilities/TQUtilities.h>

#include "BenchStats.h"

namespace {

using tqbench::Json;

// Counter ticks per second. main sets it before the first call of nowNs and nothing writes it
// afterwards, so the threads started later read it without a lock.
double frequency = 1;

double nowNs()
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // The product is taken in double, since ticks times 1e9 could overflow a 64-bit integer. At
    // 10,000,000 ticks per second, 25 ticks come to 2500 ns.
    return static_cast<double>(counter.QuadPart) * 1e9 / frequency;
}

bool kernelCycle(const wchar_t *name)
{
    // FALSE asks for no initial ownership, so the turn is always gained through the wait below,
    // whether this call created the mutex or opened an existing one.
    HANDLE handle = CreateMutexW(nullptr, FALSE, name);
    if (handle == nullptr)
        return false;
    bool owned = WaitForSingleObject(handle, 2000) == WAIT_OBJECT_0;
    if (owned)
        ReleaseMutex(handle);
    CloseHandle(handle);
    return owned;
}

// Counterpart of kernelCycle for the timing loop in main: one retain and one release on the same
// name. Only a failed retain makes it false; the release is not checked.
bool libraryCycle(const wchar_t *name)
{
    TQMutexHandle handle = nullptr;
    if (!TQLocalDatabaseRetain(name, &handle))
        return false;
    TQLocalDatabaseRelease(handle);
    return true;
}

// ------------------------------------------------------------ the kernel's turns
// A holder thread that loops (wait, hold, release, wait again at once) and
// waiters that arrive one after another, 20 ms apart, while it holds its first
// turn. Returns the turns as "H W1 W2 ... H" for one trial.
std::string kernelTurns(const std::wstring &name, int waiters, int holdMs)
{
    std::atomic<int> count{0};
    int who[16] = {};
    // Called only by a thread that holds the mutex, so the slots of `who` fill in the order of the
    // turns. Turns past the sixteenth are counted but not stored.
    auto took = [&](int id) {
        int index = count.fetch_add(1);
        if (index < 16)
            who[index] = id;
    };
    std::atomic<bool> firstTurn{false};
    std::thread holder([&] {
        HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
        // After its long first turn the holder releases and asks again at once, competing with the
        // waiters already queued. Its second entry in the result shows whether it got back in
        // ahead of them.
        for (int turn = 0; turn < 2; ++turn) {
            if (WaitForSingleObject(handle, 30000) != WAIT_OBJECT_0)
                break;
            took(0);
            if (turn == 0) {
                firstTurn.store(true);
                Sleep(static_cast<DWORD>(holdMs));
            }
            ReleaseMutex(handle);
        }
        CloseHandle(handle);
    });
    // The waiters may start only once the holder owns the mutex; otherwise one of them could take
    // the first turn.
    while (!firstTurn.load())
        Sleep(1);
    std::vector<std::thread> arrivals;
    for (int i = 1; i <= waiters; ++i) {
        // The thread refers to this flag by reference, and the loop below does not leave the
        // iteration before it is set. `i` is captured by value because it changes while the thread
        // still needs it.
        std::atomic<bool> arrived{false};
        arrivals.emplace_back([&, i] {
            HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
            arrived.store(true);
            if (WaitForSingleObject(handle, 30000) == WAIT_OBJECT_0) {
                took(i);
                Sleep(2);
                ReleaseMutex(handle);
            }
            CloseHandle(handle);
        });
        while (!arrived.load())
            Sleep(1);
        // The flag is set just before the wait begins, so this pause gives the thread time to
        // queue before the next one starts. Three waiters need roughly 60 ms, which fits in the
        // 150 ms hold that main passes.
        Sleep(20);
    }
    holder.join();
    for (std::thread &thread : arrivals)
        thread.join();
    // All threads are joined by now, so `who` is read without the mutex. The ids 0, 1, 2, 3, 0
    // become "H W1 W2 W3 H".
    std::string order;
    for (int i = 0; i < count.load() && i < 16; ++i)
        order += (i ? " " : "") + (who[i] == 0 ? std::string("H") : "W" + std::to_string(who[i]));
    return order;
}

// Hand-off latency: a waiter thread sleeps in its wait (given 2 ms to get
// there); this thread stamps the time and releases; the waiter stamps as its
// wait returns.
std::vector<double> kernelHandoffs(const std::wstring &name, int rounds)
{
    std::vector<double> samples;
    // This handle stays open through all rounds, so each waiter opens the same existing mutex
    // instead of creating a new one.
    HANDLE mine = CreateMutexW(nullptr, FALSE, name.c_str());
    for (int round = 0; round < rounds; ++round) {
        if (WaitForSingleObject(mine, 30000) != WAIT_OBJECT_0)
            break;
        // Zero stands for "never acquired": a waiter whose wait fails leaves it so, and the round
        // adds no sample.
        std::atomic<double> acquiredAt{0};
        std::atomic<bool> waiting{false};
        std::thread waiter([&] {
            HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
            waiting.store(true);
            if (WaitForSingleObject(handle, 30000) == WAIT_OBJECT_0) {
                acquiredAt.store(nowNs());
                ReleaseMutex(handle);
            }
            CloseHandle(handle);
        });
        while (!waiting.load())
            Sleep(0);
        Sleep(2);
        // Stamped before the release, so a sample covers the ReleaseMutex call itself as well as
        // the waking of the waiter.
        double releasedAt = nowNs();
        ReleaseMutex(mine);
        // The join makes the stamp final and keeps the two locals alive as long as the waiter uses
        // them. It also means the waiter has let go of the mutex before the next round asks for
        // it.
        waiter.join();
        if (acquiredAt.load() > 0)
            samples.push_back(acquiredAt.load() - releasedAt);
    }
    CloseHandle(mine);
    return samples;
}

// Contention: threads, each with its own handle, loop wait, a non-atomic
// increment, release, for `seconds`.
Json kernelContention(const std::wstring &name, int threads, double seconds)
{
    // volatile makes each increment a real load and store but does not make the pair atomic. Only
    // the mutex keeps two threads from losing an update, which would leave this below the sum of
    // the threads' own counts.
    volatile unsigned long long counter = 0;
    std::vector<unsigned long long> mine(static_cast<std::size_t>(threads), 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<double> end{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
            ready.fetch_add(1);
            while (!go.load())
                Sleep(0);
            unsigned long long count = 0;
            while (tqbench::monotonicSeconds() < end.load()) {
                // Eight turns are taken for each look at the clock, so that reading the time
                // weighs less in the rate. A worker may therefore run a little past `end`.
                for (int i = 0; i < 8; ++i) {
                    if (WaitForSingleObject(handle, 30000) != WAIT_OBJECT_0)
                        break;
                    counter = counter + 1;
                    ReleaseMutex(handle);
                }
                count += 8;
            }
            mine[static_cast<std::size_t>(t)] = count;
            CloseHandle(handle);
        });
    }
    while (ready.load() < threads)
        Sleep(1);
    double start = tqbench::monotonicSeconds();
    // The end time must be stored before `go`: a worker that sees `go` set reads `end` at once,
    // and would stop without a turn if it were still 0.
    end.store(start + seconds);
    go.store(true);
    for (std::thread &worker : workers)
        worker.join();
    // Measured after the joins, so the rate is divided by the time really spent, including the
    // turns that ran past `end`.
    double elapsed = tqbench::monotonicSeconds() - start;
    unsigned long long total = 0;
    for (unsigned long long count : mine)
        total += count;
    std::vector<double> shares;
    // A thread with 300 of 1200 turns gets 25; equal shares among 8 threads would be 12.5 each.
    for (unsigned long long count : mine)
        shares.push_back(total ? 100.0 * static_cast<double>(count) / static_cast<double>(total) : 0);
    Json out;
    out.field("threads", threads)
        .field("perSecond", elapsed > 0 ? static_cast<double>(total) / elapsed : 0.0)
        .field("exact", counter == total)
        .field("sharesPercent", shares);
    return out;
}

// A directory of this run under the user's temporary directory; the library's
// preferences and system-log entries are sent there before its first call.
std::wstring prepareEnvironment(std::wstring &store)
{
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    // On success the length excludes the terminator; a value above MAX_PATH means the buffer was
    // too small and holds no usable path.
    if (length == 0 || length > MAX_PATH)
        return L"";
    std::wstring dir = std::wstring(base) + L"tqbench-win-" + std::to_wstring(GetCurrentProcessId());
    std::wstring prefs = dir + L"\\preferences";
    // CreateDirectoryW also fails when the directory exists, so a leftover from an earlier process
    // with the same id ends in the empty result, which main treats as an error.
    if (!CreateDirectoryW(dir.c_str(), nullptr) || !CreateDirectoryW(prefs.c_str(), nullptr))
        return L"";
    store = dir + L"\\store.jsonl";
    _wputenv((L"ULVAKIT_PREFERENCES_DIR=" + prefs).c_str());
    _wputenv((L"KESTRUM_STORE=" + store).c_str());
    return dir;
}

// RemoveDirectoryW removes only empty directories, hence the file first, then the inner directory,
// then the outer one. Failures are ignored, so a store that was never created does no harm.
void removeRun(const std::wstring &dir, const std::wstring &store)
{
    DeleteFileW(store.c_str());
    RemoveDirectoryW((dir + L"\\preferences").c_str());
    RemoveDirectoryW(dir.c_str());
}

// Gives -1 when the attributes cannot be read, as for a file that does not exist. main compares
// two results, so a store absent both times counts as not grown.
long long fileSize(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return -1;
    // The high half is widened before the shift so that no bits are lost: high 1 and low 5 give
    // 4294967301.
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

int main(int argc, char **argv)
{
    // The limit is checked only after a whole round, so a run can exceed it, and even a limit of 0
    // gives one round.
    double maxSeconds = 20;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--seconds=", 0) == 0)
            maxSeconds = std::atof(argv[i] + 10);

    LARGE_INTEGER counterFrequency;
    QueryPerformanceFrequency(&counterFrequency);
    frequency = static_cast<double>(counterFrequency.QuadPart);

    std::wstring store;
    std::wstring dir = prepareEnvironment(store);
    if (dir.empty()) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    std::wstring name = L"tqbench-" + std::to_wstring(GetCurrentProcessId()) + L"-win-0";

    // Warm both paths; the library resolves its log level here.
    for (int i = 0; i < 20; ++i) {
        if (!kernelCycle(name.c_str()) || !libraryCycle(name.c_str())) {
            std::fprintf(stderr, "a warm-up cycle failed\n");
            removeRun(dir, store);
            return 1;
        }
    }
    // Taken after the warm-up so that whatever the first calls wrote is not counted as growth
    // during the timing.
    long long storeBytes = fileSize(store);

    // A round is 8 pairs of batches, which adds 200 samples to each side.
    const int batch = 25;
    std::vector<double> kernel;
    std::vector<double> library;
    double start = tqbench::monotonicSeconds();
    double previousKernel = -1;
    double previousLibrary = -1;
    int settled = 0;
    int rounds = 0;
    bool stable = false;
    bool failed = false;
    while (!failed) {
        for (int pair = 0; pair < 8; ++pair) {
            for (int i = 0; i < batch; ++i) {
                double before = nowNs();
                // `|=` does not short-circuit, so the cycle runs even after an earlier failure.
                // The round is finished and the outer loop then ends.
                failed |= !kernelCycle(name.c_str());
                kernel.push_back(nowNs() - before);
            }
            for (int i = 0; i < batch; ++i) {
                double before = nowNs();
                failed |= !libraryCycle(name.c_str());
                library.push_back(nowNs() - before);
            }
        }
        ++rounds;
        // Medians are over all samples since the start, not just this round's, so they move less
        // as the rounds add up.
        double kernelMedian = tqbench::median(kernel);
        double libraryMedian = tqbench::median(library);
        // The -1 start value keeps the first round from counting as settled. After that a median
        // may move by 1% of the previous one: from 2000 ns, anything from 1980 to 2020 passes.
        bool kernelSettled = previousKernel > 0 && std::abs(kernelMedian - previousKernel) <= 0.01 * previousKernel;
        bool librarySettled =
            previousLibrary > 0 && std::abs(libraryMedian - previousLibrary) <= 0.01 * previousLibrary;
        // Both sides must settle in the same round, and one unsettled round sets the count back to
        // 0.
        settled = kernelSettled && librarySettled ? settled + 1 : 0;
        previousKernel = kernelMedian;
        previousLibrary = libraryMedian;
        if (rounds >= 4 && settled >= 2) {
            stable = true;
            break;
        }
        // Running out of time leaves `stable` false; the figures are still reported and the exit
        // code does not change.
        if (tqbench::monotonicSeconds() - start > maxSeconds)
            break;
    }
    double seconds = tqbench::monotonicSeconds() - start;
    tqbench::Summary kernelSummary = tqbench::summarize(kernel);
    tqbench::Summary librarySummary = tqbench::summarize(library);
    for (tqbench::Summary *summary : {&kernelSummary, &librarySummary}) {
        summary->rounds = rounds;
        summary->stable = stable;
        summary->seconds = seconds;
    }

    // The kernel's own turns, hand-offs and contention, for the Linux figures.
    std::wstring turnsName = name + L"-turns";
    const int trials = 5;
    int inOrder = 0;
    std::vector<std::string> orders;
    for (int trial = 0; trial < trials; ++trial) {
        orders.push_back(kernelTurns(turnsName, 3, 150));
        // Adds 1 only for a trial in strict arrival order, with the holder's second turn after all
        // three waiters.
        inOrder += orders.back() == "H W1 W2 W3 H";
    }
    Json turns;
    turns.field("trials", trials).field("trialsInArrivalOrder", inOrder).field("orders", orders);
    tqbench::Summary handoffSummary = tqbench::summarize(kernelHandoffs(name + L"-handoff", 300));

    Json out;
    // The contention run of 8 threads for 2 seconds takes place while this object is being filled,
    // and the store's size is read again here, so removeRun has to come afterwards.
    out.field("program", "windows")
        .field("kernel32Turns", turns)
        .field("kernel32HandoffNs", handoffSummary)
        .field("kernel32Contention", kernelContention(name + L"-contention", 8, 2.0))
        .field("ok", !failed)
        .field("kernel32CycleNs", kernelSummary)
        .field("libraryCycleNs", librarySummary)
        .field("logStoreBytesAfterWarmup", storeBytes)
        .field("logStoreGrewDuringTiming", fileSize(store) != storeBytes);
    std::printf("%s\n", out.str().c_str());
    removeRun(dir, store);
    return failed ? 1 : 0;
}
