// This file declares how one entry is put into words: the texts it is made
// of, made valid UTF-8, and the single JSON line the store holds for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum {

// One field an entry carries beside its text: a value under a key in the
// store and a name in the journal (both checked when the field was added).
struct EntryField {
    enum class Kind { text, integer, boolean };
    std::string key;          // in the store's line: "mutex"
    std::string journalName;  // in the journal: "TQ_MUTEX"
    Kind kind = Kind::text;
    std::string text;         // a text's value, valid UTF-8
    std::int64_t number = 0;  // an integer's value; a boolean's, 0 or 1
};

// A field's value as a plain text: a text as it is, an integer in decimal, a
// boolean as no or yes ("0"/"1" in the journal, "false"/"true" elsewhere).
std::string plainFieldValue(const EntryField &field, std::string_view no, std::string_view yes);

// One entry, as every destination records it. Texts are valid UTF-8, except
// that text may still hold ill-formed bytes when the store line is made from
// it: storeLine repairs them as textlayer::repairUtf8 does.
// The texts are views of texts that outlive the entry's writing (the
// client's, the caller's, or the one formatted for it): nothing is copied
// on the way to the store line.
struct EntryRecord {
    std::int64_t timeMs = 0;  // milliseconds since 1970-01-01T00:00:00Z
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;  // the writing thread: the kernel's thread id on Linux, the thread id on Windows
    std::string_view process;
    std::string_view facility;
    int severity = 0;
    std::string_view text;
    const EntryField *fields = nullptr;  // fieldCount fields, in the order they were added
    std::size_t fieldCount = 0;
    bool quiet = false;  // its loss is not said on standard error
};

// The name the system's log files the entry under: its facility, or its
// process when it has no facility.
inline std::string_view logName(const EntryRecord &entry)
{
    return entry.facility.empty() ? entry.process : entry.facility;
}

// The time in UTC as ISO 8601 with milliseconds: "2026-12-22T15:39:20.123Z".
std::string isoTime(std::int64_t timeMs);

// The entry as one JSON object on one line, with the keys "time", "pid",
// "thread", "process", "facility", "level" and "message" in that order, then
// the entry's fields, ending in "\n".
// Line breaks and control characters are escaped inside their strings, bytes
// that are not UTF-8 become U+FFFD as in textlayer::repairUtf8, and other
// characters stay as they are.
std::string storeLine(const EntryRecord &entry);

}  // namespace kestrum
