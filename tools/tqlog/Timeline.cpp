// This file contains the reconstruction: the library's lines read per process
// and thread, paired into holds and waits.
//
// The library names the mutex only in its retained line, which comes after
// the waiting that led to it, so a thread's back-off and abandonment lines
// wait in its state until the line that ends them arrives. The lines that
// end a retain without it (the longest wait exceeded, a failed wait, a failed
// creation) carry no name: such records keep an empty name. tqlock's own
// lines name theirs: the job it runs, and a give-up of -n or -w.
#include "Timeline.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ErrorWords.h"
#include "OwnWaitLines.h"
#include "TQLogTexts.h"

namespace tqlog {

namespace {

// The library's own texts, exactly as it writes them (TQLogTexts.h).
constexpr std::string_view kRetained = kTQLogRetainedPrefix;
constexpr std::string_view kReleased = kTQLogReleased;
constexpr std::string_view kRelease = kTQLogReleaseName;
constexpr std::string_view kBackoff = kTQLogBackoffPrefix;
constexpr std::string_view kBackoffEnd = kTQLogBackoffSuffix;
constexpr std::string_view kAbandoned = kTQLogAbandoned;
constexpr std::string_view kWaitFailed = kTQLogWaitFailedPrefix;
constexpr std::string_view kCeiling = kTQLogCeiling;
constexpr std::string_view kCreationFailed = kTQLogCreationFailedPrefix;
constexpr std::string_view kTrace = kTQLogTracePrefix;

// The schedule the back-off lines tell: the first announces the second
// wait, the last one the wait that is never started, and the whole
// schedule is every wait started.
constexpr unsigned kFirstBackoffSeconds = tqlogtexts::kFirstBackoffSeconds;
constexpr unsigned kLastBackoffSeconds = tqlogtexts::kLastBackoffSeconds;
constexpr unsigned kFirstWaitSeconds = kTQLogFirstWaitMs / 1000;
constexpr std::int64_t kScheduleMs = tqlogtexts::kScheduleMs;

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool containsWord(std::string_view text, std::string_view word)
{
    // ASCII case-insensitive search.
    if (word.size() > text.size())
        return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size()) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != word[k])
                break;
            ++k;
        }
        if (k == word.size())
            return true;
    }
    return false;
}

// The first decimal number after "Error" (or "error"), -1 when there is none.
std::int64_t errorCodeIn(std::string_view text)
{
    std::size_t at = text.find("rror");
    if (at == std::string_view::npos)
        return -1;
    at += 4;
    while (at < text.size() && (text[at] < '0' || text[at] > '9') && at < text.size())
        ++at;
    if (at >= text.size())
        return -1;
    std::int64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value < (1LL << 40))
        value = value * 10 + (text[at++] - '0');
    return value;
}

bool leadingNumber(std::string_view text, unsigned &value)
{
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

bool isGlobalName(const std::string &name) { return startsWith(name, "Global\\"); }

// tqlock's own lines, with the log on: "tqlock: running COMMAND holding
// NAME" once it holds NAME, and "tqlock: gave up on NAME (-n): not running
// COMMAND: held by process PID (its command: ...)" for -n or "(-w SECONDS)";
// NAME and the command's words in single quotes, as a shell quotes them.
constexpr std::string_view kTQLockRunning = kTQOwnWaitTQLockPrefix kTQOwnWaitRunning;
constexpr std::string_view kTQLockHolding = kTQOwnWaitHolding;
constexpr std::string_view kTQLockGaveUp = kTQOwnWaitTQLockPrefix kTQOwnWaitGaveUpOn;
constexpr std::string_view kHeldByProcess = kTQOwnWaitHeldByProcess;
// The Python module's give-up of a wait of its own (OwnWaitLines.h):
// "python: gave up on NAME after waiting S s: WHY", with the fields.
constexpr std::string_view kPythonGaveUp = kTQOwnWaitPythonPrefix kTQOwnWaitGaveUpOn;
constexpr std::string_view kAfterWaiting = kTQOwnWaitAfterWaiting;

// One word as a POSIX shell reads it, from at (moved past it): quoted parts
// ('...', with '\'' for a quote) and plain characters up to a blank.
bool shellWord(std::string_view text, std::size_t &at, std::string &word)
{
    word.clear();
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ') {
        if (text[at] == '\'') {
            const std::size_t close = text.find('\'', at + 1);
            if (close == std::string_view::npos)
                return false;
            word.append(text.substr(at + 1, close - at - 1));
            at = close + 1;
        } else if (text[at] == '\\' && at + 1 < text.size()) {
            word.push_back(text[at + 1]);
            at += 2;
        } else {
            word.push_back(text[at++]);
        }
    }
    return at > start;
}

