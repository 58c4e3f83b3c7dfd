// The crash storm (Linux): workers run the counter's cycle under the lock
// while the driver kills random ones with SIGKILL, holding or waiting, and
// starts them again; afterwards every cycle, kill and abandonment is accounted
// for from the workers' journals, their published states and their log stores.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "Stress.h"

namespace tqstress {

namespace {

const int kMaxWorkers = 64;

// What a worker is doing. It publishes the state before each step, so once
// the worker is dead its slot tells the driver which step the kill hit.
enum State : std::uint64_t {
    kStarting = 0,   // before the first cycle: the driver clears the slot before a start
    kIdle = 1,       // between cycles: neither inside a call nor holding
    kRetaining = 2,  // inside TQLocalDatabaseRetain: waiting, or already owning but not yet returned
    kHolding = 3,    // Retain returned and Release not yet called: owns the mutex
    kReleasing = 4,  // inside TQLocalDatabaseRelease: owning until the kernel release inside it
};
const char *const kStateNames[] = {"starting", "idle", "waiting", "holding", "releasing"};

// A slot's word: the state, whether this cycle's retain reported an
// abandonment, and the cycle's ticket, written in one store.
const std::uint64_t kAbandonedBit = 1u << 4;
std::uint64_t slotWord(State state, std::uint64_t ticket, bool abandoned)
{
    return (ticket << 8) | (abandoned ? kAbandonedBit : 0) | state;
}
State stateOf(std::uint64_t word) { return static_cast<State>(word & 0xF); }
std::uint64_t ticketOf(std::uint64_t word) { return word >> 8; }
bool abandonedOf(std::uint64_t word) { return (word & kAbandonedBit) != 0; }

// A file that the driver and every worker map. Tickets number the
// acquisitions: a worker takes the next one as soon as its retain returns, so
// with the lock working, ticket order is the order in which the workers held
// the mutex, and the counter's value at ticket t is the increments landed
// before it.
struct Board {
    std::atomic<std::uint64_t> ticket;
    std::atomic<std::uint32_t> stop;  // set by the driver: finish the cycle and end
    std::atomic<std::uint32_t> unused;
    std::atomic<std::uint64_t> slots[kMaxWorkers];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the board is shared between processes");

Board *mapBoard(const std::string &path, bool create)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600);
    if (fd < 0)
        return nullptr;
    // A new file reads as zeros: every atomic starts at 0, every slot kStarting.
    if (create && ftruncate(fd, sizeof(Board)) != 0) {
        close(fd);
        return nullptr;
    }
    void *memory = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return memory == MAP_FAILED ? nullptr : static_cast<Board *>(memory);
}

// The part of a worker's log store written since the last look: after a
// retain it holds that retain's lines, so the worker learns whether it
// reported an abandonment.
class StoreTail {
public:
    explicit StoreTail(std::string path) : path_(std::move(path)) {}
    ~StoreTail()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool sawAbandonment()
    {
        if (fd_ < 0)
            fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        std::string fresh;
        char buffer[4096];
        ssize_t got;
        while ((got = pread(fd_, buffer, sizeof buffer, seen_)) > 0) {
            fresh.append(buffer, static_cast<size_t>(got));
            seen_ += got;
        }
        return fresh.find("WAIT_ABANDONED") != std::string::npos;
    }

private:
    std::string path_;
    int fd_ = -1;
    off_t seen_ = 0;
};

// One write per record, so that a kill leaves a record whole or absent.
bool record(int fd, const std::string &line)
{
    return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::string journalPath(const std::string &dir, int slot, int incarnation)
{
    return dir + "/journal-" + std::to_string(slot) + "-" + std::to_string(incarnation);
}

std::string storePath(const std::string &dir, int slot, int incarnation)
{
    return dir + "/store-" + std::to_string(slot) + "-" + std::to_string(incarnation) + ".jsonl";
}

}  // namespace

// storm-worker NAME DIR SLOT INCARNATION: cycles until the board says stop.
// A cycle under the lock writes "B ticket old abandoned" to its journal after
// reading the counter and before writing it back, and "E ticket" after.
int stormWorker(const std::vector<std::string> &args)
{
    if (args.size() != 4)
        return 2;
    Name name = toName(args[0]);
    const std::string &dir = args[1];
    int slot = std::stoi(args[2]);
    int incarnation = std::stoi(args[3]);
    if (slot < 0 || slot >= kMaxWorkers)
        return 2;
    Board *board = mapBoard(dir + "/board", false);
    std::FILE *counter = std::fopen((dir + "/counter").c_str(), "r+b");
    int journal = open(journalPath(dir, slot, incarnation).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::optional<std::string> store = tqtest::getEnvironment("KESTRUM_STORE");
    if (board == nullptr || counter == nullptr || journal < 0 || !store)
        return 4;
    StoreTail tail(*store);
    std::atomic<std::uint64_t> &mine = board->slots[slot];

    mine.store(slotWord(kIdle, 0, false));
    while (board->stop.load() == 0) {
        mine.store(slotWord(kRetaining, 0, false));
        TQMutexHandle handle = nullptr;
        if (!TQLocalDatabaseRetain(name.c_str(), &handle))
            return 3;
        std::uint64_t ticket = board->ticket.fetch_add(1) + 1;
        bool abandoned = tail.sawAbandonment();
        mine.store(slotWord(kHolding, ticket, abandoned));

        std::uint64_t value = readCounter(counter);
        if (value == UINT64_MAX)
            return 6;
        if (!record(journal, "B " + std::to_string(ticket) + " " + std::to_string(value) + " " +
                                 (abandoned ? "1" : "0") + "\n"))
            return 7;
        sched_yield();
        writeCounter(counter, value + 1);
        if (!record(journal, "E " + std::to_string(ticket) + "\n"))
            return 7;

        mine.store(slotWord(kReleasing, ticket, abandoned));
        TQLocalDatabaseRelease(handle);
        mine.store(slotWord(kIdle, ticket, abandoned));
    }
    std::fclose(counter);
    close(journal);
    return 0;
}

namespace {

struct Incarnation {
    int slot = 0;
    int number = 0;
    tqtest::ChildProcess child;
    std::optional<size_t> kill;  // index into the kills, when it was killed
    int status = -1;             // its exit status, once it ended
    bool ended = false;
};

// A kill: the victim's slot word once it was dead (frozen: nobody else
// writes that slot until the driver starts the next incarnation), and the
// tickets read just before the signal and just after the victim was reaped.
struct Kill {
    size_t incarnation = 0;
    std::uint64_t word = 0;
    std::uint64_t ticketBefore = 0;
    std::uint64_t ticketAfter = 0;
};

struct Cycle {
    std::uint64_t old = 0;
    bool abandoned = false;
    bool ended = false;
    size_t incarnation = 0;
};

struct StormFigures {
    long long completed = 0, halfDone = 0, halfDoneLanded = 0, lost = 0;
    long long abandonedLines = 0, abandonedAtTickets = 0, unverifiable = 0, backOffs = 0;
    long long tornRecords = 0, tornEntries = 0;
    long long killsByState[5] = {};
    std::uint64_t finalCount = 0;
    std::int64_t maxStopMs = 0;
    double seconds = 0;
};

class Storm {
public:
    Storm(RunDirectory &dir, int processes, std::uint64_t seed)
        : dir_(dir), processes_(processes), random_(seed), mutexName_(uniqueMutexName("storm"))
    {
    }
    ~Storm() { tqtest::removeNamedMutexObjects(mutexName_); }

    bool failed() const { return failed_; }
    StormFigures &figures() { return figures_; }

    bool prepare()
    {
        createCounter(dir_.file("counter"));
        board_ = mapBoard(dir_.file("board"), true);
        if (board_ == nullptr)
            return fail("the board could not be made");
        for (int slot = 0; slot < processes_; ++slot)
            start(slot);
        return !failed_;
    }

    // Kills until `kills` were made, then lets the survivors run on until
    // every kill's successor has taken its ticket.
    void run(long long kills, long long maxGapUs, std::int64_t deadline)
    {
        std::uniform_int_distribution<long long> gap(0, maxGapUs);
        std::uniform_int_distribution<int> anySlot(0, processes_ - 1);
        std::bernoulli_distribution aimAtHolder(0.5);
        // The first kills wait until every worker is under way.
        while (!failed_ && !allStarted()) {
            if (!beforeDeadline(deadline, "the workers did not start"))
                return;
            tqtest::sleepMs(1);
        }
        long long made = 0;
        while (!failed_ && made < kills) {
            if (!beforeDeadline(deadline, "the kills were not made in time") || !noneEndedOnItsOwn())
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(gap(random_)));
            // A worker still starting cannot own the mutex: killing it would
            // only slow the storm down (sanitized workers start slowly).
            std::optional<int> victim = aimAtHolder(random_) ? holdingSlot() : std::nullopt;
            if (!victim)
                victim = startedSlot(anySlot(random_));
            if (!victim)
                continue;
            killAndRestart(*victim);
            ++made;
        }
        // The abandonment a last kill left is taken by the next acquisition:
        // wait for it, so that every kill's successor is in the journals.
        std::uint64_t lastTicket = kills_.empty() ? 0 : kills_.back().ticketAfter;
        while (!failed_ && board_->ticket.load() <= lastTicket) {
            if (!beforeDeadline(deadline, "no acquisition followed the last kill") || !noneEndedOnItsOwn())
                return;
            tqtest::sleepMs(1);
        }
    }

    // Asks every worker to stop after its cycle; each must end within the bound.
    void stop(std::int64_t boundMs)
    {
        board_->stop.store(1);
        std::int64_t start = tqtest::monotonicMs();
        for (;;) {
            bool running = false;
            for (Incarnation &one : incarnations_) {
                if (one.ended)
                    continue;
                std::optional<int> status = tqtest::waitChild(one.child, 0);
                if (status) {
                    one.ended = true;
                    one.status = *status;
                    figures_.maxStopMs = std::max(figures_.maxStopMs, tqtest::monotonicMs() - start);
                } else {
                    running = true;
                }
            }
            if (!running)
                break;
            if (tqtest::monotonicMs() - start > boundMs) {
                for (Incarnation &one : incarnations_)
                    if (!one.ended) {
                        fail("worker " + std::to_string(one.slot) + "." + std::to_string(one.number) +
                             " had not stopped " + std::to_string(boundMs) + " ms after the stop");
                        tqtest::killChild(one.child);
                        one.ended = true;
                    }
                figures_.maxStopMs = tqtest::monotonicMs() - start;
                break;
            }
            tqtest::sleepMs(1);
        }
        for (const Incarnation &one : incarnations_)
            if (!one.kill && one.status != 0)
                fail("worker " + std::to_string(one.slot) + "." + std::to_string(one.number) + " ended with status " +
                     std::to_string(one.status));
    }

    void check()
    {
        std::string why;
        if (!mutexIsFreeForAFreshProcess(dir_, mutexName_, why))
            fail("the mutex is not free at the end: " + why);
        if (!readCounterFile(dir_.file("counter"), figures_.finalCount))
            fail("the counter file does not hold a count");
        readJournals();
        checkChain();
        checkAbandonments();
        checkStores();
        for (const Kill &kill : kills_)
            ++figures_.killsByState[std::min<std::uint64_t>(stateOf(kill.word), 4)];
    }

private:
    // Says the first few failures; a broken lock would otherwise print one per cycle.
    bool fail(const std::string &what)
    {
        const int shown = 20;
        if (failures_ < shown)
            std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        else if (failures_ == shown)
            std::fprintf(stderr, "FAILED: (further failures not shown)\n");
        ++failures_;
        failed_ = true;
        return false;
    }

    bool beforeDeadline(std::int64_t deadline, const char *what)
    {
        if (tqtest::monotonicMs() <= deadline)
            return true;
        return fail(std::string(what) + " (the run's deadline passed)");
    }

    void start(int slot)
    {
        int number = 0;
        for (const Incarnation &one : incarnations_)
            if (one.slot == slot)
                ++number;
        board_->slots[slot].store(slotWord(kStarting, 0, false));
        Incarnation one;
        one.slot = slot;
        one.number = number;
        one.child = tqtest::spawnProgram(
            tqtest::executablePath(),
            {"storm-worker", mutexName_, dir_.path(), std::to_string(slot), std::to_string(number)},
            dir_.environmentFor(storePath(dir_.path(), slot, number)));
        if (!one.child.running)
            fail("worker " + std::to_string(slot) + " could not be started");
        current_[slot] = incarnations_.size();
        incarnations_.push_back(one);
    }

    bool allStarted() const
    {
        for (int slot = 0; slot < processes_; ++slot)
            if (stateOf(board_->slots[slot].load()) == kStarting)
                return false;
        return true;
    }

    std::optional<int> holdingSlot() const
    {
        for (int slot = 0; slot < processes_; ++slot)
            if (stateOf(board_->slots[slot].load()) == kHolding)
                return slot;
        return std::nullopt;
    }

    // The first slot from `from` on (round) whose worker is under way.
    std::optional<int> startedSlot(int from) const
    {
        for (int i = 0; i < processes_; ++i) {
            int slot = (from + i) % processes_;
            if (stateOf(board_->slots[slot].load()) != kStarting)
                return slot;
        }
        return std::nullopt;
    }

    bool noneEndedOnItsOwn()
    {
        for (int slot = 0; slot < processes_; ++slot) {
            Incarnation &one = incarnations_[current_[slot]];
            if (std::optional<int> status = tqtest::waitChild(one.child, 0)) {
                one.ended = true;
                one.status = *status;
                return fail("worker " + std::to_string(slot) + "." + std::to_string(one.number) +
                            " ended by itself with status " + std::to_string(*status));
            }
        }
        return true;
    }

    void killAndRestart(int slot)
    {
        Incarnation &victim = incarnations_[current_[slot]];
        Kill kill;
        kill.incarnation = current_[slot];
        kill.ticketBefore = board_->ticket.load();
        tqtest::killChild(victim.child);  // SIGKILL, then reaped: its slot is frozen from here on
        kill.word = board_->slots[slot].load();
        kill.ticketAfter = board_->ticket.load();
        victim.ended = true;
        victim.status = 137;
        victim.kill = kills_.size();
        kills_.push_back(kill);
        start(slot);
    }

    void readJournals()
    {
        for (size_t index = 0; index < incarnations_.size(); ++index) {
            const Incarnation &one = incarnations_[index];
            std::string where = "journal " + std::to_string(one.slot) + "." + std::to_string(one.number);
            std::string text = tqtest::readFile(journalPath(dir_.path(), one.slot, one.number));
            bool isOpen = false;  // a cycle has begun and not ended
            std::uint64_t open = 0;
            size_t at = 0;
            while (at < text.size()) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) {
                    // A kill inside the record's write. A cut "B" record is as
                    // if absent: the counter is written only after it. A cut
                    // "E" record leaves its cycle half-done, as a kill between
                    // the counter's write and the record would.
                    if (one.kill)
                        ++figures_.tornRecords;
                    else
                        fail(where + " ends in a partial record without a kill");
                    break;
                }
                std::string line = text.substr(at, end - at);
                at = end + 1;
                unsigned long long ticket = 0, old = 0;
                int abandoned = 0;
                char extra = 0;
                if (std::sscanf(line.c_str(), "B %llu %llu %d%c", &ticket, &old, &abandoned, &extra) == 3) {
                    if (isOpen)
                        fail(where + ": a cycle began before the one before it ended");
                    if (cycles_.count(ticket))
                        fail(where + ": ticket " + std::to_string(ticket) + " was taken twice");
                    cycles_[ticket] = Cycle{old, abandoned != 0, false, index};
                    open = ticket;
                    isOpen = true;
                } else if (std::sscanf(line.c_str(), "E %llu%c", &ticket, &extra) == 1) {
                    if (!isOpen || open != ticket)
                        fail(where + ": cycle " + std::to_string(ticket) + " ended without its beginning");
                    else
                        cycles_[ticket].ended = true;
                    isOpen = false;
                } else {
                    fail(where + ": malformed record \"" + line + "\"");
                }
            }
            // A cycle is left half-done only by a kill between its two records,
            // when the worker's state word said holding, with that cycle's ticket.
            if (isOpen) {
                bool explained = one.kill && stateOf(kills_[*one.kill].word) == kHolding &&
                                 ticketOf(kills_[*one.kill].word) == open;
                if (!explained)
                    fail(where + ": cycle " + std::to_string(open) + " was left half-done without a kill while holding");
            }
        }
    }

