// This file contains the keeper of the thread's last-error code (Windows): a
// library that logs on the caller's behalf must not change the code the
// caller is about to report. Only Windows files include it.
#pragma once

#include <windows.h>

namespace errorkept {

// Puts the thread's last-error code back, as it was when the keeper was made,
// when the keeper ends.
class LastErrorKept {
public:
    LastErrorKept() : saved_(GetLastError()) {}
    ~LastErrorKept() { SetLastError(saved_); }
    LastErrorKept(const LastErrorKept &) = delete;
    LastErrorKept &operator=(const LastErrorKept &) = delete;

private:
    DWORD saved_;
};

}  // namespace errorkept
