// This file contains the system-log client's portable tests, through its C
// interface: the store's lines, turns, rotation and concurrent writers. The
// platform's own cases are in KestrumPosixTest.cpp and KestrumWindowsTest.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Kestrum/Kestrum.h>

#include "KestrumTesting.h"
#include "StorePlatform.h"
#include "TestSupport.h"

namespace {

using namespace kestrumtest;

std::string isoSecond(std::chrono::system_clock::time_point when)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", std::gmtime(&seconds));
    return buffer;
}

int writeList(ks_client *client, ks_entry *entry, int severity, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int result = ks_write_list(client, entry, severity, format, arguments);
    va_end(arguments);
    return result;
}

// ------------------------------------------------------------ the store file

TEST_F(KestrumStore, AnEntryIsOneLineWithTheSevenKeysInOrderAndEachFieldRight)
{
    auto before = std::chrono::system_clock::now();
    ASSERT_EQ(writeOnce("TQLog", KS_SEVERITY_NOTICE, "%s", "hello"), 0);
    auto after = std::chrono::system_clock::now();

    std::string contents = tqtest::readFile(store_);
    ASSERT_FALSE(contents.empty());
    EXPECT_EQ(contents.back(), '\n');
    std::vector<std::string> lines = tqtest::readLines(store_);
    ASSERT_EQ(lines.size(), 1u);
    Json entry = parseLine(lines[0]);
    ASSERT_TRUE(entry.is_object()) << lines[0];

    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "pid", "thread", "process", "facility", "level", "message"}));

    EXPECT_EQ(entry["pid"], tqtest::currentProcessId());
    EXPECT_EQ(entry["thread"], tqtest::currentThreadId());
    EXPECT_EQ(entry["process"], programName());
    EXPECT_EQ(entry["facility"], "TQLog");
    EXPECT_EQ(entry["level"], 5);
    EXPECT_EQ(entry["message"], "hello");

    std::string time = entry["time"];
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << time;
    // ISO 8601 times of one width sort as text.
    EXPECT_LE(isoSecond(before - std::chrono::seconds(2)) + ".000Z", time);
    EXPECT_GE(isoSecond(after + std::chrono::seconds(2)) + ".999Z", time);
}

TEST_F(KestrumStore, EachSeverityIsRecordedAsItsLevelAndTheIdentityAsTheProcess)
{
    ks_client *client = ks_client_open("sync-agent", "Backups", 0);
    ASSERT_NE(client, nullptr);
    for (int severity = KS_SEVERITY_EMERGENCY; severity <= KS_SEVERITY_DEBUG; ++severity)
        EXPECT_EQ(ks_write(client, nullptr, severity, "severity %d", severity), 0);
    ks_client_close(client);

    std::vector<Json> entries = storeEntries(store_);
    ASSERT_EQ(entries.size(), 8u);
    for (int severity = 0; severity < 8; ++severity) {
        Json entry = entries[static_cast<size_t>(severity)];
        EXPECT_EQ(entry["level"], severity);
        EXPECT_EQ(entry["message"], "severity " + std::to_string(severity));
        EXPECT_EQ(entry["process"], "sync-agent");
        EXPECT_EQ(entry["facility"], "Backups");
    }
}

// A reader pairs a release with its retain by the thread that wrote both:
// every entry names its own writer, also when one client serves several
// threads and a thread writes again later.
TEST_F(KestrumStore, EachEntryRecordsTheThreadThatWroteIt)
{
    const int threads = 4;
    ks_client *client = ks_client_open(nullptr, "TQLog", 0);
    ASSERT_NE(client, nullptr);
    std::vector<std::uint32_t> ids(threads);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            ids[static_cast<size_t>(t)] = tqtest::currentThreadId();
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(ks_write(client, nullptr, 5, "writer %d", t), 0);
        });
    for (std::thread &writer : writers)
        writer.join();
    EXPECT_EQ(ks_write(client, nullptr, 5, "writer main"), 0);
    ks_client_close(client);

    std::set<std::uint32_t> distinct(ids.begin(), ids.end());
    distinct.insert(tqtest::currentThreadId());
    ASSERT_EQ(distinct.size(), static_cast<size_t>(threads) + 1);
    std::vector<Json> entries = storeEntries(store_);
    ASSERT_EQ(entries.size(), static_cast<size_t>(threads) * 3 + 1);
    for (const Json &entry : entries) {
        std::string message = entry["message"];
        std::string who = message.substr(std::string("writer ").size());
        std::uint32_t expected = who == "main" ? tqtest::currentThreadId() : ids[std::stoul(who)];
        EXPECT_EQ(entry["thread"], expected) << message;
        EXPECT_EQ(entry["pid"], tqtest::currentProcessId()) << message;
    }
}

