// This file contains the portable wording of an entry: the ISO 8601 time and
// the store's JSON line.
#include "KSEntry.h"

#include <cstdio>

#include <TextLayer/Utf.h>

namespace kestrum {

namespace {

// Whether an ASCII byte goes into a JSON string as it is.
inline bool plainJSONByte(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Appends text as a JSON string, quotes included, spelled as nlohmann-json's
// compact dump spells it (fuzz/StoreLineFuzzer.cpp holds the two together):
// the short escapes for quote, backslash, backspace, form feed, line feed,
// carriage return and tab, "\u00xx" in lower-case hex for the other control
// characters, every other character as its UTF-8 bytes, and U+FFFD for each
// ill-formed subpart.
void appendJSONString(std::string &out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Runs that need no change (plain ASCII and well-formed sequences) are
    // copied whole: most texts are one such run.
    size_t copied = 0;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (plainJSONByte(c)) {
            ++i;
            continue;
        }
        size_t skip = 1;
        if (c >= 0x80) {
            std::int32_t codePoint;
            skip = textlayer::decodeUtf8(reinterpret_cast<const std::uint8_t *>(text.data()) + i, text.size() - i,
                                         codePoint);
            if (codePoint >= 0) {
                i += skip;
                continue;
            }
        }
        out.append(text.data() + copied, i - copied);
        if (c >= 0x80) {
            out.append(textlayer::kReplacementUtf8);
        } else {
            char escape = 0;
            switch (c) {
            case '"': escape = '"'; break;
            case '\\': escape = '\\'; break;
            case '\b': escape = 'b'; break;
            case '\f': escape = 'f'; break;
            case '\n': escape = 'n'; break;
            case '\r': escape = 'r'; break;
            case '\t': escape = 't'; break;
            default: break;
            }
            if (escape != 0) {
                const char pair[2] = {'\\', escape};
                out.append(pair, 2);
            } else {
                const char unicode[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(unicode, 6);
            }
        }
        i += skip;
        copied = i;
    }
    out.append(text.data() + copied, text.size() - copied);
    out.push_back('"');
}

// Appends value's decimal digits.
void appendDecimal(std::string &out, std::uint64_t value)
{
    char digits[20];
    size_t first = sizeof digits;
    do {
        digits[--first] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(digits + first, sizeof digits - first);
}

// Appends value as exactly width digits, with leading zeros.
void appendDigits(std::string &out, int value, int width)
{
    char digits[4];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<size_t>(width));
}

}  // namespace

namespace {

void appendISOTime(std::string &out, std::int64_t timeMs)
{
    // Floor division, so that times before 1970 still land on the right day.
    std::int64_t days = timeMs / 86400000;
    std::int64_t msOfDay = timeMs % 86400000;
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar),
    // counted in 400-year eras that start on 1 March.
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t dayOfEra = z - era * 146097;
    std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    if (year >= 0 && year <= 9999) {
        appendDigits(out, static_cast<int>(year), 4);
    } else {
        char wide[24];
        std::snprintf(wide, sizeof wide, "%04lld", year);
        out.append(wide);
    }
    out.push_back('-');
    appendDigits(out, month, 2);
    out.push_back('-');
    appendDigits(out, day, 2);
    out.push_back('T');
    appendDigits(out, static_cast<int>(msOfDay / 3600000), 2);
    out.push_back(':');
    appendDigits(out, static_cast<int>(msOfDay / 60000 % 60), 2);
    out.push_back(':');
    appendDigits(out, static_cast<int>(msOfDay / 1000 % 60), 2);
    out.push_back('.');
    appendDigits(out, static_cast<int>(msOfDay % 1000), 3);
    out.push_back('Z');
}

}  // namespace

std::string isoTime(std::int64_t timeMs)
{
    std::string time;
    appendISOTime(time, timeMs);
    return time;
}

std::string storeLine(const EntryRecord &entry)
{
    std::string line;
    // The fixed part (keys, time, ids, level) takes under 120 bytes; escapes
    // may still make the line grow once.
    line.reserve(120 + entry.process.size() + entry.facility.size() + entry.text.size());
    line.append("{\"time\":\"");
    appendISOTime(line, entry.timeMs);
    line.append("\",\"pid\":");
    appendDecimal(line, entry.processId);
    line.append(",\"thread\":");
    appendDecimal(line, entry.threadId);
    line.append(",\"process\":");
    appendJSONString(line, entry.process);
    line.append(",\"facility\":");
    appendJSONString(line, entry.facility);
    line.append(",\"level\":");
    // Negative only in principle: the interface takes severities 0-7.
    if (entry.severity < 0)
        line.push_back('-');
    appendDecimal(line, entry.severity < 0 ? 0u - static_cast<std::uint64_t>(entry.severity)
                                           : static_cast<std::uint64_t>(entry.severity));
    line.append(",\"message\":");
    appendJSONString(line, entry.text);
    line.append("}\n");
    return line;
}

}  // namespace kestrum