    // In ticket order each cycle reads what the cycles before it left: a
    // completed cycle leaves old + 1; a half-done one old or old + 1,
    // depending on whether the kill came after its write. A ticket that has
    // no record was killed before reading the counter, so it wrote nothing.
    void checkChain()
    {
        std::uint64_t expectedLow = 0, expectedHigh = 0;
        std::optional<std::uint64_t> halfDoneOld;
        auto reads = [&](std::uint64_t value, const std::string &what) {
            if (value < expectedLow || value > expectedHigh)
                fail(what + " read " + std::to_string(value) + ", not " + std::to_string(expectedLow) +
                     (expectedHigh != expectedLow ? " or " + std::to_string(expectedHigh) : std::string()));
            if (halfDoneOld && value == *halfDoneOld + 1)
                ++figures_.halfDoneLanded;
        };
        for (const auto &[ticket, cycle] : cycles_) {
            reads(cycle.old, "the cycle of ticket " + std::to_string(ticket));
            expectedLow = cycle.ended ? cycle.old + 1 : cycle.old;
            expectedHigh = cycle.old + 1;
            halfDoneOld = cycle.ended ? std::nullopt : std::optional<std::uint64_t>(cycle.old);
            ++(cycle.ended ? figures_.completed : figures_.halfDone);
        }
        reads(figures_.finalCount, "the final count");
        figures_.lost = figures_.completed + figures_.halfDoneLanded - static_cast<long long>(figures_.finalCount);
        if (figures_.lost != 0)
            fail(std::to_string(figures_.lost) + " increments were lost");
    }

