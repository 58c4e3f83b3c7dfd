// The main of every test executable: runs a helper when asked to
// (`--tq-helper NAME ARG...`), otherwise the tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace tqtest {
int runHelper(const std::string &name, const std::vector<std::string> &args);
}

// The arguments as UTF-8. On Windows they come from the wide command line:
// the narrow argv holds them in the ANSI code page and loses the rest.
static std::vector<std::string> utf8Arguments(int argc, char **argv)
{
#if defined(_WIN32)
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide != nullptr) {
        std::vector<std::string> args;
        for (int i = 0; i < count; ++i)
            args.push_back(tqtest::utf8(std::u16string(wide[i], wide[i] + wcslen(wide[i]))));
        LocalFree(wide);
        return args;
    }
#endif
    return std::vector<std::string>(argv, argv + argc);
}

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--tq-helper") == 0) {
        std::vector<std::string> all = utf8Arguments(argc, argv);
        std::vector<std::string> args(all.begin() + 3, all.end());
        return tqtest::runHelper(all.at(2), args);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
