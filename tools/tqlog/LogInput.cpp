// This file contains the readers of the three kinds of log line and the line
// splitter. The JSON lines are scanned by hand, flat objects only, because a
// log of a million entries must be read in about a second: a general JSON
// parser builds a tree for every line and is several times slower.
#include "LogInput.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "TextLayer/IsoTime.h"
#include "TextLayer/Utf.h"

namespace tqlog {

namespace {

// ------------------------------------------------------------ JSON

struct Field {
    // Both views point into the scanned line, so a field is good only while that line's bytes
    // stand. The key is kept as written, with no escapes decoded.
    std::string_view key;
    std::string_view raw;  // a string's contents without its quotes, or the value's text
    bool isString = false;
    bool escaped = false;  // a string with backslash escapes in it
};

// The fields go into a fixed array on the caller's stack, so that scanning a line allocates
// nothing. A line with a 97th field is refused as a whole, not cut short.
constexpr int kMaxFields = 96;

// Gives the index of the first byte that is not JSON white space, or s.size() when there is none.
// Callers must therefore check the result against the size before they read there.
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
    // The bytes are only scanned here, not decoded: the caller learns through escaped whether
    // stringValue has work to do, and most plain strings can then be copied in one go.
    const char *data = s.data();
    const std::size_t size = s.size();
    while (i < size) {
        const char c = data[i];
        if (c == '"')
            return i + 1;
        if (c == '\\') {
            escaped = true;
            // The escaped character is stepped over unseen, so that \" does not end the string. A
            // backslash as the last byte moves i past the end, which stops the loop and gives
            // npos.
            i += 2;
            continue;
        }
        // JSON allows no raw control character in a string. The cast matters where char is signed:
        // bytes of a UTF-8 sequence would be negative there and would count as below 0x20.
        if (static_cast<unsigned char>(c) < 0x20)
            return std::string_view::npos;
        ++i;
    }
    return std::string_view::npos;
}

// Skips one nested array or object, from its opening bracket.
std::size_t skipNested(std::string_view s, std::size_t i)
{
    // The value is not taken apart, only its end is sought. For "[1,[2]]" the depth goes 1, 2, 1,
    // 0, and the index after the last bracket is returned.
    int depth = 0;
    while (i < s.size()) {
        const char c = s[i];
        // Strings are passed over whole, so that a bracket inside one, as in ["a]"], does not
        // change the depth.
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
    // An empty object is dealt with first, because the loop below insists on a key at its start.
    // It succeeds with a count of 0.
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
        // keyEnd lies after the closing quote and i on the opening one, so two quotes come off. In
        // {"ab":1} i is 1 and keyEnd is 5, which gives the 2 bytes from index 2.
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
            // A nested value is kept as its raw text with the brackets. fieldText looks at the
            // first byte to tell the journal's byte arrays from other values.
            valueEnd = skipNested(s, i);
            if (valueEnd == std::string_view::npos)
                return false;
            field.raw = s.substr(i, valueEnd - i);
        } else {
            // A number, true, false or null runs up to a comma, brace or space. Its text is not
            // checked here; the reader that wants the value decides whether it is of the right
            // kind.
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
        // After the closing brace only white space may follow, so two objects on one line, or a
        // line with text after the object, are refused.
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
    // The output is emptied first, so a reused string never keeps old text. When a bad escape
    // makes this return false, the part decoded so far is left in out.
    out.clear();
    // The usual case: without a backslash the raw bytes already are the text.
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
        // Moves on to the character after the backslash; the loop's own ++i then steps over that
        // one.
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
            // Leaves i on the last hex digit, since the loop's ++i makes the final step.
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
                // A low half that comes first has nothing to pair with.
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
    // The longest accepted number, nineteen nines, is still below 2^64, so the multiplication
    // below cannot overflow. A sign, a point or an exponent fails the digit test.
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
    // Starts after the opening bracket, which fieldText has already seen. "[72,105]" gives "Hi",
    // and "[]" gives an empty text and true.
    std::size_t i = 1;
    while (i < raw.size()) {
        i = skipSpace(raw, i);
        if (i < raw.size() && raw[i] == ']')
            return true;
        unsigned value = 0;
        std::size_t start = i;
        while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9')
            value = value * 10 + static_cast<unsigned>(raw[i++] - '0');
        // Refuses anything that is not a number, such as a nested array or a minus sign, and a
        // number that does not fit one byte.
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
    // Walking from the back makes the last of two equal keys the first one found. The keys are
    // compared as they stand in the line.
    for (int k = count; k-- > 0;)
        if (fields[k].key == key)
            return &fields[k];
    return nullptr;
}

// Takes a null field, so the result of findField can be passed straight in. In that case out is
// left as it was, which is why callers clear their text themselves when this returns false.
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

// Does not ask whether the value was quoted, because the journal's JSON writes its numbers as
// strings: 42 and "42" read alike. A missing field gives false.
bool fieldNumber(const Field *field, std::uint64_t &value)
{
    return field != nullptr && unsignedValue(field->raw, value);
}

// The fields about one mutex, under the store's or the journal's keys; a
// value of the wrong kind counts as not said.
void mutexFields(const Field *fields, int count, Entry &entry, bool journal)
{
    const Field *mutex = findField(fields, count, journal ? "TQ_MUTEX" : "mutex");
    entry.hasMutex = mutex != nullptr && fieldText(mutex, entry.mutex);
    // A failed read can leave old or half decoded text in entry.mutex, so it is emptied whenever
    // hasMutex is false.
    if (!entry.hasMutex)
        entry.mutex.clear();
    std::uint64_t number = 0;
    // The value -1 stands for not said. The bound of 2^62 keeps the number well within int64_t
    // before the cast.
    entry.waitedMs = fieldNumber(findField(fields, count, journal ? "TQ_WAITED_MS" : "waitedMs"), number) &&
                             number < (std::uint64_t(1) << 62)
                         ? static_cast<std::int64_t>(number)
                         : -1;
    // Three states: 1 for yes, 0 for no and -1 for not said. The raw text is compared, so the bare
    // word true and the quoted "1" both count as yes.
    entry.abandoned = -1;
    if (const Field *abandoned = findField(fields, count, journal ? "TQ_ABANDONED" : "abandoned")) {
        const std::string_view raw = abandoned->raw;
        if (raw == "true" || raw == "1")
            entry.abandoned = 1;
        else if (raw == "false" || raw == "0")
            entry.abandoned = 0;
    }
}

// ------------------------------------------------------------ time

using textlayer::daysFromCivil;

// Reads exactly count digits starting at index at. The length is checked here, so callers may ask
// for a place beyond the end and simply get false.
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
    // The length test must come first: the fixed positions read after it all lie within the first
    // 15 characters.
    if (s.size() < 15 || s[3] != ' ' || s[6] != ' ' || s[9] != ':' || s[12] != ':')
        return false;
    int month = -1;
    for (int m = 0; m < 12; ++m)
        if (s.compare(0, 3, kMonths[m]) == 0)
            month = m;
    unsigned day, hour, minute, second;
    // A day below ten is padded with a space, as in "Jan  5", so only the one digit at index 5 is
    // read; "Jan 15" has two digits from index 4.
    const bool padded = s[4] == ' ';
    if (month < 0 || !digits(s, padded ? 5 : 4, padded ? 1 : 2, day) || !digits(s, 7, 2, hour) ||
        !digits(s, 10, 2, minute) || !digits(s, 13, 2, second))
        return false;
    time_t reference = static_cast<time_t>(referenceMs / 1000);
    struct tm now = *std::localtime(&reference);
    // The line names no year. With a reference of 2 January 2025, "Dec 31 23:59:59" is first tried
    // as December 2025, which is more than a day ahead, and then taken as December 2024.
    for (int yearBack = 0; yearBack < 2; ++yearBack) {
        // Built anew for each try, because mktime rewrites the fields it is given.
        struct tm when = {};
        when.tm_year = now.tm_year - yearBack;
        when.tm_mon = month;
        when.tm_mday = static_cast<int>(day);
        when.tm_hour = static_cast<int>(hour);
        when.tm_min = static_cast<int>(minute);
        when.tm_sec = static_cast<int>(second);
        // Lets mktime find out whether summer time held at that moment.
        when.tm_isdst = -1;
        const time_t seconds = std::mktime(&when);
        if (seconds == static_cast<time_t>(-1))
            return false;
        timeMs = static_cast<std::int64_t>(seconds) * 1000;
        if (timeMs <= referenceMs + 86400000)
            return true;
    }
    // The year before is the last guess, so its time stands without a further test.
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
    // The upper case key MESSAGE marks a journal line; the store writes "message". The comparison
    // is exact, so the two shapes cannot be mixed up.
    if (const Field *message = findField(fields, count, "MESSAGE")) {
        // The journal's export: the syslog identifier is the facility.
        if (!fieldText(findField(fields, count, "SYSLOG_IDENTIFIER"), text) || text != "TQLog")
            return LineKind::other;
        // Looked at only after the identifier, so that another program's line counts as other even
        // when its message cannot be read.
        if (!fieldText(message, entry.message))
            return LineKind::notAnEntry;
        // The source timestamp is when the sender made the entry, the other when the journal
        // received it, so the first is preferred. Both are in microseconds, hence the division by
        // 1000 below.
        const Field *time = findField(fields, count, "_SOURCE_REALTIME_TIMESTAMP");
        if (time == nullptr)
            time = findField(fields, count, "__REALTIME_TIMESTAMP");
        if (!fieldNumber(time, number))
            return LineKind::notAnEntry;
        entry.timeMs = static_cast<std::int64_t>(number / 1000);
        const Field *pid = findField(fields, count, "_PID");
        if (pid == nullptr)
            pid = findField(fields, count, "SYSLOG_PID");
        // A process id of 0 stands for not said, unlike the thread, where -1 does.
        entry.pid = fieldNumber(pid, number) ? static_cast<std::uint32_t>(number) : 0;
        entry.thread = -1;
        // The thread may come under several keys. They are tried in this order and the first that
        // holds a number wins; one with another kind of value is passed over.
        for (const char *key : {"TID", "TQLOG_THREAD", "THREAD", "_TID"})
            if (fieldNumber(findField(fields, count, key), number)) {
                entry.thread = static_cast<std::int64_t>(number);
                break;
            }
        if (!fieldText(findField(fields, count, "_COMM"), entry.program))
            entry.program.clear();
        mutexFields(fields, count, entry, true);
        return LineKind::entry;
    }
    const Field *message = findField(fields, count, "message");
    if (message == nullptr)
        return LineKind::notAnEntry;
    // A line without a readable facility is no entry at all, while one with another facility is a
    // proper entry of someone else.
    if (!fieldText(findField(fields, count, "facility"), text))
        return LineKind::notAnEntry;
    if (text != "TQLog")
        return LineKind::other;
    // The order counts: text held the facility until here and is now filled with the time before
    // parseIsoTime reads it. The last call leaves the process id in number for the next statement.
    if (!fieldText(message, entry.message) || !fieldText(findField(fields, count, "time"), text) ||
        !parseIsoTime(text, entry.timeMs) || !fieldNumber(findField(fields, count, "pid"), number))
        return LineKind::notAnEntry;
    entry.pid = static_cast<std::uint32_t>(number);
    entry.thread = fieldNumber(findField(fields, count, "thread"), number) ? static_cast<std::int64_t>(number) : -1;
    if (!fieldText(findField(fields, count, "process"), entry.program))
        entry.program.clear();
    mutexFields(fields, count, entry, false);
    return LineKind::entry;
}

// "[<PRI>]TIME [HOST ]TAG[PID]: TEXT", TIME either "Mmm dd hh:mm:ss" or ISO
// 8601 (as rsyslog writes by default).
LineKind parseSyslog(std::string_view line, Entry &entry, std::int64_t referenceMs)
{
    std::size_t i = 0;
    if (!line.empty() && line[0] == '<') {
        // The priority has at most three digits, so in "<191>" the bracket is at index 4, the
        // furthest place accepted. The priority itself is not used.
        const std::size_t close = line.find('>');
        if (close == std::string_view::npos || close > 4)
            return LineKind::notAnEntry;
        i = close + 1;
    }
    std::string_view rest = line.substr(i);
    // Dashes at 4 and 7 tell an ISO date from the "Mmm dd" form, where index 4 holds the day's
    // first digit or its padding.
    if (rest.size() >= 10 && rest[4] == '-' && rest[7] == '-') {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos || !parseIsoTime(rest.substr(0, space), entry.timeMs))
            return LineKind::notAnEntry;
        rest = rest.substr(space + 1);
    } else {
        if (!parseSyslogTime(rest, referenceMs, entry.timeMs))
            return LineKind::notAnEntry;
        // The short time always takes 15 characters; the space after it goes too when there is
        // one.
        rest = rest.substr(rest.size() > 15 && rest[15] == ' ' ? 16 : 15);
    }
    // The tag ends with ':'; a word before it that does not is the host.
    std::size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    if (word.empty())
        return LineKind::notAnEntry;
    // For "box TQLog[12]: hi" the first word is "box", so the next word is taken as the tag. Only
    // one such word is skipped.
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
        // In "TQLog[12]" the bracket is at 5 and the size is 9, so 9 - 5 - 2 = 2 characters, "12",
        // are read. A tag without brackets is accepted and leaves pid at 0.
        if (tag.back() != ']' || !unsignedValue(tag.substr(bracket + 1, tag.size() - bracket - 2), pid))
            return LineKind::notAnEntry;
        tag = tag.substr(0, bracket);
    }
    if (tag != "TQLog")
        return LineKind::other;
    entry.pid = static_cast<std::uint32_t>(pid);
    // A syslog line says nothing of these, so each is set to its not said value. Otherwise an
    // entry reused from line to line would keep what an earlier one said.
    entry.thread = -1;
    entry.program.clear();
    entry.hasMutex = false;
    entry.mutex.clear();
    entry.waitedMs = -1;
    entry.abandoned = -1;
    // Just the one space after the tag is removed; further spaces belong to the message. A line
    // that ends with its tag has an empty message.
    const std::string_view text = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    entry.message.assign(text.data(), text.size());
    return LineKind::entry;
}

}  // namespace

