// Tests of preferences in real files: what each file gives, which domains
// have none, and how a store keeps the file whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#endif

#include <nlohmann/json.hpp>

#include "UlvakitTestValues.h"

using uktest::Value;
namespace fs = std::filesystem;

namespace {

// Points the framework at a preferences directory inside a temporary one, for the length of each
// test. The directory itself is not made here: a test gets it through writeDomain or through a
// store, so the case of a missing directory can be tested too. Tests write or read the JSON files
// directly on one side and go through the framework on the other.
class UlvakitPreferences : public testing::Test {
protected:
    UlvakitPreferences() : directory_(temp_.file("prefs")), environment_({{"ULVAKIT_PREFERENCES_DIR", directory_}}) {}

    // Built here from the directory and the domain without asking the framework, so it can serve
    // as the expected value for the framework's own path.
    std::string path(const std::string &domain) const { return (fs::path(directory_) / (domain + ".json")).string(); }

    void writeDomain(const std::string &domain, const std::string &contents)
    {
        // Does nothing when the directory is already there, so a test can write several times.
        fs::create_directories(directory_);
        tqtest::writeFile(path(domain), contents);
    }

    // Reads one preference through the framework. The Value owns what comes back and equals
    // nullptr when there is no such preference; the key and domain texts are freed on return.
    Value copy(const std::string &key, const std::string &domain = "com.example.syncd")
    {
        Value keyText = uktest::text(key);
        Value domainText = uktest::text(domain);
        return Value(uk_preferences_copy_value(keyText.get(), domainText.get()));
    }

    // A null value asks for the key to be removed.
    uk_status store(const std::string &key, const uk_value *value, const std::string &domain = "com.example.syncd")
    {
        Value keyText = uktest::text(key);
        Value domainText = uktest::text(domain);
        return uk_preferences_store(keyText.get(), value, domainText.get());
    }

    nlohmann::json fileJson(const std::string &domain = "com.example.syncd")
    {
        // Goes around the framework, so a mistake shared by its reading and writing cannot hide.
        // The parse throws on malformed JSON, which fails the test.
        return nlohmann::json::parse(tqtest::readFile(path(domain)));
    }

