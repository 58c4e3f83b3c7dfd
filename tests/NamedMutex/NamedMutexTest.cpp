// Conformance tests of the named mutex operations: the same expectations run
// natively against the NamedMutex module and under Wine against the Windows
// kernel itself.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MutexTesting.h"

using namespace mutextest;
using tqtest::utf16;
using tqtest::utf8;

namespace {

// Windows may end a timed wait up to one clock tick (about 16 ms) early.
constexpr std::int64_t kEarlyWakeTolerance = mx::kWindowsKernel ? 20 : 0;
// Far longer than any test waits for; only there to turn a hang into a failure.
constexpr std::uint32_t kLongWait = 30000;

std::string printable(const std::u16string &name)
{
    std::string out;
    for (char16_t unit : name) {
        if (unit >= 0x20 && unit < 0x7F) {
            out.push_back(static_cast<char>(unit));
        } else {
            // Seven bytes are used at most: the backslash, the u, four hex digits and the
            // terminator. A char16_t cannot exceed 0xFFFF, so the field never grows past four
            // digits.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit));
            out += buffer;
        }
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------ names

TEST(NamedMutexNames, RefusedNamesGiveNoHandleAndTheirError)
{
    struct Case {
        const char16_t *name;
        std::uint32_t error;
    };
    const Case cases[] = {
        {u"a\\b", mx::kErrorPathNotFound},
        {u"Global\\a\\b", mx::kErrorPathNotFound},
        {u"abc\\", mx::kErrorPathNotFound},
        // The prefixes are case-sensitive: these are a path below "global".
        {u"global\\abc", mx::kErrorPathNotFound},
        {u"LOCAL\\abc", mx::kErrorPathNotFound},
        {u"\\abc", mx::kErrorBadPathname},
        {u"\\", mx::kErrorBadPathname},
        {u"Global\\", mx::kErrorInvalidName},
        {u"Local\\", mx::kErrorInvalidName},
        {u"Global\\\\abc", mx::kErrorInvalidName},
        // The links that make up the namespaces are there and are not mutexes.
        {u"Global", mx::kErrorInvalidHandle},
        {u"Local", mx::kErrorInvalidHandle},
        {u"Session", mx::kErrorInvalidHandle},
        {u"Global\\Global", mx::kErrorInvalidHandle},
        {u"Global\\Local", mx::kErrorInvalidHandle},
        {u"Local\\Session", mx::kErrorInvalidHandle},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable(c.name));
        Opened opened = openMutex(c.name);
        EXPECT_FALSE(opened.handle);
        EXPECT_EQ(opened.error, c.error);
    }
}

// Sharing is shown in two ways: by the error that the later opens leave, and by the busy state
// seen through the second handle after a wait through the first.
TEST(NamedMutexNames, ANewNameMakesAMutexThatLaterOpensShare)
{
    std::u16string name = uniqueName("share");
    Opened first = openMutex(name);
    ASSERT_TRUE(first.handle);
    EXPECT_EQ(first.error, mx::kErrorSuccess);
    Opened second = openMutex(name);
    ASSERT_TRUE(second.handle);
    EXPECT_EQ(second.error, mx::kErrorAlreadyExists);
    EXPECT_NE(first.handle.get(), second.handle.get());
    // The other thread must report its own last error, because Windows keeps that value per
    // thread. The return expression is evaluated before `third` is destroyed, so closing the
    // handle cannot change the result, and 0xDEAD tells a failed create from the expected error.
    std::uint32_t errorOnOtherThread = onAnotherThread([&] {
        ScopedHandle third(mx::create(false, name.c_str()));
        return third ? mx::lastError() : 0xDEADu;
    });
    EXPECT_EQ(errorOnOtherThread, mx::kErrorAlreadyExists);

    // One mutex: held through one handle, it is busy through the other.
    ASSERT_EQ(mx::wait(first.handle.get(), 0), mx::kWaitObject0);
    EXPECT_EQ(waitOnAnotherThread(second.handle.get(), 0), mx::kWaitTimeout);
    // Acquired through `first` but released through `second`: ownership belongs to the thread and
    // the mutex, not to the handle that was waited on.
    EXPECT_TRUE(mx::release(second.handle.get()));
    EXPECT_EQ(waitOnAnotherThread(first.handle.get(), 0), mx::kWaitObject0);
}

// All four handles stay open to the end, so the errors depend only on whether two spellings reach
// one mutex. The waits then confirm it: holding `plain` blocks `local` but leaves `global` free.
TEST(NamedMutexNames, TheLocalPrefixNamesTheSameMutexAndTheGlobalPrefixAnother)
{
    std::u16string name = uniqueName("scopes");
    Opened plain = openMutex(name);
    Opened local = openMutex(u"Local\\" + name);
    Opened global = openMutex(u"Global\\" + name);
    Opened globalAgain = openMutex(u"Global\\" + name);
    ASSERT_TRUE(plain.handle && local.handle && global.handle && globalAgain.handle);
    EXPECT_EQ(plain.error, mx::kErrorSuccess);
    EXPECT_EQ(local.error, mx::kErrorAlreadyExists);
    EXPECT_EQ(global.error, mx::kErrorSuccess);
    EXPECT_EQ(globalAgain.error, mx::kErrorAlreadyExists);

    ASSERT_EQ(mx::wait(plain.handle.get(), 0), mx::kWaitObject0);
    EXPECT_EQ(waitOnAnotherThread(local.handle.get(), 0), mx::kWaitTimeout);
    EXPECT_EQ(waitOnAnotherThread(global.handle.get(), 0), mx::kWaitObject0);
    // The probe above must have given the global mutex back, or this zero-timeout wait would not
    // return kWaitObject0. From here this thread owns both mutexes and releases each one once.
    ASSERT_EQ(mx::wait(globalAgain.handle.get(), 0), mx::kWaitObject0);
    EXPECT_EQ(waitOnAnotherThread(global.handle.get(), 0), mx::kWaitTimeout);
    EXPECT_TRUE(mx::release(plain.handle.get()));
    EXPECT_TRUE(mx::release(global.handle.get()));
}

// One buffer rewritten between opens, as a caller that reuses its name
// buffer does: each open names what the buffer holds at that moment.
TEST(NamedMutexNames, ABufferRewrittenBetweenOpensNamesWhatItHoldsNow)
{
    const std::u16string base = uniqueName("buffer");
    // The longest text spelled here is the global prefix (7 units), the base and one letter, so
    // base + 8 units plus the terminator. The 16 extra units leave room for that; a longer case
    // needs a larger buffer, as `spell` does not check the size.
    std::vector<char16_t> buffer(base.size() + 16, u'\0');
    // Clears the whole buffer before copying, so a shorter text is followed by a terminator and
    // not by the tail of the previous one. The pointer returned is the same on each call, which is
    // the point of the test: only the contents tell the names apart.
    auto spell = [&](const std::u16string &text) {
        std::fill(buffer.begin(), buffer.end(), u'\0');
        std::copy(text.begin(), text.end(), buffer.begin());
        return buffer.data();
    };
    Opened first = openMutex(spell(base + u"a"));
    ASSERT_TRUE(first.handle);
    EXPECT_EQ(first.error, mx::kErrorSuccess);
    Opened again = openMutex(spell(base + u"a"));
    EXPECT_EQ(again.error, mx::kErrorAlreadyExists);
    // Held from here to the last line of the test, so a zero-timeout wait on another thread times
    // out exactly when the name it opened leads to this first mutex.
    ASSERT_EQ(mx::wait(first.handle.get(), 0), mx::kWaitObject0);
    struct Case {
        const char *what;
        std::u16string text;
        std::uint32_t error;
        bool same;  // the first mutex, held by this thread
    };
    const Case cases[] = {
        {"its last unit changed", base + u"b", mx::kErrorSuccess, false},
        {"one unit longer", base + u"ab", mx::kErrorSuccess, false},
        {"one unit shorter", base, mx::kErrorSuccess, false},
        {"the same name behind the local prefix", u"Local\\" + base + u"a", mx::kErrorAlreadyExists, true},
        {"the same name behind the global prefix", u"Global\\" + base + u"a", mx::kErrorSuccess, false},
        {"the first name again", base + u"a", mx::kErrorAlreadyExists, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both handles stay open: the Windows kernel removes a name with its last one.
        Opened opened[2];
        // The first pass checks the case's own error. The second spells the same text again and
        // must find the mutex just made: for base + u"b" that is success, then already exists.
        for (int twice = 0; twice < 2; ++twice) {
            opened[twice] = openMutex(spell(c.text));
            ASSERT_TRUE(opened[twice].handle);
            EXPECT_EQ(opened[twice].error, twice ? mx::kErrorAlreadyExists : c.error);
            // The error alone could not tell the first mutex from another existing one. This wait
            // can: it times out for the mutex held by this thread and succeeds for the others.
            EXPECT_EQ(waitOnAnotherThread(opened[twice].handle.get(), 0),
                      c.same ? mx::kWaitTimeout : mx::kWaitObject0);
        }
    }
    EXPECT_TRUE(mx::release(first.handle.get()));
}

// A caller going round several name buffers, more than a thread keeps found
// by where they are, then rewriting each one: every open names what its
// buffer holds at that moment, never the mutex the buffer named before.
TEST(NamedMutexNames, BuffersOpenedInTurnThenRewrittenNameWhatTheyHoldNow)
{
    const std::u16string base = uniqueName("turns");
    constexpr int kBuffers = 12;
    // The longest text is the global prefix, the base and a two-unit ending such as u"-a", so base
    // + 9 units plus the terminator, within the 16 extra units.
    std::vector<std::vector<char16_t>> buffers(kBuffers, std::vector<char16_t>(base.size() + 16, u'\0'));
    auto spell = [&](int index, const std::u16string &text) {
        std::vector<char16_t> &buffer = buffers[index];
        std::fill(buffer.begin(), buffer.end(), u'\0');
        std::copy(text.begin(), text.end(), buffer.begin());
        return buffer.data();
    };
    // Index 0 gives the base followed by -a and index 11 gives -l, so the twelve names have equal
    // length and differ in their last unit only.
    auto nameOf = [&](int index) { return base + u"-" + std::u16string(1, static_cast<char16_t>(u'a' + index)); };
    // This thread holds every name; another thread can take none of them.
    std::vector<Opened> held;
    for (int index = 0; index < kBuffers; ++index) {
        held.push_back(openMutex(spell(index, nameOf(index))));
        ASSERT_TRUE(held.back().handle);
        ASSERT_EQ(mx::wait(held.back().handle.get(), 0), mx::kWaitObject0);
    }
    struct Case {
        const char *what;
        // The text is computed from the buffer's index, so one case describes a rewrite of all
        // twelve buffers.
        std::function<std::u16string(int)> text;
        std::uint32_t error;
        bool heldHere;
    };
    // The order matters: the buffers first repeat their own names, then take other names, and
    // finally return to their own. In the second case the index wraps, so buffer 11 spells the
    // name of buffer 0; that name is held too, so the wait must still time out.
    const Case cases[] = {
        {"each buffer's own name, round after round", nameOf, mx::kErrorAlreadyExists, true},
        {"each buffer rewritten to the next one's name", [&](int i) { return nameOf((i + 1) % kBuffers); },
         mx::kErrorAlreadyExists, true},
        {"each buffer rewritten to a name nobody holds", [&](int i) { return nameOf(i) + u"-free"; },
         mx::kErrorSuccess, false},
        {"each buffer its own name behind the global prefix", [&](int i) { return u"Global\\" + nameOf(i); },
         mx::kErrorSuccess, false},
        {"each buffer its own name again", nameOf, mx::kErrorAlreadyExists, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Twelve buffers in three rounds make 36 opens per case, with eleven other buffers used
        // between two opens through the same one.
        for (int round = 0; round < 3; ++round)
            for (int index = 0; index < kBuffers; ++index) {
                SCOPED_TRACE(index);
                Opened opened = openMutex(spell(index, c.text(index)));
                ASSERT_TRUE(opened.handle);
                // A name opened before in this round or an earlier one already exists.
                if (!c.heldHere && round == 0) {
                    // Checked in the first round only. `opened` closes its handle at the end of
                    // each pass, and where a name goes away with its last handle, a later round
                    // would make the mutex anew.
                    EXPECT_EQ(opened.error, c.error);
                }
                // The identity check runs in all rounds. A buffer that still led to its earlier,
                // held mutex would time out here in the cases where nobody holds the new name.
                EXPECT_EQ(waitOnAnotherThread(opened.handle.get(), 0), c.heldHere ? mx::kWaitTimeout : mx::kWaitObject0);
            }
    }
    // One release each is enough: the opens above never acquired on this thread, and the probes
    // ran on other threads.
    for (Opened &opened : held)
        EXPECT_TRUE(mx::release(opened.handle.get()));
}

TEST(NamedMutexNames, NamesAreCaseSensitive)
{
    std::u16string base = uniqueName("case-");
    Opened lower = openMutex(base + u"abc");
    Opened upper = openMutex(base + u"ABC");
    ASSERT_TRUE(lower.handle && upper.handle);
    EXPECT_EQ(lower.error, mx::kErrorSuccess);
    EXPECT_EQ(upper.error, mx::kErrorSuccess);
    ASSERT_EQ(mx::wait(lower.handle.get(), 0), mx::kWaitObject0);
    // Checked while this thread holds the lower-case mutex, so success proves two separate mutexes
    // and not just two different errors.
    EXPECT_EQ(waitOnAnotherThread(upper.handle.get(), 0), mx::kWaitObject0);
    EXPECT_TRUE(mx::release(lower.handle.get()));
}

TEST(NamedMutexNames, PathLikeAndUnusualNamesAreOrdinaryAndDistinct)
{
    // Each of these names its own mutex; in particular a unit and the text an
    // escaping scheme might turn it into are different names.
    const std::vector<std::u16string> &suffixes = unusualNames();
    std::u16string base = uniqueName("odd-");
    std::vector<Opened> held;
    for (const std::u16string &suffix : suffixes) {
        std::u16string name = base + suffix;
        SCOPED_TRACE(printable(name));
        Opened opened = openMutex(name);
        ASSERT_TRUE(opened.handle);
        EXPECT_EQ(opened.error, mx::kErrorSuccess);
        // The temporary closes its handle at the end of the statement; `opened` keeps the mutex in
        // existence meanwhile.
        EXPECT_EQ(openMutex(name).error, mx::kErrorAlreadyExists);
        // Free for another thread while this one holds every mutex made
        // before it: none of them.
        EXPECT_EQ(waitOnAnotherThread(opened.handle.get(), 0), mx::kWaitObject0);
        // Kept until the end of the test, so a later suffix that led to the same mutex as an
        // earlier one would show up twice: as an already existing name and as a timeout on the
        // other thread.
        EXPECT_EQ(mx::wait(opened.handle.get(), 0), mx::kWaitObject0);
        held.push_back(std::move(opened));
    }
    for (const std::u16string &suffix : suffixes) {
        // The same names alone, as other runs may have made them before.
        SCOPED_TRACE(printable(suffix));
        Opened opened = openMutex(suffix);
        EXPECT_TRUE(opened.handle);
        EXPECT_TRUE(opened.error == mx::kErrorSuccess || opened.error == mx::kErrorAlreadyExists) << opened.error;
    }
    for (Opened &opened : held)
        EXPECT_TRUE(mx::release(opened.handle.get()));
}

TEST(NamedMutexNames, ANullOrEmptyNameMakesANewUnnamedMutexEveryTime)
{
    // The cast gives both list elements the type const char16_t *; a bare nullptr would have a
    // type of its own and the list's element type could not be deduced.
    for (const char16_t *name : {static_cast<const char16_t *>(nullptr), u""}) {
        SCOPED_TRACE(name ? "empty" : "null");
        Opened first = openMutex(name);
        ASSERT_TRUE(first.handle);
        EXPECT_EQ(first.error, mx::kErrorSuccess);
        // The first handle is still open here, so success instead of an already existing name
        // shows that the two opens share nothing. The waits below confirm it from the ownership
        // side.
        Opened second = openMutex(name);
        ASSERT_TRUE(second.handle);
        EXPECT_EQ(second.error, mx::kErrorSuccess);
        ASSERT_EQ(mx::wait(first.handle.get(), 0), mx::kWaitObject0);
        EXPECT_EQ(waitOnAnotherThread(first.handle.get(), 0), mx::kWaitTimeout);
        EXPECT_EQ(waitOnAnotherThread(second.handle.get(), 0), mx::kWaitObject0);
        EXPECT_TRUE(mx::release(first.handle.get()));
    }
}

// ------------------------------------------------------------ ownership

TEST(NamedMutexOwnership, EachAcquisitionNeedsItsOwnRelease)
{
    for (int times : {1, 2, 5}) {
        SCOPED_TRACE(times);
        Opened opened = openMutex(uniqueName("recursion"));
        ASSERT_TRUE(opened.handle);
        mx::Handle handle = opened.handle.get();
        // The timeouts alternate between 100 and 0, so for five acquisitions they are 100, 0, 100,
        // 0, 100. An owner's repeated wait must succeed at once with either.
        for (int i = 0; i < times; ++i)
            ASSERT_EQ(mx::wait(handle, i % 2 ? 0 : 100), mx::kWaitObject0);
        // Each pass first checks that the mutex is still held, then releases it once. With two
        // acquisitions another thread is refused after 0 and after 1 releases, and only the second
        // release frees the mutex.
        for (int i = 0; i < times; ++i) {
            EXPECT_EQ(waitOnAnotherThread(handle, 0), mx::kWaitTimeout) << "after " << i << " releases";
            EXPECT_TRUE(mx::release(handle));
        }
        // One release too many must fail without pushing the count below zero; the wait on another
        // thread that follows shows that the mutex still works.
        EXPECT_FALSE(mx::release(handle));
        EXPECT_EQ(mx::lastError(), mx::kErrorNotOwner);
        EXPECT_EQ(waitOnAnotherThread(handle, 0), mx::kWaitObject0);
    }
}

TEST(NamedMutexOwnership, TheInitialOwnerFlagOwnsOnlyAMutexItMakes)
{
    std::u16string name = uniqueName("initial");
    Opened made = openMutex(name, true);
    ASSERT_TRUE(made.handle);
    EXPECT_EQ(made.error, mx::kErrorSuccess);
    EXPECT_EQ(waitOnAnotherThread(made.handle.get(), 0), mx::kWaitTimeout);

    // Opening the existing mutex with the flag does not acquire it.
    Opened opened = openMutex(name, true);
    ASSERT_TRUE(opened.handle);
    EXPECT_EQ(opened.error, mx::kErrorAlreadyExists);
    // This single release must use up the only acquisition, the one made at creation. Had the
    // second open acquired as well, the count would be two and the next release would succeed
    // instead of failing.
    EXPECT_TRUE(mx::release(opened.handle.get()));
    EXPECT_FALSE(mx::release(made.handle.get()));
    EXPECT_EQ(mx::lastError(), mx::kErrorNotOwner);
    EXPECT_EQ(waitOnAnotherThread(made.handle.get(), 0), mx::kWaitObject0);

    // An unnamed mutex is always a new one, so the flag takes effect here as it does for a new
    // name.
    Opened unnamed = openMutex(nullptr, true);
    ASSERT_TRUE(unnamed.handle);
    EXPECT_EQ(waitOnAnotherThread(unnamed.handle.get(), 0), mx::kWaitTimeout);
    EXPECT_TRUE(mx::release(unnamed.handle.get()));
}

TEST(NamedMutexOwnership, OnlyTheOwningThreadCanRelease)
{
    Opened opened = openMutex(uniqueName("nonowner"));
    ASSERT_TRUE(opened.handle);
    mx::Handle handle = opened.handle.get();
    // Free: nobody owns it.
    EXPECT_FALSE(mx::release(handle));
    EXPECT_EQ(mx::lastError(), mx::kErrorNotOwner);

    ASSERT_EQ(mx::wait(handle, 0), mx::kWaitObject0);
    // Carries the result and the error back together, since the last error has to be read on the
    // thread whose release failed.
    struct Attempt {
        bool released;
        std::uint32_t error;
    };
    Attempt attempt = onAnotherThread([&] {
        bool released = mx::release(handle);
        return Attempt{released, mx::lastError()};
    });
    EXPECT_FALSE(attempt.released);
    EXPECT_EQ(attempt.error, mx::kErrorNotOwner);
    // Still held by this thread, exactly once.
    EXPECT_EQ(waitOnAnotherThread(handle, 0), mx::kWaitTimeout);
    // The first release succeeds and the second fails, so the foreign attempt neither lowered nor
    // raised the count of one.
    EXPECT_TRUE(mx::release(handle));
    EXPECT_FALSE(mx::release(handle));
}

TEST(NamedMutexOwnership, OwnershipOutlivesTheHandleItWasAcquiredThrough)
{
    std::u16string name = uniqueName("closeowned");
    Opened acquiredThrough = openMutex(name);
    // This second handle keeps the mutex reachable after the first is closed, so the test can
    // still see who owns it.
    Opened other = openMutex(name);
    ASSERT_TRUE(acquiredThrough.handle && other.handle);
    ASSERT_EQ(mx::wait(acquiredThrough.handle.get(), 0), mx::kWaitObject0);
    // `handle.release()` gives up the raw handle without releasing the mutex, unlike mx::release.
    // Closing that raw value here means it is closed exactly once.
    EXPECT_TRUE(mx::close(acquiredThrough.handle.release()));
    EXPECT_EQ(waitOnAnotherThread(other.handle.get(), 0), mx::kWaitTimeout);
    EXPECT_TRUE(mx::release(other.handle.get()));
    EXPECT_EQ(waitOnAnotherThread(other.handle.get(), 0), mx::kWaitObject0);
}

TEST(NamedMutexOwnership, InvalidAndClosedHandlesFailWithoutHarm)
{
    // A raw handle and not a scoped one, because its value is needed after closing. The test makes
    // no further mutex before using it, as a kernel that reuses values could then make it valid
    // again.
    mx::Handle closed = mx::create(false, uniqueName("closed").c_str());
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(mx::close(closed));
    struct Case {
        const char *what;
        mx::Handle handle;
    };
    const Case cases[] = {
        {"null", nullptr},
        {"never handed out", reinterpret_cast<mx::Handle>(static_cast<std::uintptr_t>(0x7FFFFFF0u))},
        {"closed", closed},
    };
    // Each call is followed at once by its error check, before the next call can replace the
    // error. The wait runs with and without a timeout, because a bad handle must be refused in
    // both cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mx::wait(c.handle, 0), mx::kWaitFailed);
        EXPECT_EQ(mx::lastError(), mx::kErrorInvalidHandle);
        EXPECT_EQ(mx::wait(c.handle, 50), mx::kWaitFailed);
        EXPECT_EQ(mx::lastError(), mx::kErrorInvalidHandle);
        EXPECT_FALSE(mx::release(c.handle));
        EXPECT_EQ(mx::lastError(), mx::kErrorInvalidHandle);
        EXPECT_FALSE(mx::close(c.handle));
        EXPECT_EQ(mx::lastError(), mx::kErrorInvalidHandle);
    }
}

TEST(NamedMutexOwnership, AClosedHandleStaysInvalidWhileNewHandlesAreMade)
{
    if (mx::kWindowsKernel)
        GTEST_SKIP() << "the Windows kernel hands out the values of closed handles again";
    std::u16string name = uniqueName("reuse");
    std::vector<mx::Handle> closed;
    // All fifty handles belong to one name and are closed at once, which gives a reused value
    // plenty of chances to appear.
    for (int i = 0; i < 50; ++i) {
        mx::Handle handle = mx::create(false, name.c_str());
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(mx::close(handle));
        closed.push_back(handle);
    }
    // The name is open again while the old values are tried. If one of them matched the new
    // handle, the holder of a stale handle would be acting on a live mutex.
    Opened open = openMutex(name);
    for (mx::Handle handle : closed) {
        EXPECT_NE(handle, open.handle.get());
        EXPECT_EQ(mx::wait(handle, 0), mx::kWaitFailed);
        EXPECT_EQ(mx::lastError(), mx::kErrorInvalidHandle);
    }
}

// ------------------------------------------------------------ waits

TEST(NamedMutexWaits, AWaitOnAMutexHeldElsewhereTimesOutAfterItsTime)
{
    Opened opened = openMutex(uniqueName("timeout"));
    ASSERT_TRUE(opened.handle);
    // A mutex can be acquired again by its own thread, so the wait can only time out if a
    // different thread is the holder. The check below makes sure that thread really has it before
    // time is measured.
    HolderThread holder(opened.handle.get());
    ASSERT_EQ(holder.waitResult(), mx::kWaitObject0);
    for (std::uint32_t timeout : {0u, 30u, 200u}) {
        SCOPED_TRACE(timeout);
        std::int64_t start = tqtest::monotonicMs();
        EXPECT_EQ(mx::wait(opened.handle.get(), timeout), mx::kWaitTimeout);
        std::int64_t elapsed = tqtest::monotonicMs() - start;
        // For a timeout of 30 the native run must take at least 30 ms, while under Wine 10 ms is
        // enough. For 0 this bound holds trivially and the upper one does the work.
        EXPECT_GE(elapsed, static_cast<std::int64_t>(timeout) - kEarlyWakeTolerance);
        // Ten seconds of slack lets a loaded machine pass and still catches a wait that ignores
        // its timeout.
        EXPECT_LT(elapsed, static_cast<std::int64_t>(timeout) + 10000);
    }
}

TEST(NamedMutexWaits, AWaiterWakesWhenTheOwnerReleases)
{
    Opened opened = openMutex(uniqueName("wake"));
    ASSERT_TRUE(opened.handle);
    ASSERT_EQ(mx::wait(opened.handle.get(), 0), mx::kWaitObject0);
    // Atomic because the main thread writes it while the waiter is already running.
    std::atomic<std::int64_t> releasedAt{0};
    std::thread waiter([&] {
        // Started before the release, so it sleeps in the wait.
        std::uint32_t result = mx::wait(opened.handle.get(), kLongWait);
        std::int64_t wokeAt = tqtest::monotonicMs();
        EXPECT_EQ(result, mx::kWaitObject0);
        EXPECT_GE(wokeAt, releasedAt.load());
        EXPECT_LT(wokeAt - releasedAt.load(), 10000);
        if (result == mx::kWaitObject0)
            mx::release(opened.handle.get());
    });
    tqtest::sleepMs(100);
    // Must be stored before the release. The waiter may run the moment the mutex is free, and it
    // would otherwise compare its wake-up time with 0.
    releasedAt = tqtest::monotonicMs();
    EXPECT_TRUE(mx::release(opened.handle.get()));
    // The waiter must have released before the next zero-timeout wait, which also expects plain
    // success: a thread that ended while still owning would leave the mutex abandoned.
    waiter.join();
    EXPECT_EQ(mx::wait(opened.handle.get(), 0), mx::kWaitObject0);
    EXPECT_TRUE(mx::release(opened.handle.get()));
}

TEST(NamedMutexWaits, AMutexWhoseOwningThreadEndedIsAbandonedOnce)
{
    for (bool waitingWhenItEnds : {false, true}) {
        SCOPED_TRACE(waitingWhenItEnds ? "owner ends during the wait" : "owner ended before the wait");
        Opened opened = openMutex(uniqueName("abandon-thread"));
        ASSERT_TRUE(opened.handle);
        mx::Handle handle = opened.handle.get();
        // Tells the main thread that the owner has acquired. Without it the main thread could take
        // the free mutex first and never see an abandonment.
        std::promise<void> acquired;
        std::thread owner([&] {
            // Acquired three times, released never.
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(mx::wait(handle, 0), mx::kWaitObject0);
            acquired.set_value();
            // Keeps the owner alive for 150 ms so that the main thread is already inside its wait
            // when the thread ends.
            if (waitingWhenItEnds)
                tqtest::sleepMs(150);
        });
        acquired.get_future().wait();
        // Joining first guarantees that the owner has ended before the wait begins; in the other
        // variant the join has to come after the wait.
        if (!waitingWhenItEnds)
            owner.join();
        EXPECT_EQ(mx::wait(handle, kLongWait), mx::kWaitAbandoned);
        if (waitingWhenItEnds)
            owner.join();
        // This thread now owns it once, and it works as before for everyone.
        EXPECT_EQ(waitOnAnotherThread(handle, 0), mx::kWaitTimeout);
        // One release is enough although the dead owner had acquired three times: its count is not
        // passed on. The second release must therefore fail.
        EXPECT_TRUE(mx::release(handle));
        EXPECT_FALSE(mx::release(handle));
        EXPECT_EQ(waitOnAnotherThread(handle, 0), mx::kWaitObject0);
        // Plain success here shows that the abandonment was reported once and then forgotten.
        EXPECT_EQ(mx::wait(handle, 0), mx::kWaitObject0);
        EXPECT_TRUE(mx::release(handle));
    }
}

// ------------------------------------------------------------ turns

TEST(NamedMutexTurns, WaitersArrivingWhileALoopingHolderHoldsAreServedInTheirOrderBeforeItsNextTurn)
{
    // Thread starts and wake-ups are slower under Wine: wider gaps there.
    const int gapMs = mx::kWindowsKernel ? 50 : 25;
    // The hold is twice as long as three arrival gaps: 3 x 50 = 150 of 300 ms under Wine, 3 x 25 =
    // 75 of 150 ms natively. Raising the number of waiters or the gap means raising the hold as
    // well.
    const int holdMs = mx::kWindowsKernel ? 300 : 150;
    const int trials = mx::kWindowsKernel ? 3 : 5;
    constexpr int kWaiters = 3;
    Opened opened = openMutex(uniqueName("turns"));
    ASSERT_TRUE(opened.handle);
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        EXPECT_EQ(turnsOfOneTrial(opened.handle.get(), kWaiters, holdMs, gapMs), turnsInArrivalOrder(kWaiters));
    }
}

// ------------------------------------------------------------ threads

TEST(NamedMutexThreads, ManyThreadsUsingSeveralNamesAtOnceAreExcludedPerName)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    constexpr int kNames = 3;
    std::u16string names[kNames];
    for (int i = 0; i < kNames; ++i)
        names[i] = uniqueName("threads");
    // Plain counters: only the mutex of their name keeps them consistent.
    int counters[kNames] = {};
    int inside[kNames] = {};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays alive until the joins. A failed ASSERT ends only its own thread, and
        // the missing rounds then show up in the final sum.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Moves each thread to the next name every round: thread 0 visits 0, 1, 2, thread
                // 1 visits 1, 2, 0. Threads thus meet on each name while others work under a
                // different one.
                int which = (t + round) % kNames;
                // Opening and closing in every round makes opens and closes run alongside other
                // threads' waits and releases on the same mutex.
                mx::Handle handle = mx::create(false, names[which].c_str());
                ASSERT_NE(handle, nullptr);
                ASSERT_EQ(mx::wait(handle, kLongWait), mx::kWaitObject0);
                // `inside` is protected by the mutex of its name, so it is 1 for a sole owner.
                // `overlaps` is shared by all three names and therefore has to be atomic.
                if (++inside[which] != 1)
                    ++overlaps;
                // Reading and writing are split by a yield to widen the gap: two threads inside
                // together would read the same value and one increment would be lost.
                int seen = counters[which];
                std::this_thread::yield();
                counters[which] = seen + 1;
                --inside[which];
                ASSERT_TRUE(mx::release(handle));
                ASSERT_TRUE(mx::close(handle));
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    // 8 threads x 150 rounds make 1200 increments over the three counters; a lost one leaves the
    // sum short.
    EXPECT_EQ(counters[0] + counters[1] + counters[2], kThreads * kRounds);
}

// ------------------------------------------------------------ processes

namespace {

// Files through which a test and its helper process hand over.
struct Handover {
    explicit Handover(const std::string &directory) : directory(directory) {}
    std::string file(const std::string &name) const { return directory + "/" + name; }
    std::string directory;
};

}  // namespace

// Opens the mutex, acquires it and says so in `held` (with the error that
// opening left), then releases it once `release` appears.
TQ_TEST_HELPER(holdUntilAsked)
{
    Handover handover(args.at(1));
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    // Read right after the create, before the wait or the file calls can replace it.
    std::uint32_t openError = mx::lastError();
    // Each failing step has its own exit code, so the test's exit status check shows where the
    // helper stopped. An abandoned result counts as a failure here too.
    if (!handle || mx::wait(handle, mx::kInfinite) != mx::kWaitObject0)
        return 2;
    // The test reads the content as soon as it sees the file, so the text must be there by the
    // time the name appears.
    publishFile(handover.file("held"), std::to_string(openError));
    // The limit lets the helper end by itself if the test stops before asking for the release.
    if (!tqtest::waitForFile(handover.file("release"), 60000))
        return 3;
    return mx::release(handle) && mx::close(handle) ? 0 : 4;
}

// Acquires the mutex, says so in `held`, and waits to be killed.
TQ_TEST_HELPER(holdUntilKilled)
{
    Handover handover(args.at(1));
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle || mx::wait(handle, mx::kInfinite) != mx::kWaitObject0)
        return 2;
    publishFile(handover.file("held"), "held");
    // Never returns and never releases, so the process can only end while it still owns the mutex.
    for (;;)
        tqtest::sleepMs(1000);
}