// The first byte that is not white space chooses the reader. The entry is complete only when
// LineKind::entry comes back: on other results some of its fields may already have been
// overwritten.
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
    // Hour, minute and second start at 0, so a date alone means its midnight.
    unsigned year, month, day, hour = 0, minute = 0, second = 0;
    // The first digits call ensures only four characters; the size test after it must stand before
    // s[4] and s[7] are read.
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
            // Second 60 is let through for leap seconds; in the sum below it becomes the first
            // second of the next minute.
            if (!digits(s, i + 1, 2, second) || second > 60)
                return false;
            i += 3;
            if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
                ++i;
                // The first digit counts 100 ms, the next 10, then 1, after which scale is 0 and
                // further digits add nothing: ".1234" gives 100 + 20 + 3 = 123.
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
    // Stays 0 for "Z" and also when no zone is given, so a time without a zone is read as UTC.
    std::int64_t offsetMinutes = 0;
    if (i < s.size()) {
        if (s[i] == 'Z' || s[i] == 'z') {
            ++i;
        } else if (s[i] == '+' || s[i] == '-') {
            unsigned offsetHour, offsetMinute;
            // Tells "+05:30" from "+0530": the minutes begin at i + 4 or i + 3, and the zone takes
            // 6 or 5 characters.
            const bool colon = i + 3 < s.size() && s[i + 3] == ':';
            if (!digits(s, i + 1, 2, offsetHour) || !digits(s, i + (colon ? 4 : 3), 2, offsetMinute))
                return false;
            offsetMinutes = (offsetHour * 60 + offsetMinute) * (s[i] == '-' ? -1 : 1);
            i += colon ? 6 : 5;
        }
    }
    // Each part above moved i over what it read, so anything left over, such as a second zone or a
    // stray word, makes the text invalid.
    if (i != s.size())
        return false;
    const std::int64_t days = daysFromCivil(year, month, day);
    timeMs = ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms - offsetMinutes * 60000;
    return true;
}

