// This file contains the cross-process figures, with a harness of its own:
// the hand-off latency between processes, the throughput of processes
// contending for one lock, the order in which waiters get their turns, the memory the library spends per name and per
// handle, what a process keeps after 100,000 distinct names (descriptors, resident size, the cost of a fork), and a
// marked run of cycles for counting system calls. Every
// measurement compares the library with an anchor run by the same code.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Names.h"
#include "Sweep.h"
#include "Anchors.h"
#include "BenchStats.h"

namespace {

using tqbench::Json;

// Runs one measurement chosen by main and prints its result as one line of JSON. For hand-off,
// contention and fairness the parent maps a Shared block, builds Lock values and forks; the
// children drive the locks through acquire and release, and report back through the block and
// their exit status. The parent reads the results after reap, though hand-off samples are also
// watched while they come in. The memory and system-call modes fork nothing and cycle names in the
// process itself. The shared flags are counted on to start at zero, so each measurement, and each
// fairness trial, maps a new block.
constexpr int kMaxProcesses = 64;
// The limit is per lock kind. A waiter drops samples beyond it, and runHandoff stops once a kind
// has reached it.
constexpr std::size_t kMaxSamples = 200000;

// A process still at kStarting has not announced a wait; the zero of a fresh segment stands for it
// without a store.
enum ProcessState { kStarting = 0, kWaiting = 1, kHolding = 2 };

// Everything the processes of one measurement share; mapped before they fork.
struct Shared {
    pthread_mutex_t robust;
    pthread_mutex_t robustPi;
    // Counts the processes that have done their untimed first acquire and release; waitReady polls
    // it.
    std::atomic<int> ready;
    // Set by the parent to let the children begin, except in the fairness run, where the holder
    // sets it to tell the parent that its first turn has started.
    std::atomic<int> go;
    // Read by the hand-off holder between rounds; the waiters learn of the end through round
    // instead.
    std::atomic<int> stop;
    // The contention window on the monotonic clock. Both ends are stored before go, so a process
    // that sees go also sees them.
    std::atomic<long long> startNs;
    std::atomic<long long> endNs;
    // hand-off: the holder opens round r on lock r % kHandoffLocks; the waiters queue on it
    std::atomic<long> round;
    // The first waiter to swap this from 0 to 1 is the one whose latency is recorded for the
    // round.
    std::atomic<int> roundTaken;
    // Waiters that have already released in this round; the holder starts the next one when all of
    // them are counted.
    std::atomic<int> roundDone;
    std::atomic<long long> releaseStamp;
    // Together with roundOf this says that a process is about to enter its acquire for a given
    // round; waitAsleep needs both to match.
    std::atomic<int> state[kMaxProcesses];
    std::atomic<long> roundOf[kMaxProcesses];
    std::atomic<int> pid[kMaxProcesses];
    std::atomic<long> sleptIn[kMaxProcesses];     // the system call a waiter was last seen asleep in
    std::atomic<unsigned long> unconfirmed;       // waiters taken as asleep without seeing futex
    // Indexed by round % kHandoffLocks, as samples is. A sample is written before its count is
    // raised, so a reader that stays below the count finds finished values.
    std::atomic<std::size_t> sampleCount[3];
    double samples[3][kMaxSamples];
    // contention
    volatile unsigned long long counter;          // incremented without atomics, under the lock only
    // Plain fields are enough here: each process writes its own slot once before it exits, and the
    // parent reads them after reap.
    unsigned long long acquisitions[kMaxProcesses];
    long long stoppedNs[kMaxProcesses];
    // fairness: who acquired, in order (0 the holder, 1.. the waiters)
    std::atomic<int> turns;
    std::atomic<int> turnOf[4 * kMaxProcesses];
    std::atomic<long long> waitedNs[kMaxProcesses];
};

// The two flock kinds differ in the descriptor: flockDescriptor keeps one open from cycle to
// cycle, flockOpen opens and closes the file each time.
enum class Kind { library, robust, robustPi, flockDescriptor, flockOpen };

// A forked process works on its own copy, so handle and fd are private to it, while the two mutex
// pointers lead into the shared mapping, which sits at the same address in every child.
struct Lock {
    Kind kind = Kind::library;
    std::u16string name;
    TQMutexHandle handle = nullptr;
    pthread_mutex_t *robust = nullptr;
    pthread_mutex_t *robustPi = nullptr;
    std::string path;
    int fd = -1;
};

// Unknown text returns false and leaves kind untouched, so a caller must not read kind then.
bool parseKind(const std::string &text, Kind &kind)
{
    if (text == "tq")
        kind = Kind::library;
    else if (text == "robust")
        kind = Kind::robust;
    else if (text == "robust-pi")
        kind = Kind::robustPi;
    else if (text == "flock")
        kind = Kind::flockDescriptor;
    else if (text == "flock-open")
        kind = Kind::flockOpen;
    else
        return false;
    return true;
}

// Blocks until the lock is held and returns false when it could not be taken. For the library and
// flock kinds it leaves in the Lock the handle or descriptor that release needs.
bool acquire(Lock &lock)
{
    switch (lock.kind) {
    case Kind::library:
        return TQLocalDatabaseRetain(lock.name.c_str(), &lock.handle) != 0;
    case Kind::robust:
        return tqbench::robustMutexLock(lock.robust);
    case Kind::robustPi:
        return tqbench::robustMutexLock(lock.robustPi);
    case Kind::flockDescriptor:
        // flock locks belong to the open file description, and a descriptor inherited through fork
        // shares it. Opening on first use lets each contention child get its own, since
        // runContention does not acquire before it forks.
        if (lock.fd < 0)
            lock.fd = open(lock.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        return lock.fd >= 0 && flock(lock.fd, LOCK_EX) == 0;
    case Kind::flockOpen:
        lock.fd = open(lock.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        return lock.fd >= 0 && flock(lock.fd, LOCK_EX) == 0;
    }
    return false;
}

// Must follow a successful acquire on the same Lock value, because it uses the handle or
// descriptor stored there.
void release(Lock &lock)
{
    switch (lock.kind) {
    case Kind::library:
        TQLocalDatabaseRelease(lock.handle);
        break;
    case Kind::robust:
        tqbench::robustMutexUnlock(lock.robust);
        break;
    case Kind::robustPi:
        tqbench::robustMutexUnlock(lock.robustPi);
        break;
    case Kind::flockDescriptor:
        flock(lock.fd, LOCK_UN);
        break;
    case Kind::flockOpen:
        flock(lock.fd, LOCK_UN);
        close(lock.fd);
        // Marks the descriptor as gone, so that the closing test at the end of contentionProcess
        // does not close it a second time.
        lock.fd = -1;
        break;
    }
}

// Waits in the harness yield the processor: the scheduler often puts a woken
// waiter on its waker's processor, and a spinning waker would keep it from
// running for a whole time slice.
inline void relax()
{
    sched_yield();
}

// Reads once, at most size - 1 bytes, and ends the text with a zero; longer files are cut. A
// failed or empty read returns false.
bool readSmall(const std::string &path, char *buffer, std::size_t size)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t length = read(fd, buffer, size - 1);
    close(fd);
    if (length <= 0)
        return false;
    buffer[length] = '\0';
    return true;
}

// Both markers are negative, so neither can be taken for the number of a real system call.
const long kNotAsleep = -2;
const long kAsleepUnknownCall = -1;

// kNotAsleep unless the process sleeps ('S'); then the system call it sleeps
// in, or kAsleepUnknownCall when /proc does not say.
long sleepingIn(int pid)
{
    char buffer[1024];
    std::string base = "/proc/" + std::to_string(pid);
    if (!readSmall(base + "/stat", buffer, sizeof buffer))
        return kNotAsleep;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the state is
    // looked for after the last one: in "12 (a) b) S 1" that finds the S.
    const char *end = std::strrchr(buffer, ')');
    if (end == nullptr || end[1] != ' ' || end[2] != 'S')
        return kNotAsleep;
    if (!readSmall(base + "/syscall", buffer, sizeof buffer))
        return kAsleepUnknownCall;
    // The file starts with the call's number, or with the word "running" if the process has woken
    // since its state was read; then no digits are consumed and the call counts as unknown.
    char *after = nullptr;
    long call = std::strtol(buffer, &after, 10);
    return after == buffer ? kAsleepUnknownCall : call;
}

// Waits until process `other` is asleep in the kernel inside its acquire of
// this round. A process that sleeps in another call is accepted after a while,
// and counted, so that a lock that does not sleep in futex is still measured.
void waitAsleep(Shared *shared, int other, long round)
{
    long long firstSeen = 0;
    for (;;) {
        // The waiter stores roundOf first and state second. Between the two stores state still
        // says kHolding from the round before, or kStarting, so an old wait cannot pass for the
        // new one.
        if (shared->roundOf[other].load() != round || shared->state[other].load() != kWaiting) {
            relax();
            continue;
        }
        // A waiter on a priority-inheritance mutex spins in the kernel while
        // its owner runs, and reading its system call waits until it is off
        // its processor: the owner steps off its own for a moment first, so
        // that the waiter goes to sleep.
        usleep(50);
        long call = sleepingIn(shared->pid[other].load());
        // An unknown call is accepted at once, since /proc has at least shown the process asleep.
        if (call == SYS_futex || call == kAsleepUnknownCall) {
            shared->sleptIn[other].store(call);
            return;
        }
        if (call == kNotAsleep)
            continue;
        long long now = tqbench::monotonicNs();
        if (firstSeen == 0) {
            // The 200 ms run from the first time the process is seen asleep in some other call;
            // finding it awake in between does not restart them.
            firstSeen = now;
        } else if (now - firstSeen > 200000000LL) {
            shared->sleptIn[other].store(call);
            shared->unconfirmed.fetch_add(1);
            return;
        }
    }
}

// ---------------------------------------------------------------- hand-off
// The library, the robust mutex with priority inheritance (what the library's
// objects are) and the robust mutex without it take turns round by round in
// the same processes, so that both figures see the same processors and the same load.
// In each round process 0 holds the lock, every other process queues on it and
// is confirmed asleep, then process 0 stamps the time and releases; the first
// process to return from its acquire stamps the time again. The others then
// take and release the lock in turn, and the next round uses the other lock.

constexpr int kHandoffLocks = 3;

// Process 0's side of the rounds. The lock must be held before round is published, since the
// waiters head for it as soon as they see the new number. Round 4, for example, uses lock 4 % 3 =
// 1, the robust mutex with priority inheritance.
int handoffHolder(Shared *shared, Lock *locks, int processes)
{
    for (long round = 0; !shared->stop.load(); ++round) {
        Lock &lock = locks[round % kHandoffLocks];
        if (!acquire(lock))
            return 3;
        // Both are cleared before round is stored: a waiter that had seen the new round earlier
        // could have its mark wiped out, and the holder would wait for a count that never comes.
        shared->roundTaken.store(0);
        shared->roundDone.store(0);
        shared->round.store(round);
        for (int other = 1; other < processes; ++other)
            waitAsleep(shared, other, round);
        // The stamp is taken before the release, so the latency includes the releasing call's own
        // work as well as the wake-up.
        shared->releaseStamp.store(tqbench::monotonicNs());
        release(lock);
        // Nobody may still be using this round's lock or counters when the next round resets them.
        while (shared->roundDone.load() < processes - 1)
            relax();
    }
    // Ends the waiters. It differs from -1, the value before the first round, which they wait on.
    shared->round.store(-2);
    return 0;
}

int handoffWaiter(Shared *shared, Lock *locks, int me)
{
    // Equal to the value runHandoff stores before forking, so a waiter stays in the loop below
    // until round 0 is published.
    long seen = -1;
    for (;;) {
        long round;
        while ((round = shared->round.load()) == seen)
            relax();
        if (round == -2)
            return 0;
        seen = round;
        int kind = static_cast<int>(round % kHandoffLocks);
        // This order is what waitAsleep relies on: the round first, then the state.
        shared->roundOf[me].store(round);
        shared->state[me].store(kWaiting);
        if (!acquire(locks[kind]))
            return 3;
        // Taken directly after the acquire returns, so none of the bookkeeping below enters the
        // latency.
        long long acquiredAt = tqbench::monotonicNs();
        shared->state[me].store(kHolding);
        // With three waiters, one gets 0 and records the sample; the other two get 1 and go
        // straight on to release.
        if (shared->roundTaken.exchange(1) == 0) {
            // A separate load and store suffice, as one waiter a round comes here, and it still
            // holds the lock.
            std::size_t index = shared->sampleCount[kind].load();
            if (index < kMaxSamples) {
                shared->samples[kind][index] = static_cast<double>(acquiredAt - shared->releaseStamp.load());
                shared->sampleCount[kind].store(index + 1);
            }
        }
        release(locks[kind]);
        // Counted after the release, so that when the holder has all the counts, the lock is free
        // again.
        shared->roundDone.fetch_add(1);
    }
}

// A failed acquire exits with 2 in the warm-up and 3 in the rounds; reap treats both as failure.
int handoffProcess(Shared *shared, Lock *locks, int me, int processes)
{
    // waitAsleep looks the process up in /proc by this number, so it is stored before ready is
    // raised.
    shared->pid[me].store(getpid());
    shared->roundOf[me].store(-1);
    // The names are opened and the log level resolved before the first round.
    for (int kind = 0; kind < kHandoffLocks; ++kind) {
        if (!acquire(locks[kind]))
            return 2;
        release(locks[kind]);
    }
    shared->ready.fetch_add(1);
    while (!shared->go.load())
        relax();
    return me == 0 ? handoffHolder(shared, locks, processes) : handoffWaiter(shared, locks, me);
}

// --------------------------------------------------------------- contention

int contentionProcess(Shared *shared, Lock lock, int me)
{
    // Opens the name or the file ahead of the timed window. The shared counter is left alone here,
    // so this cycle appears in neither total.
    if (!acquire(lock))
        return 2;
    release(lock);
    shared->ready.fetch_add(1);
    while (!shared->go.load())
        relax();
    long long start = shared->startNs.load();
    long long end = shared->endNs.load();
    // Everyone waits for the same instant rather than for go, which each process notices at a
    // slightly different time.
    while (tqbench::monotonicNs() < start)
        relax();
    unsigned long long mine = 0;
    long long now = start;
    while (now < end) {
        // The clock is read once per eight cycles to keep its cost out of the figure. A process
        // can therefore run past the end by part of a batch, and stoppedNs records when it really
        // stopped.
        for (int i = 0; i < 8; ++i) {
            if (!acquire(lock))
                return 3;
            // The read and the write are separate steps, so two processes inside the lock together
            // could lose an increment, and counter would fall below the sum of the acquisitions.
            shared->counter = shared->counter + 1;
            release(lock);
        }
        mine += 8;
        now = tqbench::monotonicNs();
    }
    shared->acquisitions[me] = mine;
    shared->stoppedNs[me] = now;
    if (lock.fd >= 0)
        close(lock.fd);
    return 0;
}

// ------------------------------------------------------------------ harness

struct Children {
    // Holds the children that were forked successfully. failed becomes true on a failed fork, an
    // exit status other than 0, death by a signal or a kill in reap.
    std::vector<pid_t> pids;
    bool failed = false;
};

// Fills the fields of all kinds whichever is asked for, and opens nothing; acquire looks at those
// that belong to kind.
Lock makeLock(Kind kind, Shared *shared, const std::string &dir, const std::string &tag)
{
    Lock lock;
    lock.kind = kind;
    lock.name = tqbench::uniqueMutexName(tag, 0);
    lock.robust = &shared->robust;
    lock.robustPi = &shared->robustPi;
    lock.path = dir + "/" + tag + ".lock";
    return lock;
}

// Every child ends within the grace period, or is killed.
void reap(Children &children, double graceSeconds)
{
    // One deadline covers all children together, so a hang costs the grace period once and not
    // once per process.
    double deadline = tqbench::monotonicSeconds() + graceSeconds;
    for (pid_t pid : children.pids) {
        int status = 0;
        for (;;) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    children.failed = true;
                break;
            }
            // waitpid has nothing to report for this process, so waiting longer would not help.
            if (done < 0)
                break;
            if (tqbench::monotonicSeconds() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                children.failed = true;
                break;
            }
            usleep(2000);
        }
    }
}

