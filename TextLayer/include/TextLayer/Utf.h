// This file contains the tree's one UTF-8 and UTF-16 layer: decoding UTF-8
// strictly or with each ill-formed part replaced, encoding UTF-16 and UTF-8.
// Header-only, so that every module uses it without linking another's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace textlayer {

constexpr char16_t kReplacementCharacter = 0xFFFD;
// U+FFFD in UTF-8.
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

inline bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes the character at bytes[0..available). Returns the bytes it spans
// (at least 1) and stores the code point, or -1 when the bytes do not start a
// well-formed character: then the return value is the length of the maximal
// ill-formed subpart there, which one U+FFFD stands for (as Unicode
// recommends). Never reads past a NUL byte, so available may be SIZE_MAX for
// a NUL-terminated string.
inline std::size_t decodeUtf8(const std::uint8_t *bytes, std::size_t available, std::int32_t &codePoint)
{
    const std::uint8_t lead = bytes[0];
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    std::size_t trailing;
    std::int32_t value;
    // The first continuation byte's range also excludes overlong forms,
    // surrogates and code points above U+10FFFF.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        codePoint = -1;
        return 1;
    }
    for (std::size_t i = 1; i <= trailing; ++i) {
        // A NUL byte is never a continuation byte, so the loop stops at it.
        if (i >= available || bytes[i] < low || bytes[i] > high) {
            codePoint = -1;
            return i;
        }
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (bytes[i] & 0x3F);
    }
    codePoint = value;
    return trailing + 1;
}

// Appends the UTF-16 units of a code point (a valid scalar value).
inline void appendUtf16(std::u16string &out, char32_t codePoint)
{
    if (codePoint >= 0x10000) {
        codePoint -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(codePoint));
    }
}

// Writes the UTF-8 bytes of a code point (a valid scalar value) to out, which
// has room for 4; returns how many it wrote.
inline std::size_t encodeUtf8(char32_t codePoint, char *out)
{
    if (codePoint < 0x80) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 4;
}

// Appends the UTF-8 bytes of a code point (a valid scalar value).
inline void appendUtf8(std::string &out, char32_t codePoint)
{
    char bytes[4];
    out.append(bytes, encodeUtf8(codePoint, bytes));
}

// The most UTF-8 bytes that unitCount UTF-16 units convert to: 3 a unit (a
// surrogate pair's 2 units make 4).
constexpr std::size_t utf8BoundOfUtf16(std::size_t unitCount)
{
    return unitCount * 3;
}

// UTF-16 (char16_t, or a 16-bit wchar_t) to UTF-8 into out, which has room
// for utf8BoundOfUtf16(count) bytes, each unpaired surrogate as U+FFFD;
// returns the bytes written. For code that allocates its own buffers (the
// library's core, built without exceptions).
template <typename Unit>
inline std::size_t utf16ToUtf8LenientInto(const Unit *units, std::size_t count, char *out)
{
    static_assert(sizeof(Unit) == 2, "UTF-16 units");
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t codePoint = static_cast<char16_t>(units[i]);
        if (isHighSurrogate(codePoint) && i + 1 < count && isLowSurrogate(static_cast<char16_t>(units[i + 1]))) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (static_cast<char16_t>(units[i + 1]) - 0xDC00);
            ++i;
        } else if (isHighSurrogate(codePoint) || isLowSurrogate(codePoint)) {
            codePoint = kReplacementCharacter;
        }
        written += encodeUtf8(codePoint, out + written);
    }
    return written;
}

// Checks strict UTF-8 and counts its UTF-16 units; false for invalid UTF-8.
inline bool measureUtf8(const std::uint8_t *bytes, std::size_t count, std::size_t &unitCount, bool &ascii)
{
    unitCount = 0;
    ascii = true;
    for (std::size_t i = 0; i < count;) {
        if (bytes[i] < 0x80) {
            ++i;
            ++unitCount;
            continue;
        }
        ascii = false;
        std::int32_t codePoint;
        i += decodeUtf8(bytes + i, count - i, codePoint);
        if (codePoint < 0)
            return false;
        unitCount += codePoint >= 0x10000 ? 2 : 1;
    }
    return true;
}

// Strict UTF-8 to UTF-16; false for invalid UTF-8.
inline bool utf8ToUtf16(const std::uint8_t *bytes, std::size_t count, std::u16string &out)
{
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count;) {
        std::int32_t codePoint;
        i += decodeUtf8(bytes + i, count - i, codePoint);
        if (codePoint < 0)
            return false;
        appendUtf16(out, static_cast<char32_t>(codePoint));
    }
    return true;
}

// UTF-8 to UTF-16 with each ill-formed part replaced by U+FFFD.
inline std::u16string utf8ToUtf16Lenient(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    const std::uint8_t *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        std::int32_t codePoint;
        i += decodeUtf8(bytes + i, text.size() - i, codePoint);
        if (codePoint < 0)
            out.push_back(kReplacementCharacter);
        else
            appendUtf16(out, static_cast<char32_t>(codePoint));
    }
    return out;
}

// UTF-16 to UTF-8. Strict: false when the units hold an unpaired surrogate.
// Lenient: each unpaired surrogate becomes U+FFFD.
inline bool utf16ToUtf8(const char16_t *units, std::size_t count, std::string &out, bool lenient = false)
{
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char32_t codePoint = units[i];
        if (isHighSurrogate(codePoint) && i + 1 < count && isLowSurrogate(units[i + 1])) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (isHighSurrogate(codePoint) || isLowSurrogate(codePoint)) {
            if (!lenient)
                return false;
            codePoint = kReplacementCharacter;
        }
        appendUtf8(out, codePoint);
    }
    return true;
}

inline bool utf16ToUtf8(std::u16string_view units, std::string &out, bool lenient = false)
{
    return utf16ToUtf8(units.data(), units.size(), out, lenient);
}

// text with each maximal ill-formed subpart replaced by U+FFFD; valid text
// comes back unchanged. Well-formed runs are copied whole: most texts are
// one such run.
inline std::string repairUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const std::uint8_t *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        std::int32_t codePoint;
        const std::size_t length = decodeUtf8(bytes + i, text.size() - i, codePoint);
        if (codePoint >= 0) {
            i += length;
            continue;
        }
        out.append(text.data() + copied, i - copied);
        out.append(kReplacementUtf8);
        i += length;
        copied = i;
    }
    out.append(text.data() + copied, text.size() - copied);
    return out;
}

}  // namespace textlayer
