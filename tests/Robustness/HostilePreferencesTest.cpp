// Bundle descriptors and preference files that are damaged, huge, nested
// without end, of the wrong kind, or not files at all, as the log switch of a
// fresh process reads them, and as ulvakit-defaults reads and writes them.
// Whatever is in the way holds no preferences: the level falls through to the
// next domain, or logging stays off, and each domain read is traced.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Hostile.h"

namespace {

using namespace hostile;

// Initialised at namespace scope, so logging() runs during static initialisation and not at the
// first use inside a test. Nothing reads the pointer.
[[maybe_unused]] LoggingEnvironment *const installed = logging();

// Serves both as the identifier inside the descriptors and as the base name of a preferences file,
// com.example.hostile.json. The bundle cases work only while the two agree.
const std::string kBundleDomain = "com.example.hostile";
const std::string kBundle = "{\"identifier\": \"" + kBundleDomain + "\"}";

// Retains and releases a fresh name once; with "stranger" first becomes the
// stranger (when it is root), so that files of mode 000 are out of its reach.
TQ_TEST_HELPER(cycleOnce)
{
    // Exit code 5 means still root: root reads files of mode 000, so an "unreadable" case would
    // prove nothing. A caller that was never root goes on even when the switch fails, since the
    // mode already stops it.
    if (!args.empty() && args[0] == "stranger" && !becomeStranger() && isRoot())
        return 5;
    // A cycle that logs writes two lines, one for the retain and one for the release. The parent
    // test counts on exactly these two.
    Name name = toName(uniqueName("prefs"));
    TQMutexHandle handle = nullptr;
    if (!TQLocalDatabaseRetain(name.c_str(), &handle))
        return 2;
    TQLocalDatabaseRelease(handle);
    return 0;
}

// Writes all the openers, then all the closers, so nested("[", "]", 3) gives "[[[]]]". It builds
// the text in loops, without recursion, so the depth costs the test itself no stack.
std::string nested(const std::string &open, const std::string &close, size_t levels)
{
    std::string text;
    text.reserve(levels * (open.size() + close.size()));
    for (size_t i = 0; i < levels; ++i)
        text += open;
    for (size_t i = 0; i < levels; ++i)
        text += close;
    return text;
}

// Well-formed JSON that holds both a level and an identifier, so the same text can stand as a
// descriptor or as a preferences file and only its size speaks against it. The argument counts the
// padding alone: huge(8 << 20) is 8388608 bytes of "x" plus the text around them.
std::string huge(size_t bytes)
{
    return "{\"ShouldLog\": \"yes\", \"identifier\": \"" + kBundleDomain + "\", \"pad\": \"" +
           std::string(bytes, 'x') + "\"}";
}

// Which domain a trace line names.
enum class Domain { bundle, program };

// One expected trace line. The domain is kept as a kind, not a name, because the program's name is
// chosen only when the case is started. A domain that yields no value is shown as "(null)".
struct Trace {
    Domain domain;
    std::string shown;
};

struct Case {
    std::string what;
    Placed bundle;         // beside the executable
    Placed bundleDomain;   // the preferences of the bundle's identifier
    Placed programDomain;  // the preferences of the program name
    // In the order the domains are read, bundle first. The test compares the whole list, so a
    // missing, extra or swapped trace fails.
    std::vector<Trace> traces;
    // Whether the retain and the release are logged: true expects two lines besides the traces,
    // false expects none.
    bool logs;
    bool everywhere = false;  // also run under Windows (each process costs seconds there)
};

// The levels are chosen to tell the outcomes apart. With a damaged descriptor the bundle domain
// still says "yes", so wrongly accepting the descriptor would trace "yes" for that domain, where
// the expected trace is "warning" for the program. With a damaged domain file the program's
// "warning" shows that the search went on.
std::vector<Case> cases()
{
    const Placed valid = contents(kBundle);
    const Placed warning = contents("{\"ShouldLog\": \"warning\"}");
    const Placed yes = contents("{\"ShouldLog\": \"yes\"}");
    // No bundle was recognised, so its domain is never asked and leaves no trace.
    const std::vector<Trace> programOnly = {{Domain::program, "warning"}};
    // The bundle was recognised and its domain asked in vain, hence "(null)", before the program's
    // own domain answered.
    const std::vector<Trace> fallThrough = {{Domain::bundle, "(null)"}, {Domain::program, "warning"}};
    const std::string longValue(300000, 'y');
    return {
        // The bundle descriptor: anything but a JSON object of at most 1 MiB is no bundle.
        {"bundle: malformed", contents("{\"identifier\": \"" + kBundleDomain + "\",,}"), yes, warning, programOnly, true, true},
        {"bundle: truncated", contents("{\"identifier\": \"com.exa"), yes, warning, programOnly, true},
        {"bundle: 8 MiB", contents(huge(8 << 20)), yes, warning, programOnly, true, true},
        {"bundle: nested 100000 deep", contents("{\"identifier\": \"" + kBundleDomain + "\", \"d\": " +
                                                 nested("[", "]", 100000) + "}"),
         yes, warning, programOnly, true, true},
        {"bundle: an array", contents("[" + kBundle + "]"), yes, warning, programOnly, true},
        {"bundle: a numeric identifier", contents("{\"identifier\": 7}"), yes, warning, programOnly, true},
        {"bundle: an identifier that is an object", contents("{\"identifier\": " + kBundle + "}"), yes, warning,
         programOnly, true},
        {"bundle: a directory", of(Kind::directory), yes, warning, programOnly, true, true},
        {"bundle: a FIFO", of(Kind::fifo), yes, warning, programOnly, true},
        {"bundle: unreadable", of(Kind::unreadable, kBundle), yes, warning, programOnly, true},
        {"bundle: a symlink to /dev/zero", of(Kind::device), yes, warning, programOnly, true},
        {"bundle: a dangling symlink", of(Kind::dangling), yes, warning, programOnly, true},
        {"bundle: a symlink loop", of(Kind::loop), yes, warning, programOnly, true},
        // A symlink to a good file is read through, as every program reads its settings.
        {"bundle: a symlink to a good file", of(Kind::symlink, kBundle), yes, warning, {{Domain::bundle, "yes"}}, true},

        // The bundle domain's file: what holds no preferences falls through to the program name.
        {"domain: malformed", valid, contents("{\"ShouldLog\": \"yes\","), warning, fallThrough, true, true},
        {"domain: truncated", valid, contents("{\"ShouldLog\": \"ye"), warning, fallThrough, true},
        {"domain: 8 MiB", valid, contents(huge(8 << 20)), warning, fallThrough, true, true},
        {"domain: arrays nested 100000 deep", valid,
         contents("{\"ShouldLog\": \"yes\", \"d\": " + nested("[", "]", 100000) + "}"), warning, fallThrough, true,
         true},
        {"domain: objects nested 100000 deep", valid,
         contents("{\"ShouldLog\": \"yes\", \"d\": " + nested("{\"a\": ", "}", 100000) + "}"), warning, fallThrough,
         true},
        {"domain: an array", valid, contents("[{\"ShouldLog\": \"yes\"}]"), warning, fallThrough, true},
        {"domain: an unpaired surrogate escape", valid, contents("{\"ShouldLog\": \"\\ud800yes\"}"), warning,
         fallThrough, true},
        {"domain: invalid UTF-8", valid, contents("{\"ShouldLog\": \"y\xC3\x28s\"}"), warning, fallThrough, true},
        {"domain: a directory", valid, of(Kind::directory), warning, fallThrough, true, true},
        {"domain: a FIFO", valid, of(Kind::fifo), warning, fallThrough, true},
        {"domain: unreadable", valid, of(Kind::unreadable, "{\"ShouldLog\": \"yes\"}"), warning, fallThrough, true},
        {"domain: a symlink to /dev/zero", valid, of(Kind::device), warning, fallThrough, true},
        {"domain: a dangling symlink", valid, of(Kind::dangling), warning, fallThrough, true},
        {"domain: a symlink loop", valid, of(Kind::loop), warning, fallThrough, true},
        {"domain: a symlink to a good file", valid, of(Kind::symlink, "{\"ShouldLog\": \"yes\"}"), warning,
         {{Domain::bundle, "yes"}}, true},

        // Values of the wrong kind are shown as they are and match no word.
        {"value: a real", valid, contents("{\"ShouldLog\": 3.5}"), warning,
         {{Domain::bundle, "3.5"}, {Domain::program, "warning"}}, true},
        {"value: a list", valid, contents("{\"ShouldLog\": [\"yes\"]}"), warning,
         {{Domain::bundle, "[\n    \"yes\"\n]"}, {Domain::program, "warning"}}, true, true},
        {"value: a map", valid, contents("{\"ShouldLog\": {\"level\": \"yes\"}}"), warning,
         {{Domain::bundle, "{\n    \"level\": \"yes\"\n}"}, {Domain::program, "warning"}}, true},
        {"value: format characters", valid, contents("{\"ShouldLog\": \"%n%s%@%S%%\"}"), warning,
         {{Domain::bundle, "%n%s%@%S%%"}, {Domain::program, "warning"}}, true, true},
        {"value: 300000 units", valid, contents("{\"ShouldLog\": \"" + longValue + "\"}"), warning,
         {{Domain::bundle, longValue}, {Domain::program, "warning"}}, true},
        // The written text ends at a NUL, as every C string does.
        {"value: a NUL first", valid, contents("{\"ShouldLog\": \"\\u0000yes\"}"), warning,
         {{Domain::bundle, ""}, {Domain::program, "warning"}}, true},

        // Without a bundle, a program-name file that holds nothing leaves logging off.
        {"program: a FIFO, no bundle", absent(), absent(), of(Kind::fifo), {{Domain::program, "(null)"}}, false},
        {"program: a directory, no bundle", absent(), absent(), of(Kind::directory), {{Domain::program, "(null)"}},
         false, true},
        {"program: a symlink loop, no bundle", absent(), absent(), of(Kind::loop), {{Domain::program, "(null)"}},
         false},
    };
}

// Mode 000 does not stop root, so a case with such a file in any of its three places has to run as
// the stranger.
bool needsStranger(const Case &c)
{
    return c.bundle.kind == Kind::unreadable || c.bundleDomain.kind == Kind::unreadable ||
           c.programDomain.kind == Kind::unreadable;
}

// Under Windows a case must be marked for it and each of its three placed kinds must be available
// there. Elsewhere the whole table runs.
bool runsHere(const Case &c)
{
    if (kWindows)
        return c.everywhere && availableHere(c.bundle.kind) && availableHere(c.bundleDomain.kind) &&
               availableHere(c.programDomain.kind);
    return true;
}

// rfind with position 0 can match only at the start, so a key or value that contains the phrase
// further on does not count.
bool isTrace(const std::string &line) { return line.rfind("defaults key ", 0) == 0; }

// Works in two passes: the first gives each case its own copy of the executable, preferences
// directory and log store and starts it, the second waits for each process and compares what it
// logged. Nothing is shared but the directory of the copies, so the processes can run side by
// side.
TEST(HostilePreferences, WhatCannotHoldPreferencesFallsThroughToTheNextDomainAndIsTraced)
{
    tqtest::TempDir bin;
    openToStranger(bin.path());
    const fs::path first = fs::u8path(tqtest::copyExecutableTo(bin.path()));
    const std::string extension = first.extension().u8string();
    // Must outlive the running list, whose entries point into it.
    const std::vector<Case> all = cases();

    // Owns what one child needs until its log has been read. The preferences directory is held by
    // pointer, so moving the entry into the vector leaves the directory itself where it is.
    struct Running {
        const Case *c;
        std::string program;
        std::unique_ptr<tqtest::TempDir> prefs;
        tqtest::ChildProcess child;
    };
    std::vector<Running> running;
    // All at once: under Wine every process takes seconds to start.
    for (const Case &c : all) {
        if (!runsHere(c))
            continue;
        SCOPED_TRACE(c.what);
        // Numbered by the cases started, not by the table: h0, h1 and so on, with no gap for
        // skipped ones. The name matters because it is also the domain of the program's own
        // preferences.
        Running r{&c, "h" + std::to_string(running.size()), std::make_unique<tqtest::TempDir>(), {}};
        fs::path copy = fs::path(bin.path()) / fs::u8path(r.program + extension);
        fs::copy_file(first, copy, fs::copy_options::overwrite_existing);
        // The descriptor's name follows the full file name, extension included, while the
        // program's preferences below use the bare name: h0 plus the extension plus .bundle.json,
        // but h0.json.
        ASSERT_TRUE(place(copy.u8string() + ".bundle.json", c.bundle)) << kindName(c.bundle.kind);
        ASSERT_TRUE(place(r.prefs->file(kBundleDomain + ".json"), c.bundleDomain)) << kindName(c.bundleDomain.kind);
        ASSERT_TRUE(place(r.prefs->file(r.program + ".json"), c.programDomain)) << kindName(c.programDomain.kind);
        std::vector<std::string> args;
        if (needsStranger(c)) {
            openToStranger(r.prefs->path());
            args.push_back("stranger");
        }
        // A store for each child keeps the lines of processes running at the same time apart.
        r.child = tqtest::spawnHelperFrom(copy.u8string(), "cycleOnce", args,
                                          {{"ULVAKIT_PREFERENCES_DIR", r.prefs->path()},
                                           {"KESTRUM_STORE", r.prefs->file("store.jsonl")}});
        ASSERT_TRUE(r.child.running);
        running.push_back(std::move(r));
    }
    for (Running &r : running) {
        SCOPED_TRACE(r.c->what);
        // A reader stuck on a FIFO or a device would never end.
        std::optional<int> status = tqtest::waitChild(r.child, 120000);
        // Killed before the assertion, which leaves the test at once and would otherwise leave the
        // stuck child running.
        if (!status)
            tqtest::killChild(r.child);
        // An empty status is not equal to 0, so a timeout fails here too. Exit code 2 means the
        // retain failed, 5 that the child stayed root.
        ASSERT_EQ(status, 0);
        Lines lines = tqtest::readLogMessages(r.prefs->file("store.jsonl"));
        Lines traces, expected;
        size_t lockLines = 0;
        for (const std::string &line : lines) {
            if (isTrace(line))
                traces.push_back(line);
            else
                ++lockLines;
        }
        for (const Trace &t : r.c->traces)
            expected.push_back(traceLine(t.domain == Domain::bundle ? kBundleDomain : r.program, t.shown));
        EXPECT_EQ(traces, expected);
        EXPECT_EQ(lockLines, r.c->logs ? 2u : 0u);
    }
    removeStrangersObjects();
}

#if defined(ULVAKIT_DEFAULTS_FILE)

// Runs the tool that stands beside the test executable, with the given directory as its
// preferences. If it cannot be run or exceeds the time limit, the expectation fails and an empty
// output is returned, so the caller's remaining checks still run.
tqtest::ProgramOutput runDefaults(const std::string &directory, const std::vector<std::string> &args)
{
    static const std::string tool =
        (fs::u8path(tqtest::executablePath()).parent_path() / ULVAKIT_DEFAULTS_FILE).u8string();
    std::optional<tqtest::ProgramOutput> output =
        tqtest::runProgram(tool, args, {{"ULVAKIT_PREFERENCES_DIR", directory}}, 60000);
    EXPECT_TRUE(output.has_value()) << "could not run " << tool << " or it hung";
    return output.value_or(tqtest::ProgramOutput{});
}

// What stands at the path afterwards: its kind and, for a file, its bytes.
std::string stateOf(const std::string &path)
{
    std::error_code error;
    // Looks at the link itself, not at what it leads to; otherwise a link replaced by a file with
    // the same bytes would seem unchanged. It also means a link to an endless device is reported
    // by its target and never read. With the error code a missing path does not throw and ends as
    // "nothing".
    fs::file_status link = fs::symlink_status(fs::u8path(path), error);
    if (fs::is_symlink(link))
        return "symlink to " + fs::read_symlink(fs::u8path(path), error).u8string();
    if (fs::is_directory(link))
        return "directory";
    if (fs::is_fifo(link))
        return "fifo";
    // Size and hash stand in for the bytes, which keeps a failure message short even for a file of
    // several megabytes.
    if (fs::is_regular_file(link))
        return "file " + std::to_string(tqtest::readFile(path).size()) + " " +
               std::to_string(std::hash<std::string>()(tqtest::readFile(path)));
    return "nothing";
}

// Each command must exit with 1, explain itself on the error stream, print nothing on standard
// output and leave the path as it was. The first case does contain k, so a reader that accepted
// the part before the damage would print "v" and be caught.
TEST(HostilePreferences, TheDefaultsToolReportsFilesItCannotUseAndLeavesThemAsTheyAre)
{
    struct ToolCase {
        Placed placed;
        bool everywhere;
    };
    const std::vector<ToolCase> toolCases = {
        {contents("{\"k\": \"v\","), true},
        {contents(huge(4 << 20)), true},
        {contents("{\"d\": " + nested("[", "]", 100000) + "}"), true},
        {contents("[1, 2]"), false},
        {of(Kind::directory), true},
        {of(Kind::fifo), false},
        {of(Kind::device), false},
        {of(Kind::loop), false},
    };
    for (const ToolCase &c : toolCases) {
        if (kWindows && !c.everywhere)
            continue;
        // The first 24 characters are enough to recognise the case; the full text can run to
        // megabytes.
        SCOPED_TRACE(c.placed.kind == Kind::contents ? c.placed.contents.substr(0, 24) : kindName(c.placed.kind));
        tqtest::TempDir dir;
        const std::string path = dir.file("com.example.hostile.json");
        ASSERT_TRUE(place(path, c.placed));
        // Taken once, before all four commands, so a change made by any of them shows in the
        // checks that follow.
        const std::string before = stateOf(path);
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"read", "com.example.hostile"},
                 {"read", "com.example.hostile", "k"},
                 {"write", "com.example.hostile", "k", "v"},
                 {"delete", "com.example.hostile", "k"}}) {
            SCOPED_TRACE(args[0]);
            tqtest::ProgramOutput output = runDefaults(dir.path(), args);
            EXPECT_EQ(output.status, 1);
            EXPECT_NE(output.err.find("ulvakit-defaults: "), std::string::npos) << output.err;
            EXPECT_EQ(output.out, "");
            EXPECT_EQ(stateOf(path), before);
        }
        // Nothing new beside it (no temporary file left, nothing through a link).
        size_t entries = 0;
        for (const auto &entry : fs::directory_iterator(fs::u8path(dir.path()))) {
            (void)entry;
            ++entries;
        }
        // The loop takes two entries, the placed link and its partner; every other kind takes one.
        EXPECT_EQ(entries, c.placed.kind == Kind::loop ? 2u : 1u);
    }
}