namespace {

// A mutex this process has open while a helper process (holdUntilAsked or
// holdUntilKilled) that opened it afterwards holds it.
struct HeldByAChild {
    // Declared before `handover`, whose initializer uses its path. Members are destroyed in
    // reverse order, so the child goes first and the directory last.
    tqtest::TempDir directory;
    Handover handover{directory.path()};
    std::u16string name;
    Opened opened;
    tqtest::ChildProcess child;
};

// Returns void because the ASSERT macros need it. A failed ASSERT only leaves this function, which
// is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void holdInAChild(HeldByAChild &held, const char *helper, const std::string &label)
{
    held.name = uniqueName(label);
    // Opened before the child starts and without acquiring: the child then finds an existing name
    // and a free mutex, and this handle keeps the mutex in existence after the child is gone.
    held.opened = openMutex(held.name);
    ASSERT_TRUE(held.opened.handle);
    held.child = tqtest::spawnHelper(helper, {utf8(held.name), held.directory.path()});
    ASSERT_TRUE(held.child.running);
    // The helper writes this file only after its wait has succeeded, so on return the child owns
    // the mutex.
    ASSERT_TRUE(tqtest::waitForFile(held.handover.file("held"), 60000));
}

}  // namespace

TEST(NamedMutexProcesses, AMutexHeldByAnotherProcessIsTheSameMutex)
{
    HeldByAChild held;
    ASSERT_NO_FATAL_FAILURE(holdInAChild(held, "holdUntilAsked", "process"));
    ASSERT_EQ(held.opened.error, mx::kErrorSuccess);
    EXPECT_EQ(tqtest::readFile(held.handover.file("held")), std::to_string(mx::kErrorAlreadyExists));

    mx::Handle handle = held.opened.handle.get();
    EXPECT_EQ(mx::wait(handle, 0), mx::kWaitTimeout);
    std::int64_t start = tqtest::monotonicMs();
    EXPECT_EQ(mx::wait(handle, 100), mx::kWaitTimeout);
    EXPECT_GE(tqtest::monotonicMs() - start, 100 - kEarlyWakeTolerance);
    // Written before the long wait starts, because the helper releases only after it sees this
    // file; the wait then ends through a release made in another process.
    tqtest::writeFile(held.handover.file("release"), "");
    EXPECT_EQ(mx::wait(handle, kLongWait), mx::kWaitObject0);
    EXPECT_TRUE(mx::release(handle));
    // Exit code 0 also confirms that the helper's own release and close succeeded.
    EXPECT_EQ(tqtest::waitChild(held.child), 0);
}