// Gives up after the given seconds, so a child that died or hangs in its warm-up cannot block the
// parent for good.
bool waitReady(Shared *shared, int processes, double seconds)
{
    double deadline = tqbench::monotonicSeconds() + seconds;
    while (shared->ready.load() < processes) {
        if (tqbench::monotonicSeconds() > deadline)
            return false;
        usleep(1000);
    }
    return true;
}

// Returns null when the mapping or either mutex cannot be made. It must be called before fork,
// since the children inherit the mapping.
Shared *freshShared()
{
    auto *shared = static_cast<Shared *>(tqbench::sharedSegment(sizeof(Shared)));
    if (shared != nullptr &&
        (!tqbench::robustMutexInit(&shared->robust) || !tqbench::robustMutexInit(&shared->robustPi, true)))
        return nullptr;
    return shared;
}

// Starts one holder and the given number of waiters, then watches the medians until they settle or
// a limit is reached. With kMaxProcesses at 64, at most 63 waiters fit.
int runHandoff(int waiters, double maxSeconds, const std::string &dir)
{
    int processes = waiters + 1;
    if (waiters < 1 || processes > kMaxProcesses)
        return 2;
    Shared *shared = freshShared();
    if (shared == nullptr)
        return 1;
    // Must be stored before the fork: the segment's zero would read as round 0 already open.
    shared->round.store(-1);
    // The position in this array is the kind index used for the samples and for the names printed
    // below, so all three orders must agree.
    Lock locks[kHandoffLocks] = {makeLock(Kind::library, shared, dir, "handoff" + std::to_string(waiters)),
                                 makeLock(Kind::robustPi, shared, dir, "handoff"),
                                 makeLock(Kind::robust, shared, dir, "handoff")};
    Children children;
    for (int me = 0; me < processes; ++me) {
        // The child leaves through _exit, which runs no exit handlers and does not flush its copy
        // of the parent's output buffers.
        pid_t pid = fork();
        if (pid == 0)
            _exit(handoffProcess(shared, locks, me, processes));
        if (pid < 0) {
            children.failed = true;
            break;
        }
        children.pids.push_back(pid);
    }
    bool started = !children.failed && waitReady(shared, processes, 30);
    // The first 20 samples of each lock are dropped from both the settling test and the result.
    const std::size_t warmup = 20;
    const std::size_t minSamples = 1000;
    double begin = tqbench::monotonicSeconds();
    bool stable = false;
    int settled = 0;
    double previous[kHandoffLocks] = {-1, -1, -1};
    // Set even when the start failed, so that children already waiting on go can move on and see
    // stop.
    shared->go.store(1);
    while (started) {
        // Medians are compared every 100 ms. They count as settled after three checks in a row in
        // which every lock's median moved by at most 1%: from 5000 ns to 5040 ns passes, as 40 <=
        // 50, while 5060 resets the count.
        usleep(100000);
        bool allSettled = true;
        bool enough = true;
        for (int kind = 0; kind < kHandoffLocks; ++kind) {
            std::size_t count = shared->sampleCount[kind].load();
            if (count >= kMaxSamples)
                enough = false;
            if (count < warmup + minSamples) {
                // Until each lock has 1020 samples, the 20 dropped ones included, the run cannot
                // be called settled.
                allSettled = false;
                continue;
            }
            std::vector<double> so(shared->samples[kind] + warmup, shared->samples[kind] + count);
            double current = tqbench::median(so);
            allSettled = allSettled && previous[kind] > 0 && std::abs(current - previous[kind]) <= 0.01 * previous[kind];
            previous[kind] = current;
        }
        settled = allSettled ? settled + 1 : 0;
        if (settled >= 3) {
            stable = true;
            break;
        }
        if (!enough || tqbench::monotonicSeconds() - begin > maxSeconds)
            break;
    }
    // The holder looks at stop between rounds, so a round under way is completed before the
    // waiters are sent home.
    shared->stop.store(1);
    reap(children, 10);

    Json out;
    out.field("program", "handoff").field("waiters", waiters);
    bool ok = started && !children.failed;
    const char *names[kHandoffLocks] = {"tq", "robustPi", "robust"};
    for (int kind = 0; kind < kHandoffLocks; ++kind) {
        std::size_t count = shared->sampleCount[kind].load();
        std::vector<double> samples;
        if (count > warmup)
            samples.assign(shared->samples[kind] + warmup, shared->samples[kind] + count);
        // A lock without a single sample past the warm-up makes the whole run fail, even if every
        // process ended well.
        ok = ok && !samples.empty();
        tqbench::Summary summary = tqbench::summarize(samples);
        summary.stable = stable;
        summary.seconds = tqbench::monotonicSeconds() - begin;
        out.field(names[kind], summary);
    }
    // Counts waiters, not rounds: sleptIn keeps just the call from the last confirmed wait of
    // each.
    long futexSeen = 0;
    for (int i = 1; i < processes; ++i)
        if (shared->sleptIn[i].load() == SYS_futex)
            ++futexSeen;
    out.field("ok", ok)
        .field("waitersSeenInFutex", futexSeen)
        .field("waitsTakenUnconfirmed", static_cast<long long>(shared->unconfirmed.load()));
    std::printf("%s\n", out.str().c_str());
    munmap(shared, sizeof(Shared));
    return ok ? 0 : 1;
}