    // Whether the retain of ticket t reported an abandonment: from its
    // journal, or from the state word of a worker killed after taking it.
    std::optional<bool> abandonedAt(std::uint64_t ticket) const
    {
        auto found = cycles_.find(ticket);
        if (found != cycles_.end())
            return found->second.abandoned;
        for (const Kill &kill : kills_)
            if ((stateOf(kill.word) == kHolding || stateOf(kill.word) == kReleasing) && ticketOf(kill.word) == ticket)
                return abandonedOf(kill.word);
        return std::nullopt;
    }

    void checkAbandonments()
    {
        // Exact: a worker killed while holding ticket t leaves the mutex
        // abandoned, and whoever takes it next reports so. If that one is
        // killed too before taking a ticket, it held the mutex, so its own
        // successor reports again: ticket t + 1 always says abandoned. It is
        // unknown only when its taker was killed in the instant between
        // taking the ticket and publishing it.
        for (const Kill &kill : kills_) {
            if (stateOf(kill.word) != kHolding)
                continue;
            std::uint64_t next = ticketOf(kill.word) + 1;
            std::optional<bool> reported = abandonedAt(next);
            if (!reported)
                ++figures_.unverifiable;
            else if (!*reported)
                fail("the kill while holding ticket " + std::to_string(next - 1) +
                     " was not reported as abandoned by the next owner");
        }
        // Bounded: every ticket whose retain reported an abandonment follows
        // a kill of a worker that may have owned the mutex then. Holding and
        // releasing kills say which ticket they followed; a kill inside
        // Retain (waiting, or owning but not yet returned) may explain any
        // ticket that was current between the two reads around it. Each kill
        // explains one abandonment at most; tickets are matched in order, each
        // to the open-window kill that closes first.
        std::vector<bool> used(kills_.size(), false);
        for (std::uint64_t ticket = 1; ticket <= board_->ticket.load(); ++ticket) {
            std::optional<bool> reported = abandonedAt(ticket);
            if (!reported || !*reported)
                continue;
            ++figures_.abandonedAtTickets;
            std::optional<size_t> match;
            for (size_t k = 0; k < kills_.size() && !match; ++k) {
                State state = stateOf(kills_[k].word);
                if (!used[k] && (state == kHolding || state == kReleasing) && ticketOf(kills_[k].word) == ticket - 1)
                    match = k;
            }
            for (size_t k = 0; k < kills_.size() && !match; ++k)
                if (!used[k] && stateOf(kills_[k].word) == kRetaining && kills_[k].ticketBefore <= ticket - 1 &&
                    ticket - 1 <= kills_[k].ticketAfter)
                    match = k;  // kills are in time order, so the first fitting one closes first
            if (match)
                used[*match] = true;
            else
                fail("ticket " + std::to_string(ticket) + " reported an abandonment that no kill explains");
        }
    }

