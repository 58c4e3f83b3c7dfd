/* The database lock's kernel operations on Linux: the NamedMutex module. */
#include <stddef.h>
#include <time.h>

#include <NamedMutex/NamedMutex.h>

#include "TQKernel.h"

/* Forwards each operation to NamedMutex and returns its results untranslated, so the module's wait
   results and error codes must equal the kTQ values callers compare against. */
TQMutexHandle tqKernelCreateMutex(const TQMutexNameUnit *name)
{
    /* The 0 asks for no initial ownership; a thread gains its hold through tqKernelWait. */
    return nm_create(NULL, 0, name);
}

uint32_t tqKernelWait(TQMutexHandle handle, uint32_t milliseconds)
{
    return nm_wait(handle, milliseconds);
}

int tqKernelRelease(TQMutexHandle handle)
{
    return nm_release(handle);
}

void tqKernelClose(TQMutexHandle handle)
{
    nm_close(handle);
}

uint32_t tqKernelLastError(void)
{
    return nm_last_error();
}

/* The coarse clock: read without asking the clock's hardware, to the
 * kernel's tick (a few milliseconds), which is fine enough for waits of
 * seconds and costs a logged call almost nothing. */
int64_t tqKernelMonotonicMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