void appendIsoTime(std::string &out, std::int64_t timeMs)
{
    // putIsoTime moves at forward over what it writes, so the distance from text is the length. No
    // terminating zero is needed.
    char text[textlayer::kIsoTimeBound];
    char *at = text;
    textlayer::putIsoTime(at, timeMs);
    out.append(text, static_cast<std::size_t>(at - text));
}

std::string isoTime(std::int64_t timeMs)
{
    std::string text;
    appendIsoTime(text, timeMs);
    return text;
}

namespace {

// The local time's offset from UTC at utcSeconds, in seconds.
long localOffsetSeconds(std::int64_t utcSeconds)
{
    const time_t at = static_cast<time_t>(utcSeconds);
    const struct tm *local = std::localtime(&at);
    if (local == nullptr)
        return 0;
    // The local clock reading is counted as if it were UTC, and what it is ahead of the true time
    // is the offset. Where the clock shows 01:00 at second 0, asUtc is 3600, and so is the result.
    const std::int64_t asUtc =
        ((daysFromCivil(local->tm_year + 1900, static_cast<unsigned>(local->tm_mon + 1),
                        static_cast<unsigned>(local->tm_mday)) * 24 + local->tm_hour) * 60 + local->tm_min) * 60 +
        local->tm_sec;
    return static_cast<long>(asUtc - utcSeconds);
}

// Rounds down, where C++ division rounds towards zero: -1500 by 1000 gives -2, not -1. Times
// before 1970 need this to fall into the right second and quarter.
std::int64_t floorDiv(std::int64_t value, std::int64_t by)
{
    return value / by - (value % by != 0 && (value < 0) != (by < 0) ? 1 : 0);
}

}  // namespace

