// This file contains the readers of the three kinds of log line and the line
// splitter. The JSON lines are scanned by hand, flat objects only, because a
// log of a million entries must be read in about a second: a general JSON
// parser builds a tree for every line and is several times slower.
#include "LogInput.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "TextLayer/Utf.h"

namespace tqlog {

namespace {

// ------------------------------------------------------------ JSON

struct Field {
    std::string_view key;
    std::string_view raw;  // a string's contents without its quotes, or the value's text
    bool isString = false;
    bool escaped = false;  // a string with backslash escapes in it
};

constexpr int kMaxFields = 96;

inline std::size_t skipSpace(std::string_view s, std::size_t i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
        ++i;
    return i;
}

// From just after an opening quote to just after the closing one; npos when
// the string does not end.
inline std::size_t scanString(std::string_view s, std::size_t i, bool &escaped)
{
    const char *data = s.data();
    const std::size_t size = s.size();
    while (i < size) {
        const char c = data[i];
        if (c == '"')
            return i + 1;
        if (c == '\\') {
            escaped = true;
            i += 2;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20)
            return std::string_view::npos;
        ++i;
    }
    return std::string_view::npos;
}

// Skips one nested array or object, from its opening bracket.
std::size_t skipNested(std::string_view s, std::size_t i)
{
    int depth = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            bool escaped = false;
            i = scanString(s, i + 1, escaped);
            if (i == std::string_view::npos)
                return i;
            continue;
        }
        if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}') {
            if (--depth == 0)
                return i + 1;
        }
        ++i;
    }
    return std::string_view::npos;
}

// The fields of a flat JSON object that fills the whole line; false when the
// line is not one whole object.
bool scanObject(std::string_view s, Field *fields, int &count)
{
    count = 0;
    std::size_t i = skipSpace(s, 0);
    if (i >= s.size() || s[i] != '{')
        return false;
    i = skipSpace(s, i + 1);
    if (i < s.size() && s[i] == '}')
        return skipSpace(s, i + 1) == s.size();
    while (true) {
        if (i >= s.size() || s[i] != '"')
            return false;
        bool keyEscaped = false;
        std::size_t keyEnd = scanString(s, i + 1, keyEscaped);
        if (keyEnd == std::string_view::npos)
            return false;
        Field field;
        field.key = s.substr(i + 1, keyEnd - i - 2);
        i = skipSpace(s, keyEnd);
        if (i >= s.size() || s[i] != ':')
            return false;
        i = skipSpace(s, i + 1);
        if (i >= s.size())
            return false;
        const char c = s[i];
        std::size_t valueEnd;
        if (c == '"') {
            valueEnd = scanString(s, i + 1, field.escaped);
            if (valueEnd == std::string_view::npos)
                return false;
            field.isString = true;
            field.raw = s.substr(i + 1, valueEnd - i - 2);
        } else if (c == '[' || c == '{') {
            valueEnd = skipNested(s, i);
            if (valueEnd == std::string_view::npos)
                return false;
            field.raw = s.substr(i, valueEnd - i);
        } else {
            valueEnd = i;
            while (valueEnd < s.size() && s[valueEnd] != ',' && s[valueEnd] != '}' && s[valueEnd] != ' ')
                ++valueEnd;
            if (valueEnd == i)
                return false;
            field.raw = s.substr(i, valueEnd - i);
        }
        if (count == kMaxFields)
            return false;  // more than any log of ours writes
        fields[count++] = field;
        i = skipSpace(s, valueEnd);
        if (i >= s.size())
            return false;
        if (s[i] == '}')
            return skipSpace(s, i + 1) == s.size();
        if (s[i] != ',')
            return false;
        i = skipSpace(s, i + 1);
    }
}

bool hex4(std::string_view s, std::size_t i, std::uint32_t &value)
{
    if (i + 4 > s.size())
        return false;
    value = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const char c = s[k];
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return false;
    }
    return true;
}

