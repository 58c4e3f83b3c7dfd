// Mutex names that are wrong or awkward on purpose, through TQLocalDatabaseRetain
// and through tqlock: each is refused at once with its error and leaves the
// caller's slot alone, or names a mutex of its own and is logged unchanged.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Hostile.h"

namespace {

using namespace hostile;

[[maybe_unused]] LoggingEnvironment *const installed = logging();

const TQMutexHandle kUntouched = reinterpret_cast<TQMutexHandle>(static_cast<std::uintptr_t>(0x5107));

std::u16string units(const std::string &utf8) { return tqtest::utf16(utf8); }

Name toUnits(const std::u16string &text) { return Name(text.begin(), text.end()); }

// What one retain did: its result, the slot afterwards and the lines it wrote.
struct Outcome {
    TQBoolean result = 0;
    TQMutexHandle slot = kUntouched;
    Lines lines;
};

Outcome retainOnce(const TQMutexNameUnit *name, bool withSlot = true, bool release = true)
{
    MyLines mine(logging()->store());
    Outcome outcome;
    outcome.result = TQLocalDatabaseRetain(name, withSlot ? &outcome.slot : nullptr);
    if (outcome.result && release)
        TQLocalDatabaseRelease(outcome.slot);
    outcome.lines = mine.sinceMark();
    return outcome;
}

// The name as the retained line shows it: each unpaired surrogate is U+FFFD.
std::string shown(const std::u16string &name)
{
    std::u16string repaired;
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t unit = name[i];
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            repaired += unit;
            repaired += name[++i];
        } else {
            repaired += (high || low) ? char16_t(0xFFFD) : unit;
        }
    }
    return tqtest::utf8(repaired);
}

// Whether another thread takes the mutex of name at its first wait.
bool freeForAnotherThread(const Name &name)
{
    TQBoolean taken = 0;
    std::thread([&] {
        MyLines mine(logging()->store());
        TQMutexHandle handle = nullptr;
        if (TQLocalDatabaseRetain(name.c_str(), &handle) == 1) {
            TQLocalDatabaseRelease(handle);
            // No back-off line: the first wait succeeded.
            Lines lines = mine.sinceMark();
            taken = lines.size() == 2 && lines[0].rfind("TQLocalDatabaseRetain: retained", 0) == 0;
        }
    }).join();
    return taken != 0;
}

TEST(HostileNames, EveryRefusedFormFailsAtOnceWithItsErrorAndLeavesTheSlotAlone)
{
    struct Case {
        std::string what;
        std::u16string name;
        unsigned long error;
        bool linuxOnly;
    };
    const std::string stem = uniqueName("refused");
    const std::vector<Case> cases = {
        {"the namespace root", u"\\", 161, false},
        {"a leading backslash", units("\\" + stem), 161, false},
        {"a leading backslash before a prefix", units("\\Global\\" + stem), 161, false},
        {"nothing after Global", u"Global\\", 123, false},
        {"nothing after Local", u"Local\\", 123, false},
        {"an empty component", units("Global\\\\" + stem), 123, false},
        {"a path", units(stem + "\\x"), 3, false},
        {"a trailing backslash", units(stem + "\\"), 3, false},
        {"a path below a prefix", units("Local\\" + stem + "\\x"), 3, false},
        // On Windows this reaches session 1's names, which exist.
        {"a session link", units("Session\\1\\" + stem), 3, true},
        {"a prefix in lower case", units("global\\" + stem), 3, false},
        {"the Global link", u"Global", 6, false},
        {"the Local link", u"Local", 6, false},
        {"the Session link", u"Session", 6, false},
        {"a link below Global", u"Global\\Local", 6, false},
        {"a link below Local", u"Local\\Session", 6, false},
        // Linux takes names up to 32766 units with their prefix, as many as
        // Wine tells apart (it cuts longer ones).
        {"one unit past the longest name", std::u16string(32767, u'a'), 206, true},
        {"past the longest name with its prefix", u"Global\\" + std::u16string(32760, u'%'), 206, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.linuxOnly && kWindows)
            continue;
        Name name = toUnits(c.name);
        Outcome outcome = retainOnce(name.c_str());
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.slot, kUntouched);
        // No wait was started: a wait would have written a back-off or a retained line.
        EXPECT_EQ(outcome.lines, (Lines{creationFailureLine(c.error)}));
    }
}