void appendShownTime(std::string &out, std::int64_t timeMs, bool utc)
{
    if (utc) {
        appendIsoTime(out, timeMs);
        return;
    }
    // Offsets change on quarter hours at the finest: one look per quarter.
    thread_local std::int64_t cachedQuarter = INT64_MIN;
    // The cache is kept per thread, so threads do not disturb each other. Its starting quarter,
    // INT64_MIN, can never come out of the division below, so the first call always looks the
    // offset up.
    thread_local long cachedOffset = 0;
    const std::int64_t quarter = floorDiv(timeMs, 900000);
    if (quarter != cachedQuarter) {
        cachedOffset = localOffsetSeconds(floorDiv(timeMs, 1000));
        cachedQuarter = quarter;
    }
    // The time is moved by the offset so that the UTC writer puts out the local clock reading. The
    // ending it adds is then replaced by the true offset.
    appendIsoTime(out, timeMs + static_cast<std::int64_t>(cachedOffset) * 1000);
    out.pop_back();  // the "Z"
    // The sign is written apart, so the division works on a positive number: 19800 seconds are 330
    // minutes and give "+05:30", while -12600 gives "-03:30".
    const long minutes = (cachedOffset < 0 ? -cachedOffset : cachedOffset) / 60;
    // Room for any long the compiler can see, though an offset is at most 26 hours.
    char offset[48];
    std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", cachedOffset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out += offset;
}