// A string field's text; a lone surrogate becomes U+FFFD.
bool stringValue(const Field &field, std::string &out)
{
    out.clear();
    if (!field.escaped) {
        out.assign(field.raw.data(), field.raw.size());
        return true;
    }
    const std::string_view s = field.raw;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= s.size())
            return false;
        switch (s[i]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            std::uint32_t unit;
            if (!hex4(s, i + 1, unit))
                return false;
            i += 4;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                std::uint32_t low;
                if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' && hex4(s, i + 3, low) &&
                    low >= 0xDC00 && low <= 0xDFFF) {
                    i += 6;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                } else {
                    unit = 0xFFFD;
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                unit = 0xFFFD;
            }
            textlayer::appendUtf8(out, unit);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// A whole non-negative decimal number, as a JSON number or inside a string.
bool unsignedValue(std::string_view raw, std::uint64_t &value)
{
    if (raw.empty() || raw.size() > 19)
        return false;
    value = 0;
    for (const char c : raw) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// The journal writes a field that is not valid UTF-8 as an array of its bytes.
bool byteArrayValue(std::string_view raw, std::string &out)
{
    out.clear();
    std::size_t i = 1;
    while (i < raw.size()) {
        i = skipSpace(raw, i);
        if (i < raw.size() && raw[i] == ']')
            return true;
        unsigned value = 0;
        std::size_t start = i;
        while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9')
            value = value * 10 + static_cast<unsigned>(raw[i++] - '0');
        if (i == start || value > 255)
            return false;
        out.push_back(static_cast<char>(value));
        i = skipSpace(raw, i);
        if (i < raw.size() && raw[i] == ',')
            ++i;
    }
    return false;
}

// A key given twice counts with its last value, as JSON readers (and jq) take it.
const Field *findField(const Field *fields, int count, std::string_view key)
{
    for (int k = count; k-- > 0;)
        if (fields[k].key == key)
            return &fields[k];
    return nullptr;
}

bool fieldText(const Field *field, std::string &out)
{
    if (field == nullptr)
        return false;
    if (field->isString)
        return stringValue(*field, out);
    if (!field->raw.empty() && field->raw[0] == '[')
        return byteArrayValue(field->raw, out);
    return false;
}

bool fieldNumber(const Field *field, std::uint64_t &value)
{
    return field != nullptr && unsignedValue(field->raw, value);
}

// ------------------------------------------------------------ time

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t count, unsigned &value)
{
    if (at + count > s.size())
        return false;
    value = 0;
    for (std::size_t k = at; k < at + count; ++k) {
        if (s[k] < '0' || s[k] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(s[k] - '0');
    }
    return true;
}

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mmm dd hh:mm:ss" in local time, the year chosen so that the time lies
// before referenceMs (or at most a day after it).
bool parseSyslogTime(std::string_view s, std::int64_t referenceMs, std::int64_t &timeMs)
{
    if (s.size() < 15 || s[3] != ' ' || s[6] != ' ' || s[9] != ':' || s[12] != ':')
        return false;
    int month = -1;
    for (int m = 0; m < 12; ++m)
        if (s.compare(0, 3, kMonths[m]) == 0)
            month = m;
    unsigned day, hour, minute, second;
    const bool padded = s[4] == ' ';
    if (month < 0 || !digits(s, padded ? 5 : 4, padded ? 1 : 2, day) || !digits(s, 7, 2, hour) ||
        !digits(s, 10, 2, minute) || !digits(s, 13, 2, second))
        return false;
    time_t reference = static_cast<time_t>(referenceMs / 1000);
    struct tm now = *std::localtime(&reference);
    for (int yearBack = 0; yearBack < 2; ++yearBack) {
        struct tm when = {};
        when.tm_year = now.tm_year - yearBack;
        when.tm_mon = month;
        when.tm_mday = static_cast<int>(day);
        when.tm_hour = static_cast<int>(hour);
        when.tm_min = static_cast<int>(minute);
        when.tm_sec = static_cast<int>(second);
        when.tm_isdst = -1;
        const time_t seconds = std::mktime(&when);
        if (seconds == static_cast<time_t>(-1))
            return false;
        timeMs = static_cast<std::int64_t>(seconds) * 1000;
        if (timeMs <= referenceMs + 86400000)
            return true;
    }
    return true;
}

// ------------------------------------------------------------ the three kinds

LineKind parseStoreOrJournal(std::string_view line, Entry &entry)
{
    Field fields[kMaxFields];
    int count = 0;
    if (!scanObject(line, fields, count))
        return LineKind::notAnEntry;
    std::string text;
    std::uint64_t number = 0;
    if (const Field *message = findField(fields, count, "MESSAGE")) {
        // The journal's export: the syslog identifier is the facility.
        if (!fieldText(findField(fields, count, "SYSLOG_IDENTIFIER"), text) || text != "TQLog")
            return LineKind::other;
        if (!fieldText(message, entry.message))
            return LineKind::notAnEntry;
        const Field *time = findField(fields, count, "_SOURCE_REALTIME_TIMESTAMP");
        if (time == nullptr)
            time = findField(fields, count, "__REALTIME_TIMESTAMP");
        if (!fieldNumber(time, number))
            return LineKind::notAnEntry;
        entry.timeMs = static_cast<std::int64_t>(number / 1000);
        const Field *pid = findField(fields, count, "_PID");
        if (pid == nullptr)
            pid = findField(fields, count, "SYSLOG_PID");
        entry.pid = fieldNumber(pid, number) ? static_cast<std::uint32_t>(number) : 0;
        entry.thread = -1;
        for (const char *key : {"TID", "TQLOG_THREAD", "THREAD", "_TID"})
            if (fieldNumber(findField(fields, count, key), number)) {
                entry.thread = static_cast<std::int64_t>(number);
                break;
            }
        if (!fieldText(findField(fields, count, "_COMM"), entry.program))
            entry.program.clear();
        return LineKind::entry;
    }
    const Field *message = findField(fields, count, "message");
    if (message == nullptr)
        return LineKind::notAnEntry;
    if (!fieldText(findField(fields, count, "facility"), text))
        return LineKind::notAnEntry;
    if (text != "TQLog")
        return LineKind::other;
    if (!fieldText(message, entry.message) || !fieldText(findField(fields, count, "time"), text) ||
        !parseIsoTime(text, entry.timeMs) || !fieldNumber(findField(fields, count, "pid"), number))
        return LineKind::notAnEntry;
    entry.pid = static_cast<std::uint32_t>(number);
    entry.thread = fieldNumber(findField(fields, count, "thread"), number) ? static_cast<std::int64_t>(number) : -1;
    if (!fieldText(findField(fields, count, "process"), entry.program))
        entry.program.clear();
    return LineKind::entry;
}

// "[<PRI>]TIME [HOST ]TAG[PID]: TEXT", TIME either "Mmm dd hh:mm:ss" or ISO
// 8601 (as rsyslog writes by default).
LineKind parseSyslog(std::string_view line, Entry &entry, std::int64_t referenceMs)
{
    std::size_t i = 0;
    if (!line.empty() && line[0] == '<') {
        const std::size_t close = line.find('>');
        if (close == std::string_view::npos || close > 4)
            return LineKind::notAnEntry;
        i = close + 1;
    }
    std::string_view rest = line.substr(i);
    if (rest.size() >= 10 && rest[4] == '-' && rest[7] == '-') {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos || !parseIsoTime(rest.substr(0, space), entry.timeMs))
            return LineKind::notAnEntry;
        rest = rest.substr(space + 1);
    } else {
        if (!parseSyslogTime(rest, referenceMs, entry.timeMs))
            return LineKind::notAnEntry;
        rest = rest.substr(rest.size() > 15 && rest[15] == ' ' ? 16 : 15);
    }
    // The tag ends with ':'; a word before it that does not is the host.
    std::size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    if (word.empty())
        return LineKind::notAnEntry;
    if (word.back() != ':' && space != std::string_view::npos) {
        rest = rest.substr(space + 1);
        space = rest.find(' ');
        word = rest.substr(0, space);
    }
    if (word.empty() || word.back() != ':')
        return LineKind::notAnEntry;
    std::string_view tag = word.substr(0, word.size() - 1);
    std::uint64_t pid = 0;
    const std::size_t bracket = tag.find('[');
    if (bracket != std::string_view::npos) {
        if (tag.back() != ']' || !unsignedValue(tag.substr(bracket + 1, tag.size() - bracket - 2), pid))
            return LineKind::notAnEntry;
        tag = tag.substr(0, bracket);
    }
    if (tag != "TQLog")
        return LineKind::other;
    entry.pid = static_cast<std::uint32_t>(pid);
    entry.thread = -1;
    entry.program.clear();
    const std::string_view text = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    entry.message.assign(text.data(), text.size());
    return LineKind::entry;
}

}  // namespace

