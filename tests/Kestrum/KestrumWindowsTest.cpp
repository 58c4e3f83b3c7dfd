// This file contains the system-log client's tests of what only Windows has:
// the Application event log.
#include <gtest/gtest.h>

#include <optional>

#include <Kestrum/Kestrum.h>

#include "KestrumTesting.h"
#include "TestSupport.h"

namespace {

using namespace kestrumtest;

TEST(KestrumSystemLog, WithoutAStoreEntriesGoToTheApplicationEventLog)
{
    tqtest::ScopedEnvironment noStore({{"KESTRUM_STORE", std::nullopt}});
    EXPECT_EQ(writeOnce("TQLog", KS_SEVERITY_NOTICE, "%s", "to the event log"), 0);
    EXPECT_EQ(writeOnce("TQLog", KS_SEVERITY_WARNING, "%s", "a warning"), 0);
    EXPECT_EQ(writeOnce("TQLog", KS_SEVERITY_ERROR, "%s", "an error"), 0);
}

}  // namespace
