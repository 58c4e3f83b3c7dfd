// How the tools find the program file a command names (CommandSearch.h), on
// real files and folders: tqlock starts what it finds, tqlog runs journalctl
// only where it is found, and both must find what the system would start.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "CommandSearch.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)

// Makes path a file of the given mode.
void makeFile(const std::string &path, mode_t mode)
{
    tqtest::writeFile(path, "#!/bin/sh\nexit 0\n");
    // The mode is set after writing so that the umask takes no bits from it. A failed assertion
    // returns from this helper only, and the calling case runs on.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The working folder for one case (the empty entries and the relative
// names are read against it), given back at its end.
class InFolder {
public:
    // The old folder is read in the initializer, before the body changes it; the other way round
    // there would be nothing to go back to.
    explicit InFolder(const std::string &folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

TEST(CommandSearch, ABareNameIsTheFirstExecutableRegularFileOnPathAsPosixSpawnpFindsIt)
{
    tqtest::TempDir dir;
    // The folder none stays empty, so a case that finds "./local" with it on PATH can owe that
    // only to the empty entry.
    const std::string a = dir.file("a"), b = dir.file("b"), here = dir.file("here"), none = dir.file("none");
    for (const std::string &folder : {a, b, here, none})
        fs::create_directory(folder);
    makeFile(a + "/both", 0755);
    makeFile(b + "/both", 0755);
    // The same name has no execute bit in a and has them in b: with PATH a:b the search must go on
    // past a and answer b/readable.
    makeFile(a + "/readable", 0644);
    makeFile(b + "/readable", 0755);
    // A folder normally carries execute bits too, so a check of permission alone would stop here
    // instead of reaching b/folder.
    fs::create_directory(a + "/folder");
    makeFile(b + "/folder", 0755);
    makeFile(b + "/target", 0755);
    // The expected answer is a/linked, the link's own path, not the b/target it leads to.
    fs::create_symlink(b + "/target", a + "/linked");
    makeFile(a + "/unrunnable", 0644);
    makeFile(here + "/local", 0755);
    struct Case {
        const char *what;
        std::optional<std::string> path;  // $PATH; nullopt: unset
        std::string command;
        std::optional<std::string> found;  // nullopt: not found
    };
    // Relative answers are read from the folder here: "../here/local" leads back into it, while
    // "./both" fails although a and b on PATH each hold a "both". An empty string is a PATH that
    // is set but empty, which differs from nullopt.
    const std::vector<Case> cases = {
        {"the first of two, in PATH's order", a + ":" + b, "both", a + "/both"},
        {"... either way round", b + ":" + a, "both", b + "/both"},
        {"a file that may not be executed is passed over", a + ":" + b, "readable", b + "/readable"},
        {"a folder of the name is passed over", a + ":" + b, "folder", b + "/folder"},
        {"a symlink to a program is that program", a, "linked", a + "/linked"},
        {"none that may be executed", a, "unrunnable", std::nullopt},
        {"none of the name", a + ":" + b, "absent", std::nullopt},
        {"an empty entry first is the working folder", ":" + none, "local", "./local"},
        {"an empty entry last is the working folder", none + ":", "local", "./local"},
        {"an empty entry between is the working folder", none + "::" + none, "local", "./local"},
        {"an empty PATH is the working folder alone", std::string(), "local", "./local"},
        {"without an empty entry the working folder is not searched", none, "local", std::nullopt},
        {"PATH unset is /bin:/usr/bin", std::nullopt, "sh", "/bin/sh"},
        {"a name with a slash is that file", a + ":" + b, "./local", "./local"},
        {"... not searched for", b, "../here/local", "../here/local"},
        {"... and not found when it may not be executed", b, a + "/readable", std::nullopt},
        {"... or is not there", a + ":" + b, "./both", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew in each pass and undone at its end, so no case sees the PATH of the one before.
        tqtest::ScopedEnvironment environment({{"PATH", c.path}});
        InFolder in(here);
        std::string path;
        const bool found = tqtools::findCommand(c.command, path);
        // Folding both results into one optional checks them together; what path holds after a
        // failed search is not looked at.
        EXPECT_EQ(found ? std::optional<std::string>(path) : std::nullopt, c.found);
    }
}

#else

TEST(CommandSearch, ABareNameIsFoundOnPathWithExeFirstAndANamedFolderAsItIs)
{
    tqtest::TempDir dir;
    const fs::path a = fs::u8path(dir.file("a")), b = fs::u8path(dir.file("b"));
    fs::create_directory(a);
    fs::create_directory(b);
    // Folder a gets only the bare "tool" and b only "tool.exe". With PATH a;b the answer
    // b/tool.exe shows that the extension outranks the order of folders.
    tqtest::writeFile((a / "tool").u8string(), "");
    tqtest::writeFile((b / "tool.exe").u8string(), "");
    tqtest::writeFile((a / "notes.txt").u8string(), "");
    struct Case {
        const char *what;
        std::wstring command;
        std::optional<fs::path> found;  // nullopt: not found
    };
    const std::vector<Case> cases = {
        {"a bare name: .exe first, in any of PATH's folders", L"tool", b / "tool.exe"},
        {"a name with an extension as it is", L"notes.txt", a / "notes.txt"},
        {"none of the name", L"absent-tool-of-this-test", std::nullopt},
        {"a name with a folder: .exe first", (b / "tool").wstring(), b / "tool.exe"},
        {"... else as it is", (a / "tool").wstring(), a / "tool"},
        {"... and not searched for", (a / "tool.exe").wstring(), std::nullopt},
    };
    // One PATH serves every case here, so it is set once outside the loop.
    tqtest::ScopedEnvironment environment({{"PATH", dir.file("a") + ";" + dir.file("b")}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring path;
        const bool found = tqtools::findCommand(c.command, path);
        // This must stop the case on a mismatch: below, c.found is dereferenced on the strength of
        // found alone.
        ASSERT_EQ(found, c.found.has_value());
        if (found) {
            // Compares which file is meant, not its spelling, so a path differing in letter case
            // or separators still matches.
            EXPECT_TRUE(fs::equivalent(fs::path(path), *c.found)) << fs::path(path).u8string();
        }
    }
}

#endif

}  // namespace
