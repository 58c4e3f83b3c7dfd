// This file makes the words tqlock shows people (see Words.h).
#include "Words.h"

#include <cstdio>

#include "ErrorWords.h"
#include "TQKernel.h"
#include "TQLockPlatform.h"
#include "TextLayer/Utf.h"

namespace tqlock {

namespace {

// Whether a shell takes the argument back unquoted.
bool plainArgument(const std::string &argument)
{
    // An empty argument must not count as plain: unquoted it would vanish from the line, while
    // quotedArgument turns it into ''.
    if (argument.empty())
        return false;
    for (char c : argument) {
        // Explicit ASCII ranges, so the locale has no say and the bytes of a character such as é
        // fail the test, which gets the argument quoted.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string("_@%+=:,./-").find(c) != std::string::npos;
        if (!plain)
            return false;
    }
    return true;
}

std::string quotedArgument(const std::string &argument)
{
    if (plainArgument(argument))
        return argument;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(argument.data());
    bool escaped = false;
    // A first pass only decides the form: one control character or undecodable byte (a negative
    // code point) puts the whole argument into $'...'. The loop advances by what decodeUtf8
    // returns, so it relies on that being at least 1 here.
    for (std::size_t i = 0; i < argument.size();) {
        std::int32_t codePoint = 0;
        i += textlayer::decodeUtf8(bytes + i, argument.size() - i, codePoint);
        if (codePoint < 0 || textlayer::isTerminalControl(codePoint))
            escaped = true;
    }
    if (!escaped) {
        std::string out = "'";
        // A single quote cannot stand inside single quotes, so each one closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        for (char c : argument)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    // $'...': the shell's form for bytes that cannot stand as they are.
    std::string out = "$'";
    for (std::size_t i = 0; i < argument.size();) {
        std::int32_t codePoint = 0;
        std::size_t length = textlayer::decodeUtf8(bytes + i, argument.size() - i, codePoint);
        if (codePoint == '\n') {
            out += "\\n";
        } else if (codePoint == '\t') {
            out += "\\t";
        } else if (codePoint == '\'' || codePoint == '\\') {
            out += '\\';
            out += static_cast<char>(codePoint);
        } else if (codePoint >= 0 && !textlayer::isTerminalControl(codePoint)) {
            out.append(argument, i, length);
        } else {
            // Byte by byte, not by code point, so that invalid input comes back exactly. The bytes
            // are unsigned, so 0xC3 gives \xc3 without sign extension.
            for (std::size_t k = 0; k < length; ++k) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", bytes[i + k]);
                out += hex;
            }
        }
        i += length;
    }
    return out + "'";
}

}  // namespace

std::string shellQuoted(const std::vector<std::string> &arguments)
{
    std::string line;
    // line is empty only before the first argument, as even an empty argument adds two quotes.
    for (const std::string &argument : arguments)
        line += (line.empty() ? "" : " ") + quotedArgument(argument);
    return line;
}

std::size_t displayWidth(const std::string &text)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::int32_t codePoint = 0;
        i += textlayer::decodeUtf8(bytes + i, text.size() - i, codePoint);
        // An undecodable sequence is measured as one U+FFFD.
        width += platform::characterWidth(codePoint < 0 ? 0xFFFD : static_cast<char32_t>(codePoint));
    }
    return width;
}

std::string fitted(const std::string &text, std::size_t width, const std::string &ellipsis)
{
    if (displayWidth(text) <= width)
        return text;
    const std::size_t ellipsisWidth = displayWidth(ellipsis);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    std::size_t used = 0;
    std::size_t cut = 0;
    while (cut < text.size()) {
        std::int32_t codePoint = 0;
        std::size_t length = textlayer::decodeUtf8(bytes + cut, text.size() - cut, codePoint);
        std::size_t columns = platform::characterWidth(codePoint < 0 ? 0xFFFD : static_cast<char32_t>(codePoint));
        // Room for the ellipsis is kept at every step: "abcdefgh" in 6 columns takes a, b and c (2
        // + 1 + 3 = 6), stops at d (7) and gives "abc...". A character of width 0 still joins the
        // one before it.
        if (used + columns + ellipsisWidth > width)
            break;
        used += columns;
        cut += length;
    }
    return text.substr(0, cut) + ellipsis;
}

std::string seconds(std::int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(ms) / 1000.0);
    return text;
}

std::string duration(std::uint64_t ms)
{
    // Fractions are dropped, not rounded: 59999 ms is "59 s".
    std::uint64_t s = ms / 1000;
    if (s < 60)
        return std::to_string(s) + " s";
    if (s < 3600)
        return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    // The seconds are left out from an hour on: 12059 s is 3 h with 1259 s over, so "3 h 20 min".
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

std::string refusalReason(std::uint32_t error, bool global, const std::string &words)
{
    // global matters only when words is empty; the code is appended either way.
    return (words.empty() ? tqtools::nameRefusalWords(error, global) : words) + " (error " + std::to_string(error) +
           ")";
}

}  // namespace tqlock