std::string shownTime(std::int64_t timeMs, bool utc)
{
    std::string text;
    appendShownTime(text, timeMs, utc);
    return text;
}

namespace {

// Changes ASCII letters only and ignores the locale. The length stays the same, so a position in
// the lowered copy is also one in the original, which parseUserTime relies on.
std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Removes spaces only, not tabs, and returns a view into the same text, which must outlive it.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// Local midnight of the day daysFromToday after today.
bool localMidnight(std::int64_t nowMs, int daysFromToday, std::int64_t &timeMs)
{
    const time_t now = static_cast<time_t>(floorDiv(nowMs, 1000));
    const struct tm *local = std::localtime(&now);
    if (local == nullptr)
        return false;
    // Copied out, because localtime returns shared storage that a later time call may overwrite.
    struct tm day = *local;
    // The day may leave the month's range: 1 March with -1 becomes day 0, which mktime turns into
    // the last day of February.
    day.tm_mday += daysFromToday;
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    // Today's summer time flag may not hold on the other day, so mktime is left to work it out.
    day.tm_isdst = -1;
    const time_t seconds = std::mktime(&day);
    if (seconds == static_cast<time_t>(-1))
        return false;
    timeMs = static_cast<std::int64_t>(seconds) * 1000;
    return true;
}

// A span as systemd writes one: "1h", "30min", "2 days", "1h 30min", "90"
// (seconds), in milliseconds.
bool parseSpan(std::string_view text, std::int64_t &ms)
{
    struct Unit {
        const char *word;
        double ms;
    };
    // A month counts as 30.4375 days and a year as 365.25, so spans of these are averages and do
    // not follow the calendar.
    static const Unit units[] = {
        {"usec", 0.001}, {"us", 0.001}, {"msec", 1}, {"ms", 1}, {"seconds", 1000}, {"second", 1000},
        {"sec", 1000}, {"s", 1000}, {"minutes", 60000}, {"minute", 60000}, {"min", 60000}, {"m", 60000},
        {"hours", 3600000}, {"hour", 3600000}, {"hr", 3600000}, {"h", 3600000}, {"days", 86400000},
        {"day", 86400000}, {"d", 86400000}, {"weeks", 604800000}, {"week", 604800000}, {"w", 604800000},
        {"months", 2629800000.0}, {"month", 2629800000.0}, {"years", 31557600000.0}, {"year", 31557600000.0},
        {"y", 31557600000.0}};
    // Each round reads a number and its unit and adds them up: "1h 30min" gives 3600000 + 1800000
    // = 5400000. The caller's ms is written only on success.
    double total = 0;
    std::size_t i = 0;
    bool any = false;
    while (true) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        if (i == text.size())
            break;
        const std::size_t start = i;
        while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.'))
            ++i;
        if (i == start || i - start > 15)
            return false;
        const double number = std::atof(std::string(text.substr(start, i - start)).c_str());
        while (i < text.size() && text[i] == ' ')
            ++i;
        const std::size_t wordStart = i;
        while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z')))
            ++i;
        const std::string_view word = text.substr(wordStart, i - wordStart);
        double scale = 0;
        // The capital M must be caught before the table is searched, since lowering it would turn
        // a month into "m", a minute. A number without a unit counts seconds, so "90" gives 90000.
        if (word.empty())
            scale = 1000;
        else if (word == "M")
            scale = 2629800000.0;
        else
            for (const Unit &unit : units)
                if (lowered(word) == unit.word)
                    scale = unit.ms;
        // No unit has a scale of 0, so 0 here means that the word was not found.
        if (scale == 0)
            return false;
        total += number * scale;
        any = true;
    }
    // Empty text is no span. The upper bound keeps the total far inside int64_t before the cast,
    // which then drops any part of a millisecond: "500us" becomes 0.
    if (!any || total > 1e15)
        return false;
    ms = static_cast<std::int64_t>(total);
    return true;
}

}  // namespace

