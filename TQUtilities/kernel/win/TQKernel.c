/* The database lock's kernel operations on Windows: the kernel's own mutex objects. */
#include <windows.h>

#include "TQKernel.h"

TQMutexHandle tqKernelCreateMutex(const TQMutexNameUnit *name)
{
    return CreateMutexW(NULL, FALSE, name);
}

uint32_t tqKernelWait(TQMutexHandle handle, uint32_t milliseconds)
{
    return WaitForSingleObject(handle, milliseconds);
}

int tqKernelRelease(TQMutexHandle handle)
{
    return ReleaseMutex(handle) ? 1 : 0;
}

void tqKernelClose(TQMutexHandle handle)
{
    CloseHandle(handle);
}

uint32_t tqKernelLastError(void)
{
    return GetLastError();
}

int64_t tqKernelMonotonicMs(void)
{
    return (int64_t)GetTickCount64();
}
