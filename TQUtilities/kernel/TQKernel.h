/*
 * The kernel's named-mutex operations that the database lock uses, and tqlock
 * with it. Each platform supplies one file that implements them (the Windows
 * kernel itself, or the NamedMutex module on Linux); the results and error
 * codes are the Windows kernel's, named here so that no message code spells
 * them as bare numbers; and the clock the waits are timed by. Built as the
 * internal library TQKernel.
 */
#ifndef TQUTILITIES_TQKERNEL_H
#define TQUTILITIES_TQKERNEL_H

#include <stdint.h>

#include "TQUtilities/TQUtilities.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kTQWaitSignalled = 0x00,   /* the calling thread now owns the mutex */
    kTQWaitAbandoned = 0x80,   /* the owner ended without releasing; the calling thread now owns it */
    kTQWaitTimedOut = 0x102    /* the time-out passed */
};

/* The error codes that a refused name or a failed wait can leave (the
 * Windows values, which NamedMutex gives too). */
enum {
    kTQErrorFileNotFound = 2,       /* no object of that name (a reading) */
    kTQErrorPathNotFound = 3,       /* a backslash past the prefix ("a\b") */
    kTQErrorAccessDenied = 5,       /* another user's object, or not ours alone */
    kTQErrorInvalidHandle = 6,      /* "Global", "Local", "Session", or not a mutex */
    kTQErrorNotEnoughMemory = 8,    /* memory, descriptors or handles ran out */
    kTQErrorBadFormat = 11,         /* an object of another layout, build or PID namespace, or being replaced */
    kTQErrorNotSupported = 50,      /* the platform does not offer it */
    kTQErrorInvalidParameter = 87,
    kTQErrorInvalidName = 123,      /* nothing, or an empty part, after the prefix */
    kTQErrorBadPathname = 161,      /* a leading backslash */
    kTQErrorFilenameTooLong = 206,  /* too long for the object's file name */
    kTQErrorNotOwner = 288          /* a release by a thread that does not own the mutex */
};

/* Creates or opens the named mutex, not initially owned, with no security
 * attributes. NULL when the platform refuses; the reason is then the last error. */
TQMutexHandle tqKernelCreateMutex(const TQMutexNameUnit *name);
/* Waits for ownership for at most milliseconds; a kTQWait value, anything else is a failure. */
uint32_t tqKernelWait(TQMutexHandle handle, uint32_t milliseconds);
/* Gives up one hold of the calling thread. Non-zero on success; 0 when the
 * thread does not own the mutex or the handle is not open, the reason then
 * being the last error. */
int tqKernelRelease(TQMutexHandle handle);
/* Closes the handle. */
void tqKernelClose(TQMutexHandle handle);
/* The calling thread's last error code. */
uint32_t tqKernelLastError(void);
/* Milliseconds on a monotonic clock (from an arbitrary start, to within the
 * system's tick), so that the log can tell how long a call waited; never
 * changes the last error. */
int64_t tqKernelMonotonicMs(void);

#ifdef __cplusplus
}
#endif

#endif
