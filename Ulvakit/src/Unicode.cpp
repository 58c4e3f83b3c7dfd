// This file contains the UTF-8 and UTF-16 conversions of the framework.
#include "Unicode.h"

namespace ulvakit {

// Converts between UTF-8 and UTF-16 in both directions, one character at a time. decodeUtf8 does
// the validation for the three functions that read UTF-8: they advance by the length it returns
// and take a negative code point as invalid input. The strict conversions stop at the first error
// and return false, whereas the lenient one puts in a replacement character and goes on. At least
// one byte must be available at each decodeUtf8 call, which the loops' conditions ensure.
size_t decodeUtf8(const uint8_t *bytes, size_t available, int32_t &codePoint)
{
    uint8_t lead = bytes[0];
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    size_t trailing;
    int32_t value;
    // The first continuation byte's range also excludes overlong forms,
    // surrogates and code points above U+10FFFF.
    uint8_t low = 0x80, high = 0xBF;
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
        // A stray continuation byte, C0, C1 or anything above F4 cannot start a character. One
        // byte is consumed so that the caller's loop moves on.
        codePoint = -1;
        return 1;
    }
    for (size_t i = 1; i <= trailing; ++i) {
        // A NUL byte is never a continuation byte, so the loop stops at it.
        if (i >= available || bytes[i] < low || bytes[i] > high) {
            codePoint = -1;
            // Only the bytes accepted so far are consumed, and the offending one is read again as
            // a lead. A cut-off E2 82 is thus one error of two bytes, while E0 80 is two errors of
            // one byte.
            return i;
        }
        // The narrowed range applies to the first continuation byte alone.
        low = 0x80;
        high = 0xBF;
        // For E2 82 AC the value goes from 0x2 to 0x82 and then to 0x20AC.
        value = (value << 6) | (bytes[i] & 0x3F);
    }
    codePoint = value;
    return trailing + 1;
}

// Code points from 0x10000 up become a surrogate pair: U+10000 gives D800 DC00 and U+10FFFF gives
// DBFF DFFF.
void appendCodePoint(std::u16string &out, char32_t codePoint)
{
    if (codePoint >= 0x10000) {
        codePoint -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(codePoint));
    }
}

// Counts the units that the bytes would decode to, without storing them. The two results describe
// the whole input only when true is returned.
bool measureUtf8(const uint8_t *bytes, size_t count, size_t &unitCount, bool &ascii)
{
    unitCount = 0;
    ascii = true;
    for (size_t i = 0; i < count;) {
        if (bytes[i] < 0x80) {
            ++i;
            ++unitCount;
            continue;
        }
        ascii = false;
        int32_t codePoint;
        i += decodeUtf8(bytes + i, count - i, codePoint);
        if (codePoint < 0)
            return false;
        unitCount += codePoint >= 0x10000 ? 2 : 1;
    }
    return true;
}

bool utf8ToUnits(const uint8_t *bytes, size_t count, std::u16string &out)
{
    out.clear();
    // Enough for the whole result, since no character has more units than bytes.
    out.reserve(count);
    for (size_t i = 0; i < count;) {
        int32_t codePoint;
        i += decodeUtf8(bytes + i, count - i, codePoint);
        // What was decoded before the error stays in out, so callers must go by the result.
        if (codePoint < 0)
            return false;
        appendCodePoint(out, static_cast<char32_t>(codePoint));
    }
    return true;
}

std::u16string utf8ToUnitsLenient(const std::string &text)
{
    std::u16string out;
    out.reserve(text.size());
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(text.data());
    for (size_t i = 0; i < text.size();) {
        int32_t codePoint;
        i += decodeUtf8(bytes + i, text.size() - i, codePoint);
        if (codePoint < 0)
            out.push_back(kReplacementCharacter);
        else
            appendCodePoint(out, static_cast<char32_t>(codePoint));
    }
    return out;
}

// On false, out holds the part before the unpaired surrogate.
bool unitsToUtf8(const char16_t *units, size_t count, std::string &out)
{
    out.clear();
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        char32_t codePoint = units[i];
        if (isHighSurrogate(codePoint) && i + 1 < count && isLowSurrogate(units[i + 1])) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            // Skips the low surrogate just used; the loop's own step passes the high one.
            ++i;
        } else if (isHighSurrogate(codePoint) || isLowSurrogate(codePoint)) {
            return false;
        }
        if (codePoint < 0x80) {
            out.push_back(static_cast<char>(codePoint));
        } else if (codePoint < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else if (codePoint < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
    }
    return true;
}

}  // namespace ulvakit