TEST_F(KestrumStore, EveryCharacterOfTheTextStaysInsideItsOneEntry)
{
    struct Case {
        const char *name;
        std::string text;
        std::string recorded;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"percent signs", "100% sure, %s %d %n", "100% sure, %s %d %n"},
        {"quotes and backslashes", "say \"hi\" \\ \\\" '", "say \"hi\" \\ \\\" '"},
        {"line breaks", "one\ntwo\r\nthree\n", "one\ntwo\r\nthree\n"},
        {"control characters", "\x01\t\x1f\x7f\b\f", "\x01\t\x1f\x7f\b\f"},
        {"non-ASCII", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
         "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {"a stray byte", "a\xFF" "b", "a" + replacement + "b"},
        {"a truncated sequence", "x\xE2\x82", "x" + replacement},
        {"a truncated sequence before ASCII", "\xE2\x82y", replacement + "y"},
        {"an overlong form", "\xC0\xAF", replacement + replacement},
        {"a surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
        {"an empty text", "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(writeOnce("TQLog", KS_SEVERITY_NOTICE, "%s", c.text.c_str()), 0) << c.name;

    std::vector<std::string> lines = tqtest::readLines(store_);
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        Json entry = parseLine(lines[i]);
        ASSERT_TRUE(entry.is_object()) << cases[i].name << ": " << lines[i];
        EXPECT_EQ(entry["message"], cases[i].recorded) << cases[i].name;
    }
}

// The line's bytes, not only its parsed values: readers that grep the store or
// compare lines rely on one spelling. Every text field is escaped the same way,
// as nlohmann-json's compact dump spells it: \" \\ \b \f \n \r \t, the other
// controls as lower-case \u00xx, everything else (DEL, "/", non-ASCII)
// as it is, and bytes that are not UTF-8 as U+FFFD.
TEST_F(KestrumStore, TheLineIsSpelledByteForByte)
{
    struct Case {
        const char *name;
        std::string identity;
        std::string facility;
        std::string text;
        std::string expected;  // the line after its time and pid
    };
    const std::string fffd = "\xEF\xBF\xBD";
    std::string controls;
    for (char c = 1; c < 0x20; ++c)
        controls.push_back(c);
    const std::vector<Case> cases = {
        {"plain", "agent", "TQLog", "hello", R"("process":"agent","facility":"TQLog","level":5,"message":"hello"})"},
        {"every control character", "p", "f", controls,
         R"("process":"p","facility":"f","level":5,"message":)"
         R"("\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
         R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f"})"},
        {"quotes, backslashes, slash, DEL", "p", "f", "\"q\" \\ \\\\ \\u0041 / \x7F",
         R"("process":"p","facility":"f","level":5,"message":"\"q\" \\ \\\\ \\u0041 / )" "\x7F" R"("})"},
        {"non-ASCII kept as UTF-8", "p", "f",
         "\xC3\xA9 \xE2\x80\xA8 \xEF\xBB\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         R"("process":"p","facility":"f","level":5,"message":")"
         "\xC3\xA9 \xE2\x80\xA8 \xEF\xBB\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF" R"("})"},
        {"invalid UTF-8 becomes U+FFFD", "p", "f",
         "\x80|\xFF|\xC0\xAF|\xE2\x82|\xED\xA0\x80|\xF4\x90\x80\x80|\xF5|\xE2\x82\"",
         R"("process":"p","facility":"f","level":5,"message":")" + fffd + "|" + fffd + "|" + fffd + fffd + "|" +
             fffd + "|" + fffd + fffd + fffd + "|" + fffd + fffd + fffd + fffd + "|" + fffd + "|" + fffd +
             R"(\""})"},
        {"escapes in the process and facility", "sync \"agent\"\n", "Back\\ups\t\xFF", "x",
         R"("process":"sync \"agent\"\n","facility":"Back\\ups\t)" + fffd + R"(","level":5,"message":"x"})"},
        {"empty texts", "", "", "", R"("process":"","facility":"","level":5,"message":""})"},
        {"a long text with escapes", "p", "f", std::string(5000, '\n') + "end",
         R"("process":"p","facility":"f","level":5,"message":")" + [] {
             std::string escaped;
             for (int i = 0; i < 5000; ++i)
                 escaped += "\\n";
             return escaped;
         }() + R"(end"})"},
    };
    for (const Case &c : cases) {
        ks_client *client = ks_client_open(c.identity.c_str(), c.facility.c_str(), 0);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(ks_write(client, nullptr, KS_SEVERITY_NOTICE, "%s", c.text.c_str()), 0) << c.name;
        ks_client_close(client);
    }

    std::string contents = tqtest::readFile(store_);
    std::vector<std::string> lines = tqtest::readLines(store_);
    ASSERT_EQ(lines.size(), cases.size());
    // Nothing but the lines' own ends: no escape leaves a raw line break.
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), static_cast<long>(cases.size()));
    const std::regex head(R"(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","pid":(\d+),"thread":\d+,)");
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string &line = lines[i];
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, head)) << cases[i].name << ": " << line;
        EXPECT_EQ(match[1].str(), std::to_string(tqtest::currentProcessId())) << cases[i].name;
        EXPECT_EQ(line.substr(static_cast<size_t>(match.length(0))), cases[i].expected) << cases[i].name;
        // The same bytes as nlohmann-json's own compact dump of the same object.
        Json parsed = parseLine(line);
        ASSERT_TRUE(parsed.is_object()) << cases[i].name;
        EXPECT_EQ(parsed.dump(), line) << cases[i].name;
    }
}

// An entry object's fields follow the message in the store's line, in the
// order they were added, spelled as the rest of the line is: a text escaped
// and repaired, an integer in decimal, a boolean as true or false. Every
// entry made from the object carries them; one without fields is the line
// of seven keys.
TEST_F(KestrumStore, AnEntrysFieldsFollowTheMessageInTheOrderTheyWereAdded)
{
    const std::string fffd = "\xEF\xBF\xBD";
    ks_client *client = ks_client_open("agent", "TQLog", 0);
    ks_entry *entry = ks_entry_new(KS_ENTRY_PLAIN);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(ks_entry_add_text(entry, "mutex", "TQ_MUTEX", "sync \"db\"\n\xC3\xBC\xFF"), 0);
    EXPECT_EQ(ks_entry_add_integer(entry, "waitedMs", "TQ_WAITED_MS", -1234567890123LL), 0);
    EXPECT_EQ(ks_entry_add_boolean(entry, "abandoned", "TQ_ABANDONED", 7), 0);
    EXPECT_EQ(ks_entry_add_boolean(entry, "retried", "TQ_RETRIED", 0), 0);
    EXPECT_EQ(ks_write(client, entry, 5, "%s", "first"), 0);
    EXPECT_EQ(ks_write(client, entry, 5, "%s", "second"), 0);
    ks_entry_free(entry);
    EXPECT_EQ(ks_write(client, nullptr, 5, "%s", "plain"), 0);
    ks_client_close(client);

    std::vector<std::string> lines = tqtest::readLines(store_);
    ASSERT_EQ(lines.size(), 3u);
    const std::string fields =
        R"(,"mutex":"sync \"db\"\n)" "\xC3\xBC" + fffd + R"(","waitedMs":-1234567890123,"abandoned":true,"retried":false})";
    for (int i = 0; i < 2; ++i) {
        const std::string tail = std::string(R"("message":")") + (i == 0 ? "first" : "second") + "\"" + fields;
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
        std::vector<std::string> keys;
        Json parsed = parseLine(lines[i]);
        for (auto item = parsed.begin(); item != parsed.end(); ++item)
            keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"time", "pid", "thread", "process", "facility", "level",
                                                  "message", "mutex", "waitedMs", "abandoned", "retried"}));
    }
    EXPECT_EQ(lines[2].substr(lines[2].size() - 18), R"("message":"plain"})");
}

