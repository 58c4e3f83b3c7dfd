// This file contains the fuzz target of the store's JSON line
// (Kestrum/src/KSEntry.cpp): the line is written directly, and must be, byte
// for byte, what nlohmann-json's compact dump() makes of the same entry.
// The input: one byte of severity, four of process id, then the message; the
// process and facility names are taken from the message's first bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include <TextLayer/Utf.h>

#include "KSEntry.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &line)
{
    std::fprintf(stderr, "fuzz check failed: %s\n  line: %s\n", what, line.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 5)
        return 0;
    kestrum::EntryRecord entry;
    entry.timeMs = 1798212560123;
    entry.severity = static_cast<std::int8_t>(data[0]);
    entry.processId = static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
                      static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
    entry.threadId = entry.processId ^ 0x5A5A5A5Au;
    const std::string text(reinterpret_cast<const char *>(data) + 5, size - 5);
    entry.text = text;
    // Names are valid UTF-8 when an entry is made; the text may not be.
    const std::string process = textlayer::repairUtf8(text.substr(0, text.size() % 7));
    const std::string facility = textlayer::repairUtf8(text.substr(0, text.size() % 5));
    entry.process = process;
    entry.facility = facility;

    const std::string line = kestrum::storeLine(entry);
    nlohmann::ordered_json expected;
    expected["time"] = kestrum::isoTime(entry.timeMs);
    expected["pid"] = entry.processId;
    expected["thread"] = entry.threadId;
    expected["process"] = entry.process;
    expected["facility"] = entry.facility;
    expected["level"] = entry.severity;
    expected["message"] = textlayer::repairUtf8(entry.text);
    if (line != expected.dump() + "\n")
        fail("the line differs from nlohmann-json's dump", line);
    if (line.find('\n') != line.size() - 1)
        fail("a line end inside the line", line);
    return 0;
}
