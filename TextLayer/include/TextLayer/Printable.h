// This file contains text made safe for a terminal: the characters a
// terminal obeys instead of showing (C0 controls, DEL and C1 controls), and
// the tools' two ways of keeping them out of a line. Header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "TextLayer/Utf.h"

namespace textlayer {

// Whether a terminal may obey the character instead of showing it: C0
// controls, DEL, and C1 controls (U+0080 to U+009F), which some terminals
// also obey.
inline bool isTerminalControl(std::int32_t codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0);
}

// Text for a terminal, where the text is a name or a command line that
// people read: each control character, and each ill-formed part of the
// UTF-8 (one for each maximal ill-formed subpart), shown as '?', so that it
// cannot move the cursor or make lines of its own.
inline std::string printable(std::string_view text)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::int32_t codePoint = 0;
        std::size_t length = decodeUtf8(bytes + i, text.size() - i, codePoint);
        if (codePoint < 0 || isTerminalControl(codePoint))
            out += '?';
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

// Text for a terminal, where the text is read from a log and its bytes are
// evidence: each control character shown as \xHH (a C1 control by its code
// point, "\x85"), every other byte as it is, ill-formed UTF-8 included.
inline std::string printableEscaped(std::string_view text)
{
    bool plain = true;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || u == 0xC2) {
            plain = false;
            break;
        }
    }
    if (plain)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A C1 control in UTF-8: 0xC2 and 0x80 to 0x9F.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1 || (c < 0x80 && isTerminalControl(c))) {
            char escape[8];
            const unsigned value = c1 ? static_cast<unsigned char>(text[++i]) : c;
            std::snprintf(escape, sizeof escape, "\\x%02x", value);
            out += escape;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace textlayer