// The holder that a give-up's WHY names from at on ("held by process PID
// ..."), when it names one.
void holderIn(std::string_view text, std::size_t at, Record &wait)
{
    const std::size_t holder = text.find(kHeldByProcess, at);
    if (holder == std::string_view::npos)
        return;
    unsigned pid = 0;
    std::size_t digit = holder + kHeldByProcess.size();
    while (digit < text.size() && text[digit] >= '0' && text[digit] <= '9' && pid < 100000000)
        pid = pid * 10 + static_cast<unsigned>(text[digit++] - '0');
    wait.hasOther = pid != 0;
    wait.otherPid = pid;
}

// A record of entry's process and thread, at atMs (a hold or wait moves its
// end on later).
Record recordOf(RecordKind kind, const Entry &entry, const std::string &program, const std::string &name,
                std::int64_t atMs)
{
    Record record;
    record.kind = kind;
    record.name = name;
    record.pid = entry.pid;
    record.program = program;
    record.thread = entry.thread;
    record.fromMs = record.toMs = atMs;
    return record;
}

}  // namespace

std::string Timeline::lineOf(const Entry &entry) const
{
    std::string line;
    line.reserve(48 + entry.program.size() + entry.message.size());
    appendIsoTime(line, entry.timeMs);
    line += " [";
    line += std::to_string(entry.pid);
    if (!entry.program.empty()) {
        line += ' ';
        line += entry.program;
    }
    if (entry.thread >= 0) {
        line += " thread ";
        line += std::to_string(entry.thread);
    }
    line += "] ";
    line += entry.message;
    return line;
}

void Timeline::note(const Entry &entry, const std::string &name, const std::string &words, bool ambiguous)
{
    Record mark = recordOf(RecordKind::note, entry, entry.program, name, entry.timeMs);
    mark.words = words;
    mark.ambiguous = ambiguous;
    mark.lines.push_back(lineOf(entry));
    sink_.record(mark);
}

void Timeline::badLine(const std::string &where, std::string_view line)
{
    Record mark;
    mark.kind = RecordKind::note;
    mark.fromMs = mark.toMs = lastMs_;
    mark.words = where + ": not a whole log entry (cut short or garbage), skipped";
    mark.ambiguous = true;
    mark.lines.emplace_back(line.substr(0, 400));
    sink_.record(mark);
}

void Timeline::endHold(Record hold, std::int64_t toMs, const std::string &end, bool ambiguous,
                       const std::string &words)
{
    hold.toMs = std::max(toMs, hold.fromMs);
    hold.end = end;
    hold.ambiguous = hold.ambiguous || ambiguous;
    if (!words.empty())
        hold.words = hold.words.empty() ? words : hold.words + "; " + words;
    sink_.record(hold);
}

void Timeline::closeWait(Process &process, ThreadState &thread, const Entry &entry, const std::string &end,
                         const std::string &name, std::int64_t error, const std::string &words,
                         std::int64_t fromMs)
{
    Record wait = recordOf(RecordKind::wait, entry, process.program, name, entry.timeMs);
    wait.end = end;
    wait.error = error;
    wait.words = words;
    if (fromMs >= 0)
        wait.fromMs = std::min(fromMs, entry.timeMs);
    if (thread.wait) {
        Wait &open = *thread.wait;
        if (wait.name.empty())
            wait.name = open.name;
        wait.fromMs = std::min(fromMs >= 0 ? fromMs : open.fromMs, entry.timeMs);
        wait.backoffs = std::move(open.backoffs);
        wait.abandonedWait = open.abandoned;
        wait.ambiguous = open.gap;
        if (open.gap)
            wait.words += std::string(wait.words.empty() ? "" : "; ") + "some back-off lines are missing";
        wait.lines = std::move(open.lines);
        thread.wait.reset();
    } else if (end != "taken" && fromMs < 0) {
        // An ending without the waiting before it: the lines before it are lost.
        wait.ambiguous = end == "gave-up";
    }
    if (end != "open" && end != "unknown")
        wait.lines.push_back(lineOf(entry));
    sink_.record(wait);
}

