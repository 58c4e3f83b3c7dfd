// Reads the entries that the system-log client appended to a store file.
#pragma once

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
};

// Every entry of the store, in order; a line that is not a whole entry becomes
// an entry whose message is "<unparsable> " followed by the line.
inline std::vector<LogEntry> readLogStore(const std::string &path)
{
    std::vector<LogEntry> entries;
    for (const std::string &line : readLines(path)) {
        nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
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
