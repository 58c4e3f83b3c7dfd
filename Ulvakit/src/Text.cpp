// This file contains the framework's texts: literals, copies, views over the
// caller's bytes, their units, UTF-8 export and comparison.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <TextLayer/Utf.h>
#include "Value.h"

using namespace ulvakit;

// Holds a text in one of two forms, its own UTF-16 units or a view over UTF-8 bytes, and gives
// both the same unit-based interface. The create functions check the arguments and the encoding,
// then build a Text; readers turn a value into a Text with asText, check the span and fetch units
// through copyUnits, or read ASCII bytes or owned units in place. Literal texts are kept in a
// table keyed by address and guarded by one lock. Exceptions stop at the C functions, which then
// return a plain result such as nullptr or 0.
Text::Text(std::u16string ownUnits, bool isImmortal)
    : uk_value(UK_KIND_TEXT, isImmortal), own_(std::move(ownUnits)), length_(static_cast<uk_index>(own_.size()))
{
}

// The caller must have validated the bytes and measured unitCount and isAscii from them, since
// nothing is checked here. The bytes have to outlive the text; with freeBytes they belong to it.
Text::Text(const uint8_t *viewBytes, uk_index viewByteCount, uk_index unitCount, bool isAscii, bool freeBytes,
           bool isImmortal)
    : uk_value(UK_KIND_TEXT, isImmortal), bytes_(viewBytes), byteCount_(viewByteCount), length_(unitCount),
      view_(true), ascii_(isAscii), freeBytes_(freeBytes)
{
}

Text::~Text()
{
    // Set only for a view whose bytes were handed over, so they must come from malloc. Literal
    // texts pass false because their copy is kept by the table.
    if (freeBytes_)
        std::free(const_cast<uint8_t *>(bytes_));
}

// Units are found by position in an owned text or an ASCII view, but any other view is decoded
// from its first byte, so the cost there grows with start + count.
void Text::copyUnits(uk_index start, uk_index count, char16_t *out) const
{
    if (!view_) {
        own_.copy(out, static_cast<size_t>(count), static_cast<size_t>(start));
        return;
    }
    if (ascii_) {
        for (uk_index i = 0; i < count; ++i)
            out[i] = bytes_[start + i];
        return;
    }
    // The bytes were validated when the view was made, so every character decodes.
    uk_index unit = 0;
    // This sum cannot overflow for a range inside the text, which is why callers check the span
    // first.
    const uk_index end = start + count;
    for (size_t i = 0; i < static_cast<size_t>(byteCount_) && unit < end;) {
        int32_t codePoint;
        i += textlayer::decodeUtf8(bytes_ + i, static_cast<size_t>(byteCount_) - i, codePoint);
        char16_t pair[2];
        int units = 1;
        if (codePoint >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600: its top ten bits, 0x3D, give 0xD83D and its low ten
            // bits, 0x200, give 0xDE00.
            pair[0] = static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
            pair[1] = static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
            units = 2;
        } else {
            pair[0] = static_cast<char16_t>(codePoint);
        }
        // Units are tested one at a time because the range may begin or end in the middle of a
        // surrogate pair; then just the half inside it is written.
        for (int k = 0; k < units; ++k, ++unit)
            if (unit >= start && unit < end)
                *out++ = pair[k];
    }
}

std::u16string Text::units() const
{
    if (!view_)
        return own_;
    std::u16string out(static_cast<size_t>(length_), u'\0');
    copyUnits(0, length_, out.data());
    return out;
}

