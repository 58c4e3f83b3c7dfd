// Helpers shared by the mutex tests: unique names, handles that close
// themselves, and threads that hold a mutex or run one call.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "MutexApi.h"
#include "TestSupport.h"

namespace mutextest {

namespace mx = mutexapi;

// What every name this run of the tests makes starts with.
inline const std::string &runPrefix()
{
    static const std::string prefix =
        "nmtest-" + std::to_string(mx::processId()) + "-" + std::to_string(tqtest::monotonicMs()) + "-";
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

}  // namespace mutextest