void Timeline::closeThreads(std::uint32_t pid, Process &process, std::int64_t atMs, bool atEnd,
                            const std::string &why)
{
    std::vector<std::int64_t> ids;
    for (auto &item : process.threads)
        ids.push_back(item.first);
    std::sort(ids.begin(), ids.end());
    for (std::int64_t id : ids) {
        ThreadState &thread = process.threads[id];
        if (!thread.pending.empty())
            settlePending(thread);
        if (thread.outer) {
            Entry at;
            at.timeMs = thread.outer->endMs;
            at.pid = pid;
            at.thread = id;
            Record wait = recordOf(RecordKind::wait, at, process.program, thread.outer->name, thread.outer->fromMs);
            wait.toMs = thread.outer->endMs;
            wait.end = "unknown";
            wait.abandonedWait = thread.outer->abandoned;
            wait.words = "the library's retain after it is not in the log";
            wait.lines.push_back(thread.outer->line);
            thread.outer.reset();
            sink_.record(wait);
        }
        if (thread.wait) {
            Entry at;
            at.timeMs = atMs;
            at.pid = pid;
            at.thread = id;
            at.program = process.program;
            closeWait(process, thread, at, atEnd ? "open" : "unknown", "", -1,
                      atEnd ? "still waiting at the end of the log" : why);
        }
        for (Record &hold : thread.holds) {
            holdClosed(hold);
            if (hold.mayHaveEndedMs >= 0 && atEnd) {
                endHold(std::move(hold), atMs, "open", true,
                        "a release line at " + isoTime(hold.mayHaveEndedMs) +
                            " that names no mutex may have been its; else still held at the end of the log");
                continue;
            }
            const std::int64_t takenNextMs = hold.takenNextMs;
            if (takenNextMs >= 0)
                endHold(std::move(hold), std::min(takenNextMs, atMs), "unknown", true,
                        "its release is not in the log; another process took the name next");
            else if (atEnd)
                endHold(std::move(hold), atMs, "open", false, "still held at the end of the log");
            else
                endHold(std::move(hold), atMs, "unknown", true, why);
        }
    }
    process.threads.clear();
}

