// TQUtilities for C++: a guard that holds the local-database mutex for one
// scope, header-only over the C interface of <TQUtilities/TQUtilities.h>.
//
//     tqutilities::LocalDatabaseGuard guard(u"mydb");
//     if (!guard)
//         return;   // the database stayed busy (or the name was refused)
//     ...           // work on the database; the destructor gives it back
//
// The mutex belongs to the thread that retained it: the guard must be released
// (destroyed, or release() called) on that thread. Doing it on another thread
// is a programming error, which stops the program with a message in builds
// without NDEBUG (or with TQUTILITIES_GUARD_CHECKS defined to 1). Without the
// check the release goes ahead: the library closes the handle but cannot give
// back a mutex that another thread owns, which then stays held until that
// thread ends (and is found abandoned).
#ifndef TQUTILITIES_TQUTILITIES_HPP
#define TQUTILITIES_TQUTILITIES_HPP

#include <TQUtilities/TQUtilities.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#ifndef TQUTILITIES_GUARD_CHECKS
#  ifdef NDEBUG
#    define TQUTILITIES_GUARD_CHECKS 0
#  else
#    define TQUTILITIES_GUARD_CHECKS 1
#  endif
#endif

namespace tqutilities {

// Holds the named mutex from construction until destruction, move or
// release(). Move-only: exactly one guard gives each retained mutex back.
class LocalDatabaseGuard {
public:
    // Retains name (NUL-terminated UTF-16); blocks for up to 510 s.
    explicit LocalDatabaseGuard(const TQMutexNameUnit *name) noexcept { retain(name); }

    // A UTF-16 name of any length. A name that holds a NUL unit is refused
    // (the guard holds nothing): the mutex would otherwise be another name's.
    explicit LocalDatabaseGuard(std::u16string_view name)
    {
        std::basic_string<TQMutexNameUnit> units;
        if (copyUnits(name, units))
            retain(units.c_str());
    }

    // A wide name: UTF-16 where wchar_t has 16 bits (Windows), UTF-32 where it
    // has 32 (Linux), encoded to UTF-16 here. A NUL, a surrogate in UTF-32 or a
    // value beyond U+10FFFF is refused.
    explicit LocalDatabaseGuard(std::wstring_view name)
    {
        std::basic_string<TQMutexNameUnit> units;
        if (copyUnits(name, units))
            retain(units.c_str());
    }

    ~LocalDatabaseGuard() { release(); }

    LocalDatabaseGuard(LocalDatabaseGuard &&other) noexcept
        : handle_(other.handle_), holds_(other.holds_), owner_(other.owner_)
    {
        other.holds_ = false;
        other.handle_ = nullptr;
    }

    LocalDatabaseGuard &operator=(LocalDatabaseGuard &&other) noexcept
    {
        if (this != &other) {
            release();
            handle_ = other.handle_;
            holds_ = other.holds_;
            owner_ = other.owner_;
            other.holds_ = false;
            other.handle_ = nullptr;
        }
        return *this;
    }

    LocalDatabaseGuard(const LocalDatabaseGuard &) = delete;
    LocalDatabaseGuard &operator=(const LocalDatabaseGuard &) = delete;

    // Whether this guard holds the mutex.
    bool holds() const noexcept { return holds_; }
    explicit operator bool() const noexcept { return holds_; }

    // Gives the mutex back now, on the thread that retained it; the guard then
    // holds nothing. Does nothing when it holds nothing.
    void release() noexcept
    {
        if (!holds_)
            return;
#if TQUTILITIES_GUARD_CHECKS
        if (std::this_thread::get_id() != owner_) {
            std::fputs("TQUtilities: a LocalDatabaseGuard was released on a thread that did not retain "
                       "it; the mutex belongs to the retaining thread\n",
                       stderr);
            std::abort();
        }
#endif
        holds_ = false;
        TQLocalDatabaseRelease(handle_);
        handle_ = nullptr;
    }

private:
    void retain(const TQMutexNameUnit *name) noexcept
    {
        holds_ = name != nullptr && TQLocalDatabaseRetain(name, &handle_) == 1;
        if (holds_)
            owner_ = std::this_thread::get_id();
    }

    static bool copyUnits(std::u16string_view name, std::basic_string<TQMutexNameUnit> &units)
    {
        units.reserve(name.size());
        for (char16_t unit : name) {
            if (unit == 0)
                return false;
            units.push_back(static_cast<TQMutexNameUnit>(unit));
        }
        return true;
    }

    static bool copyUnits(std::wstring_view name, std::basic_string<TQMutexNameUnit> &units)
    {
        units.reserve(name.size());
        for (wchar_t character : name) {
            auto code = static_cast<unsigned long>(character);
            if (code == 0)
                return false;
            if (sizeof(wchar_t) == 2 || code < 0x10000) {
                if (sizeof(wchar_t) > 2 && code >= 0xD800 && code <= 0xDFFF)
                    return false;
                units.push_back(static_cast<TQMutexNameUnit>(code));
            } else if (code <= 0x10FFFF) {
                code -= 0x10000;
                units.push_back(static_cast<TQMutexNameUnit>(0xD800 + (code >> 10)));
                units.push_back(static_cast<TQMutexNameUnit>(0xDC00 + (code & 0x3FF)));
            } else {
                return false;
            }
        }
        return true;
    }

    TQMutexHandle handle_ = nullptr;
    bool holds_ = false;
    std::thread::id owner_;
};

}  // namespace tqutilities

#endif