    // The stores agree with the journals. A worker that was not killed
    // logged one retained and one released line for each of its cycles and
    // an abandoned line for each that saw one. A killed worker may have
    // logged one retained and one abandoned line more (for a cycle cut short
    // before its record) and one released line fewer (a kill inside Release).
    void checkStores()
    {
        struct PerIncarnation {
            long long begun = 0, completed = 0, abandoned = 0;
        };
        std::vector<PerIncarnation> journals(incarnations_.size());
        for (const auto &[ticket, cycle] : cycles_) {
            (void)ticket;
            PerIncarnation &one = journals[cycle.incarnation];
            ++one.begun;
            one.completed += cycle.ended ? 1 : 0;
            one.abandoned += cycle.abandoned ? 1 : 0;
        }
        long long mayHaveHeld = 0;
        for (const Kill &kill : kills_)
            if (stateOf(kill.word) == kRetaining || stateOf(kill.word) == kHolding || stateOf(kill.word) == kReleasing)
                ++mayHaveHeld;
        for (size_t index = 0; index < incarnations_.size(); ++index) {
            const Incarnation &one = incarnations_[index];
            const PerIncarnation &journal = journals[index];
            std::string where = "store " + std::to_string(one.slot) + "." + std::to_string(one.number);
            StoreCounts counts = countStore(storePath(dir_.path(), one.slot, one.number));
            figures_.abandonedLines += counts.abandoned;
            figures_.backOffs += counts.backOffs;
            long long slack = one.kill ? 1 : 0;
            auto within = [&](long long seen, long long low, long long high, const char *what) {
                if (seen < low || seen > high)
                    fail(where + ": " + std::to_string(seen) + " " + what + " lines where its journal allows " +
                         std::to_string(low) + (high != low ? " to " + std::to_string(high) : std::string()));
            };
            within(counts.retained, journal.begun, journal.begun + slack, "retained");
            within(counts.released, journal.completed - slack, journal.completed, "released");
            within(counts.abandoned, journal.abandoned, journal.abandoned + slack, "abandoned");
            if (counts.failures != 0 || counts.unparsable != 0)
                fail(where + ": " + std::to_string(counts.failures) + " failure and " +
                     std::to_string(counts.unparsable) + " unparsable lines");
            // A line cut short is the last thing a killed worker did: it counts
            // as not written, which the slack above already allows.
            if (counts.tornLast) {
                if (one.kill)
                    ++figures_.tornEntries;
                else
                    fail(where + ": its last line is cut short, and the worker was not killed");
            }
        }
        if (figures_.abandonedLines > mayHaveHeld)
            fail(std::to_string(figures_.abandonedLines) + " abandonments reported after only " +
                 std::to_string(mayHaveHeld) + " kills of workers that may have held the mutex");
    }

