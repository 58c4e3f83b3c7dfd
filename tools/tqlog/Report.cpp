// This file contains tqlog's outputs: the selection of records, the text
// timeline and summary, the JSON lines and the data of the HTML page (the
// page's own markup and script are in Page.cpp).
#include "Report.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "TextLayer/Utf.h"

namespace tqlog {

// Hands the collected text over in one write and then empties the buffer, so a second call in a
// row writes nothing.
void Output::flush()
{
    if (!buffer_.empty())
        platform::write(false, buffer_.data(), buffer_.size());
    buffer_.clear();
}

// ------------------------------------------------------------ words

std::string durationWords(std::int64_t ms)
{
    char text[64];
    // A span whose end lies before its start gives a negative length, which is shown as "0 ms".
    if (ms < 0)
        ms = 0;
    // The units get coarser as the length grows: 754300 ms gives 12 whole minutes and a rest of
    // 34300 ms, so "12 min 34.3 s", while 3725000 ms gives "1 h 2 min" and drops its 5 seconds.
    if (ms < 1000)
        std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(ms));
    else if (ms < 60000)
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    else if (ms < 3600000)
        std::snprintf(text, sizeof text, "%lld min %.1f s", static_cast<long long>(ms / 60000),
                      static_cast<double>(ms % 60000) / 1000.0);
    else
        std::snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(ms / 3600000),
                      static_cast<long long>(ms / 60000 % 60));
    return text;
}

