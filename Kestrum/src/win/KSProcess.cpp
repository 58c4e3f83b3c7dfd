// This file contains the clock and the process's identity on Windows: the
// system clock, and the process and thread ids.
//
// Contract (KSPlatform.h): nowMs, processId, threadId.
#include "KSPlatform.h"

#include <windows.h>

namespace kestrum::platform {

std::int64_t nowMs()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // 100-nanosecond intervals since 1601-01-01, which lies 11644473600 s before 1970.
    std::int64_t ticks = (static_cast<std::int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return ticks / 10000 - INT64_C(11644473600000);
}

std::uint32_t processId()
{
    return GetCurrentProcessId();
}

std::uint32_t threadId()
{
    return GetCurrentThreadId();
}

}  // namespace kestrum::platform
