// This file contains the clock and the process's identity on Windows: the
// system clock, the process and thread ids, and the program name.
//
// Contract (KSPlatform.h): nowMs, processId, threadId, programName.
#include "KSPlatform.h"

#include <cwchar>
#include <string>
#include <vector>

#include <windows.h>

#include <ErrorKept/LastErrorKept.h>
#include <TextLayer/WideText.h>

namespace kestrum::platform {

namespace {

std::string findProgramName()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return std::string();
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768)
            return std::string();
        path.resize(path.size() * 2);
    }
    std::wstring name(path.begin(), path.end());
    size_t separator = name.find_last_of(L"\\/");
    if (separator != std::wstring::npos)
        name.erase(0, separator + 1);
    if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0)
        name.resize(name.size() - 4);
    std::string utf8;
    textlayer::utf8FromWide(name.data(), name.size(), utf8, true);
    return utf8;
}

}  // namespace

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

std::string programName()
{
    errorkept::LastErrorKept keep;
    // The executable does not change while the process runs.
    static const std::string name = findProgramName();
    return name;
}

}  // namespace kestrum::platform