namespace {

// The "?" keeps the name's place in a timeline line when the record has none.
std::string nameOrUnknown(const std::string &name) { return name.empty() ? "?" : printableEscaped(name); }

std::string who(const Record &record)
{
    if (record.pid == 0 && record.program.empty())
        return "-";  // a note about the log itself
    std::string text = std::to_string(record.pid);
    if (!record.program.empty())
        text += " " + printableEscaped(record.program);
    // A negative thread means that none is known; thread 0 is a real value and is shown.
    if (record.thread >= 0)
        text += " (thread " + std::to_string(record.thread) + ")";
    return text;
}

// Back-offs of 1, 2 and 4 seconds give "back-offs 1 2 4 s". With none the result is empty, which
// the callers test before they add a comma.
std::string backoffList(const std::vector<Backoff> &backoffs)
{
    std::string text;
    for (const Backoff &backoff : backoffs) {
        text += text.empty() ? "" : " ";
        text += std::to_string(backoff.seconds);
    }
    return text.empty() ? text : "back-offs " + text + " s";
}

// These words are the values of "record" in the JSON lines and the page data, so readers of either
// depend on their spelling. The switch has no default, which lets a compiler that checks enum
// switches report a kind left out; the last return serves a value outside the enum.
const char *kindName(RecordKind kind)
{
    switch (kind) {
    case RecordKind::hold: return "hold";
    case RecordKind::wait: return "wait";
    case RecordKind::abandonment: return "abandonment";
    case RecordKind::creationFailure: return "creation-failure";
    case RecordKind::releaseFailure: return "release-failure";
    case RecordKind::note: return "note";
    }
    return "note";
}

// A JSON string; bytes that are not UTF-8 become U+FFFD. forPage also
// writes '<', '>' and '&' as \u escapes.
void appendJsonString(std::string &out, std::string_view value, bool forPage)
{
    // measureUtf8 needs these two to write its results to, but only its return value matters here.
    std::size_t units = 0;
    bool ascii = false;
    // The repaired copy is made only when the check fails, so text that is valid UTF-8 costs no
    // second string. An empty copy therefore stands for "use the value as it is".
    const std::string repaired =
        textlayer::measureUtf8(reinterpret_cast<const std::uint8_t *>(value.data()), value.size(), units, ascii)
            ? std::string()
            : textlayer::repairUtf8(value);
    const std::string_view text = repaired.empty() ? value : std::string_view(repaired);
    out.push_back('"');
    for (const char c : text) {
        // A plain char may be signed, and then the bytes of a multi-byte character would be
        // negative and count as below 0x20. As unsigned they are 0x80 or more and pass through
        // unchanged.
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (u < 0x20 || (forPage && (c == '<' || c == '>' || c == '&'))) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", u);
                out += escape;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

// One JSON object, written directly: the records are many, and a JSON tree
// built for each took longer than reading the log. forPage adds the times in
// milliseconds that the page's script draws with, and writes '<', '>' and
// '&' as \u escapes, so that nothing in the page's script element can end it.
class JsonObject {
public:
    // The opening brace is written at once, but the closing one only by close(), as there is no
    // destructor to do it. An object may be nested by making a second JsonObject on the same
    // string after key(), and closing it before the outer one goes on.
    JsonObject(std::string &out, bool forPage) : out_(out), forPage_(forPage) { out_.push_back('{'); }
    // Writes the comma that separates this member from the one before, then the name and colon;
    // exactly one value must follow. The name is not escaped, so it has to be a plain literal
    // without quotes or backslashes.
    void key(const char *name)
    {
        if (!first_)
            out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_ += name;
        out_ += "\":";
    }
    void text(const char *name, std::string_view value)
    {
        key(name);
        string(value);
    }
    // An empty text means that the log did not give it, so it becomes null and not "".
    void textOrNull(const char *name, std::string_view value)
    {
        if (value.empty()) {
            key(name);
            out_ += "null";
        } else {
            text(name, value);
        }
    }
    void number(const char *name, std::int64_t value)
    {
        key(name);
        out_ += std::to_string(value);
    }
    // For values where a negative number stands for "not known"; number() would write the minus
    // sign as it is.
    void numberOrNull(const char *name, std::int64_t value)
    {
        key(name);
        out_ += value < 0 ? std::string("null") : std::to_string(value);
    }
    void boolean(const char *name, bool value)
    {
        key(name);
        out_ += value ? "true" : "false";
    }
    // The time goes straight between its quotes without passing through the escaping of
    // appendJsonString.
    void time(const char *name, std::int64_t ms)
    {
        key(name);
        out_.push_back('"');
        appendIsoTime(out_, ms);
        out_.push_back('"');
    }
    void close() { out_.push_back('}'); }

    // A bare value without a key, for the elements of an array or after a call of key().
    void string(std::string_view value) { appendJsonString(out_, value, forPage_); }

private:
    // The string belongs to the caller, who also appends brackets and raw values to it between the
    // calls, so the order of all these calls is the order of the text.
    std::string &out_;
    bool forPage_;
    // Each object has its own flag, so a nested object starts without a comma while the outer one
    // still remembers that it needs one.
    bool first_ = true;
};

void appendRecordJson(std::string &out, const Record &record, bool forPage)
{
    JsonObject json(out, forPage);
    json.text("record", kindName(record.kind));
    json.textOrNull("name", record.name);
    json.number("pid", record.pid);
    json.textOrNull("program", record.program);
    json.numberOrNull("thread", record.thread);
    // Holds and waits are spans with two ends and a length; the other kinds are single moments and
    // get one "time".
    if (record.kind == RecordKind::hold || record.kind == RecordKind::wait) {
        json.time("from", record.fromMs);
        json.time("to", record.toMs);
        // With a start at 1000, an earliest end at 4000 and a last end at 9000, "ms" is null,
        // "ms_at_least" is 3000 and "ms_at_most" is 8000. A negative toEarliestMs means that the
        // end is a single one.
        if (record.toEarliestMs >= 0) {
            // Its end is one of several release lines: bounds, not a length.
            json.key("ms");
            out += "null";
            json.time("to_earliest", record.toEarliestMs);
            json.number("ms_at_least", record.toEarliestMs - record.fromMs);
            json.number("ms_at_most", record.toMs - record.fromMs);
        } else {
            json.number("ms", record.toMs - record.fromMs);
        }
        json.text("end", record.end);
    } else {
        json.time("time", record.fromMs);
    }
    if (record.kind == RecordKind::hold) {
        json.number("depth", record.depth);
        json.numberOrNull("waited_ms", record.waitedMs);
        // The upper bound is of use only where the wait itself is unknown, so it appears just
        // beside a "waited_ms" of null.
        if (record.waitedMs < 0 && record.waitedUnderMs >= 0)
            json.number("waited_under_ms", record.waitedUnderMs);
        if (!record.job.empty())
            json.text("job", record.job);
    }
    if (record.kind == RecordKind::wait) {
        // The array is written by hand between key() and the next member. Each of its objects must
        // be closed before the comma or bracket that follows.
        json.key("backoffs");
        out.push_back('[');
        for (std::size_t k = 0; k < record.backoffs.size(); ++k) {
            if (k > 0)
                out.push_back(',');
            JsonObject backoff(out, forPage);
            backoff.time("time", record.backoffs[k].timeMs);
            backoff.number("seconds", record.backoffs[k].seconds);
            backoff.close();
        }
        out.push_back(']');
        json.boolean("abandoned", record.abandonedWait);
    }
    // A negative error means that the record has none, and the member is left out; error 0 would
    // be written.
    if (record.error >= 0)
        json.number("error", record.error);
    if (record.hasOther) {
        json.key("holder");
        JsonObject holder(out, forPage);
        holder.number("pid", record.otherPid);
        holder.textOrNull("program", record.otherProgram);
        holder.close();
    }
    if (!record.words.empty())
        json.text("words", record.words);
    json.boolean("ambiguous", record.ambiguous);
    json.key("lines");
    out.push_back('[');
    for (std::size_t k = 0; k < record.lines.size(); ++k) {
        if (k > 0)
            out.push_back(',');
        json.string(record.lines[k]);
    }
    out.push_back(']');
    // The times above are ISO texts, so the page gets them again as plain numbers. These are
    // written for every kind of record, single moments included.
    if (forPage) {
        json.number("from_ms", record.fromMs);
        json.number("to_ms", record.toMs);
        if (record.toEarliestMs >= 0)
            json.number("to_earliest_ms", record.toEarliestMs);
        // Only the moments of the back-offs, as a flat array in the same order as "backoffs",
        // which still holds their seconds.
        if (record.kind == RecordKind::wait) {
            json.key("backoff_ms");
            out.push_back('[');
            for (std::size_t k = 0; k < record.backoffs.size(); ++k)
                out += (k > 0 ? "," : "") + std::to_string(record.backoffs[k].timeMs);
            out.push_back(']');
        }
    }
    json.close();
}

// An indent of -1 keeps the object on one line, as JSON lines require, and the false leaves
// non-ASCII characters unescaped. The library's default error handler would throw on invalid UTF-8
// instead of replacing it.
std::string dumpLenient(const nlohmann::json &json)
{
    // Text from the log may hold bytes that are not UTF-8: they are shown as U+FFFD.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ------------------------------------------------------------ selection

bool Selection::matches(const Record &record) const { return matches(record, record.fromMs, record.toMs); }

// A record must pass every filter that is switched on; with none switched on, all records match.
// The span is passed apart from the record so that a hold can be tested before its end is known.
bool Selection::matches(const Record &record, std::int64_t fromMs, std::int64_t toMs) const
{
    if (byName && record.name != name)
        return false;
    // The other process of a record counts too: when process 200 finds something abandoned by
    // process 100, a selection of either pid shows that record.
    if (byPid && record.pid != pid && !(record.hasOther && record.otherPid == pid))
        return false;
    // The span has to touch the selected period, not lie within it, and both limits are inclusive.
    // With sinceMs at 1000, a span from 500 to 1000 is kept and one from 500 to 999 is dropped.
    if (since && toMs < sinceMs)
        return false;
    if (until && fromMs > untilMs)
        return false;
    return true;
}

// The beginning and the end of a hold are selected separately. With sinceMs at 1000, a hold from
// 500 to 3000 loses its taken line here, yet record() still passes on the finished hold.
void SelectingSink::holdTaken(const Record &hold)
{
    // A hold that has just begun lasts, so far, only its first moment.
    if (selection_.matches(hold, hold.fromMs, hold.fromMs))
        writer_.holdTaken(hold);
}

void SelectingSink::record(const Record &record)
{
    if (!selection_.matches(record))
        return;
    // The summary is fed here and not in holdTaken, which would count a hold twice. It thus covers
    // the same records that the writer gets.
    summary_.add(record);
    writer_.record(record);
}

// ------------------------------------------------------------ summary

void Summary::add(const Record &record)
{
    // A note about the log itself has neither process nor name; without this return it would
    // create a summary entry for the empty name.
    if (record.kind == RecordKind::note && record.pid == 0 && record.name.empty())
        return;
    // The first record of a name creates its figures, so a name known only from a note still gets
    // a summary line with zero counts.
    Figures &figures = names_[record.name];
    if (record.ambiguous)
        ++figures.ambiguous;
    // For a hold with several possible ends this is the longest it can have lasted, which is why
    // writeText puts "at most" before such a length.
    const std::int64_t length = record.toMs - record.fromMs;
    switch (record.kind) {
    case RecordKind::hold:
        ++figures.holds;
        // Of several holds of equal length the first one added stays.
        if (length > figures.longestHoldMs) {
            figures.longestHoldMs = length;
            figures.longestHold = record;
            // The copy is kept for its holder and times; its log lines are not needed for the
            // summary and would only take up memory.
            figures.longestHold.lines.clear();
        }
        break;
    case RecordKind::wait:
        ++figures.waits;
        if (length > figures.longestWaitMs) {
            figures.longestWaitMs = length;
            figures.longestWait = record;
            figures.longestWait.lines.clear();
        }
        // These are subsets of the waits counted above. A wait that ended in any other way, such
        // as "taken" or "open", adds to the waits alone.
        if (record.end == "gave-up")
            ++figures.giveUps;
        else if (record.end == "skipped")
            ++figures.skips;
        else if (record.end == "wait-failed")
            ++figures.waitFailures;
        break;
    case RecordKind::abandonment: ++figures.abandonments; break;
    case RecordKind::creationFailure: ++figures.creationFailures; break;
    case RecordKind::releaseFailure: ++figures.releaseFailures; break;
    default: break;
    }
}

void Summary::writeText(Output &out, bool utc) const
{
    out.append("\nSummary\n");
    if (names_.empty())
        out.append("  nothing of the TQLog facility in the log\n");
    for (const auto &item : names_) {
        const Figures &f = item.second;
        std::string line =
            "  " + (item.first.empty() ? std::string("(name not in the log)") : printableEscaped(item.first)) + ": ";
        line += std::to_string(f.holds) + (f.holds == 1 ? " hold" : " holds");
        // A negative longest length means that there was no hold, while 0 is a real hold that
        // ended in the millisecond it began.
        if (f.longestHoldMs >= 0)
            line += ", longest " + std::string(f.longestHold.toEarliestMs >= 0 ? "at most " : "") +
                    durationWords(f.longestHoldMs) + " by " + who(f.longestHold) + " from " +
                    shownTime(f.longestHold.fromMs, utc);
        if (f.longestWaitMs >= 0)
            line += "; longest wait " + durationWords(f.longestWaitMs) + " by " + who(f.longestWait) + " from " +
                    shownTime(f.longestWait.fromMs, utc);
        else
            line += "; no wait";
        // Give-ups and abandonments are shown even when they are zero, so that their absence is
        // stated; the rarer figures below appear only when there are some.
        line += "; " + std::to_string(f.giveUps) + (f.giveUps == 1 ? " give-up" : " give-ups");
        if (f.skips)
            line += ", " + std::to_string(f.skips) + " skipped";
        if (f.waitFailures)
            line += ", " + std::to_string(f.waitFailures) + (f.waitFailures == 1 ? " failed wait" : " failed waits");
        line += "; " + std::to_string(f.abandonments) + (f.abandonments == 1 ? " abandonment" : " abandonments");
        if (f.creationFailures)
            line += "; " + std::to_string(f.creationFailures) +
                    (f.creationFailures == 1 ? " creation failure" : " creation failures");
        if (f.releaseFailures)
            line += "; " + std::to_string(f.releaseFailures) +
                    (f.releaseFailures == 1 ? " release failure" : " release failures");
        if (f.ambiguous)
            line += "; " + std::to_string(f.ambiguous) + " ambiguous";
        out.append(line + "\n");
    }
}

void Summary::writeJson(Output &out) const
{
    for (const auto &item : names_) {
        const Figures &f = item.second;
        nlohmann::json json;
        json["record"] = "summary";
        // A default-constructed json value is null, which here marks a missing name and below a
        // longest length that does not exist. The counts are always present, even at zero.
        json["name"] = item.first.empty() ? nlohmann::json() : nlohmann::json(item.first);
        json["holds"] = f.holds;
        json["longest_hold_ms"] = f.longestHoldMs < 0 ? nlohmann::json() : nlohmann::json(f.longestHoldMs);
        json["waits"] = f.waits;
        json["longest_wait_ms"] = f.longestWaitMs < 0 ? nlohmann::json() : nlohmann::json(f.longestWaitMs);
        json["give_ups"] = f.giveUps;
        json["skipped"] = f.skips;
        json["wait_failures"] = f.waitFailures;
        json["abandonments"] = f.abandonments;
        json["creation_failures"] = f.creationFailures;
        json["release_failures"] = f.releaseFailures;
        json["ambiguous"] = f.ambiguous;
        // The library keeps an object's keys sorted, so the members come out in alphabetical order
        // and not in the order of the assignments above.
        out.append(dumpLenient(json) + "\n");
    }
}

// ------------------------------------------------------------ text

void TextWriter::line(std::int64_t timeMs, const char *event, const Record &record, const std::string &detail)
{
    // The member string is reused from line to line, so its memory need not be allocated anew for
    // each; it has to be cleared first.
    std::string &text = line_;
    text.clear();
    appendShownTime(text, timeMs, utc_);
    text += "  ";
    const std::size_t eventLength = std::char_traits<char>::length(event);
    text.append(event, eventLength);
    // Pads the event so that the names line up: "taken" has 5 characters and gets 11 spaces.
    if (eventLength < 16)
        text.append(16 - eventLength, ' ');
    text += nameOrUnknown(record.name);
    text += "  ";
    text += who(record);
    if (!detail.empty()) {
        text += ": ";
        // The detail is escaped here as a whole, which lets callers pass the words and the job
        // just as the log had them.
        text += printableEscaped(detail);
    }
    if (record.ambiguous)
        text += " [ambiguous]";
    text.push_back('\n');
    out_.append(text);
}

void TextWriter::holdTaken(const Record &hold)
{
    std::string detail;
    // A wait of 2500 ms with back-offs of 1 and 2 seconds reads "after waiting 2.5 s, back-offs 1
    // 2 s". Zero means that the lock came at once, and a negative value that the wait is unknown,
    // in which case an upper bound is given if there is one.
    if (hold.waitedMs > 0) {
        detail = "after waiting " + durationWords(hold.waitedMs);
        const std::string backoffs = backoffList(hold.backoffs);
        if (!backoffs.empty())
            detail += ", " + backoffs;
    } else if (hold.waitedMs == 0) {
        detail = "without waiting";
    } else if (hold.waitedUnderMs >= 0) {
        detail = "waited under " + durationWords(hold.waitedUnderMs) + "; the start of its wait is not in the log";
    } else {
        detail = "how long it waited is not in the log";
    }
    if (!hold.job.empty())
        detail += "; running " + hold.job;
    if (!hold.words.empty())
        detail += (detail.empty() ? "" : "; ") + hold.words;
    // A depth above 1 means that the holder already had it and took it once more.
    line(hold.fromMs, hold.depth > 1 ? "taken again" : "taken", hold, detail);
}

void TextWriter::record(const Record &record)
{
    // Lines about spans carry the time of their end, toMs, since the beginning of a hold has its
    // own line from holdTaken. Single moments use fromMs.
    const std::int64_t length = record.toMs - record.fromMs;
    std::string detail = record.words;
    // Puts the measured part before the record's own words: "held 2.0 s" and the words "x" give
    // "held 2.0 s; x". It changes detail in place, so it must be called before line().
    auto with = [&detail](const std::string &first) {
        detail = detail.empty() ? first : first + "; " + detail;
    };
    switch (record.kind) {
    case RecordKind::hold:
        // This case must come before the plain "released" one, which would otherwise take it and
        // show one length. Possible ends 3000 and 8000 ms after the start read "held 3.0 s to 8.0
        // s".
        if (record.end == "released" && record.toEarliestMs >= 0) {
            with("held " + durationWords(record.toEarliestMs - record.fromMs) + " to " + durationWords(length));
            line(record.toMs, "released", record, detail);
        } else if (record.end == "released") {
            with("held " + durationWords(length));
            line(record.toMs, "released", record, detail);
        } else if (record.end == "abandoned") {
            with("held " + durationWords(length) + " until it was found abandoned");
            line(record.toMs, "holder died", record, detail);
        } else if (record.end == "open") {
            with("held " + durationWords(length) + " so far");
            line(record.toMs, "still held", record, detail);
        } else {
            // The end is not known, so no length is claimed and the start is told instead.
            with("held from " + shownTime(record.fromMs, utc_));
            line(record.toMs, "end unknown", record, detail);
        }
        break;
    case RecordKind::wait: {
        const std::string backoffs = backoffList(record.backoffs);
        if (record.end == "taken")
            break;  // its taken line tells it
        std::string what = "waited " + durationWords(length);
        if (!backoffs.empty())
            what += ", " + backoffs;
        if (record.end == "gave-up") {
            detail = what + "; " + record.words;
            line(record.toMs, "gave up", record, detail);
        } else if (record.end == "wait-failed") {
            detail = what + "; " + record.words;
            line(record.toMs, "wait failed", record, detail);
        } else if (record.end == "skipped") {
            // A skipped wait shows its words alone, without the time waited or the back-offs.
            line(record.toMs, "skipped", record, record.words);
        } else if (record.end == "open") {
            with(what);
            line(record.toMs, "still waiting", record, detail);
        } else {
            with(what);
            line(record.toMs, "wait end unknown", record, detail);
        }
        break;
    }
    case RecordKind::abandonment:
        if (record.hasOther)
            with("found it abandoned by " + std::to_string(record.otherPid) +
                 (record.otherProgram.empty() ? "" : " " + printableEscaped(record.otherProgram)));
        line(record.fromMs, "found abandoned", record, detail);
        break;
    case RecordKind::creationFailure:
        line(record.fromMs, "creation failed",
             record, "error " + std::to_string(record.error) + ": " + record.words);
        break;
    case RecordKind::releaseFailure: line(record.fromMs, "release failed", record, record.words); break;
    case RecordKind::note: line(record.fromMs, "note", record, detail); break;
    }
}

// ------------------------------------------------------------ JSON

void JsonWriter::record(const Record &record)
{
    // Each record becomes one line of its own, built in a string that is reused. The false leaves
    // out the numeric times that only the page needs.
    line_.clear();
    appendRecordJson(line_, record, false);
    line_.push_back('\n');
    out_.append(line_);
}

// ------------------------------------------------------------ page data

void NameCollector::write(Output &out) const
{
    // An empty name is passed over, as it would print as a blank line.
    for (const std::string &name : names_)
        if (!name.empty())
            out.append(printableEscaped(name) + "\n");
}

// Builds the whole data as one string of the form {"records":[...],"sources":[...],"utc":true},
// with the records and sources in the order given. Both are written with the page's escapes,
// because the text is meant to stand inside a script element.
std::string pageData(const std::vector<Record> &records, const std::vector<std::string> &sources, bool utc)
{
    std::string data = "{\"records\":[";
    for (std::size_t k = 0; k < records.size(); ++k) {
        if (k > 0)
            data.push_back(',');
        appendRecordJson(data, records[k], true);
    }
    data += "],\"sources\":[";
    for (std::size_t k = 0; k < sources.size(); ++k) {
        if (k > 0)
            data.push_back(',');
        appendJsonString(data, sources[k], true);
    }
    // The utc flag goes along so that the page can tell which way of showing times was asked for.
    // Both texts also close the array of sources and the outer object.
    data += utc ? "],\"utc\":true}" : "],\"utc\":false}";
    return data;
}

}  // namespace tqlog
