// The mutex operations under test on Linux: the NamedMutex module.
#pragma once

#include <NamedMutex/NamedMutex.h>
#include <unistd.h>

#include <cstdint>

namespace mutexapi {

using Handle = nm_handle;

// The Windows header declares these same names in the same namespace, so tests build against
// either one; a name added here needs its twin there.
constexpr const char *kImplementation = "NamedMutex";
constexpr bool kWindowsKernel = false;

constexpr std::uint32_t kInfinite = NM_INFINITE;
constexpr std::uint32_t kWaitObject0 = NM_WAIT_OBJECT_0;
constexpr std::uint32_t kWaitAbandoned = NM_WAIT_ABANDONED;
constexpr std::uint32_t kWaitTimeout = NM_WAIT_TIMEOUT;
constexpr std::uint32_t kWaitFailed = NM_WAIT_FAILED;

constexpr std::uint32_t kErrorSuccess = NM_ERROR_SUCCESS;
constexpr std::uint32_t kErrorPathNotFound = NM_ERROR_PATH_NOT_FOUND;
constexpr std::uint32_t kErrorInvalidHandle = NM_ERROR_INVALID_HANDLE;
constexpr std::uint32_t kErrorInvalidName = NM_ERROR_INVALID_NAME;
constexpr std::uint32_t kErrorBadPathname = NM_ERROR_BAD_PATHNAME;
constexpr std::uint32_t kErrorAlreadyExists = NM_ERROR_ALREADY_EXISTS;
constexpr std::uint32_t kErrorNotOwner = NM_ERROR_NOT_OWNER;

// The null first argument leaves only ownership and name for a test to vary.
inline Handle create(bool initialOwner, const char16_t *name) { return nm_create(nullptr, initialOwner, name); }
// A wait by the thread that already owns the mutex succeeds even with 0 milliseconds, and needs a
// release of its own.
inline std::uint32_t wait(Handle handle, std::uint32_t milliseconds) { return nm_wait(handle, milliseconds); }
// Nonzero means success; the reason for a failure comes from lastError().
inline bool release(Handle handle) { return nm_release(handle) != 0; }
inline bool close(Handle handle) { return nm_close(handle) != 0; }
inline std::uint32_t lastError() { return nm_last_error(); }
// pid_t is signed, so the cast gives both platforms one unsigned type.
inline std::uint32_t processId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace mutexapi
