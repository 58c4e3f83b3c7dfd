// Shared pieces of the tests that use the real library: a logging setup per
// process, unique mutex names, and the store's lines of one process.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    return "tqtest-" + stem + "-" + tqtest::runToken() + "-" + std::to_string(tqtest::currentProcessId()) + "-" +
           std::to_string(counter++);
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

// Every process of a test binary logs to one store of its own temporary
// directory, with "ShouldLog" set to "yes" in its program name's domain.
class LoggingEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        tqtest::runToken();  // before any helper starts, so that they share it
        dir_ = std::make_unique<tqtest::TempDir>();
        tqtest::writeFile(dir_->file(programName() + ".json"), "{\"ShouldLog\": \"yes\"}");
        tqtest::setEnvironment("ULVAKIT_PREFERENCES_DIR", dir_->path());
        tqtest::setEnvironment("KESTRUM_STORE", store());
    }
    // The run's mutex objects go with it.
    void TearDown() override { tqtest::removeNamedMutexObjects("-" + tqtest::runToken() + "-"); }
    std::string store() const { return dir_->file("store.jsonl"); }
    std::string file(const std::string &name) const { return dir_->file(name); }

    static LoggingEnvironment *install()
    {
        return static_cast<LoggingEnvironment *>(testing::AddGlobalTestEnvironment(new LoggingEnvironment));
    }

private:
    std::unique_ptr<tqtest::TempDir> dir_;
};

inline std::string traceLine(const std::string &domain, const std::string &value)
{
    return "defaults key ShouldLog in domain " + domain + " is " + value;
}

inline std::string retainedLine(const std::string &name)
{
    return "TQLocalDatabaseRetain: retained local database mutex: " + name;
}

const std::string kReleasedLine = "TQLocalDatabaseRelease: released local database mutex";
// The line of a release that failed: a handle that is not open (6), a thread
// that does not own the mutex (288).
const std::string kReleaseNotOpenLine =
    "TQLocalDatabaseRelease: failed to release local database mutex. Error: 6 (the handle is not open)";
const std::string kReleaseNotOwnerLine =
    "TQLocalDatabaseRelease: failed to release local database mutex. Error: 288 (this thread does not own the mutex)";
const std::string kAbandonedLine =
    "Got WAIT_ABANDONED while trying to acquire the mutex. This could indicate a problem. Trying again.";

inline std::string backOffLine(int seconds)
{
    return "Could not acquire  mutex, backing off for " + std::to_string(seconds) + " seconds";
}

// The back-off lines of the first count time-outs: 4, 8, 16, ... seconds.
inline Lines backOffLines(int count)
{
    Lines lines;
    for (int i = 1; i <= count; ++i)
        lines.push_back(backOffLine(2 << i));
    return lines;
}

// The body of a helper process: retains the mutex named utf8 and gives it
// back. 0 when it came at the first wait, with neither a back-off nor an
// abandonment in this process's lines; 2 when the retain failed; 3 otherwise.
inline int retainAtOnce(const std::string &utf8)
{
    Name name = toName(utf8);
    TQMutexHandle handle = nullptr;
    if (!TQLocalDatabaseRetain(name.c_str(), &handle))
        return 2;
    TQLocalDatabaseRelease(handle);
    for (const std::string &line : messagesOf(*tqtest::getEnvironment("KESTRUM_STORE"), tqtest::currentProcessId()))
        if (line.rfind("Could not acquire", 0) == 0 || line == kAbandonedLine)
            return 3;
    return 0;
}

// The body of a helper process that holds a mutex for others to meet:
// retains the mutex named utf8, writes the file ready, and gives the mutex
// back once holdFor() returns; with no holdFor it holds it until the process
// is killed. 2 when the retain failed, else 0.
inline int retainAndHold(const std::string &utf8, const std::string &ready,
                         const std::function<void()> &holdFor = nullptr)
{
    Name name = toName(utf8);
    TQMutexHandle handle = nullptr;
    if (!TQLocalDatabaseRetain(name.c_str(), &handle))
        return 2;
    tqtest::writeFile(ready, "ready");
    if (!holdFor) {
        for (;;)
            tqtest::sleepMs(1000);
    }
    holdFor();
    TQLocalDatabaseRelease(handle);
    return 0;
}

}  // namespace tqlib