// A field whose names the store or the journal could not take, or would
// mistake for the entry's own, is refused, and the entry object stays as
// it was.
TEST_F(KestrumStore, AFieldThatCannotBeWrittenAsGivenIsRefused)
{
    struct Case {
        const char *name;
        const char *key;
        const char *journal;
    };
    const std::string longKey(65, 'k');
    const std::string longName(65, 'K');
    const std::vector<Case> cases = {
        {"no key", nullptr, "TQ_X"},
        {"no journal name", "x", nullptr},
        {"an empty key", "", "TQ_X"},
        {"a key with a capital first", "Mutex", "TQ_X"},
        {"a key with punctuation", "waited_ms", "TQ_X"},
        {"a key of 65 bytes", longKey.c_str(), "TQ_X"},
        {"one of the seven keys", "message", "TQ_X"},
        {"a journal name in small letters", "x", "tq_x"},
        {"a journal name with '_' first", "x", "_TQ_X"},
        {"a journal name of 65 bytes", "x", longName.c_str()},
        {"a field the journal has already", "x", "MESSAGE"},
        {"a key used already", "mutex", "TQ_OTHER"},
        {"a journal name used already", "other", "TQ_MUTEX"},
    };
    ks_entry *entry = ks_entry_new(KS_ENTRY_PLAIN);
    ASSERT_EQ(ks_entry_add_text(entry, "mutex", "TQ_MUTEX", "db"), 0);
    for (const Case &c : cases)
        EXPECT_EQ(ks_entry_add_integer(entry, c.key, c.journal, 1), -1) << c.name;
    EXPECT_EQ(ks_entry_add_text(entry, "x", "TQ_X", nullptr), -1) << "no text";
    EXPECT_EQ(ks_entry_add_text(nullptr, "x", "TQ_X", "v"), -1) << "no entry object";
    for (int i = 1; i < KS_ENTRY_FIELDS_MAX; ++i)
        EXPECT_EQ(ks_entry_add_integer(entry, ("f" + std::to_string(i)).c_str(),
                                       ("TQ_F" + std::to_string(i)).c_str(), i),
                  0);
    EXPECT_EQ(ks_entry_add_integer(entry, "ninth", "TQ_NINTH", 9), -1) << "a ninth field";
    EXPECT_EQ(writeOnceWith(entry, "full"), 0);
    ks_entry_free(entry);

    std::vector<Json> entries = storeEntries(store_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size(), 7u + KS_ENTRY_FIELDS_MAX);
    EXPECT_EQ(entries[0]["mutex"], "db");
    EXPECT_EQ(entries[0]["f7"], 7);
}

TEST_F(KestrumStore, TheFormatIsTheCLibrarysPrintf)
{
    ks_client *client = ks_client_open(nullptr, "TQLog", 0);
    EXPECT_EQ(ks_write(client, nullptr, 5, "%d%% of %s, %5.2f, %-3c|, %llu, %zu", 50, "them", 3.14159, 'x',
                       18446744073709551615ull, static_cast<size_t>(7)),
              0);
    EXPECT_EQ(writeList(client, nullptr, 5, "%lu seconds, %s", 4ul, "through a list"), 0);
    ks_client_close(client);

    std::vector<Json> entries = storeEntries(store_);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["message"], "50% of them,  3.14, x  |, 18446744073709551615, 7");
    EXPECT_EQ(entries[1]["message"], "4 seconds, through a list");
}

TEST_F(KestrumStore, EntriesAreAppendedToAnExistingStore)
{
    tqtest::writeFile(store_, "{\"earlier\": true}\n");
    ASSERT_EQ(writeOnce("TQLog", 5, "%s", "first"), 0);
    ASSERT_EQ(writeOnce("TQLog", 5, "%s", "second"), 0);
    std::vector<std::string> lines = tqtest::readLines(store_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"earlier\": true}");
    EXPECT_EQ(parseLine(lines[1])["message"], "first");
    EXPECT_EQ(parseLine(lines[2])["message"], "second");
}

TEST_F(KestrumStore, AnEntryAfterALineCutShortStartsALineOfItsOwn)
{
    // What a writer killed in the middle of its entry leaves behind.
    const std::string fragment = "{\"time\":\"2026-12-22T15:39:20.123Z\",\"pid\":41,\"process\":\"sy";
    tqtest::writeFile(store_, "{\"earlier\": true}\n" + fragment);
    ASSERT_EQ(writeOnce("TQLog", 5, "%s", "first"), 0);
    ASSERT_EQ(writeOnce("TQLog", 5, "%s", "second"), 0);
    std::vector<std::string> lines = tqtest::readLines(store_);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "{\"earlier\": true}");
    EXPECT_EQ(lines[1], fragment);
    EXPECT_EQ(parseLine(lines[2])["message"], "first");
    EXPECT_EQ(parseLine(lines[3])["message"], "second") << "only a fragment gets a line end before the entry";
}