void Timeline::retained(Process &process, ThreadState &thread, const Entry &entry, const std::string &name)
{
    Record hold = recordOf(RecordKind::hold, entry, process.program, name, entry.timeMs);
    hold.lines.push_back(lineOf(entry));

    bool abandoned = false;
    std::int64_t abandonedMs = entry.timeMs;
    // Where the wait began: said by the entry's own field (exact), by the
    // back-off lines before it, or by a program's own wait just before.
    std::int64_t fromMs = -1;
    bool exact = false;
    if (entry.waitedMs >= 0) {
        fromMs = entry.timeMs - entry.waitedMs;
        exact = true;
        abandoned = entry.abandoned == 1;
    }
    std::unique_ptr<OuterWait> outer;
    if (thread.outer && thread.outer->name == name)
        outer = std::move(thread.outer);
    thread.outer.reset();
    if (thread.wait) {
        Wait &open = *thread.wait;
        if (open.abandoned) {
            abandoned = true;
            abandonedMs = open.abandonedMs;
        }
        if (!exact && !open.backoffs.empty()) {
            fromMs = open.fromMs;
            exact = true;
        } else if (!exact) {
            // Only the abandonment's line: the wait that found it began at
            // most a first wait (2 s) before it.
            hold.waitedUnderMs = entry.timeMs - open.abandonedMs + 2000;
        }
    }
    if (outer) {
        if (outer->abandoned) {
            abandoned = true;
            abandonedMs = outer->endMs;
        }
        fromMs = std::min(fromMs >= 0 ? fromMs : outer->endMs, outer->fromMs);
        hold.lines.insert(hold.lines.begin(), outer->line);
        if (!exact && hold.waitedUnderMs < 0) {
            // The library's own part of the wait, after the program's: the
            // time between the two lines.
            exact = true;
        }
    }
    if (exact) {
        hold.waitedMs = entry.timeMs - fromMs;
    } else if (hold.waitedUnderMs < 0) {
        // No back-off line: when the log holds this process's lines since it
        // loaded the library, its wait ended before the first back-off.
        auto load = loaded_.find(entry.pid);
        if (load != loaded_.end() && load->second <= entry.timeMs)
            hold.waitedUnderMs = 2000;
    }
    if (!thread.wait && (outer || (exact && hold.waitedMs > 0))) {
        // A wait that left no line of its own before the retain: its start
        // is in the fields (or the program's line).
        thread.wait = std::make_unique<Wait>();
        thread.wait->fromMs = fromMs >= 0 ? fromMs : entry.timeMs;
        if (outer)
            thread.wait->lines.push_back(outer->line);
    }
    if (thread.wait) {
        if (abandoned && !thread.wait->abandoned) {
            thread.wait->abandoned = true;
            thread.wait->abandonedMs = abandonedMs;
        }
        hold.backoffs = thread.wait->backoffs;
        closeWait(process, thread, entry, "taken", name, -1, "", exact ? fromMs : -1);
    }

    // Whoever else holds the name in the log: with an abandonment it is the
    // holder that died; without one, its release is missing from the log.
    Record mark = recordOf(RecordKind::abandonment, entry, process.program, name, abandonedMs);
    std::vector<std::uint32_t> pids;
    if (auto holding = holders_.find(name); holding != holders_.end())
        for (const auto &item : holding->second)
            pids.push_back(item.first);
    for (std::uint32_t pid : pids) {
        Process &other = processes_[pid];
        for (auto &item : other.threads) {
            if (pid == entry.pid && item.first == entry.thread)
                continue;
            std::vector<Record> &holds = item.second.holds;
            for (std::size_t k = holds.size(); k-- > 0;) {
                if (holds[k].name != name)
                    continue;
                if (!abandoned && endByPending(item.second, k, entry.timeMs))
                    continue;
                if (!abandoned && holds[k].takenNextMs < 0) {
                    // A holder logs its release only after giving the mutex
                    // back, so the next taker's line may come first: the
                    // release is still awaited, and the hold ended by now.
                    holds[k].takenNextMs = entry.timeMs;
                    continue;
                }
                holdClosed(holds[k]);
                Record ended = std::move(holds[k]);
                holds.erase(holds.begin() + static_cast<std::ptrdiff_t>(k));
                if (abandoned && ended.takenNextMs < 0) {
                    mark.hasOther = true;
                    mark.otherPid = ended.pid;
                    mark.otherProgram = ended.program;
                    mark.lines.insert(mark.lines.end(), ended.lines.begin(), ended.lines.end());
                    endHold(std::move(ended), abandonedMs, "abandoned", false,
                            "its holder ended without releasing it; found by " + std::to_string(entry.pid));
                } else {
                    const std::int64_t toMs = ended.takenNextMs >= 0 ? ended.takenNextMs : entry.timeMs;
                    endHold(std::move(ended), toMs, "unknown", true,
                            "its release is not in the log; another process took the name next");
                }
            }
        }
    }
    if (abandoned) {
        mark.words = mark.hasOther ? "the holder ended without releasing the mutex"
                                   : "the mutex was abandoned by a holder that is not in the log";
        mark.lines.push_back(lineOf(entry));
        sink_.record(mark);
    }

    if (!thread.pending.empty())
        settlePending(thread);
    int depth = 1;
    for (const Record &held : thread.holds)
        if (held.name == name)
            ++depth;
    hold.depth = depth;
    if (depth > 1) {
        if (entry.thread >= 0) {
            hold.words = "taken again by the thread that holds it";
        } else {
            hold.words = "taken again by the same process; the log has no thread, so it may be another thread's";
            hold.ambiguous = true;
        }
    }
    thread.holds.push_back(std::move(hold));
    holdOpened(thread.holds.back());
    sink_.holdTaken(thread.holds.back());
}

void Timeline::holdOpened(const Record &hold)
{
    auto &holding = holders_[hold.name];
    if (holding.empty())
        ++namesHeld_;
    auto at = std::lower_bound(holding.begin(), holding.end(), hold.pid,
                               [](const auto &item, std::uint32_t pid) { return item.first < pid; });
    if (at != holding.end() && at->first == hold.pid)
        ++at->second;
    else
        holding.insert(at, {hold.pid, 1});
}

