// Tests of the ulvakit-defaults tool, run as a real program on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "UlvakitTestValues.h"

namespace fs = std::filesystem;

#if defined(ULVAKIT_DEFAULTS_FILE)

namespace {

// Runs the tool as a child process against a preferences directory inside a temporary directory,
// then checks its exit status, its two output streams and the JSON file it leaves. Each test gets
// a fixture of its own, so nothing written by one is seen by another. The directory is only a path
// at first: a test that needs a file in place before the tool runs creates it, and other tests
// take its absence as the sign that nothing was written.
class UlvakitDefaults : public testing::Test {
protected:
    UlvakitDefaults() : directory_(temp_.file("prefs")) {}

    tqtest::ProgramOutput run(const std::vector<std::string> &args)
    {
        static const std::string tool =
            (fs::u8path(tqtest::executablePath()).parent_path() / ULVAKIT_DEFAULTS_FILE).u8string();
        std::optional<tqtest::ProgramOutput> output =
            tqtest::runProgram(tool, args, {{"ULVAKIT_PREFERENCES_DIR", directory_}});
        // A gtest ASSERT cannot be used in a function that returns a value, so a failed start is
        // recorded here and the caller goes on with an empty output.
        EXPECT_TRUE(output.has_value()) << "could not run " << tool;
        return output.value_or(tqtest::ProgramOutput{});
    }

    std::string path(const std::string &domain) const { return (fs::path(directory_) / (domain + ".json")).string(); }

    // Must stay declared before directory_: members are initialised in declaration order, and the
    // constructor asks temp_ for the path.
    tqtest::TempDir temp_;
    std::string directory_;
};

}  // namespace

