// Helpers shared by the mutex tests: unique names, handles that close
// themselves, and threads that hold a mutex or run one call.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MutexApi.h"
#include "TestSupport.h"

namespace mutextest {

namespace mx = mutexapi;

// What every name this run of the tests makes starts with: with the run's
// token, so that what the run leaves can be found (and is, by the tests' main).
inline const std::string &runPrefix()
{
    static const std::string prefix = "nmtest-" + tqtest::runToken() + "-";
    return prefix;
}

// A name no other test, and no other run of the tests, uses: objects outlive
// the processes on Linux, and CTest runs suites in parallel.
inline std::u16string uniqueName(const std::string &label)
{
    static std::atomic<unsigned> counter{0};
    return tqtest::utf16(runPrefix() + std::to_string(++counter) + "-" + label);
}

// Names that look like paths, escapes or odd text. The suites also use them
// alone, without a run's prefix, so their objects are shared by every run.
inline const std::vector<std::u16string> &unusualNames()
{
    static const std::vector<std::u16string> names = {
        u"a/b", u"a.002fb", u"..", u".", u"/", u" ", u"a b", u"%2e%2e", u"\u00e9", u"\u65e5\u672c",
        u"\U0001F600", std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
        std::u16string(1, char16_t(0xDC00)) + std::u16string(1, char16_t(0xD800)), u"x:y*z?\"<>|",
    };
    return names;
}

// Writes a file that another process waits for: it appears complete, in one step.
inline void publishFile(const std::string &path, const std::string &contents)
{
    tqtest::writeFile(path + ".part", contents);
    std::rename((path + ".part").c_str(), path.c_str());
}

// A handle that is closed when it goes out of scope.
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(mx::Handle handle) : handle_(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(ScopedHandle &&other) noexcept : handle_(other.release()) {}
    ScopedHandle &operator=(ScopedHandle &&other) noexcept
    {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    mx::Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset()
    {
        if (handle_)
            mx::close(handle_);
        handle_ = nullptr;
    }
    // Forgets the handle after the test has closed it itself.
    mx::Handle release()
    {
        mx::Handle handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    mx::Handle handle_ = nullptr;
};

// Creates or opens `name` and records the last error that creation left.
struct Opened {
    ScopedHandle handle;
    std::uint32_t error = 0;
};
inline Opened openMutex(const char16_t *name, bool initialOwner = false)
{
    Opened opened;
    opened.handle = ScopedHandle(mx::create(initialOwner, name));
    opened.error = mx::lastError();
    return opened;
}
inline Opened openMutex(const std::u16string &name, bool initialOwner = false)
{
    return openMutex(name.c_str(), initialOwner);
}

// Runs `body` on a thread of its own and returns what it returned.
template <typename Body>
auto onAnotherThread(Body body) -> decltype(body())
{
    decltype(body()) result{};
    std::thread thread([&] { result = body(); });
    thread.join();
    return result;
}

// What a wait on another thread returns; what it acquired, it releases.
inline std::uint32_t waitOnAnotherThread(mx::Handle handle, std::uint32_t milliseconds)
{
    return onAnotherThread([&] {
        std::uint32_t result = mx::wait(handle, milliseconds);
        if (result == mx::kWaitObject0 || result == mx::kWaitAbandoned)
            mx::release(handle);
        return result;
    });
}

// A thread that acquires the mutex at once and holds it until letGo().
class HolderThread {
public:
    explicit HolderThread(mx::Handle handle)
    {
        std::future<std::uint32_t> held = heldPromise_.get_future();
        std::shared_future<void> letGo = letGoPromise_.get_future().share();
        thread_ = std::thread([this, handle, letGo] {
            std::uint32_t result = mx::wait(handle, mx::kInfinite);
            heldPromise_.set_value(result);
            letGo.wait();
            if (result == mx::kWaitObject0 || result == mx::kWaitAbandoned)
                mx::release(handle);
        });
        waitResult_ = held.get();
    }
    ~HolderThread() { letGo(); }
    HolderThread(const HolderThread &) = delete;
    HolderThread &operator=(const HolderThread &) = delete;
    std::uint32_t waitResult() const { return waitResult_; }
    void letGo()
    {
        if (!thread_.joinable())
            return;
        letGoPromise_.set_value();
        thread_.join();
    }

private:
    std::promise<std::uint32_t> heldPromise_;
    std::promise<void> letGoPromise_;
    std::thread thread_;
    std::uint32_t waitResult_ = 0;
};

// One trial of taking turns: a holder thread that loops (acquire, hold for
// holdMs, release, acquire again at once) and `waiters` threads that arrive
// one after another, gapMs apart, while it holds its first turn. Returns who
// acquired the mutex, in order: 0 for the holder, 1..waiters for the waiters
// in the order they arrived. A kernel that hands a released mutex to the
// longest waiter gives 0, 1, ..., waiters, 0.
inline std::vector<int> turnsOfOneTrial(mx::Handle handle, int waiters, int holdMs, int gapMs)
{
    constexpr std::uint32_t kLongWait = 30000;
    std::mutex orderLock;
    std::vector<int> order;
    auto took = [&](int who) {
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(who);
    };
    std::promise<void> firstTurn;
    std::thread holder([&] {
        for (int turn = 0; turn < 2; ++turn) {
            if (mx::wait(handle, kLongWait) != mx::kWaitObject0)
                return;
            took(0);
            if (turn == 0) {
                firstTurn.set_value();
                tqtest::sleepMs(holdMs);
            }
            mx::release(handle);
        }
    });
    firstTurn.get_future().wait();
    std::vector<std::thread> arrivals;
    for (int i = 1; i <= waiters; ++i) {
        std::promise<void> arrived;
        std::future<void> arrivedNow = arrived.get_future();
        arrivals.emplace_back([&, i, promise = std::move(arrived)]() mutable {
            promise.set_value();
            if (mx::wait(handle, kLongWait) != mx::kWaitObject0)
                return;
            took(i);
            tqtest::sleepMs(5);
            mx::release(handle);
        });
        // Inside its wait before the next one comes.
        arrivedNow.wait();
        tqtest::sleepMs(gapMs);
    }
    holder.join();
    for (std::thread &thread : arrivals)
        thread.join();
    return order;
}

// What turnsOfOneTrial gives when every waiter is served at the next release,
// in arrival order, before the holder's next turn.
inline std::vector<int> turnsInArrivalOrder(int waiters)
{
    std::vector<int> order;
    for (int i = 0; i <= waiters; ++i)
        order.push_back(i);
    order.push_back(0);
    return order;
}

}  // namespace mutextest
