// The mutex operations under test on Windows: the kernel's own, through kernel32.
#pragma once

#include <windows.h>

#include <cstdint>

namespace mutexapi {

using Handle = HANDLE;

constexpr const char *kImplementation = "the Windows kernel";
constexpr bool kWindowsKernel = true;

// INFINITE and WAIT_FAILED are both 0xFFFFFFFF: one is a timeout passed in, the other a result
// handed back, so never compare across the two.
constexpr std::uint32_t kInfinite = INFINITE;
constexpr std::uint32_t kWaitObject0 = WAIT_OBJECT_0;
// An abandoned wait still makes the caller the owner, so it needs a release too.
constexpr std::uint32_t kWaitAbandoned = WAIT_ABANDONED;
constexpr std::uint32_t kWaitTimeout = WAIT_TIMEOUT;
constexpr std::uint32_t kWaitFailed = WAIT_FAILED;

constexpr std::uint32_t kErrorSuccess = ERROR_SUCCESS;
constexpr std::uint32_t kErrorPathNotFound = ERROR_PATH_NOT_FOUND;
constexpr std::uint32_t kErrorInvalidHandle = ERROR_INVALID_HANDLE;
constexpr std::uint32_t kErrorInvalidName = ERROR_INVALID_NAME;
constexpr std::uint32_t kErrorBadPathname = ERROR_BAD_PATHNAME;
constexpr std::uint32_t kErrorAlreadyExists = ERROR_ALREADY_EXISTS;
constexpr std::uint32_t kErrorNotOwner = ERROR_NOT_OWNER;

inline Handle create(bool initialOwner, const char16_t *name)
{
    // wchar_t is 16 bits here but a distinct type, hence the cast. An existing name still yields a
    // handle, with initialOwner ignored and ERROR_ALREADY_EXISTS set.
    return CreateMutexW(nullptr, initialOwner, reinterpret_cast<LPCWSTR>(name));
}
inline std::uint32_t wait(Handle handle, std::uint32_t milliseconds) { return WaitForSingleObject(handle, milliseconds); }
inline bool release(Handle handle) { return ReleaseMutex(handle) != 0; }
inline bool close(Handle handle) { return CloseHandle(handle) != 0; }
// The value is per thread and later calls may overwrite it, so read it at once.
inline std::uint32_t lastError() { return GetLastError(); }
inline std::uint32_t processId() { return GetCurrentProcessId(); }

}  // namespace mutexapi