// Holds the writers' turn at the store STORE as another program would, writes
// the file READY, and keeps the turn until the file STOP exists.
TQ_TEST_HELPER(holdStoreTurn)
{
    HeldTurn turn(args.at(0));
    if (!turn.held())
        return 1;
    tqtest::writeFile(args.at(1), "");
    while (!tqtest::fileExists(args.at(2)))
        tqtest::sleepMs(5);
    return 0;
}

// A turn that another process holds and keeps (a stuck writer, or anyone who
// may read the store) delays each entry a short while only; the entry is then
// appended without the turn, starting with a line end, so that even after a
// line cut short it stands on a line of its own.
TEST_F(KestrumStore, ATurnHeldElsewhereDelaysAnEntryBrieflyAndItStillStandsOnALineOfItsOwn)
{
    const std::string fragment = "{\"time\":\"2026-12-22T15:39:20.123Z\",\"pid\":41,\"process\":\"sy";
    tqtest::writeFile(store_, "{\"earlier\": true}\n" + fragment);
    const std::string ready = dir_.file("ready");
    const std::string stop = dir_.file("stop");
    tqtest::ChildProcess holder = tqtest::spawnHelper("holdStoreTurn", {store_, ready, stop});
    ASSERT_TRUE(holder.running);
    ASSERT_TRUE(tqtest::waitForFile(ready, 60000)) << "the other process could not take the turn";

    std::int64_t longest = 0;
    for (int i = 0; i < 3; ++i) {
        const std::int64_t started = tqtest::monotonicMs();
        EXPECT_EQ(writeOnce("TQLog", 5, "held %s", std::to_string(i).c_str()), 0);
        longest = std::max(longest, tqtest::monotonicMs() - started);
    }
    // The writer waits 20 ms; a second leaves room for a loaded machine.
    EXPECT_LT(longest, 1000) << "a turn held elsewhere delayed an entry by " << longest << " ms";
    tqtest::writeFile(stop, "");
    EXPECT_EQ(tqtest::waitChild(holder, 60000), 0);
    ASSERT_EQ(writeOnce("TQLog", 5, "%s", "after"), 0);

    std::vector<std::string> lines;
    for (const std::string &line : tqtest::readLines(store_))
        if (!line.empty())
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "{\"earlier\": true}");
    EXPECT_EQ(lines[1], fragment);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(parseLine(lines[static_cast<size_t>(2 + i)])["message"], "held " + std::to_string(i));
    EXPECT_EQ(parseLine(lines[5])["message"], "after");
    EXPECT_EQ(tqtest::readFile(store_).back(), '\n');
}

TEST_F(KestrumStore, TheStoreIsChosenAgainAtEveryWrite)
{
    std::string other = dir_.file("other.jsonl");
    ks_client *client = ks_client_open(nullptr, "TQLog", 0);
    EXPECT_EQ(ks_write(client, nullptr, 5, "to the first"), 0);
    {
        tqtest::ScopedEnvironment moved({{"KESTRUM_STORE", other}});
        EXPECT_EQ(ks_write(client, nullptr, 5, "to the other"), 0);
        EXPECT_FALSE(stillOpen(store_)) << "the first store is still open";
    }
    EXPECT_EQ(ks_write(client, nullptr, 5, "to the first again"), 0);
    ks_client_close(client);

    std::vector<Json> first = storeEntries(store_);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["message"], "to the first");
    EXPECT_EQ(first[1]["message"], "to the first again");
    std::vector<Json> second = storeEntries(other);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["message"], "to the other");
}

