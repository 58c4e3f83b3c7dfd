// This file specifies the words tqlock shows people: names and command lines
// made safe for a terminal, command lines quoted as a shell would, texts cut
// to a width, durations, and why the system refused a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TextLayer/Printable.h"

namespace tqlock {

// Text for a terminal: control characters (C0, DEL and C1) and bytes that are
// not UTF-8 shown as '?' (TextLayer's).
using textlayer::printable;

// The arguments as a shell would take them back: plain ones as they are,
// others in single quotes, and those with control characters or bytes that
// are not UTF-8 as $'...' with escapes. Printable as printable() is.
std::string shellQuoted(const std::vector<std::string> &arguments);

// Display columns of UTF-8 text (wide characters count two), by the
// platform's wcwidth where it has one.
std::size_t displayWidth(const std::string &text);

// text within width display columns: cut at a character, ending in the
// ellipsis when it was cut ("..." for lines that any terminal and grep
// read, "…" in --list's columns).
std::string fitted(const std::string &text, std::size_t width, const std::string &ellipsis = "...");

// Seconds with two decimals: "2.31".
std::string seconds(std::int64_t ms);
// A duration for people: 45 s, 12 min 5 s, 3 h 20 min.
std::string duration(std::uint64_t ms);

// Why the system refused a name, by the error code (the Windows values on
// both platforms), and the code: "too long (error 206)". words, when not
// empty, are the platform's own for it and stand instead of the code's.
std::string refusalReason(std::uint32_t error, bool global, const std::string &words = std::string());

}  // namespace tqlock