void Timeline::holdClosed(const Record &hold)
{
    auto found = holders_.find(hold.name);
    if (found == holders_.end())
        return;
    auto &holding = found->second;
    auto at = std::lower_bound(holding.begin(), holding.end(), hold.pid,
                               [](const auto &item, std::uint32_t pid) { return item.first < pid; });
    if (at == holding.end() || at->first != hold.pid || --at->second > 0)
        return;
    holding.erase(at);
    if (!holding.empty())
        return;
    --namesHeld_;
    if (holders_.size() > 1024 && holders_.size() > 2 * namesHeld_)
        for (auto item = holders_.begin(); item != holders_.end();)
            item = item->second.empty() ? holders_.erase(item) : std::next(item);
}

void Timeline::releaseHold(ThreadState &thread, std::size_t k, std::int64_t toMs, std::string line, bool ambiguous,
                           const std::string &words)
{
    holdClosed(thread.holds[k]);
    Record hold = std::move(thread.holds[k]);
    thread.holds.erase(thread.holds.begin() + static_cast<std::ptrdiff_t>(k));
    hold.lines.push_back(std::move(line));
    // Taken by another since: the mutex was given back before that.
    if (hold.takenNextMs >= 0)
        toMs = std::min(hold.takenNextMs, toMs);
    std::string said = words;
    if (hold.mayHaveEndedMs >= 0 && hold.toEarliestMs < 0) {
        ambiguous = true;
        hold.toEarliestMs = std::max(hold.mayHaveEndedMs, hold.fromMs);
        said += std::string(said.empty() ? "" : "; ") + "the release line at " + isoTime(hold.mayHaveEndedMs) +
                " names no mutex and may have been its";
    }
    endHold(std::move(hold), toMs, "released", ambiguous, said);
}

void Timeline::settlePending(ThreadState &thread)
{
    std::vector<Release> pending = std::move(thread.pending);
    thread.pending.clear();
    std::string times;
    for (std::size_t k = 0; k < pending.size() && k < 4; ++k)
        times += (k == 0 ? "" : k + 1 == pending.size() ? " or " : ", ") + isoTime(pending[k].timeMs);
    if (pending.size() > 4)
        times += " or later";
    const bool all = pending.size() >= thread.holds.size();
    const std::int64_t firstMs = pending.front().timeMs, lastMs = pending.back().timeMs;
    // Innermost first: the order in which guards give names back.
    for (std::size_t k = 0; k < pending.size() && !thread.holds.empty(); ++k) {
        const std::size_t last = thread.holds.size() - 1;
        thread.holds[last].toEarliestMs = std::max(firstMs, thread.holds[last].fromMs);
        releaseHold(thread, last, lastMs, pending[k].line, true,
                    "the release lines of this thread name no mutex: released at " + times +
                        (all ? "" : ", or still held"));
    }
    for (Record &held : thread.holds)
        if (held.mayHaveEndedMs < 0)
            held.mayHaveEndedMs = firstMs;
}

bool Timeline::endByPending(ThreadState &thread, std::size_t k, std::int64_t atMs)
{
    if (thread.pending.empty() || thread.pending.front().timeMs > atMs)
        return false;
    // Someone else took this name: one of the thread's releases before that
    // was its (the mutex is held by one at a time).
    std::size_t used = 0;
    while (used + 1 < thread.pending.size() && thread.pending[used + 1].timeMs <= atMs)
        ++used;
    const bool one = used == 0;
    const std::int64_t firstMs = thread.pending.front().timeMs;
    Release release = thread.pending[one ? 0 : used];
    thread.pending.erase(thread.pending.begin() + static_cast<std::ptrdiff_t>(one ? 0 : used));
    if (!one)
        thread.holds[k].toEarliestMs = std::max(firstMs, thread.holds[k].fromMs);
    releaseHold(thread, k, release.timeMs, release.line, !one,
                one ? std::string()
                    : "the release lines of this thread name no mutex: released at " + isoTime(firstMs) + " or as late as " +
                          isoTime(release.timeMs));
    return true;
}

