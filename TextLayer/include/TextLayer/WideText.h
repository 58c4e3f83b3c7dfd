// This file contains the Windows side of the text layer: UTF-8 to and from
// the wide (UTF-16) strings of the system calls, and the quoting of a
// command line's arguments. Only Windows files include it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cwchar>
#include <string>
#include <string_view>

#include "Utf.h"

namespace textlayer {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows has 16-bit wide characters");

// Strict UTF-8 to wide; false for invalid UTF-8.
inline bool wideFromUtf8(std::string_view utf8, std::wstring &out)
{
    std::u16string units;
    if (!utf8ToUtf16(reinterpret_cast<const std::uint8_t *>(utf8.data()), utf8.size(), units))
        return false;
    out.assign(units.begin(), units.end());
    return true;
}

// UTF-8 to wide with each ill-formed part replaced by U+FFFD.
inline std::wstring wideFromUtf8Lenient(std::string_view utf8)
{
    std::u16string units = utf8ToUtf16Lenient(utf8);
    return std::wstring(units.begin(), units.end());
}

// Wide to UTF-8. Strict: false for an unpaired surrogate; lenient: it becomes U+FFFD.
inline bool utf8FromWide(const wchar_t *units, std::size_t count, std::string &out, bool lenient = false)
{
    return utf16ToUtf8(reinterpret_cast<const char16_t *>(units), count, out, lenient);
}
inline bool utf8FromWide(const wchar_t *text, std::string &out, bool lenient = false)
{
    return utf8FromWide(text, std::wcslen(text), out, lenient);
}

// One argument of a command line, quoted so that the C runtime's parser (and
// CommandLineToArgvW) reads it back unchanged: CreateProcessW takes one line,
// not a list of arguments.
inline std::wstring quotedArgument(const std::wstring &argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(argument[i]);
        }
    }
    out.push_back(L'"');
    return out;
}

}  // namespace textlayer
