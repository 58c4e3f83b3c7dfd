// What the tqlock tests share: running tqlock (the build's, or the one
// TQLOCK_UNDER_TEST names), running helpers of the test binary as its command,
// scratch names and files, a holder of a name, and whether a name is free.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../TQUtilities/LibraryFixture.h"
#include "LogStore.h"
#include "TestSupport.h"

namespace tqlocktest {

namespace fs = std::filesystem;
using namespace tqlib;

// The store every process of the test binary logs to (TQLockTest.cpp installs it).
extern LoggingEnvironment *const logging;

using tqtest::kWindows;

const std::string kUsageLine = "usage: tqlock [-n | -w SECONDS] [-E N] [-q | -v] [--] NAME COMMAND [ARG...]\n";

inline std::string binDir()
{
    return fs::path(tqtest::executablePath()).parent_path().string();
}

// TQLOCK_UNDER_TEST names another build of tqlock to run instead (such as
// a deliberately broken one, to see the kill table fail).
inline std::string tqlockPath()
{
    if (std::optional<std::string> other = tqtest::getEnvironment("TQLOCK_UNDER_TEST"))
        return *other;
    return (fs::path(binDir()) / TQLOCK_PROGRAM).string();
}

// The arguments that make tqlock run helper `name` of this binary.
inline std::vector<std::string> helperCommand(const std::string &name, const std::vector<std::string> &args = {})
{
    std::vector<std::string> command{tqtest::executablePath(), "--tq-helper", name};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

inline std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string> &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

inline tqtest::ProgramOutput runTQLock(const std::vector<std::string> &args, const tqtest::EnvironmentChanges &env = {})
{
    std::optional<tqtest::ProgramOutput> result = tqtest::runProgram(tqlockPath(), args, env);
    if (!result) {
        ADD_FAILURE() << "tqlock did not start or did not end";
        return {};
    }
    return *result;
}

inline Lines linesOfText(const std::string &text)
{
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline void appendLine(const std::string &path, const std::string &line)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << line << "\n";
}

// Polls for the file; false when it had not come after timeoutMs.
inline bool awaitFile(const std::string &path, int timeoutMs = 120000)
{
    return tqtest::waitForFile(path, timeoutMs);
}

// The library's lines of one process in the store: without the log switch's
// trace line and tqlock's own lines (the TQLockLog tests read those).
inline Lines linesOf(std::uint32_t pid)
{
    Lines lines;
    for (const std::string &line : messagesOf(logging->store(), pid))
        if (line.rfind("defaults key ", 0) != 0 && line.rfind("tqlock: ", 0) != 0)
            lines.push_back(line);
    return lines;
}

// The processes whose retained line names the mutex, in the order they took it.
inline std::vector<std::uint32_t> takersOf(const std::string &text)
{
    std::vector<std::uint32_t> pids;
    for (const tqtest::LogEntry &entry : tqtest::readLogStore(logging->store()))
        if (entry.message == retainedLine(text))
            pids.push_back(static_cast<std::uint32_t>(entry.pid));
    return pids;
}

// Polls until process pid has logged its first line (after the trace line),
// and tells whether that line is `line`.
inline bool awaitFirstLine(std::uint32_t pid, const std::string &line)
{
    for (int waited = 0; waited < 60000; waited += 20) {
        Lines lines = linesOf(pid);
        if (!lines.empty())
            return lines.front() == line;
        tqtest::sleepMs(20);
    }
    return false;
}

// This process takes the mutex and tells whether it came at once: no back-off
// and no abandoned hold before it.
inline bool freeNow(const std::string &text)
{
    Name name = toName(text);
    size_t before = linesOf(tqtest::currentProcessId()).size();
    TQMutexHandle handle = nullptr;
    if (!TQLocalDatabaseRetain(name.c_str(), &handle))
        return false;
    TQLocalDatabaseRelease(handle);
    Lines lines = linesOf(tqtest::currentProcessId());
    return lines.size() == before + 2 && lines[before] == retainedLine(text);
}

// A name of this run, and a file of this test's own.
struct Scratch {
    tqtest::TempDir dir;
    std::string name = uniqueName("tqlock");
    std::string file(const std::string &leaf) const { return dir.file(leaf); }
};

// A helper process of this binary holds the scratch name until release() (or
// the end of the test).
struct Holder {
    Scratch &scratch;
    tqtest::ChildProcess process;
    explicit Holder(Scratch &s) : scratch(s)
    {
        process = tqtest::spawnHelper("holdName", {s.name, s.file("held"), s.file("release")});
        EXPECT_TRUE(awaitFile(s.file("held"), 60000));
    }
    void release()
    {
        tqtest::writeFile(scratch.file("release"), "release");
        EXPECT_EQ(tqtest::waitChild(process), 0);
    }
    ~Holder()
    {
        if (process.running)
            release();
    }
};

}  // namespace tqlocktest