    RunDirectory &dir_;
    int processes_;
    std::mt19937_64 random_;
    std::string mutexName_;
    Board *board_ = nullptr;
    std::vector<Incarnation> incarnations_;
    std::map<int, size_t> current_;  // slot -> its running incarnation
    std::vector<Kill> kills_;
    std::map<std::uint64_t, Cycle> cycles_;  // by ticket
    StormFigures figures_;
    bool failed_ = false;
    int failures_ = 0;
};

}  // namespace

int runStorm(const Options &options)
{
    long long processes = options.number("processes", 8);
    long long kills = options.number("kills", 200);
    long long maxGapUs = options.number("max-gap-us", 4000);
    std::uint64_t seed = static_cast<std::uint64_t>(options.number("seed", tqtest::monotonicMs()));
    long long deadlineSeconds = options.number("deadline", 300);
    long long stopBoundMs = options.number("stop-bound-ms", 30000);
    bool keep = options.flag("keep");
    if (!options.allKnown())
        return 2;
    if (processes < 2 || processes > kMaxWorkers || kills < 0 || maxGapUs < 0 || deadlineSeconds < 1 ||
        stopBoundMs < 1) {
        std::fprintf(stderr, "tqstress storm: --processes 2..%d, --kills >= 0, --max-gap-us >= 0, --deadline >= 1, "
                             "--stop-bound-ms >= 1\n", kMaxWorkers);
        return 2;
    }

    std::int64_t start = tqtest::monotonicMs();
    RunDirectory dir(keep, true);
    bool failed;
    StormFigures figures;
    {
        Storm storm(dir, static_cast<int>(processes), seed);
        if (storm.prepare())
            storm.run(kills, maxGapUs, start + deadlineSeconds * 1000);
        storm.stop(stopBoundMs);
        storm.check();
        failed = storm.failed();
        figures = storm.figures();
    }
    figures.seconds = secondsSince(start);
    if (figures.seconds > static_cast<double>(deadlineSeconds)) {
        std::fprintf(stderr, "FAILED: the run took %.1f s, past its deadline of %lld s\n", figures.seconds,
                     deadlineSeconds);
        failed = true;
    }

    long long killsMade = 0;
    for (long long count : figures.killsByState)
        killsMade += count;
    std::printf("run: storm\n");
    std::printf("processes: %lld\n", processes);
    std::printf("seed: %" PRIu64 "\n", seed);
    std::printf("kills: %lld\n", killsMade);
    for (int state = 0; state < 5; ++state)
        std::printf("kills while %s: %lld\n", kStateNames[state], figures.killsByState[state]);
    std::printf("cycles completed: %lld\n", figures.completed);
    std::printf("cycles half-done: %lld (increment landed in %lld)\n", figures.halfDone, figures.halfDoneLanded);
    std::printf("final count: %" PRIu64 "\n", figures.finalCount);
    std::printf("increments lost: %lld\n", figures.lost);
    std::printf("abandonments seen: %lld (at tickets %lld, successors not verifiable %lld)\n", figures.abandonedLines,
                figures.abandonedAtTickets, figures.unverifiable);
    std::printf("back-offs: %lld\n", figures.backOffs);
    std::printf("writes cut short by a kill: %lld journal records, %lld log entries\n", figures.tornRecords,
                figures.tornEntries);
    std::printf("max stop time: %lld ms\n", static_cast<long long>(figures.maxStopMs));
    std::printf("time: %.2f s\n", figures.seconds);
    std::printf("result: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}

}  // namespace tqstress