// Lets the processes compete for one lock over a fixed window and checks the unprotected counter
// against their own tallies.
int runContention(Kind kind, int processes, double seconds, const std::string &dir, const char *label)
{
    if (processes < 1 || processes > kMaxProcesses)
        return 2;
    Shared *shared = freshShared();
    if (shared == nullptr)
        return 1;
    Lock lock = makeLock(kind, shared, dir, std::string("contention-") + label);
    Children children;
    for (int me = 0; me < processes; ++me) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(contentionProcess(shared, lock, me));
        if (pid < 0) {
            children.failed = true;
            break;
        }
        children.pids.push_back(pid);
    }
    bool started = !children.failed && waitReady(shared, processes, 30);
    if (started) {
        // The window opens 20 ms ahead, which gives the processes time to notice go and reach the
        // common start.
        long long start = tqbench::monotonicNs() + 20000000LL;
        shared->startNs.store(start);
        shared->endNs.store(start + static_cast<long long>(seconds * 1e9));
        shared->go.store(1);
    } else {
        // With both ends at zero the window is empty: the children's loop condition 0 < 0 fails at
        // once, and they exit without competing.
        shared->go.store(1);
        shared->startNs.store(0);
        shared->endNs.store(0);
    }
    reap(children, seconds + 30);

    // Each process counts its own cycles; the field exact below tells whether their sum equals the
    // counter kept under the lock.
    unsigned long long total = 0;
    // The rate is taken up to the moment the last process stopped, because batches that ran past
    // endNs are in the total too.
    long long lastStop = shared->startNs.load();
    std::vector<double> shares;
    for (int i = 0; i < processes; ++i) {
        total += shared->acquisitions[i];
        if (shared->stoppedNs[i] > lastStop)
            lastStop = shared->stoppedNs[i];
    }
    for (int i = 0; i < processes; ++i)
        shares.push_back(total ? 100.0 * static_cast<double>(shared->acquisitions[i]) / static_cast<double>(total) : 0);
    double elapsed = static_cast<double>(lastStop - shared->startNs.load()) / 1e9;
    Json out;
    out.field("program", "contention")
        .field("lock", label)
        .field("processes", processes)
        .field("ok", started && !children.failed)
        .field("acquisitions", total)
        .field("counter", static_cast<unsigned long long>(shared->counter))
        .field("exact", shared->counter == total)
        .field("seconds", elapsed)
        .field("perSecond", elapsed > 0 ? static_cast<double>(total) / elapsed : 0.0)
        .field("sharesPercent", shares);
    std::printf("%s\n", out.str().c_str());
    munmap(shared, sizeof(Shared));
    return started && !children.failed ? 0 : 1;
}

