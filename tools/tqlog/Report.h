// This file specifies tqlog's outputs of the reconstructed records: the
// chosen part of them (by name, time and process), the text timeline with a
// summary per name, JSON lines for scripts, and the HTML page.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TextLayer/Printable.h"
#include "Timeline.h"

namespace tqlog {

// Buffered standard output.
class Output {
public:
    ~Output() { flush(); }
    void append(std::string_view text)
    {
        buffer_.append(text.data(), text.size());
        if (buffer_.size() >= (1u << 16))
            flush();
    }
    void flush();

private:
    std::string buffer_;
};

// Which records are shown: all of them unless narrowed.
struct Selection {
    bool byName = false;
    std::string name;
    bool byPid = false;
    std::uint32_t pid = 0;
    bool since = false;
    std::int64_t sinceMs = 0;
    bool until = false;
    std::int64_t untilMs = 0;
    bool matches(const Record &record) const;
    // The same for a record that lasts from fromMs to toMs.
    bool matches(const Record &record, std::int64_t fromMs, std::int64_t toMs) const;
};

// Holds, longest hold and wait, give-ups and abandonments, per name.
class Summary {
public:
    void add(const Record &record);
    // utc: times in UTC, else local.
    void writeText(Output &out, bool utc) const;
    void writeJson(Output &out) const;

private:
    struct Figures {
        std::uint64_t holds = 0;
        std::int64_t longestHoldMs = -1;
        Record longestHold;
        std::uint64_t waits = 0;
        std::int64_t longestWaitMs = -1;
        Record longestWait;
        std::uint64_t giveUps = 0;
        std::uint64_t skips = 0;
        std::uint64_t waitFailures = 0;
        std::uint64_t abandonments = 0;
        std::uint64_t creationFailures = 0;
        std::uint64_t releaseFailures = 0;
        std::uint64_t ambiguous = 0;
    };
    std::map<std::string, Figures> names_;
};

// Hands the selected records to a writer and counts them in the summary.
class SelectingSink : public RecordSink {
public:
    SelectingSink(const Selection &selection, RecordSink &writer, Summary &summary)
        : selection_(selection), writer_(writer), summary_(summary) {}
    void holdTaken(const Record &hold) override;
    void record(const Record &record) override;

private:
    const Selection &selection_;
    RecordSink &writer_;
    Summary &summary_;
};

// One line per event, as it happens.
class TextWriter : public RecordSink {
public:
    // utc: times in UTC, else local (as journalctl shows them).
    TextWriter(Output &out, bool utc) : out_(out), utc_(utc) {}
    void holdTaken(const Record &hold) override;
    void record(const Record &record) override;

private:
    void line(std::int64_t timeMs, const char *event, const Record &record, const std::string &detail);
    Output &out_;
    bool utc_;
    std::string line_;
};

// One JSON object per record, on a line of its own.
class JsonWriter : public RecordSink {
public:
    explicit JsonWriter(Output &out) : out_(out) {}
    void holdTaken(const Record &) override {}
    void record(const Record &record) override;

private:
    Output &out_;
    std::string line_;
};

// Keeps the records for the page, which is written once the log is read.
class PageCollector : public RecordSink {
public:
    void holdTaken(const Record &) override {}
    void record(const Record &record) override { records_.push_back(record); }
    // The whole page, with the records and the sources read named in it;
    // utc: its times in UTC, else in the reader's local time.
    std::string page(const std::vector<std::string> &sources, bool utc) const;

private:
    std::vector<Record> records_;
};

// The records and the sources read as JSON that may stand inside the page's
// script element.
std::string pageData(const std::vector<Record> &records, const std::vector<std::string> &sources, bool utc);

// The names of the records, each once, in order (for completion).
class NameCollector : public RecordSink {
public:
    void holdTaken(const Record &hold) override { names_.insert(hold.name); }
    void record(const Record &record) override { names_.insert(record.name); }
    void write(Output &out) const;

private:
    std::set<std::string> names_;
};

// A duration for people: "850 ms", "4.0 s", "4 min 14.0 s", "2 h 5 min".
std::string durationWords(std::int64_t ms);
// text with control characters shown as \xHH, so that a log line cannot
// steer the terminal (TextLayer's).
using textlayer::printableEscaped;

}  // namespace tqlog
