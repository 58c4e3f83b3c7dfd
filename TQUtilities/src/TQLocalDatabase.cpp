// This file contains the database lock: the library's two exported functions,
// which take the named mutex with a doubling back-off and give it back.
#include <stdarg.h>
#include <stdlib.h>

#include "TQHandleNames.h"
#include "TQKernel.h"
#include "TQLog.h"
#include "TQLogTexts.h"

namespace {

// Writes one line of the database lock when the log switch is on, with its
// details (the mutex's name, and the wait for a line that ends one). The
// switch is asked afresh before every line, and only then does the format
// become a framework string.
void logLine(const TQLogDetails *details, const char *format, ...)
{
    if (TQLogCurrentLevel() == kTQLogLevelNone)
        return;
    va_list args;
    va_start(args, format);
    TQLogMessageWithV(details, TQSTR(format), args);
    va_end(args);
}

// The details of a line about the mutex named nameText (NULL: none).
TQLogDetails aboutMutex(const char *nameText)
{
    return TQLogDetails{nameText, 0, 0, 0, 0};
}

// Writes the line that ends the wait of a call that began at startMs, with
// how long it waited and whether it found the mutex abandoned. The clock is
// read only when the line is written: with logging off (mayLog false) the
// call asks it nothing.
void logWaitEnd(bool mayLog, const char *nameText, int64_t startMs, int32_t extraHolds, const char *format, ...)
{
    if (!mayLog || TQLogCurrentLevel() == kTQLogLevelNone)
        return;
    const int64_t waited = tqKernelMonotonicMs() - startMs;
    const TQLogDetails ended = {nameText, 1, waited > 0 ? waited : 0, extraHolds > 0, 0};
    va_list args;
    va_start(args, format);
    TQLogMessageWithV(&ended, TQSTR(format), args);
    va_end(args);
}

void logCreationFailure(uint32_t error, const char *nameText)
{
    const TQLogDetails details = aboutMutex(nameText);
    logLine(&details, kTQLogCreationFailedFormat, static_cast<unsigned long>(error));
}

// An abandoned wait hands the thread a hold of its own, and the wait after it
// succeeds at once as a recursive acquisition. Giving the extra holds back
// leaves the thread holding the mutex once, so one release frees it.
void giveBackExtraHolds(TQMutexHandle handle, int32_t extraHolds)
{
    for (; extraHolds > 0; --extraHolds)
        tqKernelRelease(handle);
}

// The reason of a failed release in words, for the two a caller can cause:
// a release on a thread that does not own the mutex, and a handle that is
// not open (none, made up, or closed already).
const char *releaseFailureReason(uint32_t error)
{
    switch (error) {
    case kTQErrorNotOwner: return kTQLogReleaseNotOwner;
    case kTQErrorInvalidHandle: return kTQLogReleaseNotOpen;
    default: return "";
    }
}

}  // namespace

TQBoolean TQLocalDatabaseRetain(const TQMutexNameUnit *name, TQMutexHandle *handleSlot)
{
    // What the lines need beyond their texts is had only when they may be
    // written: the name as UTF-8 for their field, and the start of the wait.
    // With logging off the call asks the clock nothing and allocates nothing.
    const bool mayLog = TQLogMayBeOn() != 0;
    char *nameText = mayLog ? TQHandleNameText(name) : nullptr;

    // Without a slot the handle could not be handed over; without a name the
    // platform would make a private mutex that protects nothing.
    if (handleSlot == nullptr) {
        logCreationFailure(kTQErrorInvalidParameter, nameText);
        free(nameText);
        return 0;
    }
    if (name == nullptr || name[0] == 0) {
        logCreationFailure(kTQErrorInvalidName, nameText);
        free(nameText);
        return 0;
    }

    TQMutexHandle handle = tqKernelCreateMutex(name);
    if (handle == nullptr) {
        // Taken at once: resolving the log level may change the last error.
        uint32_t error = tqKernelLastError();
        logCreationFailure(error, nameText);
        free(nameText);
        return 0;
    }

    // The wait starts once the mutex is there: a name's first creation in
    // the process is no part of it.
    const int64_t startMs = mayLog ? tqKernelMonotonicMs() : 0;
    const TQLogDetails about = aboutMutex(nameText);
    int32_t currentWait = kTQLogFirstWaitMs;
    int32_t extraHolds = 0;
    // No wait of five minutes or longer is started.
    while (currentWait < kTQLogWaitCeilingMs) {
        uint32_t result = tqKernelWait(handle, static_cast<uint32_t>(currentWait));
        if (result == kTQWaitSignalled) {
            giveBackExtraHolds(handle, extraHolds);
            *handleSlot = handle;
            if (!mayLog)
                return 1;
            logWaitEnd(mayLog, nameText, startMs, extraHolds, kTQLogRetainedFormat, name);
            // The release's line names the mutex too: the name stays with the
            // handle while logging is on.
            if (TQLogCurrentLevel() != kTQLogLevelNone)
                TQHandleNameKeep(handle, nameText);
            else
                free(nameText);
            return 1;
        }
        if (result == kTQWaitTimedOut) {
            currentWait <<= 1;
            logLine(&about, kTQLogBackoffFormat, static_cast<unsigned long>(currentWait / 1000));
            continue;
        }
        if (result == kTQWaitAbandoned) {
            ++extraHolds;
            currentWait <<= 1;
            logLine(&about, kTQLogAbandoned);
            continue;
        }
        uint32_t error = tqKernelLastError();
        logWaitEnd(mayLog, nameText, startMs, extraHolds, kTQLogWaitFailedFormat, static_cast<unsigned long>(error));
        giveBackExtraHolds(handle, extraHolds);
        tqKernelClose(handle);
        free(nameText);
        return 0;
    }

    // Only a wait that succeeded leaves the loop early: every wait timed out
    // or was abandoned.
    logWaitEnd(mayLog, nameText, startMs, extraHolds, kTQLogCeiling);
    // Ownership won by an abandoned last wait is given up before the handle
    // is closed, so that the mutex is free for the other processes.
    giveBackExtraHolds(handle, extraHolds);
    tqKernelClose(handle);
    free(nameText);
    return 0;
}

void TQLocalDatabaseRelease(TQMutexHandle handle)
{
    const bool released = tqKernelRelease(handle) != 0;
    // Taken at once: closing the handle and resolving the log level change
    // the last error.
    const uint32_t error = released ? 0 : tqKernelLastError();
    // With logging off no line is written and no handle has a name kept:
    // the level, once resolved, stays for the life of the library's load.
    if (!TQLogMayBeOn()) {
        tqKernelClose(handle);
        return;
    }
    // The name is taken before the handle is closed: once closed, its value
    // may be handed out again to another thread's retain.
    char *nameText = TQHandleNameTake(handle);
    tqKernelClose(handle);
    const TQLogDetails about = aboutMutex(nameText);
    // The log says "released" only when the mutex was given back: a release
    // that failed leaves the mutex with its owner, and support staff must be
    // able to see that.
    if (released)
        logLine(&about, kTQLogReleased);
    else
        logLine(&about, kTQLogReleaseFailedFormat, static_cast<unsigned long>(error), releaseFailureReason(error));
    free(nameText);
}