namespace {

bool spanInside(const Text &text, uk_span span)
{
    // Subtracting avoids the overflow that start + count could cause. With length 10 and start 8,
    // the largest count allowed is 2, and start 10 with count 0 is a valid empty span.
    return span.start >= 0 && span.count >= 0 && span.start <= text.length() &&
           span.count <= text.length() - span.start;
}

// Lower-case folding of the ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic letters: enough for the words and names that preferences hold.
char16_t foldCase(char16_t unit)
{
    if (unit < 0x80)
        return unit >= 'A' && unit <= 'Z' ? static_cast<char16_t>(unit + 0x20) : unit;
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower-case form.
    if (unit >= 0xC0 && unit <= 0xDE && unit != 0xD7)
        return static_cast<char16_t>(unit + 0x20);
    if (unit >= 0x100 && unit <= 0x17F) {
        if (unit == 0x178)
            return 0xFF;
        // Pairs start on even code points, except in 0x139-0x148 and 0x179-0x17E.
        bool oddPairs = (unit >= 0x139 && unit <= 0x148) || (unit >= 0x179 && unit <= 0x17E);
        // These units have no partner next to them, so the parity rule below would turn them into
        // unrelated letters or miscount them.
        if (unit == 0x130 || unit == 0x131 || unit == 0x138 || unit == 0x149 || unit == 0x17F)
            return unit;
        // A capital is followed by its small letter: 0x100 is even and folds to 0x101, while 0x139
        // lies in an odd range and folds to 0x13A.
        bool upper = oddPairs ? (unit % 2 == 1) : (unit % 2 == 0);
        return upper ? static_cast<char16_t>(unit + 1) : unit;
    }
    // 0x3A2 is an unassigned gap between the Greek capitals.
    if (unit >= 0x391 && unit <= 0x3A9 && unit != 0x3A2)
        return static_cast<char16_t>(unit + 0x20);
    if (unit >= 0x410 && unit <= 0x42F)
        return static_cast<char16_t>(unit + 0x20);
    // This row lies 0x50 before its small letters, not 0x20: 0x401 folds to 0x451.
    if (unit >= 0x400 && unit <= 0x40F)
        return static_cast<char16_t>(unit + 0x50);
    return unit;
}

// Literal texts live for the whole process; the table itself is never freed,
// so that texts stay valid while other threads log during exit. Each entry
// keeps a copy of its literal's bytes, which its text reads: the library
// that holds a literal can be unloaded, and another one loaded where it was,
// with other bytes at the same address. Copies, like the texts, are never
// freed, since a text may still be borrowed after its entry is replaced.
struct Literal {
    const char *copy;
    uk_value *text;
};
// Guards both containers below, which are created on first use and touched only while it is held.
std::mutex literalLock;
std::unordered_map<const char *, Literal> *literalTable;
std::vector<Literal> *replacedLiterals;

// Called with literalLock held. A null text in the result means the literal is too long, and the
// caller then frees the copy.
Literal makeLiteral(const char *literal)
{
    size_t byteCount = std::strlen(literal);
    char *copy = new char[byteCount + 1];
    // The terminating NUL is copied too, because the copy is later read as a C string by strcmp
    // and by the lenient conversion.
    std::memcpy(copy, literal, byteCount + 1);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(copy);
    size_t unitCount;
    bool ascii;
    if (byteCount <= INT32_MAX && textlayer::measureUtf8(bytes, byteCount, unitCount, ascii) && unitCount <= INT32_MAX)
        return {copy, new Text(bytes, static_cast<uk_index>(byteCount), static_cast<uk_index>(unitCount), ascii,
                               false, true)};
    // A literal that is not UTF-8 is still a text: its invalid parts read as U+FFFD.
    std::u16string units = textlayer::utf8ToUtf16Lenient(copy);
    if (units.size() > INT32_MAX)
        return {copy, nullptr};
    return {copy, new Text(std::move(units), true)};
}

}  // namespace

