// The scripted kernel: implements the library's kernel operations for tests.
#include "ScriptedKernel.h"

#include "TQKernel.h"
#include "TestSupport.h"

namespace scripted {

// The kernel functions below share this object and lastError with no lock, so a script is meant
// for one thread at a time.
static Kernel theKernel;
static std::uint32_t lastError = 0;
static int handleObject = 0;

Kernel &kernel() { return theKernel; }
void reset()
{
    theKernel = Kernel();
    lastError = 0;
}
// Only the address matters: it is non-null, and every successful create returns the same one.
void *scriptedHandle() { return &handleObject; }

}  // namespace scripted

using scripted::theKernel;

TQMutexHandle tqKernelCreateMutex(const TQMutexNameUnit *)
{
    theKernel.calls.push_back("create");
    if (theKernel.createFails) {
        scripted::lastError = theKernel.createError;
        return nullptr;
    }
    scripted::lastError = 0;
    return scripted::scriptedHandle();
}

uint32_t tqKernelWait(TQMutexHandle, uint32_t milliseconds)
{
    theKernel.calls.push_back("wait " + std::to_string(milliseconds));
    theKernel.waitLengths.push_back(milliseconds);
    // Once the script is used up, every further wait times out.
    scripted::WaitStep step{kTQWaitTimedOut};
    if (!theKernel.waits.empty()) {
        step = theKernel.waits.front();
        theKernel.waits.pop_front();
    }
    // An abandoned wait also grants ownership, so it needs a release just as a signalled one does.
    if (step.result == kTQWaitSignalled || step.result == kTQWaitAbandoned)
        ++theKernel.holds;
    // A time-out uses up the whole requested wait and ignores elapsedMs: from 0, a timed-out wait
    // of 2000 moves the clock to 2000, while a signalled step with elapsedMs 300 moves it to 300.
    theKernel.nowMs += step.result == kTQWaitTimedOut ? milliseconds : step.elapsedMs;
    scripted::lastError = step.error;
    return step.result;
}

int tqKernelRelease(TQMutexHandle)
{
    theKernel.calls.push_back("release");
    // As on the real kernel, a release sets the last error, and one without
    // a hold fails as the wrong thread's does.
    if (theKernel.holds == 0) {
        scripted::lastError = kTQErrorNotOwner;
        return 0;
    }
    --theKernel.holds;
    scripted::lastError = 0;
    return 1;
}

void tqKernelClose(TQMutexHandle)
{
    theKernel.calls.push_back("close");
    theKernel.closed = true;
    // Closing wipes the error of a failed release, so a caller must read that error before it
    // closes. The hold count stays as it was.
    scripted::lastError = 0;
}

uint32_t tqKernelLastError(void)
{
    theKernel.calls.push_back("lastError");
    // Counting the store's lines here shows whether anything was logged before the error was read;
    // a later read overwrites the count.
    if (!theKernel.storePath.empty())
        theKernel.storeEntriesAtLastError = static_cast<long long>(tqtest::readLines(theKernel.storePath).size());
    return scripted::lastError;
}

int64_t tqKernelMonotonicMs(void)
{
    // Clock reads are left out of calls, so they don't disturb an expected call sequence.
    return theKernel.nowMs;
}