TEST(HostileNames, VeryLongNamesAreRefusedWithTheirErrorOrUsedAndLoggedWhole)
{
    // Tens of thousands of units: Linux refuses them (past 32766 units), the
    // Windows kernel may take them; either way the result is definite and the
    // line whole.
    const std::string stem = uniqueName("long");
    struct Case {
        std::string what;
        std::u16string name;
    };
    const std::vector<Case> cases = {
        {"forty thousand letters", units(stem) + std::u16string(40000, u'x')},
        {"forty thousand escaped units", units(stem) + std::u16string(40000, u'%')},
        {"a global name of forty thousand ideographs", units("Global\\" + stem) + std::u16string(40000, char16_t(0x65E5))},
        {"sixty-six thousand units, past a 16-bit byte count", units(stem) + std::u16string(66000, u'y')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Name name = toUnits(c.name);
        Outcome outcome = retainOnce(name.c_str());
        if (!kWindows || outcome.result == 0) {
            EXPECT_EQ(outcome.result, 0);
            EXPECT_EQ(outcome.slot, kUntouched);
            ASSERT_EQ(outcome.lines.size(), 1u);
            if (kWindows)
                EXPECT_EQ(outcome.lines[0].rfind("Failed to create Sync Mutex. Error: ", 0), 0u) << outcome.lines[0];
            else
                EXPECT_EQ(outcome.lines[0], creationFailureLine(206));
        } else {
            ASSERT_EQ(outcome.lines.size(), 2u);
            // Compared by size and ends: a mismatch of this length is not worth printing.
            std::string expected = retainedLine(tqtest::utf8(c.name));
            EXPECT_EQ(outcome.lines[0].size(), expected.size());
            EXPECT_TRUE(outcome.lines[0] == expected);
            EXPECT_EQ(outcome.lines[1], kReleasedLine);
        }
    }
}

TEST(HostileNames, NoNameOrNoSlotIsRefusedBeforeThePlatformIsAsked)
{
    Outcome noName = retainOnce(nullptr);
    EXPECT_EQ(noName.result, 0);
    EXPECT_EQ(noName.slot, kUntouched);
    EXPECT_EQ(noName.lines, (Lines{creationFailureLine(123)}));

    const TQMutexNameUnit empty[] = {0};
    Outcome emptyName = retainOnce(empty);
    EXPECT_EQ(emptyName.result, 0);
    EXPECT_EQ(emptyName.slot, kUntouched) << "an empty name would make a private mutex that protects nothing";
    EXPECT_EQ(emptyName.lines, (Lines{creationFailureLine(123)}));

    Name name = toName(uniqueName("noslot"));
    Outcome noSlot = retainOnce(name.c_str(), false);
    EXPECT_EQ(noSlot.result, 0);
    EXPECT_EQ(noSlot.lines, (Lines{creationFailureLine(87)}));
    EXPECT_TRUE(freeForAnotherThread(name)) << "the refused call holds nothing";
}

TEST(HostileNames, NamesAtTheLengthLimitAreUsedAndLoggedWhole)
{
    if (kWindows)
        GTEST_SKIP() << "the limits are those of Linux object file names";
    const std::string stem = uniqueName("edge");
    struct Case {
        std::string what;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"255 plain units", stem + std::string(255 - stem.size(), 'x')},
        {"237 plain units after Global", "Global\\" + stem + std::string(237 - stem.size(), 'x')},
        // 5 bytes each in the file name.
        {"escaped units up to the limit", stem + std::string((255 - stem.size()) / 5, '%')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Name name = toName(c.name);
        Outcome outcome = retainOnce(name.c_str());
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.lines, (Lines{retainedLine(c.name), kReleasedLine}));
    }
}

TEST(HostileNames, UnpairedSurrogatesNameMutexesOfTheirOwnAndAreLoggedAsReplacements)
{
    const std::u16string stem = units(uniqueName("surrogate"));
    const char16_t high = 0xD83D, low = 0xDE00;
    struct Case {
        std::string what;
        std::u16string name;
    };
    const std::vector<Case> cases = {
        {"a high surrogate alone", stem + high},
        {"a low surrogate alone", stem + low},
        {"a reversed pair", stem + low + high},
        {"a high surrogate before a letter", stem + high + u'x'},
        {"a high surrogate first", high + stem},
        {"two high surrogates", stem + high + high + low},
        {"a well-formed pair", stem + high + low},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Name name = toUnits(c.name);
        Outcome outcome = retainOnce(name.c_str(), true, false);
        ASSERT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.lines, (Lines{retainedLine(shown(c.name))}));
        // The line cannot tell the name from its repaired spelling, but the
        // platform does: the repaired name is another mutex, free while this one is held.
        std::string repaired = shown(c.name);
        if (repaired != tqtest::utf8(c.name)) {
            EXPECT_TRUE(freeForAnotherThread(toName(repaired)));
        }
        TQLocalDatabaseRelease(outcome.slot);
    }
}

