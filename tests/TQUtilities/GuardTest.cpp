// The C++ guard of <TQUtilities/TQUtilities.hpp> over the real library and the
// real kernel objects: other holders are other threads of this process, which
// wait for a held mutex as other processes do.
#define TQUTILITIES_GUARD_CHECKS 1
#include <TQUtilities/TQUtilities.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "LibraryFixture.h"

namespace {

using namespace tqlib;

LoggingEnvironment *const logging = LoggingEnvironment::install();

// The same name as wchar_t text: UTF-16 where wchar_t has 16 bits, UTF-32 where
// it has 32.
std::wstring wideOf(const Name &units)
{
    std::wstring wide;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t code = static_cast<char16_t>(units[i]);
        if (sizeof(wchar_t) == 4 && code >= 0xD800 && code < 0xDC00 && i + 1 < units.size()) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char16_t>(units[++i]) - 0xDC00);
        }
        wide.push_back(static_cast<wchar_t>(code));
    }
    return wide;
}

// A thread that retains a name through the C interface, holds it until told,
// and gives it back on its own thread. Its destructor waits for the retain to
// return: whoever holds the name must have let it go by then.
class Waiter {
public:
    explicit Waiter(Name name)
        : name_(std::move(name)), thread_([this] {
              TQMutexHandle handle = nullptr;
              TQBoolean got = TQLocalDatabaseRetain(name_.c_str(), &handle);
              {
                  std::unique_lock<std::mutex> lock(mutex_);
                  result_ = got;
                  changed_.notify_all();
                  changed_.wait(lock, [this] { return done_; });
              }
              if (got)
                  TQLocalDatabaseRelease(handle);
          })
    {
    }
    ~Waiter()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }
    // The retain's result once it returned within ms milliseconds, else -1.
    int resultWithin(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return result_ >= 0; });
        return result_;
    }

private:
    Name name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int result_ = -1;
    bool done_ = false;
    std::thread thread_;
};

// A while in which a waiter for a free mutex would certainly have returned.
constexpr int kBlockedMs = 300;
// Far less than a retain's first wait (2 s) would allow a waiter for a held one.
constexpr int kHandOffMs = 1500;

TEST(Guard, HoldsTheMutexUntilItsScopeEnds)
{
    Name name = toName(uniqueName("guard-scope"));
    std::unique_ptr<Waiter> waiter;
    {
        tqutilities::LocalDatabaseGuard guard(name.c_str());
        ASSERT_TRUE(guard.holds());
        ASSERT_TRUE(static_cast<bool>(guard));
        waiter = std::make_unique<Waiter>(name);
        EXPECT_EQ(waiter->resultWithin(kBlockedMs), -1) << "another thread got the mutex while the guard held it";
    }
    EXPECT_EQ(waiter->resultWithin(kHandOffMs), 1) << "the waiter did not get the mutex once the guard ended";
}

TEST(Guard, ReleaseGivesTheMutexBackAtOnceAndOnlyOnce)
{
    Name name = toName(uniqueName("guard-release"));
    tqutilities::LocalDatabaseGuard guard(name.c_str());
    ASSERT_TRUE(guard.holds());
    guard.release();
    EXPECT_FALSE(guard.holds());
    auto waiter = std::make_unique<Waiter>(name);
    EXPECT_EQ(waiter->resultWithin(kHandOffMs), 1);
    guard.release();  // holds nothing: gives nothing back, the waiter keeps it
    auto second = std::make_unique<Waiter>(name);
    EXPECT_EQ(second->resultWithin(kBlockedMs), -1) << "the guard gave the waiter's mutex away";
    waiter.reset();
    EXPECT_EQ(second->resultWithin(kHandOffMs), 1);
}

TEST(Guard, MovingHandsTheMutexToTheNewGuard)
{
    Name first = toName(uniqueName("guard-move-a"));
    Name second = toName(uniqueName("guard-move-b"));
    tqutilities::LocalDatabaseGuard a(first.c_str());
    ASSERT_TRUE(a.holds());
    tqutilities::LocalDatabaseGuard b(std::move(a));
    EXPECT_FALSE(a.holds());
    EXPECT_TRUE(b.holds());
    Waiter onFirst(first);
    EXPECT_EQ(onFirst.resultWithin(kBlockedMs), -1) << "the moved guard no longer held the mutex";

    // Assigning over a holding guard gives its own mutex back first.
    tqutilities::LocalDatabaseGuard c(second.c_str());
    ASSERT_TRUE(c.holds());
    c = std::move(b);
    EXPECT_FALSE(b.holds());
    EXPECT_TRUE(c.holds());
    Waiter onSecond(second);
    EXPECT_EQ(onSecond.resultWithin(kHandOffMs), 1) << "the overwritten guard kept its mutex";
    EXPECT_EQ(onFirst.resultWithin(kBlockedMs), -1) << "the assigned guard did not hold the moved mutex";
    c.release();
    EXPECT_EQ(onFirst.resultWithin(kHandOffMs), 1);
}

