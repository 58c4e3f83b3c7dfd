/*
 * Runs a named helper in a child process and checks that its return value comes back as the exit
 * status.
 */
#include <gtest/gtest.h>
#include "TestSupport.h"

TQ_TEST_HELPER(exitWith) { return std::stoi(args.at(0)); }

TEST(SupportSmoke, HelperExitStatusReachesParent)
{
    tqtest::ChildProcess child = tqtest::spawnHelper("exitWith", {"7"});
    ASSERT_TRUE(child.running);
    EXPECT_EQ(tqtest::waitChild(child), 7);
}