// What log rotation does to the store between two entries. A file that
// loses its name (removed, or another renamed over it) or is emptied in
// place gets the next entry at the path at once. A file renamed away with
// its name kept elsewhere (FILE to FILE.1) is the store's rotated part: an
// entry may still land there, whole, and within a fraction of a second the
// entries go to the file then at the path. No entry is lost either way, and
// the part moved away is let go.
TEST_F(KestrumStore, AfterARotationEntriesGoToTheFileNowAtThePath)
{
    struct Case {
        const char *name;
        // Rotates store, moving its file to old where it keeps one.
        std::function<void(const std::string &store, const std::string &old)> rotate;
        bool keepsOld;                     // old holds the entry from before
        bool atOnce;                       // the very next entry goes to the file at the path
        std::vector<std::string> atStart;  // the new file's lines before the next entry
    };
    const std::vector<Case> cases = {
        {"renamed away", [](const std::string &store, const std::string &old) {
             std::filesystem::rename(std::filesystem::u8path(store), std::filesystem::u8path(old));
         }, true, false, {}},
        {"removed", [](const std::string &store, const std::string &) {
             std::filesystem::remove(std::filesystem::u8path(store));
         }, false, true, {}},
        {"renamed away and replaced", [](const std::string &store, const std::string &old) {
             std::filesystem::rename(std::filesystem::u8path(store), std::filesystem::u8path(old));
             tqtest::writeFile(store + ".new", "{\"fresh\":true}\n");
             std::filesystem::rename(std::filesystem::u8path(store + ".new"), std::filesystem::u8path(store));
         }, true, false, {"{\"fresh\":true}"}},
        {"another file renamed over it", [](const std::string &store, const std::string &) {
             tqtest::writeFile(store + ".new", "{\"fresh\":true}\n");
             std::filesystem::rename(std::filesystem::u8path(store + ".new"), std::filesystem::u8path(store));
         }, false, true, {"{\"fresh\":true}"}},
        {"copied and emptied in place", [](const std::string &store, const std::string &old) {
             std::filesystem::copy_file(std::filesystem::u8path(store), std::filesystem::u8path(old));
             std::filesystem::resize_file(std::filesystem::u8path(store), 0);
         }, true, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string store = dir_.file(std::string(c.name) + ".jsonl");
        std::string old = store + ".1";
        tqtest::ScopedEnvironment named({{"KESTRUM_STORE", store}});
        ASSERT_EQ(writeOnce("TQLog", 5, "%s", "before"), 0);
        c.rotate(store, old);
        ASSERT_EQ(writeOnce("TQLog", 5, "%s", "after"), 0);
        // Past the longest a renamed store may go on taking entries.
        tqtest::sleepMs(300);
        ASSERT_EQ(writeOnce("TQLog", 5, "%s", "after again"), 0);

        std::vector<std::string> lines = tqtest::readLines(store);
        std::vector<std::string> messages;
        for (size_t i = c.atStart.size(); i < lines.size(); ++i)
            messages.push_back(parseLine(lines[i])["message"]);
        ASSERT_GE(lines.size(), c.atStart.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(c.atStart.size())),
                  c.atStart);
        std::vector<std::string> before;
        if (c.keepsOld)
            for (const Json &entry : storeEntries(old))
                before.push_back(entry["message"]);
        const std::vector<std::string> justBefore = {"before"};
        const std::vector<std::string> bothAfter = {"after", "after again"};
        if (c.atOnce) {
            EXPECT_EQ(messages, bothAfter);
            if (c.keepsOld) {
                EXPECT_EQ(before, justBefore);
            }
        } else {
            // "after" in the part moved away or at the path, never lost or twice.
            const bool afterMoved = before == std::vector<std::string>{"before", "after"};
            EXPECT_TRUE(afterMoved || before == justBefore) << testing::PrintToString(before);
            const std::vector<std::string> expected = afterMoved ? std::vector<std::string>{"after again"} : bothAfter;
            EXPECT_EQ(messages, expected);
        }
        if (c.keepsOld) {
            EXPECT_FALSE(stillOpen(old)) << "the file moved away is still open";
        }
    }
}

TEST_F(KestrumStore, AStorePathOutsideAsciiIsUsedAsItIs)
{
    // UTF-8 in the environment, as the path's characters on every system.
    std::string name = "st\xC3\xB6re-\xE6\x97\xA5\xE6\x9C\xAC.jsonl";
    std::string path = dir_.path() + "/" + name;
    tqtest::ScopedEnvironment named({{"KESTRUM_STORE", path}});
    ASSERT_EQ(writeOnce("TQLog", 5, "%s", "under a non-ASCII name"), 0);

    std::vector<std::string> found;
    for (const auto &item : std::filesystem::directory_iterator(std::filesystem::u8path(dir_.path())))
        found.push_back(item.path().filename().u8string());
    EXPECT_EQ(found, std::vector<std::string>{name});
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(parseLine(line)["message"], "under a non-ASCII name");
}

// Writes one entry with the facility TQLog and the text TEXT; exits 0 when
// it was handed on.
TQ_TEST_HELPER(writeOneEntry)
{
    return writeOnce("TQLog", 5, "%s", args.at(0).c_str()) == 0 ? 0 : 1;
}

// Writes into the file args[0] the store that ks_store_path names, and into
// args[1] what named it, as a reader of the log asks for them.
TQ_TEST_HELPER(sayStorePath)
{
    const size_t length = ks_store_path(nullptr, 0);
    std::string path(length + 1, '?');
    if (ks_store_path(path.data(), path.size()) != length || path[length] != '\0')
        return 2;
    path.resize(length);
    tqtest::writeFile(args.at(0), path);
    const int origin = ks_store_origin();
    tqtest::writeFile(args.at(1), origin == KS_STORE_VARIABLE     ? "variable"
                                  : origin == KS_STORE_PREFERENCE ? "preference"
                                  : origin == KS_STORE_NONE       ? "none"
                                                                  : std::to_string(origin));
    return 0;
}