TEST_F(UlvakitDefaults, WrittenValuesReadBackAndDeletingKeepsTheOthers)
{
    // The directory does not exist yet: the first write makes it.
    const std::string greeting = "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93";
    EXPECT_EQ(run({"write", "com.example.syncd", "greeting", greeting}).status, 0);
    EXPECT_EQ(run({"write", "com.example.syncd", "ShouldLog", "--bool", "YES"}).status, 0);
    EXPECT_EQ(run({"write", "com.example.syncd", "count", "--int", "-42"}).status, 0);
    // After an explicit --string the next argument is taken as the value, even though it looks
    // like an option.
    EXPECT_EQ(run({"write", "com.example.syncd", "dash", "--string", "--int"}).status, 0);

    // Compared as parsed JSON, so key order and spacing in the file do not matter here; types do,
    // as true and -42 must not be strings.
    EXPECT_EQ(nlohmann::json::parse(tqtest::readFile(path("com.example.syncd"))),
              nlohmann::json::parse("{\"greeting\": \"" + greeting +
                                    "\", \"ShouldLog\": true, \"count\": -42, \"dash\": \"--int\"}"));
    EXPECT_EQ(run({"read", "com.example.syncd", "greeting"}).out, greeting + "\n");
    EXPECT_EQ(run({"read", "com.example.syncd", "ShouldLog"}).out, "true\n");
    EXPECT_EQ(run({"read", "com.example.syncd", "count"}).out, "-42\n");
    // Here the text itself is compared: four-space indent and keys in byte order, which puts the
    // capital S of ShouldLog before the lower-case keys.
    EXPECT_EQ(run({"read", "com.example.syncd"}).out,
              "{\n    \"ShouldLog\": true,\n    \"count\": -42,\n    \"dash\": \"--int\",\n    \"greeting\": \"" +
                  greeting + "\"\n}\n");

    EXPECT_EQ(run({"delete", "com.example.syncd", "count"}).status, 0);
    tqtest::ProgramOutput gone = run({"read", "com.example.syncd", "count"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("count"), std::string::npos) << gone.err;
    EXPECT_EQ(run({"read", "com.example.syncd", "greeting"}).out, greeting + "\n");
    EXPECT_EQ(nlohmann::json::parse(tqtest::readFile(path("com.example.syncd"))).size(), 3u);
}

// Writing "ShouldLog" with a word the library does not read succeeds and
// turns nothing on: the tool says so, with the words that do; the words of
// the library (in any case), booleans and the integers 0 and 1 pass quietly.
TEST_F(UlvakitDefaults, AShouldLogWordThatTurnsNothingOnIsStoredWithAWarning)
{
    const std::string words = "words that turn logging on: true, yes, 1, error, warning, debug; words that turn it "
                              "off: false, no, 0, none (in any case)\n";
    auto warning = [&](const std::string &word) {
        return "ulvakit-defaults: warning: ShouldLog \"" + word +
               "\" is not a word the library reads, so it turns nothing on (logging stays off unless another "
               "domain turns it on); " +
               words;
    };
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The leading space in " yes" is not trimmed away, and --int 2 is warned about in its text
    // form. The last case shows that the check belongs to the key ShouldLog, since the same word
    // "on" passes under another key.
    const std::vector<Case> cases = {
        {{"write", "d", "ShouldLog", "on"}, warning("on")},
        {{"write", "d", "ShouldLog", "enabled"}, warning("enabled")},
        {{"write", "d", "ShouldLog", "--string", "info"}, warning("info")},
        {{"write", "d", "ShouldLog", " yes"}, warning(" yes")},
        {{"write", "d", "ShouldLog", "--int", "2"}, warning("2")},
        {{"write", "d", "ShouldLog", "yes"}, ""},
        {{"write", "d", "ShouldLog", "DeBuG"}, ""},
        {{"write", "d", "ShouldLog", "Warning"}, ""},
        {{"write", "d", "ShouldLog", "none"}, ""},
        {{"write", "d", "ShouldLog", "--int", "1"}, ""},
        {{"write", "d", "ShouldLog", "--bool", "yes"}, ""},
        {{"write", "d", "Other", "on"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        tqtest::ProgramOutput output = run(c.args);
        EXPECT_EQ(output.status, 0) << "stored all the same";
        EXPECT_EQ(output.err, c.err);
        EXPECT_NE(run({"read", "d", c.args[2]}).out, "") << "the value is there";
    }
}

TEST_F(UlvakitDefaults, WritingKeepsKeysTheToolNeverTouched)
{
    fs::create_directories(directory_);
    const nlohmann::json before =
        nlohmann::json::parse(R"({"list": [1, 2.5, {"x": null}], "map": {"deep": ["a"]}, "ShouldLog": "no"})");
    tqtest::writeFile(path("com.example.syncd"), before.dump());
    EXPECT_EQ(run({"write", "com.example.syncd", "ShouldLog", "debug"}).status, 0);
    // Only one key may differ, so the comparison of whole documents catches a lost null, fraction
    // or nested list.
    nlohmann::json expected = before;
    expected["ShouldLog"] = "debug";
    EXPECT_EQ(nlohmann::json::parse(tqtest::readFile(path("com.example.syncd"))), expected);
}

TEST_F(UlvakitDefaults, WrongUsageIsExplainedWithStatus64)
{
    // The --int cases fail for different reasons: 1.5 is not whole, and twenty nines exceed the
    // largest signed 64-bit value, 9223372036854775807.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"read"},
        {"write", "d", "k"},
        {"write", "d", "k", "--int", "1.5"},
        {"write", "d", "k", "--int", "99999999999999999999"},
        {"write", "d", "k", "--bool", "maybe"},
        {"write", "d", "k", "--float", "1"},
        {"delete", "d"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        tqtest::ProgramOutput output = run(args);
        EXPECT_EQ(output.status, 64);
        EXPECT_NE(output.err.find("usage: ulvakit-defaults"), std::string::npos) << output.err;
    }
    EXPECT_FALSE(tqtest::fileExists(directory_)) << "no usage error writes anything";

    // Help that was asked for is a success and goes to stdout, unlike the usage text above, which
    // goes to stderr.
    tqtest::ProgramOutput help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("write DOMAIN KEY"), std::string::npos);
}

TEST_F(UlvakitDefaults, ADamagedFileIsReportedAndLeftUntouched)
{
    fs::create_directories(directory_);
    // The object is cut off after a comma, so the file cannot be parsed even though the ShouldLog
    // entry itself is complete; read must fail all the same.
    const std::string damaged = "{\"ShouldLog\": \"debug\", ";
    tqtest::writeFile(path("com.example.syncd"), damaged);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"write", "com.example.syncd", "k", "v"},
             {"delete", "com.example.syncd", "ShouldLog"},
             {"read", "com.example.syncd", "ShouldLog"}}) {
        SCOPED_TRACE(args[0]);
        tqtest::ProgramOutput output = run(args);
        EXPECT_EQ(output.status, 1);
        EXPECT_NE(output.err.find(path("com.example.syncd")), std::string::npos) << output.err;
        EXPECT_EQ(tqtest::readFile(path("com.example.syncd")), damaged);
    }
    // The damaged file is the one entry expected; a leftover from an interrupted write would make
    // it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1)
        << "no temporary file is left";
}

TEST_F(UlvakitDefaults, DomainsThatCannotNameAFileAreRefused)
{
    // Joined to the directory, "../escape" would name escape.json beside prefs, which is the path
    // checked after the loop. The second domain holds a single backslash, a path separator on
    // Windows.
    for (const char *domain : {"../escape", "a\\b"}) {
        SCOPED_TRACE(domain);
        tqtest::ProgramOutput output = run({"write", domain, "k", "v"});
        EXPECT_EQ(output.status, 1);
        EXPECT_NE(output.err.find("invalid domain"), std::string::npos) << output.err;
    }
    EXPECT_FALSE(tqtest::fileExists(temp_.file("escape.json")));
    EXPECT_FALSE(tqtest::fileExists(directory_));
}

TEST_F(UlvakitDefaults, ReadingWhatIsNotThereFails)
{
    tqtest::ProgramOutput noDomain = run({"read", "com.example.none"});
    EXPECT_EQ(noDomain.status, 1);
    EXPECT_NE(noDomain.err.find(path("com.example.none")), std::string::npos) << noDomain.err;
    EXPECT_EQ(noDomain.out, "");
    // Deleting from a domain with no file is an error too, and must not create the directory on
    // the way.
    EXPECT_EQ(run({"delete", "com.example.none", "k"}).status, 1);
    EXPECT_FALSE(tqtest::fileExists(directory_));
}

#endif