// ----------------------------------------------------------------- fairness
// A holder that loops (acquire, hold, release, acquire again at once) and
// waiters that arrive one after another while it holds its first turn, each
// confirmed asleep in its acquire before the next comes. A lock that hands a
// released mutex to the longest waiter gives the turns 0, 1, ..., W, 0.

void takeTurn(Shared *shared, int who)
{
    // Called with the lock held, so the indexes follow the order of acquisition.
    int index = shared->turns.fetch_add(1);
    if (index < 4 * kMaxProcesses)
        shared->turnOf[index].store(who);
}

// Takes two turns. The second acquire overwrites waitedNs[0], so what remains is how long the
// holder waited to get the lock back.
int fairnessHolder(Shared *shared, Lock lock, int holdMs)
{
    for (int turn = 0; turn < 2; ++turn) {
        long long asked = tqbench::monotonicNs();
        if (!acquire(lock))
            return 3;
        shared->waitedNs[0].store(tqbench::monotonicNs() - asked);
        takeTurn(shared, 0);
        if (turn == 0) {
            // Raised with the lock already held: waiters forked after this find it taken and have
            // to queue.
            shared->go.store(1);
            usleep(static_cast<useconds_t>(holdMs) * 1000);
        }
        release(lock);
    }
    return 0;
}

