// This file contains the fuzz target of tqlog's reading of a log
// (tools/tqlog/LogInput.cpp and Timeline.cpp): any bytes, as lines of a log,
// are read and paired without a crash; every record ends no earlier than it
// began; and a store or journal line that nlohmann-json reads as an object
// with a text message is, when tqlog takes it for an entry, the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "LogInput.h"
#include "Timeline.h"

namespace {

[[noreturn]] void fail(const char *what, std::string_view line)
{
    std::fprintf(stderr, "fuzz check failed: %s\n  line: %.*s\n", what, static_cast<int>(line.size()), line.data());
    std::abort();
}

class CheckingSink : public tqlog::RecordSink {
public:
    void holdTaken(const tqlog::Record &hold) override
    {
        if (hold.kind != tqlog::RecordKind::hold)
            fail("a hold taken that is not a hold", hold.name);
    }
    void record(const tqlog::Record &record) override
    {
        if (record.toMs < record.fromMs)
            fail("a record that ends before it begins", record.name);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    CheckingSink sink;
    tqlog::Timeline timeline(sink);
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view line = input.substr(start, end - start);
        tqlog::Entry entry;
        const tqlog::LineKind kind = tqlog::parseLine(line, entry, 1798167600000);
        if (kind == tqlog::LineKind::entry) {
            timeline.add(entry);
            if (!line.empty() && line[0] == '{') {
                nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
                if (json.is_object()) {
                    const char *key = json.contains("MESSAGE") ? "MESSAGE" : "message";
                    if (json.contains(key) && json[key].is_string() && json[key].get<std::string>() != entry.message)
                        fail("a message read otherwise than nlohmann-json reads it", line);
                }
            }
        } else if (kind == tqlog::LineKind::notAnEntry) {
            timeline.badLine("fuzz", line);
        }
        start = end + 1;
    }
    timeline.finish();
    return 0;
}