// A user may name the store once in the preferences (domain "Kestrum", key
// "Store") rather than in every program's environment; $KESTRUM_STORE, where
// it is set, names it for that program instead. A relative path would name
// another file in every working folder and is not taken.
TEST(KestrumPreferences, TheStoreNamedInTheUsersPreferencesIsUsedWithoutTheVariable)
{
    tqtest::TempDir preferences;
    tqtest::TempDir stores;
    const std::string preferred = stores.file("preferred.jsonl");
    const std::string named = stores.file("named.jsonl");
    struct Case {
        std::string what;
        std::string preference;  // the JSON of the domain's file
        std::optional<std::string> variable;
        std::string store;   // where the entry is found; "" for nowhere among the stores
        std::string origin;  // what a reader is told named it
    };
    const std::vector<Case> cases = {
        {"the preference alone", Json{{"Store", preferred}}.dump(), std::nullopt, preferred, "preference"},
        {"the variable over the preference", Json{{"Store", preferred}}.dump(), named, named, "variable"},
        {"the variable alone", Json::object().dump(), named, named, "variable"},
        {"an empty variable counts as none", Json{{"Store", preferred}}.dump(), std::string(), preferred,
         "preference"},
        {"a relative path", Json{{"Store", "relative.jsonl"}}.dump(), std::nullopt, "", "none"},
        {"a value that is not a text", Json{{"Store", 5}}.dump(), std::nullopt, "", "none"},
        {"an empty variable and no preference", Json::object().dump(), std::string(), "", "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tqtest::writeFile(preferences.file("Kestrum.json"), c.preference);
        tqtest::ChildProcess child = tqtest::spawnHelper(
            "writeOneEntry", {c.what}, {{"ULVAKIT_PREFERENCES_DIR", preferences.path()}, {"KESTRUM_STORE", c.variable}});
        ASSERT_TRUE(child.running);
        tqtest::waitChild(child, 60000);
        // A reader asking where the entries go is told the same store.
        tqtest::ChildProcess asker = tqtest::spawnHelper(
            "sayStorePath", {stores.file("said"), stores.file("origin")},
            {{"ULVAKIT_PREFERENCES_DIR", preferences.path()}, {"KESTRUM_STORE", c.variable}});
        ASSERT_TRUE(asker.running);
        EXPECT_EQ(tqtest::waitChild(asker, 60000), 0);
        EXPECT_EQ(tqtest::readFile(stores.file("said")), c.store);
        EXPECT_EQ(tqtest::readFile(stores.file("origin")), c.origin);
        for (const std::string &store : {preferred, named}) {
            std::vector<std::string> found;
            for (const Json &entry : storeEntries(store))
                found.push_back(entry["message"]);
            EXPECT_EQ(found, store == c.store ? std::vector<std::string>{c.what} : std::vector<std::string>{})
                << store;
            std::remove(store.c_str());
        }
        EXPECT_FALSE(tqtest::fileExists("relative.jsonl"));
    }
}

TEST_F(KestrumStore, AStoreThatCannotBeOpenedLosesOnlyThatEntry)
{
    struct Case {
        const char *name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"a directory", dir_.path()},
        {"a file in a missing directory", dir_.file("missing") + "/store.jsonl"},
    };
    for (const Case &c : cases) {
        tqtest::ScopedEnvironment unusable({{"KESTRUM_STORE", c.path}});
        ks_client *client = ks_client_open(nullptr, "TQLog", 0);
        ks_entry *entry = ks_entry_new(KS_ENTRY_PLAIN);
        errno = 1234;
        EXPECT_EQ(ks_write(client, entry, 5, "%s", "lost"), -1) << c.name;
        EXPECT_EQ(errno, 1234) << c.name << ": the caller's errno is kept";
        ks_entry_free(entry);
        ks_client_close(client);
    }
    EXPECT_FALSE(tqtest::fileExists(dir_.file("missing")));
    // The next entry, to a store that works, is written as usual.
    EXPECT_EQ(writeOnce("TQLog", 5, "%s", "kept"), 0);
    std::vector<Json> entries = storeEntries(store_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["message"], "kept");
}

// A client and an entry object for every line, as TQUtilities opens them:
// closing one never harms another still open, however they are shared, and
// each entry keeps its own client's identity and facility.
TEST_F(KestrumStore, ClientsOpenedAndClosedForEveryLineStayIndependent)
{
    ks_client *first = ks_client_open(nullptr, "TQLog", 0);
    ks_client *second = ks_client_open(nullptr, "TQLog", 0);
    ks_client *other = ks_client_open(nullptr, "Other", 0);
    ks_client *named = ks_client_open("sync-agent", "TQLog", 0);
    ks_entry *entry = ks_entry_new(KS_ENTRY_PLAIN);
    ks_entry *another = ks_entry_new(KS_ENTRY_PLAIN);
    ASSERT_TRUE(first && second && other && named && entry && another);
    ks_client_close(first);
    ks_entry_free(entry);
    EXPECT_EQ(ks_write(second, another, 5, "%s", "second"), 0);
    ks_client_close(second);
    EXPECT_EQ(ks_write(other, another, 5, "%s", "other"), 0);
    EXPECT_EQ(ks_write(named, another, 5, "%s", "named"), 0);
    ks_client_close(other);
    ks_client_close(named);
    ks_entry_free(another);
    for (int i = 0; i < 3; ++i) {
        ks_client *line = ks_client_open(nullptr, "TQLog", 0);
        ks_entry *lineEntry = ks_entry_new(KS_ENTRY_PLAIN);
        EXPECT_EQ(ks_write(line, lineEntry, 5, "line %d", i), 0);
        ks_entry_free(lineEntry);
        ks_client_close(line);
    }

    std::vector<Json> entries = storeEntries(store_);
    ASSERT_EQ(entries.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"TQLog", programName()}, {"Other", programName()}, {"TQLog", "sync-agent"},
        {"TQLog", programName()}, {"TQLog", programName()}, {"TQLog", programName()}};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i]["facility"], expected[i].first) << i;
        EXPECT_EQ(entries[i]["process"], expected[i].second) << i;
    }
}

TEST_F(KestrumStore, NullClientsAndEntriesAreAccepted)
{
    EXPECT_EQ(ks_write(nullptr, nullptr, 5, "%s", "no client"), 0);
    EXPECT_EQ(writeList(nullptr, nullptr, 6, "%s %d", "no client, list", 2), 0);
    ks_client *client = ks_client_open(nullptr, "TQLog", 0);
    EXPECT_EQ(ks_write(client, nullptr, 5, "no entry"), 0);
    ks_client_close(client);
    ks_entry_free(nullptr);
    ks_client_close(nullptr);

    std::vector<Json> entries = storeEntries(store_);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["message"], "no client");
    EXPECT_EQ(entries[0]["process"], programName());
    EXPECT_EQ(entries[0]["facility"], "");
    EXPECT_EQ(entries[1]["message"], "no client, list 2");
    EXPECT_EQ(entries[1]["level"], 6);
    EXPECT_EQ(entries[2]["message"], "no entry");
    EXPECT_EQ(entries[2]["facility"], "TQLog");
}