extern "C" {

// The result is immortal, so the caller need not drop it. Repeated calls with the same address and
// the same content return the same object.
UK_EXTERN(uk_value *) uk_text_literal(const char *literal)
{
    if (literal == nullptr)
        return nullptr;
    try {
        std::lock_guard<std::mutex> guard(literalLock);
        if (literalTable == nullptr)
            literalTable = new std::unordered_map<const char *, Literal>();
        auto found = literalTable->find(literal);
        // An equal address is not enough: the content is compared with the saved copy, so a buffer
        // that now holds other bytes gets a new text.
        if (found != literalTable->end() && std::strcmp(found->second.copy, literal) == 0)
            return found->second.text;
        Literal made = makeLiteral(literal);
        if (made.text == nullptr) {
            delete[] made.copy;
            return nullptr;
        }
        if (found != literalTable->end()) {
            if (replacedLiterals == nullptr)
                replacedLiterals = new std::vector<Literal>();
            // The old entry is saved before it is overwritten, so its copy and text stay reachable
            // for those who still borrow them.
            replacedLiterals->push_back(found->second);
            found->second = made;
        } else {
            literalTable->emplace(literal, made);
        }
        return made.text;
    } catch (...) {
        return nullptr;
    }
}

// Copies the bytes as UTF-16, so the caller may release them afterwards. Invalid UTF-8 gives
// nullptr rather than replacement characters; a null pointer is accepted with a count of 0.
UK_EXTERN(uk_value *) uk_text_create_utf8(uk_allocator *allocator, const char *bytes, uk_index byteCount)
{
    if (allocator != UK_ALLOCATOR_DEFAULT || byteCount < 0 || (bytes == nullptr && byteCount > 0))
        return nullptr;
    try {
        std::u16string units;
        if (byteCount > 0 &&
            !textlayer::utf8ToUtf16(reinterpret_cast<const uint8_t *>(bytes), static_cast<size_t>(byteCount), units))
            return nullptr;
        return new Text(std::move(units));
    } catch (...) {
        return nullptr;
    }
}

// The units are copied without checking surrogate pairs, so a text made here can hold an unpaired
// surrogate, which uk_text_export has to handle.
UK_EXTERN(uk_value *) uk_text_create_units(uk_allocator *allocator, const uint16_t *units, uk_index unitCount)
{
    if (allocator != UK_ALLOCATOR_DEFAULT || unitCount < 0 || (units == nullptr && unitCount > 0))
        return nullptr;
    try {
        std::u16string copy(static_cast<size_t>(unitCount), u'\0');
        for (uk_index i = 0; i < unitCount; ++i)
            copy[static_cast<size_t>(i)] = static_cast<char16_t>(units[i]);
        return new Text(std::move(copy));
    } catch (...) {
        return nullptr;
    }
}

// The bytes are not copied and must stay unchanged while the text lives. UK_ALLOCATOR_DEFAULT
// passes their ownership to the text, and UK_ALLOCATOR_NONE leaves it with the caller. When
// nullptr is returned nothing has been freed, so the caller still owns them.
UK_EXTERN(uk_value *) uk_text_create_view(uk_allocator *allocator, const uint8_t *bytes, uk_index byteCount,
                                          uk_encoding encoding, uk_bool external, uk_allocator *bytesDeallocator)
{
    if (allocator != UK_ALLOCATOR_DEFAULT || encoding != UK_ENCODING_UTF8 || external != 0 || byteCount < 0 ||
        (bytes == nullptr && byteCount > 0))
        return nullptr;
    if (bytesDeallocator != UK_ALLOCATOR_DEFAULT && bytesDeallocator != UK_ALLOCATOR_NONE)
        return nullptr;
    size_t unitCount;
    bool ascii;
    if (!textlayer::measureUtf8(bytes, static_cast<size_t>(byteCount), unitCount, ascii))
        return nullptr;
    // The cast fits because UTF-8 never needs more units than bytes: four bytes make two units at
    // most.
    return new (std::nothrow) Text(bytes, byteCount, static_cast<uk_index>(unitCount), ascii,
                                   bytesDeallocator == UK_ALLOCATOR_DEFAULT, false);
}

UK_EXTERN(uk_index) uk_text_length(const uk_value *text)
{
    const Text *t = asText(text);
    return t != nullptr ? t->length() : 0;
}

UK_EXTERN(uk_index) uk_text_encoding_bound(uk_index unitCount, uk_encoding encoding)
{
    // One unit needs at most 3 bytes, as a surrogate pair takes 4 bytes for two units. The limit,
    // 715827882, is the largest count whose triple still fits in 32 bits.
    if (unitCount <= 0 || encoding != UK_ENCODING_UTF8 || unitCount > INT32_MAX / 3)
        return 0;
    return unitCount * 3;
}

// Returns the number of units converted, not bytes; the bytes go to bytesUsed. A null buffer
// measures only and ignores capacity. A result below span.count tells the caller where to resume.
UK_EXTERN(uk_index) uk_text_export(const uk_value *text, uk_span span, uk_encoding encoding, uint8_t lossByte,
                                   uk_bool external, uint8_t *buffer, uk_index capacity, uk_index *bytesUsed)
{
    if (bytesUsed != nullptr)
        *bytesUsed = 0;
    const Text *t = asText(text);
    if (t == nullptr || encoding != UK_ENCODING_UTF8 || external != 0 || !spanInside(*t, span) || span.count == 0)
        return 0;
    if (capacity < 0)
        capacity = 0;

    if (const uint8_t *ascii = t->asciiBytes()) {
        // In an ASCII view a unit is a byte, so one count serves as both results.
        uk_index count = buffer == nullptr || span.count <= capacity ? span.count : capacity;
        if (buffer != nullptr)
            std::memcpy(buffer, ascii + span.start, static_cast<size_t>(count));
        if (bytesUsed != nullptr)
            *bytesUsed = count;
        return count;
    }

    // A text's own units are read in place; only a view is decoded first.
    std::u16string decoded;
    const char16_t *units = t->ownUnits();
    if (units != nullptr) {
        units += span.start;
    } else {
        try {
            decoded.resize(static_cast<size_t>(span.count));
        } catch (...) {
            return 0;
        }
        t->copyUnits(span.start, span.count, decoded.data());
        units = decoded.data();
    }
    uk_index converted = 0;
    uk_index used = 0;
    const uk_index count = span.count;
    // Most texts start with a run of ASCII, often the whole text: copied a
    // unit a byte, without the checks a longer character needs.
    if (buffer != nullptr) {
        const uk_index room = capacity < count ? capacity : count;
        while (converted < room && units[converted] < 0x80) {
            buffer[converted] = static_cast<uint8_t>(units[converted]);
            ++converted;
        }
        // Each unit so far took one byte, so the general loop carries on with both counters equal.
        used = converted;
    }
    while (converted < count) {
        char32_t codePoint = units[converted];
        uk_index consumed = 1;
        uint8_t bytes[4];
        uk_index size;
        // The partner must lie inside the span: a span that ends after a high surrogate treats it
        // as unpaired, even if the text goes on with the low one.
        if (textlayer::isHighSurrogate(codePoint) && converted + 1 < count &&
            textlayer::isLowSurrogate(units[converted + 1])) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[converted + 1] - 0xDC00);
            consumed = 2;
        }
        if (textlayer::isHighSurrogate(codePoint) || textlayer::isLowSurrogate(codePoint)) {
            // Without a loss byte the conversion stops before the unpaired surrogate, and the
            // returned count points at it.
            if (lossByte == 0)
                break;
            bytes[0] = lossByte;
            size = 1;
        } else if (codePoint < 0x80) {
            bytes[0] = static_cast<uint8_t>(codePoint);
            size = 1;
        } else if (codePoint < 0x800) {
            bytes[0] = static_cast<uint8_t>(0xC0 | (codePoint >> 6));
            bytes[1] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
            size = 2;
        } else if (codePoint < 0x10000) {
            // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
            bytes[0] = static_cast<uint8_t>(0xE0 | (codePoint >> 12));
            bytes[1] = static_cast<uint8_t>(0x80 | ((codePoint >> 6) & 0x3F));
            bytes[2] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
            size = 3;
        } else {
            bytes[0] = static_cast<uint8_t>(0xF0 | (codePoint >> 18));
            bytes[1] = static_cast<uint8_t>(0x80 | ((codePoint >> 12) & 0x3F));
            bytes[2] = static_cast<uint8_t>(0x80 | ((codePoint >> 6) & 0x3F));
            bytes[3] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
            size = 4;
        }
        if (buffer != nullptr) {
            // A character that does not fit whole is left out, so the buffer never ends in a
            // partial sequence.
            if (size > capacity - used)
                break;
            std::memcpy(buffer + used, bytes, static_cast<size_t>(size));
        } else if (used > INT32_MAX - size) {
            break;
        }
        used += size;
        converted += consumed;
    }
    if (bytesUsed != nullptr)
        *bytesUsed = used;
    return converted;
}

