// The log switch, each case in a fresh process: a copy of this test binary
// with its own preferences directory, store and (optionally) main bundle.
#include <gtest/gtest.h>

#include <thread>

#include "LibraryFixture.h"

namespace {

using namespace tqlib;

const std::string kBundleDomain = "com.example.syncd";

// Retains and releases a fresh name COUNT times (default once).
TQ_TEST_HELPER(cycle)
{
    int count = args.empty() ? 1 : std::stoi(args.at(0));
    for (int i = 0; i < count; ++i) {
        Name name = toName(uniqueName("switch"));
        TQMutexHandle handle = nullptr;
        if (!TQLocalDatabaseRetain(name.c_str(), &handle))
            return 2;
        TQLocalDatabaseRelease(handle);
        // A change after the first message point is not seen by this load.
        if (i == 0 && args.size() > 1)
            tqtest::writeFile(args.at(1), "{\"ShouldLog\": \"no\"}");
    }
    return 0;
}

// THREADS threads reach their first message point at the same moment.
TQ_TEST_HELPER(threadsAtOnce)
{
    int count = std::stoi(args.at(0));
    std::atomic<int> waiting{count};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            Name name = toName(uniqueName("race"));
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            TQMutexHandle handle = nullptr;
            if (!TQLocalDatabaseRetain(name.c_str(), &handle))
                failures.fetch_add(1);
            else
                TQLocalDatabaseRelease(handle);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return failures.load() == 0 ? 0 : 2;
}

// How the copy of this binary finds its main bundle, if at all.
enum class Bundle { None, WithIdentifier, WithoutIdentifier };

struct Preferences {
    Bundle bundle = Bundle::WithIdentifier;
    std::string bundleValue;   // JSON for "ShouldLog" in the bundle's domain; empty: no file
    std::string programValue;  // the same for the program name's domain
};

class LogSwitch : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        binDir_ = new tqtest::TempDir;
        copy_ = new std::string(tqtest::copyExecutableTo(binDir_->path()));
    }
    static void TearDownTestSuite()
    {
        delete copy_;
        delete binDir_;
    }

    // Runs helper in a fresh copy-process under setup; returns what it logged.
    Lines run(const Preferences &setup, const std::string &helper = "cycle", std::vector<std::string> args = {})
    {
        tqtest::TempDir prefs;
        if (!setup.bundleValue.empty())
            tqtest::writeFile(prefs.file(kBundleDomain + ".json"), "{\"ShouldLog\": " + setup.bundleValue + "}");
        if (!setup.programValue.empty())
            tqtest::writeFile(prefs.file(programName() + ".json"), "{\"ShouldLog\": " + setup.programValue + "}");
        std::string bundleFile = *copy_ + ".bundle.json";
        std::remove(bundleFile.c_str());
        if (setup.bundle == Bundle::WithIdentifier)
            tqtest::writeFile(bundleFile, "{\"identifier\": \"" + kBundleDomain + "\"}");
        else if (setup.bundle == Bundle::WithoutIdentifier)
            tqtest::writeFile(bundleFile, "{\"name\": \"syncd\"}");
        for (std::string &arg : args)
            if (arg == "PROGRAM_PREFS")
                arg = prefs.file(programName() + ".json");
        std::string store = prefs.file("store.jsonl");
        tqtest::ChildProcess child = tqtest::spawnHelperFrom(
            *copy_, helper, args, {{"ULVAKIT_PREFERENCES_DIR", prefs.path()}, {"KESTRUM_STORE", store}});
        EXPECT_EQ(tqtest::waitChild(child), 0);
        return tqtest::readLogMessages(store);
    }

    static Lines traces(const Lines &lines)
    {
        Lines out;
        for (const std::string &line : lines)
            if (line.rfind("defaults key ", 0) == 0)
                out.push_back(line);
        return out;
    }
    static size_t lockLines(const Lines &lines) { return lines.size() - traces(lines).size(); }

    static tqtest::TempDir *binDir_;
    static std::string *copy_;
};
tqtest::TempDir *LogSwitch::binDir_ = nullptr;
std::string *LogSwitch::copy_ = nullptr;

