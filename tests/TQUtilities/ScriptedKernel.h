// A scripted stand-in for the kernel's mutex operations, linked into a test
// build of the library instead of the real kernel: waits return what the test
// scripted, at once, and every call is recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace scripted {

struct WaitStep {
    std::uint32_t result;
    std::uint32_t error = 0;      // the last error after a failed wait
    std::uint32_t elapsedMs = 0;  // how long a wait that did not time out took
};

struct Kernel {
    // Script.
    bool createFails = false;
    std::uint32_t createError = 0;
    std::deque<WaitStep> waits;  // a wait with nothing scripted times out
    // Record.
    std::vector<std::string> calls;        // "create", "wait 2000", "release", "close", "lastError"
    std::vector<std::uint32_t> waitLengths;
    int holds = 0;                         // signalled and abandoned waits minus releases
    bool closed = false;
    // Entries in the log store when the last error was read (-1: never read).
    long long storeEntriesAtLastError = -1;
    std::string storePath;                 // where to count entries, when set
    // The monotonic clock: a wait that times out moves it on by its length,
    // any other by its step's elapsedMs.
    std::int64_t nowMs = 1000000;
};

// The one kernel the test build's library talks to; reset before each case.
Kernel &kernel();
void reset();
// The handle value the stand-in hands out.
void *scriptedHandle();

}  // namespace scripted