// Announces itself before the acquire: the parent polls pid, then waitAsleep checks the round and
// the state. The round is 0 throughout, as each trial has just one.
int fairnessWaiter(Shared *shared, Lock lock, int me)
{
    shared->pid[me].store(getpid());
    shared->roundOf[me].store(0);
    shared->state[me].store(kWaiting);
    long long asked = tqbench::monotonicNs();
    if (!acquire(lock))
        return 3;
    shared->waitedNs[me].store(tqbench::monotonicNs() - asked);
    takeTurn(shared, me);
    usleep(2000);
    release(lock);
    return 0;
}

// Repeats the trial with a new segment and a new lock name each time, so no queue or count carries
// over. The first failed trial ends the loop.
int runFairness(Kind kind, int waiters, int trials, int holdMs, const std::string &dir, const char *label)
{
    if (waiters < 1 || waiters + 1 > kMaxProcesses)
        return 2;
    Json out;
    out.field("program", "fairness").field("lock", label).field("waiters", waiters).field("holdMs", holdMs);
    int inOrder = 0;
    bool ok = true;
    std::vector<std::string> orders;
    std::vector<double> holderNextTurnMs;
    for (int trial = 0; trial < trials && ok; ++trial) {
        Shared *shared = freshShared();
        if (shared == nullptr)
            return 1;
        Lock lock = makeLock(kind, shared, dir, std::string("fairness-") + label + "-" + std::to_string(trial));
        // The name's object is made before the processes start.
        if (!acquire(lock))
            return 1;
        release(lock);
        Children children;
        pid_t holder = fork();
        if (holder == 0)
            _exit(fairnessHolder(shared, lock, holdMs));
        children.pids.push_back(holder);
        // No waiter may be forked before the holder has its first turn, or that waiter could get
        // the lock first.
        while (!shared->go.load())
            relax();
        for (int me = 1; me <= waiters; ++me) {
            pid_t pid = fork();
            if (pid == 0)
                _exit(fairnessWaiter(shared, lock, me));
            children.pids.push_back(pid);
            // Zero means that the child has not stored its process number yet, and waitAsleep
            // needs it.
            while (shared->pid[me].load() == 0)
                relax();
            waitAsleep(shared, me, 0);
        }
        reap(children, 30);
        ok = !children.failed;
        std::string order;
        // The holder takes two turns and each waiter one. With three waiters five turns are
        // wanted, H W1 W2 W3 H, so index 4 wants process 0 again.
        bool expected = shared->turns.load() == waiters + 2;
        for (int i = 0; i < shared->turns.load(); ++i) {
            int who = shared->turnOf[i].load();
            order += (i ? " " : "") + (who == 0 ? std::string("H") : "W" + std::to_string(who));
            int wanted = i <= waiters ? i : 0;
            expected = expected && who == wanted;
        }
        inOrder += expected;
        orders.push_back(order);
        holderNextTurnMs.push_back(static_cast<double>(shared->waitedNs[0].load()) / 1e6);
        munmap(shared, sizeof(Shared));
    }
    out.field("ok", ok)
        .field("trials", static_cast<int>(orders.size()))
        .field("trialsInArrivalOrder", inOrder)
        .field("orders", orders)
        .field("holderNextTurnWaitMs", holderNextTurnMs);
    std::printf("%s\n", out.str().c_str());
    return ok ? 0 : 1;
}

