// The log writer: what reaches the store for each kind of text, and what
// happens when the conversion buffer cannot be had.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "LogStore.h"
#include "TQLog.h"
#include "TestSupport.h"

#if defined(TQTEST_WRAPPED_MALLOC)
// The test build routes the library core's heap allocations through here, so
// that one allocation of a chosen size can be made to fail.
static std::atomic<size_t> failAllocationOfSize{0};
static std::atomic<int> allocationsOfSize{0};
extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
    if (size != 0 && size == failAllocationOfSize.load()) {
        allocationsOfSize.fetch_add(1);
        return nullptr;
    }
    return __real_malloc(size);
}
#endif

namespace {

class LogWriter : public testing::Test {
protected:
    void SetUp() override
    {
        store_ = dir_.file("store.jsonl");
        environment_ = std::make_unique<tqtest::ScopedEnvironment>(tqtest::EnvironmentChanges{{"KESTRUM_STORE", store_}});
    }
    std::vector<tqtest::LogEntry> entries() const { return tqtest::readLogStore(store_); }
    std::vector<std::string> messages() const { return tqtest::readLogMessages(store_); }

    tqtest::TempDir dir_;
    std::string store_;
    std::unique_ptr<tqtest::ScopedEnvironment> environment_;
};

TEST_F(LogWriter, FormattedTextsReachTheStoreUnchanged)
{
    const char16_t wide[] = u"Z\u00fcrich \U0001F600 \u6570";
    TQLogMessage(TQSTR("%s and %S"), "100% %s %n", wide);
    TQLogMessage(TQSTR("first line\nsecond line\n\tthird %lu"), 3ul);

    std::vector<tqtest::LogEntry> written = entries();
    ASSERT_EQ(written.size(), 2u);
    // The text is an argument of "%s": its "%" stays as it is.
    EXPECT_EQ(written[0].message, "100% %s %n and Z\xC3\xBCrich \xF0\x9F\x98\x80 \xE6\x95\xB0");
    // Several lines are still one entry.
    EXPECT_EQ(written[1].message, "first line\nsecond line\n\tthird 3");
    for (const tqtest::LogEntry &entry : written) {
        EXPECT_EQ(entry.facility, "TQLog");
        EXPECT_EQ(entry.level, 5);
        EXPECT_EQ(entry.pid, static_cast<long long>(tqtest::currentProcessId()));
    }
}

TEST_F(LogWriter, NothingIsWrittenForTextsThatGiveNoBytes)
{
    const uint16_t loneSurrogate[] = {0xD800, 'x'};
    uk_value *unconvertible = uk_text_create_units(UK_ALLOCATOR_DEFAULT, loneSurrogate, 2);
    ASSERT_NE(unconvertible, nullptr);

    TQLogMessage(TQSTR(""));                 // an empty message
    TQLogMessage(TQSTR("%s"), "");           // a message that formats to nothing
    TQLogWriteString(unconvertible);         // a conversion that stops before its first unit
    TQLogMessage(TQSTR("broken %"));         // a format that cannot be made into a text
    uk_value_drop(unconvertible);

    EXPECT_TRUE(messages().empty());
}

TEST_F(LogWriter, AConversionThatStopsEarlyWritesWhatItConverted)
{
    const uint16_t units[] = {'o', 'k', 0xDC00, 'x'};
    uk_value *text = uk_text_create_units(UK_ALLOCATOR_DEFAULT, units, 4);
    ASSERT_NE(text, nullptr);
    TQLogWriteString(text);
    uk_value_drop(text);
    EXPECT_EQ(messages(), (std::vector<std::string>{"ok"}));
}

TEST_F(LogWriter, AFailedBufferAllocationWritesNothing)
{
#if defined(TQTEST_WRAPPED_MALLOC)
    // "abc" needs at most 9 UTF-8 bytes, so the writer asks for 10.
    failAllocationOfSize = 10;
    TQLogMessage(TQSTR("abc"));
    failAllocationOfSize = 0;
    EXPECT_EQ(allocationsOfSize.load(), 1);
    EXPECT_TRUE(messages().empty());

    TQLogMessage(TQSTR("abc"));
    EXPECT_EQ(messages(), (std::vector<std::string>{"abc"}));
#else
    GTEST_SKIP() << "allocation failures are injected only where the linker can wrap malloc";
#endif
}

}  // namespace