#if !defined(_WIN32)
// Symlinks need privileges on Windows: Linux only.
TEST(HostilePreferences, TheDefaultsToolWritesASymlinkedFileByReplacingTheLinkNotItsTarget)
{
    tqtest::TempDir dir;
    // The target lies in a directory of its own, so a write that followed the link would change a
    // file outside the preferences.
    tqtest::TempDir elsewhere;
    const std::string path = dir.file("com.example.hostile.json");
    const std::string target = elsewhere.file("shared.json");
    tqtest::writeFile(target, "{\"ShouldLog\": \"no\"}");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

    // Read before the write, while the path is still a link.
    tqtest::ProgramOutput read = runDefaults(dir.path(), {"read", "com.example.hostile", "ShouldLog"});
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, "no\n") << "a link to a good file is read through";

    EXPECT_EQ(runDefaults(dir.path(), {"write", "com.example.hostile", "ShouldLog", "yes"}).status, 0);
    EXPECT_EQ(tqtest::readFile(target), "{\"ShouldLog\": \"no\"}") << "the file outside the directory is untouched";
    // stateOf starts with "file " only for a regular file; a surviving link would give "symlink
    // to".
    EXPECT_EQ(stateOf(path).rfind("file ", 0), 0u) << "the link itself was replaced";
    EXPECT_EQ(runDefaults(dir.path(), {"read", "com.example.hostile", "ShouldLog"}).out, "yes\n");
}
#endif

#endif

}  // namespace