TEST_F(KestrumStore, UnusableArgumentsAreRefusedAndWriteNothing)
{
    EXPECT_EQ(ks_client_open(nullptr, "TQLog", 1), nullptr);
    EXPECT_EQ(ks_entry_new(2), nullptr);
    ks_client *client = ks_client_open(nullptr, nullptr, 0);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(ks_write(client, nullptr, 5, nullptr), -1);
    EXPECT_EQ(ks_write(client, nullptr, -1, "below"), -1);
    EXPECT_EQ(ks_write(client, nullptr, 8, "above"), -1);
    EXPECT_FALSE(tqtest::fileExists(store_));
    // A client without a facility records "".
    EXPECT_EQ(ks_write(client, nullptr, 5, "usable"), 0);
    ks_client_close(client);
    std::vector<Json> entries = storeEntries(store_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["facility"], "");
}

// ------------------------------------------------------------ concurrent writers

// ------------------------------------------------------------ concurrent writers

// Writes ENTRIES entries of LENGTH bytes from each of THREADS threads, all
// threads starting together; exits 1 when any write failed.
TQ_TEST_HELPER(writeConcurrently)
{
    const std::string writer = args.at(0);
    const int threads = std::stoi(args.at(1));
    const int entries = std::stoi(args.at(2));
    const size_t length = static_cast<size_t>(std::stoul(args.at(3)));
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < entries; ++i) {
                std::string text = concurrentText(writer, t, i, length);
                if (writeOnce("TQLog", 5, "%s", text.c_str()) != 0)
                    ++failures;
            }
        });
    go = true;
    for (std::thread &worker : workers)
        worker.join();
    return failures.load() == 0 ? 0 : 1;
}

TEST(KestrumWriters, ConcurrentProcessesAndThreadsNeverTearOrInterleaveEntries)
{
    tqtest::TempDir dir;
    std::string store = dir.file("store.jsonl");
    std::vector<tqtest::ChildProcess> children;
    std::map<std::string, std::uint32_t> pidOf;
    std::map<std::string, std::vector<int>> counts;
    for (int p = 0; p < kLoad.processes; ++p) {
        std::string writer = "w" + std::to_string(p);
        children.push_back(tqtest::spawnHelper(
            "writeConcurrently",
            {writer, std::to_string(kLoad.threads), std::to_string(kLoad.entries), std::to_string(kLoad.length)},
            {{"KESTRUM_STORE", store}}));
        ASSERT_TRUE(children.back().running);
        pidOf[writer] = children.back().pid;
        counts[writer] = std::vector<int>(static_cast<size_t>(kLoad.threads), kLoad.entries);
    }
    for (tqtest::ChildProcess &child : children)
        EXPECT_EQ(tqtest::waitChild(child, 240000), 0);

    expectEveryEntryWholeAndOnce(tqtest::readLines(store), pidOf, counts, kLoad.length);
}

// How a writer across rotations paces itself: bursts of entries with short
// pauses, so that the files stay small enough to be searched while they grow.
const int kBurst = 8;

// Writes entries of LENGTH bytes from each of THREADS threads, in bursts, until
// the file STOP exists, then writes how many each thread wrote to the file
// COUNTS, one number a line; exits 1 when any write failed.
TQ_TEST_HELPER(writeUntilStopped)
{
    const std::string writer = args.at(0);
    const int threads = std::stoi(args.at(1));
    const size_t length = static_cast<size_t>(std::stoul(args.at(2)));
    const std::string stop = args.at(3);
    std::atomic<int> failures{0};
    std::vector<int> written(static_cast<size_t>(threads), 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i % kBurst != 0 || !tqtest::fileExists(stop); ++i) {
                if (writeOnce("TQLog", 5, "%s", concurrentText(writer, t, i, length).c_str()) != 0)
                    ++failures;
                written[static_cast<size_t>(t)] = i + 1;
                if (i % kBurst == kBurst - 1)
                    tqtest::sleepMs(1);
            }
        });
    for (std::thread &worker : workers)
        worker.join();
    std::string report;
    for (int count : written)
        report += std::to_string(count) + "\n";
    tqtest::writeFile(args.at(4), report);
    return failures.load() == 0 ? 0 : 1;
}

// Looks in a growing file for an entry of each writer, reading only what was
// appended since the last look: the writers add megabytes a second while they
// are waited for, and reading the whole file at every look would take time
// and memory that grow with it.
class WriterSearch {
public:
    WriterSearch(std::string path, const std::map<std::string, std::uint32_t> &writers) : path_(std::move(path))
    {
        for (const auto &writer : writers) {
            std::string tag = "\"message\":\"" + writer.first + "/";
            overlap_ = std::max(overlap_, tag.size() - 1);
            missing_.insert(std::move(tag));
        }
    }

    // Whether an entry of every writer has been seen, after a look at what
    // was appended since the last look (at most kLookBytes of it).
    bool everyWriterSeen()
    {
        std::ifstream in(std::filesystem::u8path(path_), std::ios::binary);
        if (!in || !in.seekg(static_cast<std::streamoff>(offset_)))
            return missing_.empty();
        std::vector<char> buffer(1 << 16);
        for (std::uint64_t looked = 0; !missing_.empty() && looked < kLookBytes; looked += buffer.size()) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::streamsize got = in.gcount();
            if (got <= 0)
                break;
            offset_ += static_cast<std::uint64_t>(got);
            // The end of the last piece stays in front of this one, so that a
            // tag split between two reads is still found.
            window_.append(buffer.data(), static_cast<size_t>(got));
            for (auto tag = missing_.begin(); tag != missing_.end();)
                tag = window_.find(*tag) != std::string::npos ? missing_.erase(tag) : std::next(tag);
            if (window_.size() > overlap_)
                window_.erase(0, window_.size() - overlap_);
        }
        return missing_.empty();
    }

private:
    static constexpr std::uint64_t kLookBytes = 64u << 20;
    std::string path_;
    std::set<std::string> missing_;
    size_t overlap_ = 0;
    std::uint64_t offset_ = 0;
    std::string window_;
};

