// The main of every test executable: runs a helper when asked to
// (`--tq-helper NAME ARG...`), otherwise the tests, and then fails when they
// left named-mutex objects of their run behind.
#include <gtest/gtest.h>

#include <cstdio>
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
    int status = RUN_ALL_TESTS();
    // Named-mutex objects outlive their processes on Linux. Every test and
    // its helpers have ended now, so any object of this run still there was
    // left behind (a made-up user's global one shows in every user's
    // completion, owned by no one who exists): the run fails, and they go.
    std::vector<std::string> left = tqtest::namedMutexObjectsMarked(tqtest::runToken());
    if (!left.empty()) {
        std::fprintf(stderr, "This run left %zu named-mutex object(s) behind, now removed:\n", left.size());
        for (const std::string &path : left)
            std::fprintf(stderr, "  %s\n", path.c_str());
        tqtest::removeNamedMutexObjects(tqtest::runToken());
        status = 1;
    }
    return status;
}
