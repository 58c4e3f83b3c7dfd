// Shared pieces of the tests that use the real library: a logging setup per
// process, unique mutex names, and the store's lines of one process.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "LogStore.h"
#include "TQUtilities/TQUtilities.h"
#include "TestSupport.h"

namespace tqlib {

using Lines = std::vector<std::string>;
using Name = std::basic_string<TQMutexNameUnit>;

inline std::string programName()
{
    std::string name = std::filesystem::path(tqtest::executablePath()).filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".exe")
        name.resize(name.size() - 4);
    return name;
}

inline Name toName(const std::string &utf8)
{
    std::u16string units = tqtest::utf16(utf8);
    return Name(units.begin(), units.end());
}

// A name no other test or run uses.
inline std::string uniqueName(const std::string &stem)
{
    static std::atomic<int> counter{0};
    return "tqtest-" + stem + "-" + std::to_string(tqtest::currentProcessId()) + "-" +
           std::to_string(tqtest::monotonicMs()) + "-" + std::to_string(counter++);
}

// The messages that process pid wrote to the store.
inline Lines messagesOf(const std::string &store, std::uint32_t pid)
{
    Lines lines;
    for (const tqtest::LogEntry &entry : tqtest::readLogStore(store))
        if (entry.pid == static_cast<long long>(pid))
            lines.push_back(entry.message);
    return lines;
}

inline std::string traceLine(const std::string &domain, const std::string &value)
{
    return "defaults key ShouldLog in domain " + domain + " is " + value;
}

inline std::string retainedLine(const std::string &name)
{
    return "TQLocalDatabaseRetain: retained local database mutex: " + name;
}

const std::string kReleasedLine = "TQLocalDatabaseRelease: released local database mutex";
const std::string kAbandonedLine =
    "Got WAIT_ABANDONED while trying to acquire the mutex. This could indicate a problem. Trying again.";

inline std::string backOffLine(int seconds)
{
    return "Could not acquire  mutex, backing off for " + std::to_string(seconds) + " seconds";
}

}  // namespace tqlib
