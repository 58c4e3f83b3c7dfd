// What the store tests need of Windows (run under Wine): their loads, whether
// a file is still open, and the writers' byte-range lock taken from outside.
#pragma once

#include <string>

#include <windows.h>

#include "KestrumTesting.h"

namespace kestrumtest {

// Process start costs seconds under Wine: there the loads are small.
const WriterLoad kLoad = {2, 2, 40, 3000};
const RotationLoad kRotationLoad = {1, 2, 5};

inline std::wstring widePath(const std::string &path)
{
    return std::filesystem::u8path(path).wstring();
}

// Whether a handle is still open on the file at path: opening it while
// sharing nothing fails then.
inline bool stillOpen(const std::string &path)
{
    HANDLE file = CreateFileW(widePath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(file);
    return false;
}

// The writers' turn at the store, taken through the byte-range lock they
// take (one byte at 2^62) by a program that knows of it, and held until the
// object ends.
class HeldTurn {
public:
    explicit HeldTurn(const std::string &store)
    {
        file_ = CreateFileW(widePath(store).c_str(), FILE_READ_DATA | FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        range_.OffsetHigh = 0x40000000;
        held_ = file_ != INVALID_HANDLE_VALUE && LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range_);
    }
    ~HeldTurn()
    {
        if (held_)
            UnlockFileEx(file_, 0, 1, 0, &range_);
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
    }
    HeldTurn(const HeldTurn &) = delete;
    HeldTurn &operator=(const HeldTurn &) = delete;
    bool held() const { return held_; }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    OVERLAPPED range_ = {};
    bool held_ = false;
};

}  // namespace kestrumtest