// ------------------------------------------------------------------- memory

struct Footprint {
    double virtualKiB = 0;
    double residentKiB = 0;
    double anonymousKiB = 0;
    double sharedMemoryUsedKiB = 0;  // of the objects' file system, machine-wide
};

// A source that cannot be read leaves its figure at 0 and does not stop the others.
Footprint footprint()
{
    Footprint now;
    char buffer[4096];
    long pageKiB = sysconf(_SC_PAGESIZE) / 1024;
    if (readSmall("/proc/self/statm", buffer, sizeof buffer)) {
        long size = 0, resident = 0;
        if (std::sscanf(buffer, "%ld %ld", &size, &resident) == 2) {
            now.virtualKiB = static_cast<double>(size * pageKiB);
            now.residentKiB = static_cast<double>(resident * pageKiB);
        }
    }
    struct statvfs shm;
    if (statvfs(namedmutex::kStorageRoot, &shm) == 0)
        now.sharedMemoryUsedKiB = static_cast<double>(shm.f_blocks - shm.f_bfree) * static_cast<double>(shm.f_frsize) / 1024;
    if (readSmall("/proc/self/smaps_rollup", buffer, sizeof buffer)) {
        // The newline in the search text ties the match to the start of a line. atof then skips
        // the blanks before the number and stops at the unit.
        const char *line = std::strstr(buffer, "\nAnonymous:");
        if (line != nullptr)
            now.anonymousKiB = std::atof(line + std::strlen("\nAnonymous:"));
    }
    return now;
}

// Divides the growth by count, which must not be 0. Growth of 40,000 KiB over 10,000 names gives
// 40,000 * 1024 / 10,000 = 4096 bytes each.
Json footprintDelta(const Footprint &before, const Footprint &after, long count)
{
    Json delta;
    delta.field("count", static_cast<long long>(count))
        .field("virtualBytesEach", (after.virtualKiB - before.virtualKiB) * 1024 / count)
        .field("residentBytesEach", (after.residentKiB - before.residentKiB) * 1024 / count)
        .field("anonymousBytesEach", (after.anonymousKiB - before.anonymousKiB) * 1024 / count)
        .field("sharedMemoryBytesEach", (after.sharedMemoryUsedKiB - before.sharedMemoryUsedKiB) * 1024 / count);
    return delta;
}

int runMemory(long names, long handles)
{
    // One cycle ahead of the first reading keeps the library's one-time costs out of the per-name
    // figure.
    if (!tqbench::cycle(tqbench::uniqueMutexName("memory-warm", 0)))
        return 1;
    Footprint base = footprint();
    // Each name is released before the next, so what is measured is the memory that stays behind
    // after use, not that of held locks.
    for (long i = 0; i < names; ++i)
        if (!tqbench::cycle(tqbench::uniqueMutexName("memory", i)))
            return 1;
    Footprint afterNames = footprint();

    std::u16string held = tqbench::uniqueMutexName("memory-held", 0);
    // The name's own cost is paid before the second base reading, which leaves just the handles in
    // the difference.
    if (!tqbench::cycle(held))
        return 1;
    // Allocated and zeroed before the reading, so the array itself is not charged to the handles.
    std::vector<TQMutexHandle> open(static_cast<std::size_t>(handles));
    Footprint beforeHandles = footprint();
    // The same thread retains one name again and again without releasing, so this needs a lock
    // that its owner may take repeatedly.
    for (long i = 0; i < handles; ++i)
        if (!TQLocalDatabaseRetain(held.c_str(), &open[static_cast<std::size_t>(i)]))
            return 1;
    Footprint afterHandles = footprint();
    // Newest first, and after the last reading, so releasing does not affect the figures.
    for (long i = handles - 1; i >= 0; --i)
        TQLocalDatabaseRelease(open[static_cast<std::size_t>(i)]);

    Json out;
    out.field("program", "memory")
        .field("perName", footprintDelta(base, afterNames, names))
        .field("perHandle", footprintDelta(beforeHandles, afterHandles, handles));
    std::printf("%s\n", out.str().c_str());
    return 0;
}

