// Reads the entries that the system-log client appended to a store file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"

namespace tqtest {

struct LogEntry {
    std::string time;
    long long pid = 0;
    long long thread = 0;
    std::string process;
    std::string facility;
    int level = -1;
    std::string message;
    // The fields after the message, where the entry has them.
    std::optional<std::string> mutex;
    std::optional<long long> waitedMs;
    std::optional<bool> abandoned;
    std::vector<std::string> keys;  // every key, in order
};

// Every entry of the store, in order; a line that is not a whole entry becomes
// an entry whose message is "<unparsable> " followed by the line.
inline std::vector<LogEntry> readLogStore(const std::string &path)
{
    std::vector<LogEntry> entries;
    for (const std::string &line : readLines(path)) {
        nlohmann::ordered_json json = nlohmann::ordered_json::parse(line, nullptr, false);
        LogEntry entry;
        if (json.is_discarded() || !json.is_object() || !json.contains("message")) {
            entry.message = "<unparsable> " + line;
        } else {
            entry.time = json.value("time", "");
            entry.pid = json.value("pid", 0LL);
            entry.thread = json.value("thread", 0LL);
            entry.process = json.value("process", "");
            entry.facility = json.value("facility", "");
            entry.level = json.value("level", -1);
            entry.message = json.value("message", "");
            if (json.contains("mutex") && json["mutex"].is_string())
                entry.mutex = json["mutex"].get<std::string>();
            if (json.contains("waitedMs") && json["waitedMs"].is_number_integer())
                entry.waitedMs = json["waitedMs"].get<long long>();
            if (json.contains("abandoned") && json["abandoned"].is_boolean())
                entry.abandoned = json["abandoned"].get<bool>();
            for (auto item = json.begin(); item != json.end(); ++item)
                entry.keys.push_back(item.key());
        }
        entries.push_back(entry);
    }
    return entries;
}

// Just the texts of the store's entries.
inline std::vector<std::string> readLogMessages(const std::string &path)
{
    std::vector<std::string> messages;
    for (const LogEntry &entry : readLogStore(path))
        messages.push_back(entry.message);
    return messages;
}

}  // namespace tqtest