TEST_F(LogSwitch, WordsInTheBundleDomainDecideAlone)
{
    struct Case {
        std::string json;  // the stored value
        std::string shown; // as the trace line shows it
        bool logs;
    };
    const Case cases[] = {
        {"\"1\"", "1", true},         {"\"YeS\"", "YeS", true},         {"\"DEBUG\"", "DEBUG", true},
        {"\"True\"", "True", true},   {"\"error\"", "error", true},     {"\"Warning\"", "Warning", true},
        {"\"no\"", "no", false},      {"\"0\"", "0", false},            {"\"NONE\"", "NONE", false},
        {"\"false\"", "false", false}, {"true", "true", true},          {"false", "false", false},
        {"1", "1", true},             {"0", "0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        Lines lines = run({Bundle::WithIdentifier, c.json, "\"yes\""});
        // A level found in the first domain, 0 included, ends the search.
        EXPECT_EQ(traces(lines), (Lines{traceLine(kBundleDomain, c.shown)}));
        EXPECT_EQ(lockLines(lines), c.logs ? 2u : 0u);
    }
}

TEST_F(LogSwitch, UnknownWordsFallThroughToTheProgramNameDomain)
{
    struct Case {
        std::string json;
        std::string shown;
    };
    // Whole words only: a blank, another numeral or another kind matches no row.
    const Case cases[] = {{"\"2\"", "2"}, {"\" yes\"", " yes"}, {"\"yes \"", "yes "}, {"2", "2"}, {"\"\"", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        Lines lines = run({Bundle::WithIdentifier, c.json, "\"warning\""});
        EXPECT_EQ(traces(lines), (Lines{traceLine(kBundleDomain, c.shown), traceLine(programName(), "warning")}));
        EXPECT_EQ(lockLines(lines), 2u);
    }
    Lines lines = run({Bundle::WithIdentifier, "\"2\"", "\"off\""});
    EXPECT_EQ(lockLines(lines), 0u) << "two unknown words leave logging off";
}

TEST_F(LogSwitch, AbsentValuesAreTracedAsNullAndLeaveLoggingOff)
{
    Lines lines = run({Bundle::WithIdentifier, "", ""});
    EXPECT_EQ(lines, (Lines{traceLine(kBundleDomain, "(null)"), traceLine(programName(), "(null)")}));
}

TEST_F(LogSwitch, WithoutABundleIdentifierOnlyTheProgramNameDomainIsRead)
{
    for (Bundle bundle : {Bundle::None, Bundle::WithoutIdentifier}) {
        Lines lines = run({bundle, "\"no\"", "\"yes\""});
        EXPECT_EQ(traces(lines), (Lines{traceLine(programName(), "yes")}));
        EXPECT_EQ(lockLines(lines), 2u);
    }
}

TEST_F(LogSwitch, TheLevelIsReadOnceForTheWholeLoad)
{
    // The helper turns "ShouldLog" off after its first cycle: the load keeps logging.
    Lines lines = run({Bundle::None, "", "\"yes\""}, "cycle", {"3", "PROGRAM_PREFS"});
    EXPECT_EQ(traces(lines), (Lines{traceLine(programName(), "yes")}));
    EXPECT_EQ(lockLines(lines), 6u);
}

TEST_F(LogSwitch, ThreadsResolvingAtOnceEachTraceAndAllAgree)
{
    const int threads = 8;
    for (const std::string &value : {std::string("\"yes\""), std::string("\"no\"")}) {
        SCOPED_TRACE(value);
        Lines lines = run({Bundle::None, "", value}, "threadsAtOnce", {std::to_string(threads)});
        Lines traceLines = traces(lines);
        EXPECT_GE(traceLines.size(), 1u);
        EXPECT_LE(traceLines.size(), static_cast<size_t>(threads));
        for (const std::string &line : traceLines)
            EXPECT_EQ(line, traceLine(programName(), value == "\"yes\"" ? "yes" : "no"));
        EXPECT_EQ(lockLines(lines), value == "\"yes\"" ? 2u * threads : 0u);
    }
}

}  // namespace