LineKind parseLine(std::string_view line, Entry &entry, std::int64_t referenceMs)
{
    const std::size_t first = skipSpace(line, 0);
    if (first == line.size())
        return LineKind::blank;
    if (line[first] == '{')
        return parseStoreOrJournal(line, entry);
    return parseSyslog(line, entry, referenceMs);
}

bool parseIsoTime(std::string_view s, std::int64_t &timeMs)
{
    unsigned year, month, day, hour = 0, minute = 0, second = 0;
    if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    std::size_t i = 10;
    std::int64_t ms = 0;
    if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
        if (!digits(s, i + 1, 2, hour) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, minute) ||
            hour > 23 || minute > 59)
            return false;
        i += 6;
        if (i < s.size() && s[i] == ':') {
            if (!digits(s, i + 1, 2, second) || second > 60)
                return false;
            i += 3;
            if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
                ++i;
                std::int64_t scale = 100;
                const std::size_t start = i;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                    ms += (s[i] - '0') * scale;
                    scale /= 10;
                    ++i;
                }
                if (i == start)
                    return false;
            }
        }
    }
    std::int64_t offsetMinutes = 0;
    if (i < s.size()) {
        if (s[i] == 'Z' || s[i] == 'z') {
            ++i;
        } else if (s[i] == '+' || s[i] == '-') {
            unsigned offsetHour, offsetMinute;
            const bool colon = i + 3 < s.size() && s[i + 3] == ':';
            if (!digits(s, i + 1, 2, offsetHour) || !digits(s, i + (colon ? 4 : 3), 2, offsetMinute))
                return false;
            offsetMinutes = (offsetHour * 60 + offsetMinute) * (s[i] == '-' ? -1 : 1);
            i += colon ? 6 : 5;
        }
    }
    if (i != s.size())
        return false;
    const std::int64_t days = daysFromCivil(year, month, day);
    timeMs = ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms - offsetMinutes * 60000;
    return true;
}