// The forms are tried from the most definite to the loosest: fixed words, "@" seconds, signed
// spans, " ago" and " left", and last a date or time. A form that does not fit falls through to
// the next, except after "@", where the text must be a number.
bool parseUserTime(std::string_view given, std::int64_t nowMs, std::int64_t &timeMs)
{
    const std::string_view text = trimmed(given);
    if (text.empty())
        return false;
    const std::string word = lowered(text);
    if (word == "now") {
        timeMs = nowMs;
        return true;
    }
    if (word == "today" || word == "yesterday" || word == "tomorrow")
        return localMidnight(nowMs, word == "today" ? 0 : word == "yesterday" ? -1 : 1, timeMs);
    std::int64_t span = 0;
    if (text[0] == '@') {
        // parseSpan reads a bare number as seconds, which is just what "@1700000000" needs. The
        // second test refuses units and spaces, so "@5min" is not taken for a moment in 1970.
        if (!parseSpan(text.substr(1), span) || text.find_first_not_of("0123456789.", 1) != std::string_view::npos)
            return false;
        timeMs = span;
        return true;
    }
    if ((text[0] == '-' || text[0] == '+') && parseSpan(text.substr(1), span)) {
        timeMs = nowMs + (text[0] == '-' ? -span : span);
        return true;
    }
    for (const char *suffix : {" ago", " left"}) {
        const std::size_t length = std::strlen(suffix);
        if (word.size() > length && word.compare(word.size() - length, length, suffix) == 0 &&
            parseSpan(text.substr(0, text.size() - length), span)) {
            // The letter after the space tells the two suffixes apart: " ago" goes back from now,
            // " left" forward.
            timeMs = nowMs + (suffix[1] == 'a' ? -span : span);
            return true;
        }
    }
    // A date and time, perhaps after a weekday ("Fri 2026-12-25 03:14").
    std::string_view rest = text;
    // Any leading word is dropped without being compared with the date, so the weekday is not
    // checked. A word with nothing after it is refused.
    if (!rest.empty() && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos)
            return false;
        rest = trimmed(rest.substr(space));
    }
    // A zone at the end: " UTC", "Z", "+01:00", "-0500".
    bool zoned = false;
    std::int64_t offsetMinutes = 0;
    const std::string restLower = lowered(rest);
    if (restLower.size() > 4 && restLower.compare(restLower.size() - 4, 4, " utc") == 0) {
        zoned = true;
        rest = trimmed(rest.substr(0, rest.size() - 4));
    } else if (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) {
        zoned = true;
        rest.remove_suffix(1);
    } else {
        const std::size_t sign = rest.find_last_of("+-");
        // The date's own dashes are at 4 and 7, so only a sign further on can begin a zone.
        // Without this, "2026-12-25" would lose its day to the search from the back.
        if (sign != std::string_view::npos && sign > 7) {
            const std::string_view zone = rest.substr(sign + 1);
            unsigned hours = 0, minutes = 0;
            const bool colon = zone.size() == 5 && zone[2] == ':';
            // Accepts "+01", "+0100" and "+01:00". Anything else after the sign leaves rest
            // untouched, and the parsing below has to deal with it.
            if ((zone.size() == 2 || zone.size() == 4 || colon) && digits(zone, 0, 2, hours) &&
                (zone.size() == 2 || digits(zone, colon ? 3 : 2, 2, minutes))) {
                zoned = true;
                offsetMinutes = (hours * 60 + minutes) * (rest[sign] == '-' ? -1 : 1);
                rest = trimmed(rest.substr(0, sign));
            }
        }
    }
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    // Remembers whether a date was given; if not, the time is placed on today once it has been
    // read.
    bool hasDate = false;
    std::size_t i = 0;
    if (rest.size() >= 10 && rest[4] == '-' && rest[7] == '-') {
        if (!digits(rest, 0, 4, year) || !digits(rest, 5, 2, month) || !digits(rest, 8, 2, day) || month < 1 ||
            month > 12 || day < 1 || day > 31)
            return false;
        hasDate = true;
        i = 10;
        if (i < rest.size()) {
            if (rest[i] != ' ' && rest[i] != 'T')
                return false;
            ++i;
        }
    }
    if (i < rest.size()) {
        if (!digits(rest, i, 2, hour) || i + 2 >= rest.size() || rest[i + 2] != ':' || !digits(rest, i + 3, 2, minute) ||
            hour > 23 || minute > 59)
            return false;
        i += 5;
        if (i < rest.size() && rest[i] == ':') {
            if (!digits(rest, i + 1, 2, second) || second > 60)
                return false;
            i += 3;
            if (i < rest.size() && (rest[i] == '.' || rest[i] == ',')) {
                std::int64_t scale = 100;
                const std::size_t start = ++i;
                while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
                    fraction += (rest[i] - '0') * scale;
                    scale /= 10;
                    ++i;
                }
                if (i == start)
                    return false;
            }
        }
    } else if (!hasDate) {
        // Neither a date nor a time is left, as in "Fri Z", where the weekday and the zone were
        // all there was.
        return false;
    }
    if (i != rest.size())
        return false;
    if (!hasDate) {
        // A time of today, in the zone it names or else local.
        const std::int64_t shifted = nowMs + (zoned ? offsetMinutes * 60000 : 0);
        // With a named zone the clock is moved by its offset first, so that gmtime gives the date
        // there. At 23:30 UTC with "+01:00" it is already 00:30 of the next day, and that day is
        // used.
        const time_t now = static_cast<time_t>(floorDiv(shifted, 1000));
        const struct tm *today = zoned ? std::gmtime(&now) : std::localtime(&now);
        if (today == nullptr)
            return false;
        year = static_cast<unsigned>(today->tm_year + 1900);
        month = static_cast<unsigned>(today->tm_mon + 1);
        day = static_cast<unsigned>(today->tm_mday);
    }
    // A known offset needs plain arithmetic only. The way below goes through mktime, because the
    // offset of a local time depends on its date.
    if (zoned) {
        timeMs = ((daysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + fraction -
                 offsetMinutes * 60000;
        return true;
    }
    struct tm local = {};
    local.tm_year = static_cast<int>(year) - 1900;
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    local.tm_isdst = -1;
    const time_t seconds = std::mktime(&local);
    if (seconds == static_cast<time_t>(-1))
        return false;
    // mktime knows whole seconds only, so the fraction is added afterwards.
    timeMs = static_cast<std::int64_t>(seconds) * 1000 + fraction;
    return true;
}

// ------------------------------------------------------------ lines

namespace {
// The largest chunk a reader may be set to, and the least room given for a read once the buffer
// already holds a whole chunk.
constexpr std::size_t kChunk = 1 << 20;
// A line that reaches this many bytes with no line end in the buffer is cut here by next().
constexpr std::size_t kLongestLine = 1 << 20;
}  // namespace

// The chunk size is held between 4096 and kChunk. Nothing is read and no buffer is made until
// fill() is first called.
LineReader::LineReader(std::unique_ptr<ByteStream> stream, std::size_t chunkBytes)
    : stream_(std::move(stream)), chunk_(chunkBytes < 4096 ? 4096 : chunkBytes > kChunk ? kChunk : chunkBytes)
{
}

// Moves the unread bytes to the front of a new buffer. The capacity must be at least end_ -
// begin_. Views of lines handed out before point into the old storage and end with it.
void LineReader::reallocate(std::size_t capacity)
{
    std::unique_ptr<char[]> moved(capacity > 0 ? new char[capacity] : nullptr);
    if (end_ > begin_)
        std::memcpy(moved.get(), buffer_.get() + begin_, end_ - begin_);
    // The offsets become relative to the new front. begin_ must be set to 0 last, since the copy
    // and both subtractions still use its old value.
    end_ -= begin_;
    scanFrom_ -= begin_;
    begin_ = 0;
    buffer_ = std::move(moved);
    capacity_ = capacity;
}

// Only the stream is finished here: bytes still in the buffer remain for next() to hand on. atEnd_
// must be set along with the reset, because it keeps fill() from using the stream that is gone.
void LineReader::closeAtEnd()
{
    atEnd_ = true;
    stream_.reset();
    // A buffer much larger than what is left to hand on (a chunk's end, a
    // file smaller than the size it said) gives the rest back.
    if (capacity_ - (end_ - begin_) > 256)
        reallocate(end_ - begin_);
}

// Reads more bytes behind those not yet handed on. True means that next() should look again; false
// means the end or an error, though part of a last line may still be in the buffer.
bool LineReader::fill()
{
    if (atEnd_)
        return false;
    // The part of a line not yet handed on is brought to the front, which frees the space behind
    // it. Source and target may overlap, hence memmove.
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        scanFrom_ -= begin_;
        begin_ = 0;
    }
    // A line longer than a chunk makes room for itself, up to the limit.
    std::size_t room = end_ >= chunk_ ? std::max(chunk_, kChunk) : chunk_;
    // What is left of a file of known size, and one byte more to find its
    // end in the same read: a small file costs its own size and one read.
    const long long size = stream_->size();
    bool rest = false;
    // A negative size means it is not known. For a file of 10000 bytes and a larger chunk the room
    // is 10001: the read brings 10000, which is short and matches the size, so the end is known
    // after one read.
    if (size >= 0 && static_cast<unsigned long long>(size) >= readBytes_ &&
        static_cast<unsigned long long>(size) - readBytes_ < room) {
        room = static_cast<std::size_t>(static_cast<unsigned long long>(size) - readBytes_) + 1;
        rest = true;
    }
    // A read fills what is free behind the part of a line carried over; the
    // buffer is made larger only when that is under half a read (a long
    // line), or too small for the rest of the file.
    if (capacity_ - end_ < (rest ? room : room / 2))
        reallocate(end_ + room);
    // All the free space is offered, which can be more than room when an earlier, larger buffer is
    // still in use.
    const std::size_t asked = capacity_ - end_;
    long count = stream_->read(buffer_.get() + end_, asked);
    if (count < 0) {
        // The error is fetched from the stream, so the stream is kept here and only atEnd_ is set.
        error_ = stream_->error();
        atEnd_ = true;
        return false;
    }
    if (count == 0) {
        closeAtEnd();
        return false;
    }
    end_ += static_cast<std::size_t>(count);
    readBytes_ += static_cast<std::uint64_t>(count);
    // Only a regular file's short read hints at the end. A pipe returns what it has at the moment,
    // and more may follow.
    if (static_cast<std::size_t>(count) < asked && stream_->regular()) {
        // A file's short read is mostly its end. When it brings the bytes
        // read to the file's size at opening, it is; otherwise a second read
        // says so.
        if (size < 0 || readBytes_ != static_cast<unsigned long long>(size)) {
            count = stream_->read(buffer_.get() + end_, capacity_ - end_);
            if (count < 0) {
                error_ = stream_->error();
                atEnd_ = true;
                // The first read did bring bytes, so they are still reported. The error is already
                // noted, and the next call stops at atEnd_.
                return true;
            }
            if (count > 0) {
                end_ += static_cast<std::size_t>(count);
                readBytes_ += static_cast<std::uint64_t>(count);
                return true;
            }
        }
        closeAtEnd();
    }
    return true;
}