void Timeline::released(Process &process, ThreadState &thread, const Entry &entry)
{
    if (entry.hasMutex) {
        // The entry names its mutex: the thread's latest hold of it.
        for (std::size_t k = thread.holds.size(); k-- > 0;)
            if (thread.holds[k].name == entry.mutex) {
                releaseHold(thread, k, entry.timeMs, lineOf(entry), false, "");
                return;
            }
    } else if (!thread.holds.empty()) {
        std::size_t k = thread.holds.size() - 1;
        bool certain = true;
        for (const Record &held : thread.holds)
            if (held.name != thread.holds[k].name)
                certain = false;
        if (!certain) {
            // Several names: one that someone else has taken since was given
            // back, and this line is its release.
            std::size_t taken = 0, count = 0;
            for (std::size_t j = 0; j < thread.holds.size(); ++j)
                if (thread.holds[j].takenNextMs >= 0) {
                    taken = j;
                    ++count;
                }
            if (count == 1 && thread.pending.empty()) {
                k = taken;
                certain = true;
            }
        }
        if (!certain) {
            thread.pending.push_back({entry.timeMs, lineOf(entry)});
            if (thread.pending.size() >= thread.holds.size())
                settlePending(thread);
            return;
        }
        releaseHold(thread, k, entry.timeMs, lineOf(entry), false, "");
        return;
    }
    // Nothing held by this thread: another thread's hold, or a retain the log
    // does not have.
    for (auto &item : process.threads)
        if (item.first != entry.thread && !item.second.holds.empty()) {
            const Record &held = item.second.holds.back();
            if (entry.hasMutex && held.name != entry.mutex)
                continue;
            note(entry, held.name,
                 "a release on thread " + std::to_string(entry.thread) + ", which holds nothing; thread " +
                     std::to_string(item.first) + " holds " + held.name + " and the mutex stays its",
                 true);
            return;
        }
    note(entry, entry.mutex, "a release without a retain of this process in the log", true);
}

void Timeline::forget(std::uint32_t pid)
{
    auto found = processes_.find(pid);
    if (found == processes_.end())
        return;
    for (auto item = found->second.threads.begin(); item != found->second.threads.end();) {
        if (!item->second.wait && item->second.holds.empty() && item->second.pending.empty() && !item->second.outer)
            item = found->second.threads.erase(item);
        else
            ++item;
    }
    if (found->second.threads.empty())
        processes_.erase(found);
}