namespace {

void appendDigits(std::string &out, unsigned value, int count)
{
    char digits[10];
    for (int k = count - 1; k >= 0; --k) {
        digits[k] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<std::size_t>(count));
}

}  // namespace

void appendIsoTime(std::string &out, std::int64_t timeMs)
{
    std::int64_t days = timeMs / 86400000;
    std::int64_t msOfDay = timeMs % 86400000;
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    // A log's times are mostly of one day: its date is made once.
    thread_local std::int64_t cachedDays = INT64_MIN;
    thread_local std::string cachedDate;
    if (days != cachedDays) {
        const std::int64_t z = days + 719468;
        const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const std::int64_t dayOfEra = z - era * 146097;
        const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
        const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
        const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
        const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
        char text[40];
        std::snprintf(text, sizeof text, "%04lld-%02d-%02dT", year, month, day);
        cachedDate = text;
        cachedDays = days;
    }
    out += cachedDate;
    const unsigned ms = static_cast<unsigned>(msOfDay);
    appendDigits(out, ms / 3600000, 2);
    out.push_back(':');
    appendDigits(out, ms / 60000 % 60, 2);
    out.push_back(':');
    appendDigits(out, ms / 1000 % 60, 2);
    out.push_back('.');
    appendDigits(out, ms % 1000, 3);
    out.push_back('Z');
}

