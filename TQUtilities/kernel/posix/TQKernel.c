/* The database lock's kernel operations on Linux: the NamedMutex module. */
#include <stddef.h>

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