// Loads the first bytes before next() is called, so the wait for them can be taken earlier. Once
// something has been read it does nothing.
void LineReader::readAhead()
{
    if (readBytes_ == 0 && end_ == 0)
        fill();
}

// The line is a view into the buffer and holds only until the next call, which may move or replace
// those bytes. It comes without its line end.
bool LineReader::next(std::string_view &line)
{
    while (true) {
        // Fetched anew in each round, because fill() may have put the bytes into another buffer.
        const char *data = buffer_.get();
        // An empty buffer may have no storage at all.
        const char *found = end_ > scanFrom_
                                ? static_cast<const char *>(std::memchr(data + scanFrom_, '\n', end_ - scanFrom_))
                                : nullptr;
        if (found != nullptr) {
            const std::size_t at = static_cast<std::size_t>(found - data);
            const std::size_t start = begin_;
            // scanFrom_ marks how far the search for a line end has come. A line that arrives over
            // several reads is thus not searched again from its start each time.
            begin_ = scanFrom_ = at + 1;
            // This line end belongs to a long line whose first part was handed on and counted
            // already, so the tail is dropped without raising lineNumber_.
            if (skipping_) {
                skipping_ = false;
                continue;
            }
            std::size_t length = at - start;
            // Takes off the carriage return of a Windows line end; a line of just "\r\n" becomes
            // empty.
            if (length > 0 && data[start + length - 1] == '\r')
                --length;
            ++lineNumber_;
            line = std::string_view(data + start, length);
            return true;
        }
        if (skipping_) {
            // Still inside the long line: everything in the buffer is dropped, so the buffer need
            // not grow for the part that is skipped.
            begin_ = scanFrom_ = end_;
        } else if (end_ - begin_ >= kLongestLine) {
            // Too long for a log line: its first part is handed on, the rest
            // is skipped up to its line end.
            ++lineNumber_;
            line = std::string_view(data + begin_, kLongestLine);
            // Whatever the buffer holds beyond the handed on part is given up as well. The bytes
            // themselves stay in place until the next call, so the view remains good.
            begin_ = scanFrom_ = end_;
            skipping_ = true;
            return true;
        } else {
            scanFrom_ = end_;
        }
        if (!fill()) {
            // The last line may lack a line end and is handed on here. The buffer is asked for
            // again, since closeAtEnd() may have replaced it and data would then be stale. The
            // tail of a long line is not handed on.
            if (!skipping_ && end_ > begin_) {
                ++lineNumber_;
                line = std::string_view(buffer_.get() + begin_, end_ - begin_);
                begin_ = scanFrom_ = end_;
                return true;
            }
            return false;
        }
    }
}

}  // namespace tqlog