TEST(NamedMutexProcesses, AMutexOfAKilledProcessIsAbandonedOnceThenUsable)
{
    HeldByAChild held;
    ASSERT_NO_FATAL_FAILURE(holdInAChild(held, "holdUntilKilled", "killed"));
    mx::Handle handle = held.opened.handle.get();
    EXPECT_EQ(mx::wait(handle, 0), mx::kWaitTimeout);

    std::promise<void> waiting;
    std::uint32_t waiterResult = 0;
    std::thread waiter([&] {
        // Set just before the wait, as a thread cannot signal from inside it. The 100 ms pause on
        // the main thread covers the remaining step, so the kill happens during the wait.
        waiting.set_value();
        waiterResult = mx::wait(handle, kLongWait);
        // Releases after either kind of acquisition. Otherwise the end of this thread would
        // abandon the mutex a second time and spoil the check for plain success below.
        if (waiterResult == mx::kWaitAbandoned || waiterResult == mx::kWaitObject0)
            mx::release(handle);
    });
    waiting.get_future().wait();
    tqtest::sleepMs(100);
    tqtest::killChild(held.child);
    // The join also makes the plain `waiterResult` readable here without a lock.
    waiter.join();
    EXPECT_EQ(waiterResult, mx::kWaitAbandoned);
    EXPECT_EQ(mx::wait(handle, 0), mx::kWaitObject0);
    EXPECT_EQ(waitOnAnotherThread(handle, 0), mx::kWaitTimeout);
    EXPECT_TRUE(mx::release(handle));
    EXPECT_EQ(waitOnAnotherThread(handle, 0), mx::kWaitObject0);
}