// The buffer needs room for span.count units; no terminator is written. A span that is not inside
// the text copies nothing and returns 0.
UK_EXTERN(uk_index) uk_text_units(const uk_value *text, uk_span span, uint16_t *buffer)
{
    const Text *t = asText(text);
    if (t == nullptr || buffer == nullptr || !spanInside(*t, span))
        return 0;
    // char16_t and uint16_t have the same size and representation.
    t->copyUnits(span.start, span.count, reinterpret_cast<char16_t *>(buffer));
    return span.count;
}

// Orders by UTF-16 unit values, not by language rules. A null or non-text value sorts before any
// text, and two such values are the same.
UK_EXTERN(uk_order) uk_text_compare(const uk_value *first, const uk_value *second, uk_compare_flags flags)
{
    const Text *a = asText(first);
    const Text *b = asText(second);
    if (a == nullptr || b == nullptr)
        return a == b ? UK_ORDER_SAME : (a == nullptr ? UK_ORDER_BEFORE : UK_ORDER_AFTER);
    try {
        std::u16string left = a->units();
        std::u16string right = b->units();
        bool ignoringCase = (flags & UK_COMPARE_IGNORING_CASE) != 0;
        size_t common = left.size() < right.size() ? left.size() : right.size();
        for (size_t i = 0; i < common; ++i) {
            char16_t x = ignoringCase ? foldCase(left[i]) : left[i];
            char16_t y = ignoringCase ? foldCase(right[i]) : right[i];
            if (x != y)
                return x < y ? UK_ORDER_BEFORE : UK_ORDER_AFTER;
        }
        // The common part is equal, so the shorter text, being a prefix of the other, comes first.
        if (left.size() == right.size())
            return UK_ORDER_SAME;
        return left.size() < right.size() ? UK_ORDER_BEFORE : UK_ORDER_AFTER;
    } catch (...) {
        // Without memory to compare, the texts are not known to be equal.
        return a < b ? UK_ORDER_BEFORE : UK_ORDER_AFTER;
    }
}

}  // extern "C"