// Log rotation while processes and threads write: the store is renamed away
// again and again; every entry is in exactly one of the files, whole, and
// every writer goes on in the file that is at the path after the last one.
TEST(KestrumWriters, EntriesWrittenAcrossRotationsAreEachInOneFileWhole)
{
    const size_t length = 400;
    tqtest::TempDir dir;
    const std::string store = dir.file("store.jsonl");
    const std::string stop = dir.file("stop");
    tqtest::ScopedEnvironment named({{"KESTRUM_STORE", store}});
    std::map<std::string, std::uint32_t> pidOf;
    std::vector<tqtest::ChildProcess> children(static_cast<size_t>(kRotationLoad.processes));
    std::vector<tqtest::ChildProcess *> writers;
    for (tqtest::ChildProcess &child : children)
        writers.push_back(&child);
    WritersEndedWithTest ended(writers);
    for (int p = 0; p < kRotationLoad.processes; ++p) {
        std::string writer = "w" + std::to_string(p);
        tqtest::ChildProcess &child = children[static_cast<size_t>(p)];
        child = tqtest::spawnHelper("writeUntilStopped", {writer, std::to_string(kRotationLoad.threads),
                                                          std::to_string(length), stop, dir.file(writer + ".counts")});
        ASSERT_TRUE(child.running);
        pidOf[writer] = child.pid;
    }
    // This process writes too, as writer "w99", so that threads of one
    // process follow the store while it moves.
    const std::string self = "w99";
    pidOf[self] = tqtest::currentProcessId();
    std::atomic<bool> stopping{false};
    std::atomic<int> failures{0};
    std::vector<int> selfCounts(static_cast<size_t>(kRotationLoad.threads), 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < kRotationLoad.threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i % kBurst != 0 || !stopping.load(); ++i) {
                if (writeOnce("TQLog", 5, "%s", concurrentText(self, t, i, length).c_str()) != 0)
                    ++failures;
                selfCounts[static_cast<size_t>(t)] = i + 1;
                if (i % kBurst == kBurst - 1)
                    tqtest::sleepMs(1);
            }
        });

    // All the waiting for the writers, every step of it, has one deadline:
    // every writer writes all the while, so bounds of each step's own would
    // add up, and the files (read back whole at the end) with them.
    const std::int64_t deadline = tqtest::monotonicMs() + 60000;
    // Every writer present in the file at the path (which is not renamed
    // while it is looked in).
    auto waitForEveryWriterIn = [&](const std::string &path) {
        WriterSearch search(path, pidOf);
        for (; tqtest::monotonicMs() < deadline; tqtest::sleepMs(5))
            if (search.everyWriterSeen())
                return true;
        return false;
    };
    auto waitForStore = [&] {
        for (; tqtest::monotonicMs() < deadline; tqtest::sleepMs(1))
            if (tqtest::fileExists(store))
                return true;
        return false;
    };

    std::vector<std::string> files;
    bool rotationsSeen = waitForEveryWriterIn(store);
    EXPECT_TRUE(rotationsSeen) << "not every writer reached the store";
    for (int r = 1; rotationsSeen && r <= kRotationLoad.rotations; ++r) {
        // A rotation moves the file that a writer started after the last
        // one; on a loaded machine that can take longer than the pause.
        if (!waitForStore()) {
            ADD_FAILURE() << "no writer started a new store after rotation " << r - 1;
            break;
        }
        std::string rotated = store + "." + std::to_string(r);
        std::error_code error;
        std::filesystem::rename(std::filesystem::u8path(store), std::filesystem::u8path(rotated), error);
        EXPECT_FALSE(error) << "rotation " << r << ": " << error.message();
        files.push_back(rotated);
        tqtest::sleepMs(2);
    }
    // Every writer follows the last rotation to the new file.
    const bool followed = rotationsSeen && waitForEveryWriterIn(store);
    EXPECT_TRUE(followed) << "a writer kept writing to a file moved away";
    tqtest::writeFile(stop, "");
    stopping = true;
    for (std::thread &worker : workers)
        worker.join();
    EXPECT_EQ(failures.load(), 0);

    std::map<std::string, std::vector<int>> counts;
    counts[self] = selfCounts;
    // The writers stop at their next burst's end; one that has not ended
    // by a shared bound is ended, so that the waits do not add up either.
    const std::int64_t stopDeadline = tqtest::monotonicMs() + 60000;
    for (int p = 0; p < kRotationLoad.processes; ++p) {
        tqtest::ChildProcess &child = children[static_cast<size_t>(p)];
        const std::int64_t left = std::max<std::int64_t>(stopDeadline - tqtest::monotonicMs(), 0);
        std::optional<int> status = tqtest::waitChild(child, static_cast<int>(left));
        if (!status)
            tqtest::killChild(child);
        EXPECT_EQ(status, 0) << "writer w" << p << " (no status: it did not stop)";
        std::string writer = "w" + std::to_string(p);
        for (const std::string &count : tqtest::readLines(dir.file(writer + ".counts")))
            counts[writer].push_back(std::stoi(count));
        EXPECT_EQ(counts[writer].size(), static_cast<size_t>(kRotationLoad.threads)) << writer;
    }
    // A wait that failed has failed the test already, and then the writers
    // wrote for up to the whole deadline: files of hundreds of megabytes,
    // which read back and checked line by line would take gigabytes and
    // minutes. Every run that got this far in time has its entries checked.
    if (!followed)
        return;
    files.push_back(store);
    std::vector<std::string> lines;
    for (const std::string &file : files)
        for (const std::string &line : tqtest::readLines(file))
            lines.push_back(line);
    expectEveryEntryWholeAndOnce(lines, pidOf, counts, length);
}
}  // namespace
