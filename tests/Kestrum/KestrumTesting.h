// Helpers shared by the system-log client's tests: reading the store, one
// write as the library's log writer makes it, the texts and checks of the
// concurrent writers. The platform's StorePlatform.h (posix/, win/) adds what
// differs: loads, open files, and holding the writers' turn from outside.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <Kestrum/Kestrum.h>

#include "TestSupport.h"

namespace kestrumtest {

using Json = nlohmann::ordered_json;

inline std::string programName()
{
    return std::filesystem::path(tqtest::executablePath()).stem().string();
}

// A parsed line of the store; a line that is not JSON is discarded.
inline Json parseLine(const std::string &line)
{
    return Json::parse(line, nullptr, false);
}

inline std::vector<Json> storeEntries(const std::string &path)
{
    std::vector<Json> entries;
    for (const std::string &line : tqtest::readLines(path))
        entries.push_back(parseLine(line));
    return entries;
}

// Opens and closes a client and an entry object around one write, as the
// library's log writer does.
inline int writeOnce(const char *facility, int severity, const char *format, const char *text)
{
    ks_client *client = ks_client_open(nullptr, facility, 0);
    ks_entry *entry = ks_entry_new(KS_ENTRY_PLAIN);
    int result = ks_write(client, entry, severity, format, text);
    ks_entry_free(entry);
    ks_client_close(client);
    return result;
}

// One write with the entry object given, as a program that sets fields writes.
inline int writeOnceWith(ks_entry *entry, const char *text)
{
    ks_client *client = ks_client_open(nullptr, "TQLog", 0);
    int result = ks_write(client, entry, KS_SEVERITY_NOTICE, "%s", text);
    ks_client_close(client);
    return result;
}

// Ends the writer processes it holds when the test that started them ends,
// however it ends: a writer runs until it is told to stop, and one left
// running after a failed assertion would write on without end, holding the
// test runner's output open until the runner kills the whole test.
class WritersEndedWithTest {
public:
    explicit WritersEndedWithTest(std::vector<tqtest::ChildProcess *> writers) : writers_(std::move(writers)) {}
    ~WritersEndedWithTest()
    {
        for (tqtest::ChildProcess *writer : writers_)
            tqtest::killChild(*writer);
    }
    WritersEndedWithTest(const WritersEndedWithTest &) = delete;
    WritersEndedWithTest &operator=(const WritersEndedWithTest &) = delete;

private:
    std::vector<tqtest::ChildProcess *> writers_;
};

// A test with a store of its own, named by $KESTRUM_STORE.
class KestrumStore : public testing::Test {
protected:
    tqtest::TempDir dir_;
    std::string store_ = dir_.file("store.jsonl");
    tqtest::ScopedEnvironment environment_{{{"KESTRUM_STORE", store_}}};
};

// ------------------------------------------------------------ concurrent writers

// The text of one entry: who wrote it, then a filler long enough that a torn
// or interleaved write would show, with characters the store must escape.
inline std::string concurrentText(const std::string &writer, int thread, int index, size_t length)
{
    std::string text = writer + "/" + std::to_string(thread) + "/" + std::to_string(index) + "|";
    const std::string pattern = "\"quoted\"\n\\tab\t-" + std::to_string(index % 10) + "-\xC3\xA9-";
    while (text.size() < length)
        text += pattern;
    return text;
}

struct WriterLoad {
    int processes;
    int threads;
    int entries;
    size_t length;
};
// Checks that lines hold exactly the entries that writers wrote, each whole and
// once: writer W's thread T wrote the entries 0 to counts[W][T] - 1 of length
// bytes, from the process pidOf[W].
inline void expectEveryEntryWholeAndOnce(const std::vector<std::string> &lines,
                                  const std::map<std::string, std::uint32_t> &pidOf,
                                  const std::map<std::string, std::vector<int>> &counts, size_t length)
{
    size_t expected = 0;
    size_t found = 0;
    for (const auto &writer : counts)
        for (int count : writer.second)
            expected += static_cast<size_t>(count);
    for (const std::string &line : lines)
        found += line.empty() ? 0 : 1;
    EXPECT_EQ(found, expected);
    std::set<std::string> seen;
    int damaged = 0;
    const std::regex writerTag(R"(^(w\d+)/(\d+)/(\d+)\|)");
    for (const std::string &line : lines) {
        // A writer that could not have its turn in time starts its entry
        // with a line end, which can leave an empty line.
        if (line.empty())
            continue;
        Json entry = parseLine(line);
        std::string message = entry.is_object() ? entry.value("message", "") : "";
        std::smatch who;
        bool whole = std::regex_search(message, who, writerTag) && pidOf.count(who[1]) &&
                     message == concurrentText(who[1], std::stoi(who[2]), std::stoi(who[3]), length) &&
                     entry["pid"] == pidOf.at(who[1]);
        if (whole) {
            const std::vector<int> &threads = counts.at(who[1]);
            int thread = std::stoi(who[2]);
            whole = thread < static_cast<int>(threads.size()) && std::stoi(who[3]) < threads[thread];
        }
        if (!whole) {
            if (++damaged <= 3)
                ADD_FAILURE() << "damaged or unexpected line: " << line.substr(0, 200);
            continue;
        }
        EXPECT_TRUE(seen.insert(who[0]).second) << "written twice: " << who[0];
    }
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(seen.size(), expected);
}


struct RotationLoad {
    int processes;
    int threads;  // in each process, and in this one
    int rotations;
};

}  // namespace kestrumtest