// Passes the gate mutex (held by the test until every helper waits on it, so
// that they all come through within microseconds), opens the mutex, records
// the error that opening left in `opened-N`, then adds one to the number in
// `counter`, `rounds` times, each time under the mutex and with a pause
// between reading and writing.
TQ_TEST_HELPER(countUnderMutex)
{
    Handover handover(args.at(1));
    std::string index = args.at(2);
    // The arguments are the mutex name, the directory, the helper's index, the number of rounds
    // and the gate's name, in the order in which the test passes them.
    int rounds = std::stoi(args.at(3));
    mx::Handle gate = mx::create(false, utf16(args.at(4)).c_str());
    if (!gate)
        return 2;
    publishFile(handover.file("ready-" + index), "");
    // The gate is released as soon as it is acquired, so each helper lets the next one through.
    // The mutex under test is created only after this point, which makes the creations race.
    if (mx::wait(gate, kLongWait) != mx::kWaitObject0 || !mx::release(gate))
        return 2;
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle)
        return 3;
    publishFile(handover.file("opened-" + index), std::to_string(mx::lastError()));
    for (int round = 0; round < rounds; ++round) {
        std::uint32_t result = mx::wait(handle, kLongWait);
        if (result != mx::kWaitObject0)
            return 4;
        // An empty text counts as zero, which covers the first round, before a number has been
        // written. Later rounds read what the previous owner wrote before it released.
        std::string text = tqtest::readFile(handover.file("counter"));
        int value = text.empty() ? 0 : std::stoi(text);
        std::this_thread::yield();
        tqtest::writeFile(handover.file("counter"), std::to_string(value + 1));
        if (!mx::release(handle))
            return 5;
    }
    return mx::close(handle) && mx::close(gate) ? 0 : 6;
}

