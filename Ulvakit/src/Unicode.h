// This file declares the UTF-8 and UTF-16 conversions that the framework's
// texts, formatting, files and platform layer share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ulvakit {

constexpr char16_t kReplacementCharacter = 0xFFFD;

// Decodes the character at bytes[0..available). Returns the bytes it spans
// (at least 1) and stores the code point, or -1 when the bytes do not start a
// valid character (then the return value is the length of the invalid part, so
// that each invalid part becomes one U+FFFD). Never reads past a NUL byte, so
// available may be SIZE_MAX for a NUL-terminated string.
size_t decodeUtf8(const uint8_t *bytes, size_t available, int32_t &codePoint);

// Appends the UTF-16 units of a code point (which must be a valid scalar value).
void appendCodePoint(std::u16string &out, char32_t codePoint);

// Checks strict UTF-8 and counts its units; false for invalid UTF-8.
bool measureUtf8(const uint8_t *bytes, size_t count, size_t &unitCount, bool &ascii);
// Strict UTF-8 to UTF-16; false for invalid UTF-8.
bool utf8ToUnits(const uint8_t *bytes, size_t count, std::u16string &out);
// UTF-8 to UTF-16 with each invalid part replaced by U+FFFD.
std::u16string utf8ToUnitsLenient(const std::string &bytes);
// UTF-16 to strict UTF-8; false when the units hold an unpaired surrogate.
bool unitsToUtf8(const char16_t *units, size_t count, std::string &out);
inline bool unitsToUtf8(const std::u16string &units, std::string &out)
{
    return unitsToUtf8(units.data(), units.size(), out);
}

inline bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace ulvakit