void Timeline::add(const Entry &entry)
{
    lastMs_ = std::max(lastMs_, entry.timeMs);
    const std::string_view text = entry.message;

    Process &process = processes_[entry.pid];
    if (!entry.program.empty() && process.program != entry.program) {
        if (!process.program.empty() && !process.threads.empty())
            closeThreads(entry.pid, process, entry.timeMs, false,
                         "process " + std::to_string(entry.pid) + " is " + entry.program +
                             " from here on: the id was used again, and the end is not in the log");
        process.program = entry.program;
    }
    if (startsWith(text, kTrace)) {
        // The switch's trace line is written once per load of the library:
        // a thread that still held something belongs to an earlier process.
        auto thread = process.threads.find(entry.thread);
        if (thread != process.threads.end() && (thread->second.wait || !thread->second.holds.empty()))
            closeThreads(entry.pid, process, entry.timeMs, false,
                         "process " + std::to_string(entry.pid) +
                             " loaded the library again (a new process with the same id?): the end is not in the log");
        if (loaded_.size() >= (1u << 16))
            loaded_.clear();
        loaded_[entry.pid] = entry.timeMs;
        forget(entry.pid);
        return;
    }

    ThreadState &thread = process.threads[entry.thread];
    if (startsWith(text, kRetained)) {
        retained(process, thread, entry, std::string(text.substr(kRetained.size())));
    } else if (startsWith(text, kBackoff) && text.size() > kBackoff.size() + kBackoffEnd.size() &&
               text.compare(text.size() - kBackoffEnd.size(), kBackoffEnd.size(), kBackoffEnd) == 0) {
        unsigned seconds = 0;
        if (!leadingNumber(text.substr(kBackoff.size(), text.size() - kBackoff.size() - kBackoffEnd.size()),
                           seconds)) {
            note(entry, "", "a back-off line without its number of seconds", true);
        } else {
            if (thread.wait && !thread.wait->abandoned && !thread.wait->backoffs.empty() &&
                seconds <= thread.wait->backoffs.back().seconds) {
                // The schedule began again: the end of the last wait is missing.
                closeWait(process, thread, entry, "unknown", "", -1, "its end is not in the log");
            }
            if (!thread.wait) {
                thread.wait = std::make_unique<Wait>();
                thread.wait->name = entry.mutex;
                // A back-off announcing N seconds follows waits of 2, 4, ... N/2 s.
                thread.wait->fromMs =
                    entry.timeMs - (seconds >= kFirstBackoffSeconds
                                        ? (static_cast<std::int64_t>(seconds) - kFirstWaitSeconds) * 1000
                                        : 0);
                thread.wait->gap = seconds != kFirstBackoffSeconds;
            } else if (!thread.wait->abandoned) {
                const unsigned expected =
                    thread.wait->backoffs.empty() ? kFirstBackoffSeconds : thread.wait->backoffs.back().seconds * 2;
                if (seconds != expected)
                    thread.wait->gap = true;
            }
            thread.wait->backoffs.push_back({entry.timeMs, seconds});
            thread.wait->lines.push_back(lineOf(entry));
        }
    } else if (text == kAbandoned) {
        if (!thread.wait) {
            thread.wait = std::make_unique<Wait>();
            thread.wait->fromMs = entry.timeMs;
        }
        if (thread.wait->name.empty())
            thread.wait->name = entry.mutex;
        thread.wait->abandoned = true;
        thread.wait->abandonedMs = entry.timeMs;
        thread.wait->lines.push_back(lineOf(entry));
    } else if (text == kCeiling) {
        const bool abandoned = (thread.wait && thread.wait->abandoned) || entry.abandoned == 1;
        const bool whole =
            (thread.wait && !thread.wait->backoffs.empty() && thread.wait->backoffs.back().seconds == kLastBackoffSeconds) ||
            entry.waitedMs >= kScheduleMs;
        const std::int64_t abandonedMs = thread.wait && thread.wait->abandoned ? thread.wait->abandonedMs : entry.timeMs;
        // Older library lines do not say the name; the field does.
        const std::string name = entry.mutex;
        const std::string why = whole ? "gave up after " + std::to_string(kScheduleMs / 1000) + " s"
                                      : "gave up: the longest wait was exceeded";
        closeWait(process, thread, entry, "gave-up", name, -1, why,
                  entry.waitedMs >= 0 ? entry.timeMs - entry.waitedMs : -1);
        if (abandoned) {
            Record mark = recordOf(RecordKind::abandonment, entry, process.program, name, abandonedMs);
            mark.words = "the mutex was found abandoned on the last wait";
            mark.lines.push_back(lineOf(entry));
            sink_.record(mark);
        }
    } else if (startsWith(text, kWaitFailed)) {
        const std::int64_t error = errorCodeIn(text);
        closeWait(process, thread, entry, "wait-failed", entry.mutex, error,
                  "the wait failed (error " + std::to_string(error) + ")",
                  entry.waitedMs >= 0 ? entry.timeMs - entry.waitedMs : -1);
    } else if (startsWith(text, kCreationFailed)) {
        if (thread.wait)
            closeWait(process, thread, entry, "unknown", "", -1, "its end is not in the log");
        Record mark = recordOf(RecordKind::creationFailure, entry, process.program, entry.mutex, entry.timeMs);
        mark.error = errorCodeIn(text);
        mark.words = mark.error < 0 ? std::string("no error code in the log")
                                    : tqtools::nameRefusalWords(static_cast<std::uint32_t>(mark.error),
                                                                isGlobalName(mark.name));
        mark.lines.push_back(lineOf(entry));
        sink_.record(mark);
    } else if (text == kReleased) {
        released(process, thread, entry);
    } else if (startsWith(text, kRelease) && containsWord(text, "fail")) {
        // The release failed: the mutex stays with whoever held it.
        Record mark = recordOf(RecordKind::releaseFailure, entry, process.program, "", entry.timeMs);
        mark.error = errorCodeIn(text);
        mark.words = entry.message;
        if (entry.hasMutex)
            mark.name = entry.mutex;
        else if (!thread.holds.empty())
            mark.name = thread.holds.back().name;
        else
            for (auto &item : process.threads)
                if (!item.second.holds.empty())
                    mark.name = item.second.holds.back().name;
        mark.lines.push_back(lineOf(entry));
        sink_.record(mark);
    } else if (startsWith(text, kTQLockRunning)) {
        // tqlock holds the name and starts its command: the hold shows it.
        std::size_t at = text.rfind(kTQLockHolding);
        std::string name;
        std::size_t nameAt = at + kTQLockHolding.size();
        if (at != std::string_view::npos && shellWord(text, nameAt, name)) {
            // The command's words, as a shell would read them back.
            std::string job, word;
            for (std::size_t from = kTQLockRunning.size(); from < at;) {
                if (text[from] == ' ') {
                    ++from;
                    continue;
                }
                if (!shellWord(text.substr(0, at), from, word))
                    break;
                job += (job.empty() ? "" : " ") + word;
            }
            for (auto held = thread.holds.rbegin(); held != thread.holds.rend(); ++held)
                if (held->name == name) {
                    held->lines.push_back(lineOf(entry));
                    held->job = job;
                    break;
                }
        }
    } else if (startsWith(text, kTQLockGaveUp)) {
        // tqlock's -n or -w gave up before the library was asked: a wait that
        // skipped its job, as long as -w said, with the holder when known.
        std::size_t at = kTQLockGaveUp.size();
        std::string name;
        shellWord(text, at, name);
        Record wait = recordOf(RecordKind::wait, entry, process.program, name, entry.timeMs);
        const std::size_t waited = text.find(" (-w ", at);
        if (thread.outer && thread.outer->name == name) {
            wait.fromMs = thread.outer->fromMs;
            wait.abandonedWait = thread.outer->abandoned;
            wait.lines.push_back(thread.outer->line);
            thread.outer.reset();
        } else if (entry.waitedMs >= 0) {
            wait.fromMs = entry.timeMs - entry.waitedMs;
        } else if (waited != std::string_view::npos) {
            const double seconds = std::atof(std::string(text.substr(waited + 5, 16)).c_str());
            if (seconds > 0 && seconds < 1e9)
                wait.fromMs = entry.timeMs - static_cast<std::int64_t>(seconds * 1000);
        }
        wait.end = "skipped";
        wait.words = std::string(text.substr(text.find(": ", at) == std::string_view::npos ? text.size()
                                                                                          : text.find(": ", at) + 2));
        holderIn(text, at, wait);
        wait.lines.push_back(lineOf(entry));
        sink_.record(wait);
    } else if (startsWith(text, kPythonGaveUp)) {
        // A Python wait with a timeout that ran out before the library was
        // asked: a wait that gave up, as long as its field (or, without the
        // fields, its text) says, with the holder when known.
        std::size_t at = kPythonGaveUp.size();
        std::string name;
        shellWord(text, at, name);
        Record wait = recordOf(RecordKind::wait, entry, process.program, name, entry.timeMs);
        if (entry.waitedMs >= 0) {
            wait.fromMs = entry.timeMs - entry.waitedMs;
        } else if (startsWith(text.substr(at), kAfterWaiting)) {
            const double seconds = std::atof(std::string(text.substr(at + kAfterWaiting.size(), 16)).c_str());
            if (seconds > 0 && seconds < 1e9)
                wait.fromMs = entry.timeMs - static_cast<std::int64_t>(seconds * 1000);
        }
        wait.abandonedWait = entry.abandoned == 1;
        wait.end = "gave-up";
        const std::size_t why = text.find(": ", at);
        wait.words = std::string(text.substr(why == std::string_view::npos ? text.size() : why + 2));
        holderIn(text, at, wait);
        wait.lines.push_back(lineOf(entry));
        sink_.record(wait);
    } else if (entry.hasMutex && entry.waitedMs >= 0) {
        // A program's own wait for the name (tqlock -v or -w, a Python wait
        // with a timeout: "python: took NAME after waiting S s"), which the
        // library then takes at once: its line ends the wait, with the fields.
        thread.outer = std::make_unique<OuterWait>();
        thread.outer->name = entry.mutex;
        thread.outer->fromMs = entry.timeMs - entry.waitedMs;
        thread.outer->endMs = entry.timeMs;
        thread.outer->abandoned = entry.abandoned == 1;
        thread.outer->line = lineOf(entry);
    }
    forget(entry.pid);
}

void Timeline::finish()
{
    std::vector<std::uint32_t> pids;
    for (auto &item : processes_)
        pids.push_back(item.first);
    std::sort(pids.begin(), pids.end());
    for (std::uint32_t pid : pids)
        closeThreads(pid, processes_[pid], lastMs_, true, "");
    processes_.clear();
    holders_.clear();
    namesHeld_ = 0;
}

}  // namespace tqlog