TEST(NamedMutexProcesses, ProcessesCreatingOneNameAtOnceShareOneMutex)
{
    if (mx::kWindowsKernel)
        GTEST_SKIP() << "many processes take too long to start under Wine";
    constexpr int kProcesses = 8;
    constexpr int kRounds = 100;
    tqtest::TempDir directory;
    Handover handover(directory.path());
    std::u16string name = uniqueName("race");
    std::u16string gateName = uniqueName("gate");
    // Made with the initial owner flag, so the gate is closed before the first helper starts.
    Opened gate = openMutex(gateName, true);
    ASSERT_TRUE(gate.handle);
    std::vector<tqtest::ChildProcess> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(tqtest::spawnHelper("countUnderMutex", {utf8(name), directory.path(), std::to_string(i),
                                                                   std::to_string(kRounds), utf8(gateName)}));
        ASSERT_TRUE(children.back().running);
    }
    // All helpers must have reached the gate before it opens. `ready-N` is written just before the
    // helper's wait, and the pause below covers that last step.
    for (int i = 0; i < kProcesses; ++i)
        ASSERT_TRUE(tqtest::waitForFile(handover.file("ready-" + std::to_string(i)), 60000));
    tqtest::sleepMs(50);
    EXPECT_TRUE(mx::release(gate.handle.get()));
    for (tqtest::ChildProcess &child : children)
        EXPECT_EQ(tqtest::waitChild(child), 0);
    // 8 processes x 100 rounds give 800. Two helpers holding different mutexes, or one mutex at
    // the same time, could overwrite each other's number and leave less.
    EXPECT_EQ(tqtest::readFile(handover.file("counter")), std::to_string(kProcesses * kRounds));
    int makers = 0;
    for (int i = 0; i < kProcesses; ++i) {
        std::string error = tqtest::readFile(handover.file("opened-" + std::to_string(i)));
        EXPECT_TRUE(error == "0" || error == std::to_string(mx::kErrorAlreadyExists)) << error;
        // Adds one for each helper whose create made the mutex. Exactly one may do so: none or two
        // would mean the racing creates did not agree on who came first.
        makers += error == "0";
    }
    EXPECT_EQ(makers, 1);
}

