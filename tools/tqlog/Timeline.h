// This file specifies how tqlog rebuilds what happened to each mutex name from
// the library's entries: holds, waits with their back-offs and how they
// ended, abandonments, creation and release failures, and the jobs that
// tqlock ran or skipped.
//
// Most of the library's lines do not name the mutex; they are paired by
// process, and by thread where the log records it, with the retained line
// that does. Where the pairing is not certain (a process that logs only some
// steps, a process id used again, lines lost or cut), the record says so
// (ambiguous, with a note) rather than guess. Only open holds and waits are
// kept, so memory does not grow with the log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "LogInput.h"

namespace tqlog {

enum class RecordKind { hold, wait, abandonment, creationFailure, releaseFailure, note };

struct Backoff {
    std::int64_t timeMs;
    unsigned seconds;  // the next wait, as the back-off line announces it
};

struct Record {
    RecordKind kind = RecordKind::note;
    std::string name;          // empty: the log does not name it
    std::uint32_t pid = 0;
    std::string program;
    std::int64_t thread = -1;
    std::int64_t fromMs = 0;   // a hold's retain, a wait's start; a mark's time
    std::int64_t toMs = 0;     // a hold's release, a wait's end; a mark's time
    // hold: "released", "abandoned", "open" (at the end of the log),
    // "unknown" (the log does not show its end); wait: "taken", "gave-up",
    // "wait-failed", "skipped", "open", "unknown".
    std::string end;
    int depth = 1;             // a hold: 2 and more when its thread held the name already
    // A hold whose release line the log cannot tell from another's (it
    // names no mutex): the earliest it may have ended, toMs the latest;
    // -1: toMs is its end.
    std::int64_t toEarliestMs = -1;
    // A hold: how long the wait before it lasted, 0 for none (-1: the log
    // does not say; then waitedUnderMs, when not -1, bounds it).
    std::int64_t waitedMs = -1;
    std::int64_t waitedUnderMs = -1;
    std::string job;           // a hold: the command tqlock ran holding it
    std::vector<Backoff> backoffs;
    bool abandonedWait = false;  // a wait that found its mutex abandoned
    std::int64_t error = -1;     // the platform's error code, -1: none
    std::string words;           // the reason or the note in words
    std::uint32_t otherPid = 0;  // an abandonment's dead holder, a skip's holder
    std::string otherProgram;
    bool hasOther = false;
    bool ambiguous = false;
    std::vector<std::string> lines;  // the log lines behind the record
    // An open hold whose name another process took meanwhile: when (-1: not).
    std::int64_t takenNextMs = -1;
    // An open hold that a release line naming no mutex may have ended: when
    // the first such line came (-1: none).
    std::int64_t mayHaveEndedMs = -1;
};

// What the reconstruction hands on, as soon as it knows it.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    // A hold began (its end is not known yet).
    virtual void holdTaken(const Record &hold) = 0;
    // A whole record: a hold that ended, a wait, or a mark.
    virtual void record(const Record &record) = 0;
};

class Timeline {
public:
    explicit Timeline(RecordSink &sink) : sink_(sink) {}
    // One entry, in the order of the log.
    void add(const Entry &entry);
    // A line that is not a whole entry, where it was found.
    void badLine(const std::string &where, std::string_view line);
    // The end of the log: what is still open is handed on as open.
    void finish();

private:
    struct Wait {
        std::string name;  // empty: no line of the wait named it
        std::int64_t fromMs = 0;
        std::vector<Backoff> backoffs;
        bool abandoned = false;
        std::int64_t abandonedMs = 0;
        bool gap = false;  // back-off lines are missing
        std::vector<std::string> lines;
    };
    // A release line that names no mutex, on a thread that holds several
    // names: which one it gave back is decided by what follows.
    struct Release {
        std::int64_t timeMs;
        std::string line;
    };
    // A wait that a program did itself (tqlock -v, -w) before the library
    // took the name at once: its own line says how long, with the fields.
    struct OuterWait {
        std::string name;
        std::int64_t fromMs = 0;
        std::int64_t endMs = 0;
        bool abandoned = false;
        std::string line;
    };
    struct ThreadState {
        std::unique_ptr<Wait> wait;
        std::vector<Record> holds;  // innermost last
        std::vector<Release> pending;
        std::unique_ptr<OuterWait> outer;
    };
    struct Process {
        std::string program;
        std::unordered_map<std::int64_t, ThreadState> threads;
    };

    std::string lineOf(const Entry &entry) const;
    void closeWait(Process &process, ThreadState &thread, const Entry &entry, const std::string &end,
                   const std::string &name, std::int64_t error, const std::string &words,
                   std::int64_t fromMs = -1);
    // Ends the thread's hold at index k as released at toMs.
    void releaseHold(ThreadState &thread, std::size_t k, std::int64_t toMs, std::string line, bool ambiguous,
                     const std::string &words);
    // Decides the thread's pending releases: in the order the holds were
    // taken, innermost first, each marked ambiguous with its bounds.
    void settlePending(ThreadState &thread);
    // The hold at k of another thread, whose name someone else took at atMs:
    // true when one of that thread's pending releases ended it.
    bool endByPending(ThreadState &thread, std::size_t k, std::int64_t atMs);
    void endHold(Record hold, std::int64_t toMs, const std::string &end, bool ambiguous, const std::string &words);
    // Ends what the process's threads still have open: at the end of the
    // log as open, else (the process is gone) as unknown, for why.
    void closeThreads(std::uint32_t pid, Process &process, std::int64_t atMs, bool atEnd, const std::string &why);
    void note(const Entry &entry, const std::string &name, const std::string &words, bool ambiguous);
    void retained(Process &process, ThreadState &thread, const Entry &entry, const std::string &name);
    void released(Process &process, ThreadState &thread, const Entry &entry);
    void forget(std::uint32_t pid);
    // A hold joined its thread's open holds, or left them.
    void holdOpened(const Record &hold);
    void holdClosed(const Record &hold);

    RecordSink &sink_;
    std::unordered_map<std::uint32_t, Process> processes_;
    // Per name, the processes with open holds of it and how many, by id: a
    // retain looks at those alone, in the order of their ids, not at every
    // process. A name no longer held keeps its entry for its next hold until
    // such names outnumber the held ones.
    std::unordered_map<std::string, std::vector<std::pair<std::uint32_t, std::size_t>>> holders_;
    std::size_t namesHeld_ = 0;
    // When each process id last loaded the library (its trace line): from
    // then on all its lines are in the log, so no back-off line means a wait
    // under the first back-off. Bounded: cleared when it grows large.
    std::unordered_map<std::uint32_t, std::int64_t> loaded_;
    std::int64_t lastMs_ = 0;
};

}  // namespace tqlog
