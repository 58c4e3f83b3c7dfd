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
    // Fields as the library sets them: a text (a valid one, as a field's
    // text is repaired when it is added), an integer and a boolean.
    kestrum::EntryField fields[3];
    fields[0].key = "mutex";
    fields[0].text = textlayer::repairUtf8(text.substr(text.size() / 2));
    fields[1].key = "waitedMs";
    fields[1].kind = kestrum::EntryField::Kind::integer;
    fields[1].number = static_cast<std::int64_t>(entry.processId) * (data[0] & 1 ? -1 : 1) * 1000003;
    fields[2].key = "abandoned";
    fields[2].kind = kestrum::EntryField::Kind::boolean;
    fields[2].number = data[0] >> 7;
    entry.fields = fields;
    entry.fieldCount = data[0] % 4;

    const std::string line = kestrum::storeLine(entry);
    nlohmann::ordered_json expected;
    expected["time"] = kestrum::isoTime(entry.timeMs);
    expected["pid"] = entry.processId;
    expected["thread"] = entry.threadId;
    expected["process"] = entry.process;
    expected["facility"] = entry.facility;
    expected["level"] = entry.severity;
    expected["message"] = textlayer::repairUtf8(entry.text);
    for (std::size_t i = 0; i < entry.fieldCount; ++i) {
        const kestrum::EntryField &field = entry.fields[i];
        if (field.kind == kestrum::EntryField::Kind::text)
            expected[field.key] = field.text;
        else if (field.kind == kestrum::EntryField::Kind::integer)
            expected[field.key] = field.number;
        else
            expected[field.key] = field.number != 0;
    }
    if (line != expected.dump() + "\n")
        fail("the line differs from nlohmann-json's dump", line);
    if (line.find('\n') != line.size() - 1)
        fail("a line end inside the line", line);
    return 0;
}
