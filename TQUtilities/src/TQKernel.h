/*
 * The kernel's named-mutex operations that the database lock uses. Each
 * platform supplies one file that implements them (the Windows kernel itself,
 * or the NamedMutex module on Linux); the results and error codes are the
 * Windows kernel's.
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

enum {
    kTQErrorInvalidHandle = 6,
    kTQErrorInvalidParameter = 87,
    kTQErrorInvalidName = 123,
    kTQErrorNotOwner = 288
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

#ifdef __cplusplus
}
#endif

#endif
