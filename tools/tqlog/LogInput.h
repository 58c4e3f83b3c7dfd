// This file specifies how tqlog turns the lines of a log into entries: the
// store's JSON lines, the journal's JSON export and syslog text lines, told
// apart line by line, so that one stream may mix them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TQLogPlatform.h"

namespace tqlog {

// One entry of the TQLog facility, whatever kind of log it came from.
struct Entry {
    std::int64_t timeMs = 0;   // milliseconds since 1970 (UTC)
    std::uint32_t pid = 0;
    std::int64_t thread = -1;  // -1: the log does not say
    std::string program;       // empty: the log does not say
    std::string message;
    // The fields that newer writers add to the entries about one mutex
    // (store keys "mutex", "waitedMs", "abandoned"; journal fields TQ_MUTEX,
    // TQ_WAITED_MS, TQ_ABANDONED); older logs and syslog text have none.
    bool hasMutex = false;
    std::string mutex;
    std::int64_t waitedMs = -1;  // how long the call waited, -1: not said
    int abandoned = -1;          // whether its wait found the mutex abandoned, -1: not said
};

enum class LineKind {
    entry,       // an entry of the TQLog facility
    other,       // a whole entry of another facility or program
    blank,       // nothing but white space
    notAnEntry,  // a cut line, or garbage
};

// Reads one line (without its line end). For a syslog line without a year,
// referenceMs gives it: the year that puts the line closest before it.
LineKind parseLine(std::string_view line, Entry &entry, std::int64_t referenceMs);

// An ISO 8601 time ("2026-12-25T03:14:05.120Z", "2026-12-25 03:14",
// "2026-12-25T03:14:05+01:00"; without an offset it is UTC) as milliseconds;
// false when text is not one.
bool parseIsoTime(std::string_view text, std::int64_t &timeMs);
// Milliseconds as "2026-12-25T03:14:05.120Z".
std::string isoTime(std::int64_t timeMs);
void appendIsoTime(std::string &out, std::int64_t timeMs);
// Milliseconds in local time with its offset, "2026-12-25T04:14:05.120+01:00"
// (utc: as appendIsoTime does), as times are shown to people.
void appendShownTime(std::string &out, std::int64_t timeMs, bool utc);
std::string shownTime(std::int64_t timeMs, bool utc);

// A time as journalctl's --since and --until take it, local unless it says
// otherwise: "2026-12-25 03:14:05", "2026-12-25T03:14", "2026-12-25" (its
// midnight), "18:24" or "18:24:05" (today), "now", "today", "yesterday",
// "tomorrow", "-1h", "+30min", "2 days ago", "@1798167600" (seconds since
// 1970), a date and time ending in "UTC", "Z" or an offset such as +01:00.
// nowMs is now. False when text is none of these.
bool parseUserTime(std::string_view text, std::int64_t nowMs, std::int64_t &timeMs);

// The lines of one byte stream, front to back. A line longer than the limit
// is handed on cut at the limit, the rest of it skipped, so that garbage
// without line ends cannot take all memory. The stream is read chunkBytes at
// a time, a file smaller than that in one read of its size; a file is closed
// as soon as its end is read, and only what is left of it to hand on is
// kept, so that many small logs read side by side cost about their own size.
class LineReader {
public:
    explicit LineReader(std::unique_ptr<ByteStream> stream, std::size_t chunkBytes = std::size_t(1) << 20);
    // The next line without its line end (and "\r" before it); false at the
    // end or on a read error (then error() is not empty).
    bool next(std::string_view &line);
    const std::string &error() const { return error_; }
    // Every line is handed on and the stream's end read, without an error.
    bool done() const { return atEnd_ && begin_ == end_ && error_.empty(); }
    std::uint64_t lineNumber() const { return lineNumber_; }
    // Reads the first chunk now, when nothing is read yet: a reader opened
    // on one thread and read on another finds its first lines at once.
    void readAhead();
    // What it holds: its buffer's size, and whether its stream is still open.
    std::size_t bufferBytes() const { return capacity_; }
    bool streamOpen() const { return stream_ != nullptr; }

private:
    bool fill();
    // Keeps the bytes not handed on yet in storage of exactly capacity bytes.
    void reallocate(std::size_t capacity);
    // The stream's end is read: the file is closed, its unread bytes kept.
    void closeAtEnd();
    std::unique_ptr<ByteStream> stream_;
    std::size_t chunk_;
    std::unique_ptr<char[]> buffer_;  // not zeroed: only [begin_, end_) is ever read
    std::size_t capacity_ = 0;
    std::uint64_t readBytes_ = 0;  // from the stream so far
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t scanFrom_ = 0;  // where the search for the next line end goes on
    bool skipping_ = false;     // the rest of a line too long to keep
    bool atEnd_ = false;
    std::uint64_t lineNumber_ = 0;
    std::string error_;
};

}  // namespace tqlog