// ------------------------------------------------------------------ names

int openDescriptorCount()
{
    int count = 0;
    if (DIR *directory = opendir("/proc/self/fd")) {
        while (struct dirent *entry = readdir(directory))
            count += entry->d_name[0] != '.';
        closedir(directory);
    }
    return count - 1;  // the directory's own
}

// Forks that the child ends at once (_exit), each from the call to the
// parent's return from wait4, appended to `samples` in nanoseconds, and the
// page faults each child took (what the kernel counts for it) to `faults`.
void addForkSamples(int forks, std::vector<double> &samples, std::vector<double> *faults = nullptr)
{
    for (int i = 0; i < forks; ++i) {
        long long started = tqbench::monotonicNs();
        pid_t child = fork();
        if (child == 0)
            _exit(0);
        if (child < 0)
            break;
        int status = 0;
        struct rusage usage;
        wait4(child, &status, 0, &usage);
        samples.push_back(static_cast<double>(tqbench::monotonicNs() - started));
        if (faults)
            faults->push_back(static_cast<double>(usage.ru_minflt + usage.ru_majflt));
    }
}

// The anchor of the forks: a process forked from this one before it used any
// name, which forks on request (a byte on `requests`) and answers with its
// samples on `answers`. The two take turns batch by batch, so that the
// machine's load reaches both alike.
struct ForkAnchor {
    int requests = -1;
    int answers = -1;
    pid_t pid = -1;
};

ForkAnchor startForkAnchor(int batch)
{
    ForkAnchor anchor;
    int toAnchor[2], fromAnchor[2];
    if (pipe2(toAnchor, O_CLOEXEC) != 0 || pipe2(fromAnchor, O_CLOEXEC) != 0)
        return anchor;
    anchor.pid = fork();
    if (anchor.pid == 0) {
        close(toAnchor[1]);
        close(fromAnchor[0]);
        char request;
        std::vector<double> samples;
        while (read(toAnchor[0], &request, 1) == 1 && request == 'f') {
            samples.clear();
            addForkSamples(batch, samples);
            if (write(fromAnchor[1], samples.data(), samples.size() * sizeof(double)) < 0)
                break;
        }
        _exit(0);
    }
    close(toAnchor[0]);
    close(fromAnchor[1]);
    anchor.requests = toAnchor[1];
    anchor.answers = fromAnchor[0];
    return anchor;
}

// `rounds` batches of `batch` forks here and in the anchor, in turn.
void forksBesideAnchor(const ForkAnchor &anchor, int rounds, int batch, std::vector<double> &here,
                       std::vector<double> &there, std::vector<double> &faultsHere)
{
    for (int round = 0; round < rounds; ++round) {
        if (anchor.requests >= 0 && write(anchor.requests, "f", 1) == 1) {
            std::vector<double> samples(static_cast<std::size_t>(batch));
            std::size_t want = samples.size() * sizeof(double), got = 0;
            while (got < want) {
                ssize_t n = read(anchor.answers, reinterpret_cast<char *>(samples.data()) + got, want - got);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            samples.resize(got / sizeof(double));
            there.insert(there.end(), samples.begin(), samples.end());
        }
        addForkSamples(batch, here, &faultsHere);
    }
}

// What a process keeps after many distinct names, each retained and released
// once, under a descriptor limit of `limit`: its descriptors and resident
// size, and the cost of a fork, after 0, 1, 1,000 and `names` of them, each
// beside the fork of a process that has used none (forkAnchorNs).
int runNames(long names, int limit, int forks)
{
    struct rlimit rlimit;
    getrlimit(RLIMIT_NOFILE, &rlimit);
    rlimit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(limit), rlimit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &rlimit) != 0)
        return 1;
    constexpr int kBatch = 50;
    const int rounds = std::max(1, forks / kBatch);
    const ForkAnchor anchor = startForkAnchor(kBatch);
    Json stages;
    long used = 0, failures = 0;
    std::string firstFailure;
    for (long stage : {0L, 1L, 1000L, names}) {
        for (; used < stage; ++used)
            if (!tqbench::cycle(tqbench::uniqueMutexName("names", used))) {
                if (failures++ == 0)
                    firstFailure = std::to_string(used);
            }
        Footprint now = footprint();
        std::vector<double> here, there, faults;
        forksBesideAnchor(anchor, rounds, kBatch, here, there, faults);
        Json entry;
        entry.field("descriptors", openDescriptorCount())
            .field("residentKiB", now.residentKiB)
            .field("anonymousKiB", now.anonymousKiB)
            .field("forkNs", tqbench::summarize(here))
            .field("forkAnchorNs", tqbench::summarize(there))
            .field("forkChildFaults", tqbench::summarize(faults));
        stages.field(std::to_string(stage), entry);
    }
    if (anchor.requests >= 0) {
        close(anchor.requests);
        close(anchor.answers);
        waitpid(anchor.pid, nullptr, 0);
    }
    // A file of the host's own, after all of them.
    int own = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (own >= 0)
        close(own);
    Json out;
    out.field("program", "names")
        .field("names", static_cast<long long>(names))
        .field("descriptorLimit", limit)
        .field("failures", static_cast<long long>(failures))
        .field("firstFailure", firstFailure)
        .field("hostOpenAfter", own >= 0)
        .field("keptNames", static_cast<long long>(namedmutex::kKeptNames))
        .field("stages", stages);
    std::printf("%s\n", out.str().c_str());
    return 0;
}

