// This file contains the keeper of the caller's errno: a library that logs or
// converts on the caller's behalf must not change what the caller is about
// to report.
#pragma once

#include <cerrno>

namespace errorkept {

// Puts errno back, as it was when the keeper was made, when the keeper ends.
class ErrnoKept {
public:
    ErrnoKept() : saved_(errno) {}
    ~ErrnoKept() { errno = saved_; }
    ErrnoKept(const ErrnoKept &) = delete;
    ErrnoKept &operator=(const ErrnoKept &) = delete;

private:
    int saved_;
};

}  // namespace errorkept
