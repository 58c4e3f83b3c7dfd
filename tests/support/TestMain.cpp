// The main of every test executable: runs a helper when asked to
// (`--tq-helper NAME ARG...`), otherwise the tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tqtest {
int runHelper(const std::string &name, const std::vector<std::string> &args);
}

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--tq-helper") == 0) {
        std::vector<std::string> args(argv + 3, argv + argc);
        return tqtest::runHelper(argv[2], args);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