// ----------------------------------------------------------------- syscalls

// A call that does nothing but shows in a system-call trace with its text.
void marker(const char *text)
{
    std::string path = std::string("/tqbench-marker/") + text;
    // Called by number, so the trace shows access whichever call the C library's own function
    // would make. The result does not matter.
    syscall(SYS_access, path.c_str(), F_OK);
}

int runSyscalls(long cycles, long freshNames, long rotation)
{
    std::u16string used = tqbench::uniqueMutexName("syscalls", 0);
    std::vector<std::u16string> rotating;
    for (long i = 0; i < rotation; ++i)
        rotating.push_back(tqbench::uniqueMutexName("syscalls-rotation", i));
    for (const std::u16string &name : rotating)
        if (!tqbench::cycle(name))
            return 1;
    if (!tqbench::cycle(used))
        return 1;
    marker("used-begin");
    for (long i = 0; i < cycles; ++i)
        tqbench::cycle(used);
    marker("used-end");
    for (long i = 0; i < freshNames; ++i)
        tqbench::cycle(tqbench::uniqueMutexName("syscalls-fresh", i));
    marker("fresh-end");
    // The fresh names made the rotation's names the ones used longest ago:
    // used once more, they are the ones kept.
    for (const std::u16string &name : rotating)
        tqbench::cycle(name);
    marker("rotation-begin");
    for (long i = 0; i < cycles; ++i)
        tqbench::cycle(rotating[static_cast<std::size_t>(i % rotation)]);
    marker("rotation-end");
    Json out;
    out.field("program", "syscalls").field("cycles", static_cast<long long>(cycles))
        .field("freshNames", static_cast<long long>(freshNames)).field("rotation", static_cast<long long>(rotation));
    std::printf("%s\n", out.str().c_str());
    return 0;
}

// The '=' must follow the name directly, so "--name" does not match "--names=5". The first match
// wins, and text that is not a number reads as 0.
double option(int argc, char **argv, const char *name, double fallback)
{
    std::size_t length = std::strlen(name);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return std::atof(argv[i] + length + 1);
    return fallback;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: tqbench-procs handoff WAITERS [--seconds=S]\n"
                 "       tqbench-procs contention tq|robust-pi|robust|flock|flock-open [--processes=N] [--seconds=S]\n"
                 "       tqbench-procs fairness tq|robust-pi|robust [--waiters=N] [--trials=N] [--hold-ms=N]\n"
                 "  --older-kind (first): the library makes its objects as on a kernel without FUTEX_LOCK_PI2\n"
                 "       tqbench-procs memory [--names=N] [--handles=N]\n"
                 "       tqbench-procs names [--names=N] [--limit=N] [--forks=N]\n"
                 "       tqbench-procs syscalls [--cycles=N] [--fresh=N] [--rotation=N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    tqbench::allowManyNames();
    if (argc >= 2 && std::string(argv[1]) == "--older-kind") {
        if (!tqbench::actAsAnOlderKernel()) {
            std::fprintf(stderr, "cannot act as an older kernel here\n");
            return 1;
        }
        --argc;
        ++argv;
    }
    if (argc < 2)
        return usage();
    std::string mode = argv[1];
    std::string dir = tqbench::makeTempDir("procs");
    if (dir.empty())
        return 1;
    // Logging off: an empty preferences directory, and the level lookup's
    // trace lines go to a store of this run rather than the system's log.
    std::string prefsDir = dir + "/preferences";
    mkdir(prefsDir.c_str(), 0755);
    if (std::getenv("TQBENCH_KEEP_ENVIRONMENT") == nullptr)
        tqbench::useLibraryEnvironment(prefsDir, dir + "/store.jsonl");

    int status = 2;
    Kind kind;
    if (mode == "handoff" && argc >= 3)
        status = runHandoff(std::atoi(argv[2]), option(argc, argv, "--seconds", 6), dir);
    else if (mode == "contention" && argc >= 3 && parseKind(argv[2], kind))
        status = runContention(kind, static_cast<int>(option(argc, argv, "--processes", 8)),
                               option(argc, argv, "--seconds", 2), dir, argv[2]);
    else if (mode == "fairness" && argc >= 3 && parseKind(argv[2], kind))
        status = runFairness(kind, static_cast<int>(option(argc, argv, "--waiters", 3)),
                             static_cast<int>(option(argc, argv, "--trials", 10)),
                             static_cast<int>(option(argc, argv, "--hold-ms", 100)), dir, argv[2]);
    else if (mode == "memory")
        status = runMemory(static_cast<long>(option(argc, argv, "--names", 10000)),
                           static_cast<long>(option(argc, argv, "--handles", 10000)));
    else if (mode == "names")
        status = runNames(static_cast<long>(option(argc, argv, "--names", 100000)),
                          static_cast<int>(option(argc, argv, "--limit", 256)),
                          static_cast<int>(option(argc, argv, "--forks", 1000)));
    else if (mode == "syscalls")
        status = runSyscalls(static_cast<long>(option(argc, argv, "--cycles", 1000)),
                             static_cast<long>(option(argc, argv, "--fresh", 100)),
                             static_cast<long>(option(argc, argv, "--rotation", namedmutex::kKeptNames)));
    else
        usage();
    tqbench::removeTree(dir);
    return status;
}
