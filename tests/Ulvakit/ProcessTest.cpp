// Tests of the main bundle and the program name, each in a real process: a
// copy of this test binary in a temporary directory, with or without a bundle
// file beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "UlvakitTestValues.h"

namespace fs = std::filesystem;

namespace {

std::string identifierLine()
{
    uk_value *bundle = uk_bundle_get_main();
    if (bundle == nullptr)
        return "no bundle";
    uk_value *identifier = uk_bundle_get_identifier(bundle);
    return identifier == nullptr ? "no identifier" : "identifier " + uktest::utf8Of(identifier);
}

}  // namespace

// Writes what this process knows of itself to the file args[0]. With
// args[1] == "remove", it then removes its bundle file and asks again.
TQ_TEST_HELPER(reportIdentity)
{
    std::vector<std::string> lines{identifierLine()};
    const char **name = uk_program_name();
    lines.push_back(name != nullptr && *name != nullptr ? std::string("name ") + *name : "no name");
    lines.push_back(uk_program_name() == name ? "same name pointer" : "another name pointer");
    if (args.size() > 1 && args[1] == "remove") {
        uk_value *before = uk_bundle_get_main();
        std::error_code error;
        fs::remove(fs::u8path(tqtest::executablePath() + ".bundle.json"), error);
        lines.push_back(uk_bundle_get_main() == before ? "same bundle" : "another bundle");
        lines.push_back(identifierLine());
    }
    std::ofstream out(fs::u8path(args.at(0)), std::ios::binary);
    for (const std::string &line : lines)
        out << line << "\n";
    return out.good() ? 0 : 3;
}

TEST(UlvakitProcess, MainBundleAndProgramNameComeFromTheExecutable)
{
    tqtest::TempDir dir;
    // On Windows the copy needs the DLLs beside it; they come with the first copy.
    const fs::path first = fs::u8path(tqtest::copyExecutableTo(dir.path()));
    const std::string extension = first.extension().u8string();

    struct Case {
        const char *name;
        std::optional<std::string> bundle;  // contents of the bundle file; nullopt: none
        std::vector<std::string> expected;
        bool remove = false;
    };
    std::vector<Case> cases = {
        {"syncd", std::string(R"({"identifier": "com.example.syncd", "version": 3})"),
         {"identifier com.example.syncd", "name syncd", "same name pointer", "same bundle",
          "identifier com.example.syncd"},
         true},
        {"plain", std::nullopt, {"no bundle", "name plain", "same name pointer"}},
        {"unnamed", std::string(R"({"name": "syncd"})"), {"no identifier", "name unnamed", "same name pointer"}},
        {"numbered", std::string(R"({"identifier": 42})"), {"no identifier", "name numbered", "same name pointer"}},
        {"listed", std::string(R"({"identifier": ["com.example"]})"),
         {"no identifier", "name listed", "same name pointer"}},
        {"broken", std::string(R"({"identifier": "com.example.broken")"),
         {"no bundle", "name broken", "same name pointer"}},
        {"array", std::string(R"(["com.example.array"])"), {"no bundle", "name array", "same name pointer"}},
        {"s\xC3\xB8nd", std::string("{\"identifier\": \"com.example.s\xC3\xB8nd\"}"),
         {"identifier com.example.s\xC3\xB8nd", "name s\xC3\xB8nd", "same name pointer"}},
    };

    // All copies run at once: under Wine every process takes seconds to start.
    std::vector<tqtest::ChildProcess> children;
    for (const Case &c : cases) {
        fs::path copy = fs::path(dir.path()) / fs::u8path(c.name + extension);
        fs::copy_file(first, copy, fs::copy_options::overwrite_existing);
        if (c.bundle)
            std::ofstream(fs::u8path(copy.u8string() + ".bundle.json"), std::ios::binary) << *c.bundle;
        // Helpers take their arguments in the system's code page on Windows: keep them ASCII.
        std::vector<std::string> args{dir.file("case" + std::to_string(children.size()) + ".out")};
        if (c.remove)
            args.push_back("remove");
        children.push_back(tqtest::spawnHelperFrom(copy.u8string(), "reportIdentity", args));
        ASSERT_TRUE(children.back().running) << copy.u8string();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(tqtest::waitChild(children[i]), 0);
        std::ifstream in(dir.file("case" + std::to_string(i) + ".out"), std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        EXPECT_EQ(lines, cases[i].expected);
    }
}

TEST(UlvakitProcess, ProgramNameDropsTheExeSuffixWhateverItsCase)
{
    if (fs::path(tqtest::executablePath()).extension() != ".exe")
        GTEST_SKIP() << "only Windows executables end in .exe";
    tqtest::TempDir dir;
    const fs::path first = fs::u8path(tqtest::copyExecutableTo(dir.path()));
    const fs::path copy = fs::path(dir.path()) / "Shouting.EXE";
    fs::copy_file(first, copy);
    tqtest::ChildProcess child = tqtest::spawnHelperFrom(copy.u8string(), "reportIdentity", {dir.file("out")});
    ASSERT_TRUE(child.running);
    EXPECT_EQ(tqtest::waitChild(child), 0);
    std::vector<std::string> lines = tqtest::readLines(dir.file("out"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "name Shouting");
}