// Each spelling of one name, beyond the Basic Multilingual Plane too, takes
// the mutex that the C interface's UTF-16 units name.
TEST(Guard, EveryFormOfANameTakesTheSameMutex)
{
    const std::string stem = uniqueName("guard-forms");
    // "é", "中" and U+1F512 (a surrogate pair in UTF-16).
    const std::string utf8 = stem + "-\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x94\x92";
    const Name units = toName(utf8);
    const std::u16string u16(units.begin(), units.end());
    const std::wstring wide = wideOf(units);

    struct Form {
        const char *label;
        std::function<tqutilities::LocalDatabaseGuard()> make;
    };
    const Form forms[] = {
        {"C string", [&] { return tqutilities::LocalDatabaseGuard(units.c_str()); }},
        {"u16string_view", [&] { return tqutilities::LocalDatabaseGuard(std::u16string_view(u16)); }},
        {"wstring_view", [&] { return tqutilities::LocalDatabaseGuard(std::wstring_view(wide)); }},
    };
    for (const Form &form : forms) {
        SCOPED_TRACE(form.label);
        std::unique_ptr<Waiter> waiter;
        {
            tqutilities::LocalDatabaseGuard guard = form.make();
            ASSERT_TRUE(guard.holds());
            waiter = std::make_unique<Waiter>(units);
            EXPECT_EQ(waiter->resultWithin(kBlockedMs), -1) << "the guard held another mutex";
        }
        EXPECT_EQ(waiter->resultWithin(kHandOffMs), 1);
    }
}

// A name the guard refuses is never passed on: the shorter name before a NUL
// stays free.
TEST(Guard, RefusesNamesThatWouldNameAnotherMutex)
{
    const std::string stem = uniqueName("guard-refused");
    const Name units = toName(stem);
    std::u16string withNul(units.begin(), units.end());
    withNul += u'\0';
    withNul += u"tail";
    std::wstring wideWithNul(units.begin(), units.end());
    wideWithNul += L'\0';

    struct Case {
        const char *label;
        std::function<tqutilities::LocalDatabaseGuard()> make;
    };
    std::vector<Case> cases = {
        {"u16string_view with a NUL", [&] { return tqutilities::LocalDatabaseGuard(std::u16string_view(withNul)); }},
        {"wstring_view with a NUL", [&] { return tqutilities::LocalDatabaseGuard(std::wstring_view(wideWithNul)); }},
        {"empty name", [] { return tqutilities::LocalDatabaseGuard(std::u16string_view()); }},
        {"null pointer", [] { return tqutilities::LocalDatabaseGuard(static_cast<const TQMutexNameUnit *>(nullptr)); }},
    };
    if (sizeof(wchar_t) == 4) {
        static const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
        static const wchar_t beyond[] = {L'a', static_cast<wchar_t>(0x110000), 0};
        cases.push_back({"UTF-32 surrogate", [] { return tqutilities::LocalDatabaseGuard(std::wstring_view(surrogate)); }});
        cases.push_back({"beyond U+10FFFF", [] { return tqutilities::LocalDatabaseGuard(std::wstring_view(beyond)); }});
    }
    for (const Case &item : cases) {
        SCOPED_TRACE(item.label);
        tqutilities::LocalDatabaseGuard guard = item.make();
        EXPECT_FALSE(guard.holds());
        EXPECT_FALSE(static_cast<bool>(guard));
        auto waiter = std::make_unique<Waiter>(units);
        EXPECT_EQ(waiter->resultWithin(kHandOffMs), 1) << "the name before the NUL was taken";
        guard.release();
        waiter.reset();
    }
}

TEST(GuardDeathTest, ReleaseOnAnotherThreadStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Name name = toName(uniqueName("guard-thread"));
    EXPECT_DEATH(
        {
            tqutilities::LocalDatabaseGuard guard(name.c_str());
            if (guard.holds())
                std::thread([&guard] { guard.release(); }).join();
        },
        "released on a thread that did not retain it");
}

}  // namespace