TEST(HostileNames, FormatCharactersInANameAreLoggedLiterally)
{
    // Short enough suffixes that the escaped name fits a Linux object file name.
    const std::string stem = uniqueName("fmt");
    const std::vector<std::string> suffixes = {
        "%n%n%n%n%n%n",
        "%s%s%s%S%S%@%@",
        "%%%%",
        "100%",
        "%1$s%2$n",
        "%*d%.*s%-99999999d",
        "%ls%lld%hhn%Lf",
        "%p%x%X%o%c",
        "%",
        "line\nbreak\r\ttab",
        "\xE2\x80\xAE" "rtl\xE2\x80\x8D\xEF\xBB\xBF\xC2\xAD",  // override, joiner, BOM, soft hyphen
    };
    for (const std::string &suffix : suffixes) {
        SCOPED_TRACE(testing::PrintToString(suffix));
        std::string text = stem + suffix;
        Name name = toName(text);
        Outcome outcome = retainOnce(name.c_str());
        ASSERT_EQ(outcome.result, 1);
        // One entry each, whatever the name holds.
        EXPECT_EQ(outcome.lines, (Lines{retainedLine(text), kReleasedLine}));
    }
}

#if defined(TQLOCK_FILE)

tqtest::ProgramOutput runTQLock(const std::vector<std::string> &args)
{
    static const std::string tool = (fs::u8path(tqtest::executablePath()).parent_path() / TQLOCK_FILE).u8string();
    std::optional<tqtest::ProgramOutput> output = tqtest::runProgram(tool, args);
    EXPECT_TRUE(output.has_value()) << "could not run " << tool;
    return output.value_or(tqtest::ProgramOutput{});
}

TEST(HostileNames, TQLockRefusesWhatTheLibraryRefusesAndLogsOddNamesLiterally)
{
    const std::string stem = uniqueName("tool");
    // Windows command lines hold at most 32767 units.
    const std::string longName = stem + std::string(kWindows ? 20000 : 40000, 'x');
    struct Case {
        std::string what;
        std::string name;
        int status;
    };
    const std::vector<Case> cases = {
        {"a leading backslash", "\\" + stem, 75},
        {"the Session link", "Session", 75},
        {"format characters in a refused name", "%n%s%@\\" + stem, 75},
        // The Windows kernel may take it; Linux cannot.
        {"a very long name", longName, kWindows ? -1 : 75},
        {"format characters", stem + "%n%s%@%S%%", 0},
    };
    const std::vector<std::string> command = {tqtest::executablePath(), "--tq-helper", "exitWithZero"};
    tqtest::writeFile(logging()->file("tqlock.json"), "{\"ShouldLog\": \"yes\"}");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"--", c.name};
        args.insert(args.end(), command.begin(), command.end());
        tqtest::ProgramOutput output = runTQLock(args);
        if (c.status == -1) {
            EXPECT_TRUE(output.status == 0 || output.status == 75) << output.status;
            continue;
        }
        EXPECT_EQ(output.status, c.status);
        if (c.status == 75) {
            // The name as given, then the reason in words and the system's code.
            EXPECT_EQ(output.err.rfind("tqlock: " + c.name + ": ", 0), 0u) << output.err.substr(0, 200);
            EXPECT_EQ(output.err.find('\n'), output.err.size() - 1) << "one line";
            EXPECT_NE(output.err.find(" (error "), std::string::npos);
        } else
            EXPECT_EQ(output.err, "");
    }
    // tqlock logged in the same store (its domain turns its log on): the
    // accepted name exactly as given, no "%" read as a conversion.
    bool found = false;
    for (const tqtest::LogEntry &entry : tqtest::readLogStore(logging()->store()))
        found = found || entry.message == retainedLine(stem + "%n%s%@%S%%");
    EXPECT_TRUE(found);
}

#endif

}  // namespace

TQ_TEST_HELPER(exitWithZero)
{
    return 0;
}