std::string isoTime(std::int64_t timeMs)
{
    std::string text;
    appendIsoTime(text, timeMs);
    return text;
}

// ------------------------------------------------------------ lines

namespace {
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kLongestLine = 1 << 20;
}  // namespace

LineReader::LineReader(std::unique_ptr<ByteStream> stream, std::size_t chunkBytes)
    : stream_(std::move(stream)), chunk_(chunkBytes < 4096 ? 4096 : chunkBytes > kChunk ? kChunk : chunkBytes)
{
}

bool LineReader::fill()
{
    if (atEnd_)
        return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scanFrom_ -= begin_;
        begin_ = 0;
    }
    // A line longer than a chunk makes room for itself, up to the limit.
    const std::size_t room = end_ - begin_ >= chunk_ ? std::max(chunk_, kChunk) : chunk_;
    if (buffer_.size() - end_ < room)
        buffer_.resize(end_ + room);
    const std::size_t asked = buffer_.size() - end_;
    long count = stream_->read(buffer_.data() + end_, asked);
    if (count > 0 && static_cast<std::size_t>(count) < asked && stream_->regular()) {
        // A file's short read is mostly its end: when a second read says so,
        // the file is closed now and only the bytes still to be read are kept.
        end_ += static_cast<std::size_t>(count);
        count = stream_->read(buffer_.data() + end_, buffer_.size() - end_);
        if (count == 0) {
            atEnd_ = true;
            stream_.reset();
            buffer_.resize(end_);
            buffer_.shrink_to_fit();
            return true;
        }
        if (count < 0) {
            error_ = stream_->error();
            atEnd_ = true;
            return true;
        }
    }
    if (count < 0) {
        error_ = stream_->error();
        atEnd_ = true;
        return false;
    }
    if (count == 0) {
        atEnd_ = true;
        stream_.reset();
        return false;
    }
    end_ += static_cast<std::size_t>(count);
    return true;
}

bool LineReader::next(std::string_view &line)
{
    while (true) {
        const char *data = buffer_.data();
        const char *found = static_cast<const char *>(std::memchr(data + scanFrom_, '\n', end_ - scanFrom_));
        if (found != nullptr) {
            const std::size_t at = static_cast<std::size_t>(found - data);
            const std::size_t start = begin_;
            begin_ = scanFrom_ = at + 1;
            if (skipping_) {
                skipping_ = false;
                continue;
            }
            std::size_t length = at - start;
            if (length > 0 && data[start + length - 1] == '\r')
                --length;
            ++lineNumber_;
            line = std::string_view(data + start, length);
            return true;
        }
        if (skipping_) {
            begin_ = scanFrom_ = end_;
        } else if (end_ - begin_ >= kLongestLine) {
            // Too long for a log line: its first part is handed on, the rest
            // is skipped up to its line end.
            ++lineNumber_;
            line = std::string_view(data + begin_, kLongestLine);
            begin_ = scanFrom_ = end_;
            skipping_ = true;
            return true;
        } else {
            scanFrom_ = end_;
        }
        if (!fill()) {
            if (!skipping_ && end_ > begin_) {
                ++lineNumber_;
                line = std::string_view(buffer_.data() + begin_, end_ - begin_);
                begin_ = scanFrom_ = end_;
                return true;
            }
            return false;
        }
    }
}

}  // namespace tqlog
