// This file contains the database lock: the library's two exported functions,
// which take the named mutex with a doubling back-off and give it back.
#include "TQKernel.h"
#include "TQLog.h"

namespace {

const int32_t kTQFirstWait = 2000;      // milliseconds
const int32_t kTQWaitCeiling = 300000;  // five minutes: no wait this long is started

void logCreationFailure(uint32_t error)
{
    if (TQLogCurrentLevel() != kTQLogLevelNone)
        TQLogMessage(TQSTR("Failed to create Sync Mutex. Error: %lu. Failing Sync"), static_cast<unsigned long>(error));
}

// An abandoned wait hands the thread a hold of its own, and the wait after it
// succeeds at once as a recursive acquisition. Giving the extra holds back
// leaves the thread holding the mutex once, so one release frees it.
void giveBackExtraHolds(TQMutexHandle handle, int32_t extraHolds)
{
    for (; extraHolds > 0; --extraHolds)
        tqKernelRelease(handle);
}

}  // namespace

TQBoolean TQLocalDatabaseRetain(const TQMutexNameUnit *name, TQMutexHandle *handleSlot)
{
    // Without a slot the handle could not be handed over; without a name the
    // platform would make a private mutex that protects nothing.
    if (handleSlot == nullptr) {
        logCreationFailure(kTQErrorInvalidParameter);
        return 0;
    }
    if (name == nullptr || name[0] == 0) {
        logCreationFailure(kTQErrorInvalidName);
        return 0;
    }

    TQMutexHandle handle = tqKernelCreateMutex(name);
    if (handle == nullptr) {
        // Taken at once: resolving the log level may change the last error.
        uint32_t error = tqKernelLastError();
        logCreationFailure(error);
        return 0;
    }

    int32_t currentWait = kTQFirstWait;
    bool acquired = false;
    int32_t extraHolds = 0;

    while (currentWait < kTQWaitCeiling) {
        uint32_t result = tqKernelWait(handle, static_cast<uint32_t>(currentWait));
        if (result == kTQWaitSignalled) {
            acquired = true;
            giveBackExtraHolds(handle, extraHolds);
            *handleSlot = handle;
            if (TQLogCurrentLevel() != kTQLogLevelNone)
                TQLogMessage(TQSTR("%s: retained local database mutex: %S"), "TQLocalDatabaseRetain", name);
            break;
        }
        if (result == kTQWaitTimedOut) {
            currentWait <<= 1;
            if (TQLogCurrentLevel() != kTQLogLevelNone)
                TQLogMessage(TQSTR("Could not acquire  mutex, backing off for %lu seconds"),
                             static_cast<unsigned long>(currentWait / 1000));
            continue;
        }
        if (result == kTQWaitAbandoned) {
            ++extraHolds;
            currentWait <<= 1;
            if (TQLogCurrentLevel() != kTQLogLevelNone)
                TQLogMessage(TQSTR("Got WAIT_ABANDONED while trying to acquire the mutex. This could indicate a "
                                   "problem. Trying again."));
            continue;
        }
        uint32_t error = tqKernelLastError();
        if (TQLogCurrentLevel() != kTQLogLevelNone)
            TQLogMessage(TQSTR("Wait failed.  Error: %lu. Failing Sync"), static_cast<unsigned long>(error));
        giveBackExtraHolds(handle, extraHolds);
        tqKernelClose(handle);
        return 0;
    }

    if (!acquired) {
        if (TQLogCurrentLevel() != kTQLogLevelNone)
            TQLogMessage(TQSTR("Max wait time exceeded. Failing the sync"));
        // Ownership won by an abandoned last wait is given up before the handle
        // is closed, so that the mutex is free for the other processes.
        giveBackExtraHolds(handle, extraHolds);
        tqKernelClose(handle);
        return 0;
    }
    return 1;
}

void TQLocalDatabaseRelease(TQMutexHandle handle)
{
    tqKernelRelease(handle);
    tqKernelClose(handle);
    if (TQLogCurrentLevel() != kTQLogLevelNone)
        TQLogMessage(TQSTR("%s: released local database mutex"), "TQLocalDatabaseRelease");
}