    std::vector<std::string> filesInDirectory() const
    {
        std::vector<std::string> names;
        // Does not descend, and lists subdirectories along with files. It throws if the directory
        // does not exist.
        for (const auto &entry : fs::directory_iterator(directory_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // The order of these three matters: members are built in this order, and each initialiser uses
    // the one before. They are destroyed in reverse, so the environment is put back before the
    // directory goes away.
    tqtest::TempDir temp_;
    std::string directory_;
    tqtest::ScopedEnvironment environment_;
};

}  // namespace

TEST_F(UlvakitPreferences, EachKindOfValueReadsBack)
{
    writeDomain("com.example.syncd", R"({"ShouldLog": "debug", "flag": true, "count": 3, "ratio": 0.25,
        "list": [1, "a"], "map": {"k": "v"}, "none": null})");
    // From here on each preference is read as its own kind: text, boolean, integer, real, list,
    // map. Lists and maps are compared by their description, which shows nested values too.
    EXPECT_EQ(uktest::utf8Of(copy("ShouldLog").get()), "debug");
    EXPECT_TRUE(uk_boolean_truth(copy("flag").get()));
    int64_t count = 0;
    EXPECT_TRUE(uk_number_integer(copy("count").get(), &count));
    EXPECT_EQ(count, 3);
    double ratio = 0;
    EXPECT_TRUE(uk_number_real(copy("ratio").get(), &ratio));
    EXPECT_EQ(ratio, 0.25);
    EXPECT_EQ(uktest::describe(copy("list").get()), "[\n    1,\n    \"a\"\n]");
    EXPECT_EQ(uktest::describe(copy("map").get()), "{\n    \"k\": \"v\"\n}");
    EXPECT_EQ(copy("none"), nullptr) << "null is an absent preference";
    EXPECT_EQ(copy("missing"), nullptr);
    EXPECT_EQ(copy("shouldlog"), nullptr) << "keys are matched exactly";

    Value domain = uktest::text("com.example.syncd");
    Value all(uk_preferences_copy_domain(domain.get()));
    ASSERT_EQ(uk_value_kind(all.get()), UK_KIND_MAP);
    // The file has seven keys, but "none" is null and counts as absent in the whole domain as
    // well, which leaves six.
    EXPECT_EQ(uk_map_count(all.get()), 6);
}

TEST_F(UlvakitPreferences, EveryCopyReadsTheFileAfresh)
{
    writeDomain("com.example.syncd", R"({"ShouldLog": "no"})");
    Value first = copy("ShouldLog");
    writeDomain("com.example.syncd", R"({"ShouldLog": "yes"})");
    // The first value is still held while the file is rewritten and read again. It must keep "no",
    // and the second read must not be served from it.
    Value second = copy("ShouldLog");
    EXPECT_EQ(uktest::utf8Of(first.get()), "no");
    EXPECT_EQ(uktest::utf8Of(second.get()), "yes");
    // Both values are alive here, so different addresses really mean different objects and not
    // reused memory.
    EXPECT_NE(first.get(), second.get());
}

TEST_F(UlvakitPreferences, DamagedFilesHoldNoPreferences)
{
    // The padding alone is 1 MiB, so the JSON around it takes the file over the limit.
    const std::string padding(1024 * 1024, 'x');
    // Several of these files carry a readable "ShouldLog", so a reader that stopped early or
    // skipped the bad part would return "debug". The nested case has 256 arrays inside the file's
    // object, 257 levels in all.
    struct {
        const char *what;
        std::string contents;
    } cases[] = {
        {"empty", ""},
        {"malformed", R"({"ShouldLog": "debug")"},
        {"trailing text", R"({"ShouldLog": "debug"} and more)"},
        {"an array", R"(["ShouldLog", "debug"])"},
        {"a string", R"("ShouldLog")"},
        {"invalid UTF-8", "{\"ShouldLog\": \"d\xFF\"}"},
        {"over 1 MiB", R"({"ShouldLog": "debug", "pad": ")" + padding + "\"}"},
        {"nested too deep", R"({"ShouldLog": "debug", "deep": )" + std::string(256, '[') + std::string(256, ']') + "}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeDomain("com.example.syncd", c.contents);
        EXPECT_EQ(copy("ShouldLog"), nullptr);
        Value domain = uktest::text("com.example.syncd");
        // The whole domain is null too, not an empty map, so a damaged file looks the same as a
        // missing one to a reader.
        EXPECT_EQ(uk_preferences_copy_domain(domain.get()), nullptr);
    }
}

TEST_F(UlvakitPreferences, FilesUpToTheLimitsAreRead)
{
    // Exactly 1 MiB, and 256 levels with the file's own object.
    std::string head = R"({"ShouldLog": "debug", "deep": )" + std::string(255, '[') + std::string(255, ']') +
                       R"(, "pad": ")";
    // The 2 leaves room for the closing quote and brace: head, then 1048576 - head - 2 padding
    // bytes, then 2 more make exactly 1048576.
    std::string contents = head + std::string(1024 * 1024 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(contents.size(), 1024u * 1024u);
    writeDomain("com.example.syncd", contents);
    EXPECT_EQ(uktest::utf8Of(copy("ShouldLog").get()), "debug");
}

TEST_F(UlvakitPreferences, MissingFilesAndDirectoriesHoldNoPreferences)
{
    // Each step adds one thing: first no directory, then an empty one, then a directory under the
    // file's own name. Each must read as no preference and not as an error.
    EXPECT_EQ(copy("ShouldLog"), nullptr) << "no directory";
    fs::create_directories(directory_);
    EXPECT_EQ(copy("ShouldLog"), nullptr) << "no file";
    fs::create_directories(path("com.example.syncd"));
    EXPECT_EQ(copy("ShouldLog"), nullptr) << "a directory in the file's place";
}

TEST_F(UlvakitPreferences, DomainsThatCannotNameAFileHaveNone)
{
    // A file where each bad domain would lead if it were joined blindly.
    writeDomain("x", R"({"ShouldLog": "debug"})");
    // With the default domains, "sub/x" would lead to this file and "../x" to the one beside the
    // preferences directory. Both hold a valid "ShouldLog", so a domain that got through would
    // return a value.
    fs::create_directories(fs::path(directory_) / "sub");
    tqtest::writeFile((fs::path(directory_) / "sub" / "x.json").string(), R"({"ShouldLog": "debug"})");
    tqtest::writeFile(temp_.file("x.json"), R"({"ShouldLog": "debug"})");
    // Both kinds of slash are refused on every platform, as are the empty domain and control
    // characters. The last two are U+007F and U+0085, the latter two bytes long in UTF-8.
    const char *domains[] = {"sub/x", "sub\\x", "../x", "..\\x", "/x", "\\x", "", "x\n", "\tx", "x\x7F", "x\xC2\x85"};
    for (const char *domain : domains) {
        SCOPED_TRACE(testing::PrintToString(domain));
        Value domainText = uktest::text(domain);
        // The text itself must be created; otherwise the null results below would come from a
        // missing domain and not from a refused one.
        ASSERT_NE(domainText, nullptr);
        EXPECT_EQ(uk_preferences_copy_value(uk_text_literal("ShouldLog"), domainText.get()), nullptr);
        EXPECT_EQ(uk_preferences_copy_path(domainText.get()), nullptr);
        EXPECT_EQ(uk_preferences_store(uk_text_literal("k"), uk_boolean_get(1), domainText.get()), UK_ERROR_BAD_DOMAIN);
    }
    // A domain that is not Unicode (an unpaired surrogate) cannot be UTF-8.
    Value unpaired = uktest::units({u'x', 0xD800});
    EXPECT_EQ(uk_preferences_copy_value(uk_text_literal("ShouldLog"), unpaired.get()), nullptr);
    EXPECT_EQ(uk_preferences_store(uk_text_literal("k"), uk_boolean_get(1), unpaired.get()), UK_ERROR_BAD_DOMAIN);
    EXPECT_EQ(uk_preferences_store(uk_text_literal("k"), uk_boolean_get(1), nullptr), UK_ERROR_BAD_DOMAIN);
    // A store through "../x" would have added "k" to this file.
    EXPECT_EQ(tqtest::readFile(temp_.file("x.json")), R"({"ShouldLog": "debug"})");
    // The two entries are x.json and sub, both made above.
    EXPECT_EQ(filesInDirectory().size(), 2u) << "nothing new in the directory";
}

#if defined(_WIN32)
TEST_F(UlvakitPreferences, DomainsThatWindowsCannotUseAsFileNamesHaveNone)
{
    // Windows reserves device names whatever their case and even with an extension, so "nul" and
    // "Aux.app" are refused along with "CON". The rest contain characters that its file names
    // cannot have.
    for (const char *domain : {"CON", "nul", "Aux.app", "COM1", "lpt9.x", "a:b", "a*b", "a?b", "a|b", "a\"b", "a<b"}) {
        SCOPED_TRACE(domain);
        Value domainText = uktest::text(domain);
        EXPECT_EQ(uk_preferences_store(uk_text_literal("k"), uk_boolean_get(1), domainText.get()), UK_ERROR_BAD_DOMAIN);
        EXPECT_EQ(uk_preferences_copy_path(domainText.get()), nullptr);
    }
    // Starts with the letters of a device name but is not one: the part before the dot must match
    // as a whole.
    Value fine = uktest::text("console.app");
    EXPECT_NE(Value(uk_preferences_copy_path(fine.get())), nullptr);
}
#endif

#if !defined(_WIN32)
// With standard output closed, as a daemon may run, stores a number in
// DOMAIN 200 times while another thread prints on standard output all along.
TQ_TEST_HELPER(storeWhilePrinting)
{
    ::close(STDOUT_FILENO);
    // With descriptor 1 closed, the next file opened gets it, because POSIX hands out the lowest
    // free number. The printer then writes into whatever file holds that number, which is what
    // would damage a preferences file.
    std::atomic<bool> done{false};
    std::thread printer([&] {
        // While nothing holds descriptor 1 the write simply fails, so its result is dropped and
        // the loop goes on.
        while (!done.load())
            (void)!::write(STDOUT_FILENO, "#printed#\n", 10);
    });
    Value domain = uktest::text(args.at(0));
    Value key = uktest::text("count");
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
        Value number(uk_number_create_integer(UK_ALLOCATOR_DEFAULT, i));
        uk_status status = uk_preferences_store(key.get(), number.get(), domain.get());
        // Counts every failed store but prints the first alone. The message goes to standard
        // error, as standard output is closed.
        if (status != UK_OK && failed++ == 0)
            std::fprintf(stderr, "store %d: status %d\n", i, static_cast<int>(status));
    }
    // Must come before the join, because the printer runs until it sees this flag.
    done = true;
    printer.join();
    return failed == 0 ? 0 : 3;
}

TEST_F(UlvakitPreferences, WithStandardOutputClosedWhatIsPrintedLandsInNoPreferencesFile)
{
    // A preferences file written meanwhile never gets standard output's number.
    fs::create_directories(directory_);
    tqtest::ChildProcess child = tqtest::spawnHelper("storeWhilePrinting", {"com.example.syncd"});
    ASSERT_EQ(tqtest::waitChild(child), std::optional<int>(0));
    std::string contents = tqtest::readFile(path("com.example.syncd"));
    EXPECT_EQ(contents.find("#printed#"), std::string::npos) << contents.substr(0, 200);
    // The loop ends at i = 199, so the last store leaves 199, and a single key shows that the 200
    // stores replaced one value.
    EXPECT_EQ(fileJson(), nlohmann::json::parse(R"({"count": 199})"));
}
#endif

TEST_F(UlvakitPreferences, StoreCreatesTheDirectoryAndKeepsOtherKeys)
{
    // The directory does not exist yet, so this first store has to make it.
    EXPECT_EQ(store("first", uk_text_literal("one")), UK_OK);
    EXPECT_EQ(store("flag", uk_boolean_get(1)), UK_OK);
    Value count(uk_number_create_integer(UK_ALLOCATOR_DEFAULT, -42));
    EXPECT_EQ(store("count", count.get()), UK_OK);
    Value nested = uktest::json(R"({"list": [1, 2.5, "x"], "empty": {}})");
    EXPECT_EQ(store("nested", nested.get()), UK_OK);
    // Stores an existing key again: the new value replaces "one", and the other keys stay.
    EXPECT_EQ(store("first", uk_text_literal("uno")), UK_OK);
    // Objects are compared without regard to the order of their keys, so the test does not fix the
    // order in the file.
    EXPECT_EQ(fileJson(), nlohmann::json::parse(R"({"first": "uno", "flag": true, "count": -42,
                                                   "nested": {"list": [1, 2.5, "x"], "empty": {}}})"));
    EXPECT_EQ(uktest::describe(copy("nested").get()), uktest::describe(nested.get()));

    EXPECT_EQ(store("flag", nullptr), UK_OK);
    // Removing a key that is not there succeeds and changes nothing.
    EXPECT_EQ(store("never there", nullptr), UK_OK);
    EXPECT_EQ(copy("flag"), nullptr);
    // "first", "count" and "nested" remain once "flag" is removed.
    EXPECT_EQ(fileJson().size(), 3u);
    EXPECT_EQ(filesInDirectory(), std::vector<std::string>{"com.example.syncd.json"}) << "no temporary file is left";
}

TEST_F(UlvakitPreferences, StoreKeepsWhatItDoesNotUnderstand)
{
    // Values that the framework reads differently are written back as they were.
    writeDomain("com.example.syncd", R"({"big": 18446744073709551615, "gone": null, "text": "\u00e9"})");
    // The big number is 2^64 - 1, beyond a signed 64-bit integer, and null reads as absent. A
    // store that rewrote the file from the framework's own values would lose both.
    EXPECT_EQ(store("new", uk_boolean_get(0)), UK_OK);
    EXPECT_EQ(fileJson(), nlohmann::json::parse(R"({"big": 18446744073709551615, "gone": null, "text": "\u00e9",
                                                   "new": false})"));
}

#if !defined(_WIN32)
TEST_F(UlvakitPreferences, StoreMakesOwnerOnlyDirectoriesAndFiles)
{
    std::string deeper = temp_.file("a/b/prefs");
    // Overrides the fixture's variable until the test ends, so that the store has three directory
    // levels to make.
    tqtest::ScopedEnvironment environment({{"ULVAKIT_PREFERENCES_DIR", deeper}});
    EXPECT_EQ(store("k", uk_boolean_get(1)), UK_OK);
    struct stat status;
    for (const std::string &directory : {temp_.file("a"), temp_.file("a/b"), deeper}) {
        // An ASSERT, since status would hold no usable mode after a failed stat.
        ASSERT_EQ(stat(directory.c_str(), &status), 0) << directory;
        // The mask drops the file type bits. Every level made on the way must be closed to others,
        // not just the last one.
        EXPECT_EQ(status.st_mode & 0777, 0700u) << directory;
    }
    ASSERT_EQ(stat((deeper + "/com.example.syncd.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}
#endif

TEST_F(UlvakitPreferences, StoreLeavesADamagedFileUntouched)
{
    // One file is malformed, one is valid JSON but not an object, and one is over the size limit.
    // A store has to read the old file to keep its other keys, so it refuses instead of replacing
    // what it could not read.
    for (const std::string &contents : {std::string("{\"kept\": "), std::string("[1, 2]"),
                                        "{\"pad\": \"" + std::string(1024 * 1024, 'x') + "\"}"}) {
        SCOPED_TRACE(contents.substr(0, 20));
        writeDomain("com.example.syncd", contents);
        EXPECT_EQ(store("k", uk_boolean_get(1)), UK_ERROR_DAMAGED_FILE);
        // A removal is refused in the same way, even for a key whose name appears in the damaged
        // text.
        EXPECT_EQ(store("kept", nullptr), UK_ERROR_DAMAGED_FILE);
        EXPECT_EQ(tqtest::readFile(path("com.example.syncd")), contents);
        // A refused store leaves no temporary file behind.
        EXPECT_EQ(filesInDirectory().size(), 1u);
    }
}

TEST_F(UlvakitPreferences, StoreRefusesValuesAFileCannotHold)
{
    // A low surrogate with no high one before it has no UTF-8 form, so it cannot go into the file.
    Value unpaired = uktest::units({u'a', 0xDC00});
    EXPECT_EQ(store("k", unpaired.get()), UK_ERROR_BAD_ARGUMENT) << "an unpaired surrogate";
    Value infinite(uk_number_create_real(UK_ALLOCATOR_DEFAULT, 1.0 / 0.0));
    EXPECT_EQ(store("k", infinite.get()), UK_ERROR_BAD_ARGUMENT) << "an infinite real";
    EXPECT_EQ(uk_preferences_store(nullptr, uk_boolean_get(1), uk_text_literal("com.example.syncd")),
              UK_ERROR_BAD_ARGUMENT)
        << "no key";
    EXPECT_EQ(uk_preferences_store(uk_boolean_get(1), uk_boolean_get(1), uk_text_literal("com.example.syncd")),
              UK_ERROR_BAD_ARGUMENT)
        << "a key that is not a text";
    // The text alone fills 1 MiB; its quotes, the key and the braces take the file over the limit.
    Value large = uktest::text(std::string(1024 * 1024, 'x'));
    EXPECT_EQ(store("k", large.get()), UK_ERROR_BAD_ARGUMENT) << "a file over 1 MiB";
    Value deepest = uktest::json(std::string(255, '[') + std::string(255, ']'));
    // The parser accepts this depth and the next one too, so the refusal below comes from the
    // store.
    ASSERT_NE(deepest, nullptr);
    EXPECT_EQ(store("k", deepest.get()), UK_OK) << "255 levels with the file's own object make 256";
    // 256 arrays inside the file's object make 257 levels, one more than a reader accepts.
    Value tooDeep = uktest::json(std::string(256, '[') + std::string(256, ']'));
    ASSERT_NE(tooDeep, nullptr);
    EXPECT_EQ(store("deeper", tooDeep.get()), UK_ERROR_BAD_ARGUMENT) << "a file that could not be read back";
    // Just "k" from the store that succeeded. The refused stores, before and after it, added
    // nothing.
    EXPECT_EQ(fileJson().size(), 1u);
}

TEST_F(UlvakitPreferences, StoreReportsADirectoryThatCannotBeMade)
{
    // A file where the directory should be.
    tqtest::writeFile(temp_.file("blocker"), "");
    // No directory can be made below a regular file, so the store fails on the file system and not
    // on its arguments.
    tqtest::ScopedEnvironment environment({{"ULVAKIT_PREFERENCES_DIR", temp_.file("blocker") + "/prefs"}});
    EXPECT_EQ(store("k", uk_boolean_get(1)), UK_ERROR_IO);
    EXPECT_EQ(tqtest::readFile(temp_.file("blocker")), "");
}

TEST_F(UlvakitPreferences, PathJoinsTheDirectoryAndTheDomain)
{
    Value domain = uktest::text("com.example.syncd");
    // This local hides the fixture's path method, hence the this-> below.
    Value path(uk_preferences_copy_path(domain.get()));
    // Compared as file system paths, so that a different separator on Windows does not matter.
    EXPECT_EQ(fs::u8path(uktest::utf8Of(path.get())), fs::u8path(this->path("com.example.syncd")));
    tqtest::ScopedEnvironment trailing({{"ULVAKIT_PREFERENCES_DIR", directory_ + "/"}});
    Value joined(uk_preferences_copy_path(domain.get()));
    // Compared as plain text this time, since a path comparison would not notice a doubled slash.
    EXPECT_EQ(uktest::utf8Of(joined.get()), directory_ + "/com.example.syncd.json");
}

#if defined(_WIN32)
TEST_F(UlvakitPreferences, WithoutTheVariableTheDirectoryIsUnderAppData)
{
    // An empty optional takes the variable out of the environment, which makes the framework fall
    // back to APPDATA.
    tqtest::ScopedEnvironment environment({{"ULVAKIT_PREFERENCES_DIR", std::nullopt}, {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}});
    Value path(uk_preferences_copy_path(uk_text_literal("com.example.syncd")));
    EXPECT_EQ(uktest::utf8Of(path.get()), "C:\\Users\\u\\AppData\\Roaming\\Ulvakit\\Preferences\\com.example.syncd.json");
    // Adds to the scope above, so now neither variable is set and there is no directory to name.
    tqtest::ScopedEnvironment none({{"APPDATA", std::nullopt}});
    EXPECT_EQ(uk_preferences_copy_path(uk_text_literal("com.example.syncd")), nullptr);
    EXPECT_EQ(store("k", uk_boolean_get(1)), UK_ERROR_NO_DIRECTORY);
}
#else
TEST_F(UlvakitPreferences, WithoutTheVariableTheDirectoryFollowsXdgRules)
{
    struct {
        // An empty optional means unset, which differs from a variable set to an empty string; the
        // cases show that both are treated alike.
        std::optional<std::string> variable, xdg, home;
        const char *expected;  // nullptr: no directory
    } cases[] = {
        {std::nullopt, std::string("/cfg"), std::string("/home/u"), "/cfg/ulvakit/preferences/d.json"},
        {std::nullopt, std::nullopt, std::string("/home/u"), "/home/u/.config/ulvakit/preferences/d.json"},
        {std::nullopt, std::string(""), std::string("/home/u"), "/home/u/.config/ulvakit/preferences/d.json"},
        {std::nullopt, std::string("relative"), std::string("/home/u"), "/home/u/.config/ulvakit/preferences/d.json"},
        {std::string(""), std::nullopt, std::string("/home/u"), "/home/u/.config/ulvakit/preferences/d.json"},
        {std::nullopt, std::nullopt, std::nullopt, nullptr},
        {std::nullopt, std::nullopt, std::string(""), nullptr},
    };
    // The order of choice is the framework's own variable, then XDG_CONFIG_HOME, then .config
    // under HOME. A relative XDG_CONFIG_HOME is passed over, as the XDG rules ask, so "relative"
    // with /home/u gives a path under /home/u/.config.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected ? c.expected : "none");
        // Lives for one round, so each case starts again from the fixture's environment.
        tqtest::ScopedEnvironment environment(
            {{"ULVAKIT_PREFERENCES_DIR", c.variable}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
        Value path(uk_preferences_copy_path(uk_text_literal("d")));
        if (c.expected) {
            EXPECT_EQ(uktest::utf8Of(path.get()), c.expected);
        } else {
            EXPECT_EQ(path, nullptr);
            // Without a directory the store reports that as a status of its own, apart from a bad
            // domain or an I/O error.
            EXPECT_EQ(store("k", uk_boolean_get(1)), UK_ERROR_NO_DIRECTORY);
        }
    }
}
#endif