// Says it is about to wait in `waiting-N`, waits for the mutex and writes the
// result to `result-N`, holds it a moment and releases it.
TQ_TEST_HELPER(waitOnce)
{
    Handover handover(args.at(1));
    std::string index = args.at(2);
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle)
        return 2;
    // Written after the create, so once the test sees it this process has the mutex open and only
    // the wait is still to come.
    tqtest::writeFile(handover.file("waiting-" + index), "");
    std::uint32_t result = mx::wait(handle, kLongWait);
    publishFile(handover.file("result-" + index), std::to_string(result));
    if (result != mx::kWaitObject0 && result != mx::kWaitAbandoned)
        return 3;
    // Keeps the mutex for a moment while the others are still waiting, then releases it properly.
    // A waiter that ended as owner would cause a second abandonment and break the test's count.
    tqtest::sleepMs(20);
    return mx::release(handle) ? 0 : 4;
}

TEST(NamedMutexProcesses, OfManyWaitingProcessesOnlyOneSeesTheAbandonment)
{
    if (mx::kWindowsKernel)
        GTEST_SKIP() << "many processes take too long to start under Wine";
    constexpr int kWaiters = 4;
    tqtest::TempDir directory;
    Handover handover(directory.path());
    std::u16string name = uniqueName("killed-many");
    tqtest::ChildProcess holder = tqtest::spawnHelper("holdUntilKilled", {utf8(name), directory.path()});
    // The holder must own the mutex before the waiters start, or one of them could acquire it
    // first and there would be nothing to abandon.
    ASSERT_TRUE(tqtest::waitForFile(handover.file("held"), 60000));
    std::vector<tqtest::ChildProcess> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.push_back(tqtest::spawnHelper("waitOnce", {utf8(name), directory.path(), std::to_string(i)}));
    for (int i = 0; i < kWaiters; ++i)
        ASSERT_TRUE(tqtest::waitForFile(handover.file("waiting-" + std::to_string(i)), 60000));
    tqtest::sleepMs(100);
    tqtest::killChild(holder);
    int abandoned = 0;
    for (int i = 0; i < kWaiters; ++i) {
        // Waiting for the exit comes first, so the result file is finished when it is read.
        EXPECT_EQ(tqtest::waitChild(waiters[i]), 0);
        std::string result = tqtest::readFile(handover.file("result-" + std::to_string(i)));
        EXPECT_TRUE(result == std::to_string(mx::kWaitObject0) || result == std::to_string(mx::kWaitAbandoned))
            << result;
        abandoned += result == std::to_string(mx::kWaitAbandoned);
    }
    // The first waiter served takes the abandoned mutex and releases it normally, so the other
    // three must see plain success.
    EXPECT_EQ(abandoned, 1);
}
