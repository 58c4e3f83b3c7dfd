// This file brings the tree's text layer (TextLayer/Utf.h) into the framework
// under the names its texts, formatting, files and platform layer use.
#pragma once

#include <TextLayer/Utf.h>

namespace ulvakit {

using textlayer::decodeUtf8;
using textlayer::isHighSurrogate;
using textlayer::isLowSurrogate;
using textlayer::kReplacementCharacter;
using textlayer::measureUtf8;

// Appends the UTF-16 units of a code point (which must be a valid scalar value).
inline void appendCodePoint(std::u16string &out, char32_t codePoint)
{
    textlayer::appendUtf16(out, codePoint);
}
// Strict UTF-8 to UTF-16; false for invalid UTF-8.
inline bool utf8ToUnits(const uint8_t *bytes, size_t count, std::u16string &out)
{
    return textlayer::utf8ToUtf16(bytes, count, out);
}
// UTF-8 to UTF-16 with each invalid part replaced by U+FFFD.
inline std::u16string utf8ToUnitsLenient(const std::string &bytes)
{
    return textlayer::utf8ToUtf16Lenient(bytes);
}
// UTF-16 to strict UTF-8; false when the units hold an unpaired surrogate.
inline bool unitsToUtf8(const char16_t *units, size_t count, std::string &out)
{
    return textlayer::utf16ToUtf8(units, count, out);
}
inline bool unitsToUtf8(const std::u16string &units, std::string &out)
{
    return textlayer::utf16ToUtf8(units.data(), units.size(), out);
}

}  // namespace ulvakit
