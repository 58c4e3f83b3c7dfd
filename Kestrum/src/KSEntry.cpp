// This file contains the portable wording of an entry: the ISO 8601 time and
// the store's JSON line.
#include "KSEntry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <TextLayer/IsoTime.h>
#include <TextLayer/Utf.h>

namespace kestrum {

namespace {

// Whether an ASCII byte goes into a JSON string as it is.
inline bool plainJSONByte(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Whether the eight bytes at bytes all go into a JSON string as they are:
// none is above 0x7F, a control character, '"' or '\\' (a byte equal to one
// of those two is a zero byte of the word XORed with it). A word that fails
// is looked at byte by byte.
inline bool plainJSONWord(const char *bytes)
{
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    const std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t highs = 0x8080808080808080ull;
    auto hasZero = [&](std::uint64_t w) { return ((w - ones) & ~w & highs) != 0; };
    if ((word & highs) != 0)
        return false;  // a byte above 0x7F
    // A byte below 0x20: one that stays below 0x80 after 0x60 is added.
    if (((word + 0x6060606060606060ull) & highs) != highs)
        return false;
    return !hasZero(word ^ (ones * '"')) && !hasZero(word ^ (ones * '\\'));
}

// Every writer below puts its bytes at at and moves it past them, into a
// line sized beforehand for the most it can take: a line is put together
// without growing, copying or asking its string for room at every piece.
inline void put(char *&at, std::string_view text)
{
    // An empty view may point nowhere.
    if (text.empty())
        return;
    std::memcpy(at, text.data(), text.size());
    at += text.size();
}

// The most bytes putJSONString writes for text: each byte may become a
// six-byte "\u00xx", and the quotes.
constexpr size_t jsonBound(std::string_view text)
{
    return 2 + 6 * text.size();
}

// Puts text as a JSON string, quotes included, spelled as nlohmann-json's
// compact dump spells it (fuzz/StoreLineFuzzer.cpp holds the two together):
// the short escapes for quote, backslash, backspace, form feed, line feed,
// carriage return and tab, "\u00xx" in lower-case hex for the other control
// characters, every other character as its UTF-8 bytes, and U+FFFD for each
// ill-formed subpart.
void putJSONString(char *&at, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    *at++ = '"';
    // Runs that need no change (plain ASCII and well-formed sequences) are
    // copied whole: most texts are one such run.
    size_t copied = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Eight plain bytes at a time, the common case.
        if (i + 8 <= text.size() && plainJSONWord(text.data() + i)) {
            i += 8;
            continue;
        }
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
        put(at, text.substr(copied, i - copied));
        if (c >= 0x80) {
            put(at, textlayer::kReplacementUtf8);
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
                *at++ = '\\';
                *at++ = escape;
            } else {
                const char unicode[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                put(at, std::string_view(unicode, 6));
            }
        }
        i += skip;
        copied = i;
    }
    put(at, text.substr(copied));
    *at++ = '"';
}

// The most bytes putDecimal and putSigned write.
const size_t kDecimalBound = 21;

// Puts value's decimal digits.
void putDecimal(char *&at, std::uint64_t value)
{
    char digits[20];
    size_t first = sizeof digits;
    do {
        digits[--first] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put(at, std::string_view(digits + first, sizeof digits - first));
}

// Puts value's decimal digits, after a minus sign when it is negative.
void putSigned(char *&at, std::int64_t value)
{
    if (value < 0)
        *at++ = '-';
    putDecimal(at, value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value));
}

}  // namespace

std::string isoTime(std::int64_t timeMs)
{
    char text[textlayer::kIsoTimeBound];
    char *at = text;
    textlayer::putIsoTime(at, timeMs);
    return std::string(text, static_cast<size_t>(at - text));
}

std::string storeLine(const EntryRecord &entry)
{
    // The keys and punctuation take under 100 bytes, the numbers and the
    // time their bounds; every text is bounded by its escapes.
    size_t bound = 100 + textlayer::kIsoTimeBound + 3 * kDecimalBound + jsonBound(entry.process) + jsonBound(entry.facility) +
                   jsonBound(entry.text);
    for (std::size_t i = 0; i < entry.fieldCount; ++i)
        bound += 2 + jsonBound(entry.fields[i].key) + std::max(jsonBound(entry.fields[i].text), kDecimalBound);
    std::string line(bound, '\0');
    char *const start = &line[0];
    char *at = start;
    put(at, "{\"time\":\"");
    textlayer::putIsoTime(at, entry.timeMs);
    put(at, "\",\"pid\":");
    putDecimal(at, entry.processId);
    put(at, ",\"thread\":");
    putDecimal(at, entry.threadId);
    put(at, ",\"process\":");
    putJSONString(at, entry.process);
    put(at, ",\"facility\":");
    putJSONString(at, entry.facility);
    put(at, ",\"level\":");
    // Negative only in principle: the interface takes severities 0-7.
    putSigned(at, entry.severity);
    put(at, ",\"message\":");
    putJSONString(at, entry.text);
    for (std::size_t i = 0; i < entry.fieldCount; ++i) {
        const EntryField &field = entry.fields[i];
        *at++ = ',';
        putJSONString(at, field.key);
        *at++ = ':';
        switch (field.kind) {
        case EntryField::Kind::text: putJSONString(at, field.text); break;
        case EntryField::Kind::integer: putSigned(at, field.number); break;
        case EntryField::Kind::boolean: put(at, field.number != 0 ? "true" : "false"); break;
        }
    }
    put(at, "}\n");
    line.resize(static_cast<size_t>(at - start));
    return line;
}

std::string plainFieldValue(const EntryField &field, std::string_view no, std::string_view yes)
{
    switch (field.kind) {
    case EntryField::Kind::integer: {
        char digits[kDecimalBound];
        char *at = digits;
        putSigned(at, field.number);
        return std::string(digits, static_cast<size_t>(at - digits));
    }
    case EntryField::Kind::boolean: return std::string(field.number != 0 ? yes : no);
    case EntryField::Kind::text: break;
    }
    return field.text;
}

}  // namespace kestrum
