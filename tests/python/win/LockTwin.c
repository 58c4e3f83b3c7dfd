/* The Python package's Windows path, step for step in C, where no Windows
 * Python runs: tqutilities.Lock takes a name with the kernel's own calls
 * (CreateMutexW, then WaitForSingleObject in slices of 50 ms, between which
 * Python runs its signal handlers), has the library retain it at once, and
 * gives its own hold back (ReleaseMutex). Whatever interrupts it is undone by
 * the same marks: the handle the library wrote, and whether the thread may
 * hold the mutex through its own handle.
 *
 * The cases take turns with other threads (the mutex is thread-owned, so
 * another thread is another holder) and check afterwards, from another
 * thread, whether the name is free. Exit status 0 when every case passed. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <TQUtilities/TQUtilities.h>

#define SLICE_MS 50

/* ------------------------------------------------------------ the Lock's steps */

/* Where an interruption lands, as a Python signal handler would after a call. */
enum Landing { landNowhere, landAfterWinningWait, landAfterRetain, landAfterOwnRelease, landBetweenSlices };

struct Lock {
    const wchar_t *name;
    HANDLE own;          /* the Lock's own handle, kept while the Lock lives */
    int ownHold;         /* set before each wait, cleared before the hold is given back */
    TQMutexHandle slot;  /* written by the library */
};

enum Outcome { taken, timedOut, refused, failed, interrupted };

struct Take {
    enum Outcome outcome;
    DWORD firstResult;   /* the wait result that ended the waiting */
    int slices;          /* how many waits it made */
};

/* _take: the sliced wait, the library's retain, the own hold given back.
 * limitMs < 0 waits without limit; stop, when non-NULL, is looked at between
 * slices as Python looks at its signals. */
static struct Take take(struct Lock *lock, long limitMs, volatile LONG *stop, enum Landing landing)
{
    struct Take result = {failed, 0, 0};
    if (lock->own == NULL) {
        lock->own = CreateMutexW(NULL, FALSE, lock->name);
        if (lock->own == NULL) {
            result.outcome = refused;
            return result;
        }
    }
    ULONGLONG started = GetTickCount64();
    DWORD waited;
    for (;;) {
        long left = limitMs < 0 ? SLICE_MS : limitMs - (long)(GetTickCount64() - started);
        DWORD ms = left <= 0 ? 0 : left < SLICE_MS ? (DWORD)left : SLICE_MS;
        lock->ownHold = 1;
        waited = WaitForSingleObject(lock->own, ms);
        ++result.slices;
        if (waited != WAIT_TIMEOUT)
            break;
        lock->ownHold = 0;
        if (limitMs >= 0 && (long)(GetTickCount64() - started) >= limitMs) {
            result.outcome = timedOut;
            return result;
        }
        if ((stop && *stop) || landing == landBetweenSlices) {
            result.outcome = interrupted;
            return result;
        }
    }
    result.firstResult = waited;
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        lock->ownHold = 0;
        return result;
    }
    if (landing == landAfterWinningWait) {
        result.outcome = interrupted;
        return result;
    }
    TQBoolean retained = TQLocalDatabaseRetain(lock->name, &lock->slot);
    if (landing == landAfterRetain) {
        result.outcome = interrupted;
        return result;
    }
    lock->ownHold = 0;
    ReleaseMutex(lock->own);
    if (landing == landAfterOwnRelease) {
        result.outcome = interrupted;
        return result;
    }
    result.outcome = retained ? taken : failed;
    return result;
}

/* _give_back: what an interrupted take leaves, by its marks. */
static void giveBack(struct Lock *lock)
{
    TQMutexHandle handle = lock->slot;
    if (handle != NULL) {
        lock->slot = NULL;
        TQLocalDatabaseRelease(handle);
    }
    if (lock->ownHold) {
        lock->ownHold = 0;
        ReleaseMutex(lock->own);
    }
}

static void release(struct Lock *lock)
{
    TQMutexHandle handle = lock->slot;
    lock->slot = NULL;
    TQLocalDatabaseRelease(handle);
}

static void closeLock(struct Lock *lock)
{
    if (lock->own != NULL)
        CloseHandle(lock->own);
    lock->own = NULL;
}

/* ------------------------------------------------------------ other threads */

struct Other {
    const wchar_t *name;
    DWORD holdMs;        /* how long the holder keeps it; 0: until letGo */
    int abandon;         /* ends without giving it back */
    HANDLE holding;      /* set once it holds the name */
    HANDLE letGo;
    DWORD result;        /* probe: its try's result */
};

static DWORD WINAPI holdName(LPVOID argument)
{
    struct Other *other = argument;
    TQMutexHandle handle = NULL;
    if (!TQLocalDatabaseRetain(other->name, &handle))
        return 1;
    SetEvent(other->holding);
    WaitForSingleObject(other->letGo, other->holdMs ? other->holdMs : INFINITE);
    if (other->abandon) {
        CloseHandle(handle);
        return 0;
    }
    TQLocalDatabaseRelease(handle);
    return 0;
}

static DWORD WINAPI tryName(LPVOID argument)
{
    struct Other *other = argument;
    HANDLE handle = CreateMutexW(NULL, FALSE, other->name);
    other->result = WaitForSingleObject(handle, 0);
    if (other->result == WAIT_OBJECT_0 || other->result == WAIT_ABANDONED)
        ReleaseMutex(handle);
    CloseHandle(handle);
    return 0;
}

/* Another thread's try without waiting: WAIT_OBJECT_0 when the name is free. */
static DWORD tryFromAnotherThread(const wchar_t *name)
{
    struct Other other = {name, 0, 0, NULL, NULL, WAIT_FAILED};
    HANDLE thread = CreateThread(NULL, 0, tryName, &other, 0, NULL);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return other.result;
}

static HANDLE startHolder(struct Other *other)
{
    other->holding = CreateEventW(NULL, TRUE, FALSE, NULL);
    other->letGo = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE thread = CreateThread(NULL, 0, holdName, other, 0, NULL);
    WaitForSingleObject(other->holding, 5000);
    return thread;
}

/* Lets the holder go, if it still holds, and waits for its end. */
static void endHolder(struct Other *other, HANDLE thread)
{
    SetEvent(other->letGo);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(other->holding);
    CloseHandle(other->letGo);
}

/* ------------------------------------------------------------ the cases */

static int failures = 0;

#define CHECK(condition, ...)                                      \
    do {                                                           \
        if (!(condition)) {                                        \
            ++failures;                                            \
            printf("FAILED %s:%d: %s: ", __FILE__, __LINE__, #condition); \
            printf(__VA_ARGS__);                                   \
            printf("\n");                                          \
        }                                                          \
    } while (0)

static void uniqueName(wchar_t *name, size_t size, const wchar_t *stem)
{
    static int count = 0;
    _snwprintf(name, size, L"tqtwin-%ls-%lu-%d", stem, (unsigned long)GetCurrentProcessId(), ++count);
    name[size - 1] = 0;
}

/* Held once by this thread: another thread cannot take it until the
 * library's release, and takes it (not abandoned) at once after. */
static void checkHeldOnceThenFree(struct Lock *lock, const char *label)
{
    CHECK(lock->slot != NULL, "%s: the library's handle is in the slot", label);
    CHECK(tryFromAnotherThread(lock->name) == WAIT_TIMEOUT, "%s: another thread took it while held", label);
    release(lock);
    DWORD after = tryFromAnotherThread(lock->name);
    CHECK(after == WAIT_OBJECT_0, "%s: after the release another thread's try gave %lu (an extra hold?)", label,
          (unsigned long)after);
}

static void aFreeNameIsTakenOnceAndGivenBack(void)
{
    wchar_t name[64];
    uniqueName(name, 64, L"free");
    struct Lock lock = {name, NULL, 0, NULL};
    struct Take result = take(&lock, 0, NULL, landNowhere);
    CHECK(result.outcome == taken && result.slices == 1, "a try without waiting: outcome %d", result.outcome);
    checkHeldOnceThenFree(&lock, "free name");
    /* The Lock takes it again with the handle it kept. */
    result = take(&lock, 0, NULL, landNowhere);
    CHECK(result.outcome == taken, "taken again: outcome %d", result.outcome);
    checkHeldOnceThenFree(&lock, "taken again");
    closeLock(&lock);
}

static void aHeldNameTimesOutInSlicesLeavingNothingHeld(void)
{
    wchar_t name[64];
    uniqueName(name, 64, L"timeout");
    struct Other holder = {name, 0, 0, NULL, NULL, 0};
    HANDLE thread = startHolder(&holder);
    struct Lock lock = {name, NULL, 0, NULL};
    ULONGLONG started = GetTickCount64();
    struct Take result = take(&lock, 300, NULL, landNowhere);
    ULONGLONG waited = GetTickCount64() - started;
    CHECK(result.outcome == timedOut, "outcome %d", result.outcome);
    CHECK(result.slices >= 6, "%d waits in 300 ms of 50 ms slices", result.slices);
    CHECK(waited >= 300, "gave up after %llu ms", (unsigned long long)waited);
    CHECK(lock.slot == NULL && !lock.ownHold, "the slot and the own hold are empty");
    endHolder(&holder, thread);
    CHECK(tryFromAnotherThread(name) == WAIT_OBJECT_0, "the name is free once the holder let go");
    closeLock(&lock);
}

/* A waiter takes the name once its holder lets go (after 200 ms), or once it
 * ends without giving it back; either way exactly one hold stays. */
static void aWaitTakesTheNameWhenTheHolderLetsGoOrEnds(void)
{
    static const struct { int abandon; DWORD expected; const char *label; } cases[] = {
        {0, WAIT_OBJECT_0, "hand-off"},
        {1, WAIT_ABANDONED, "abandoned"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        wchar_t name[64];
        uniqueName(name, 64, L"handoff");
        struct Other holder = {name, 200, cases[i].abandon, NULL, NULL, 0};
        HANDLE thread = startHolder(&holder);
        /* A waiter that tried while it was held keeps its handle, and with
         * it the mutex (Windows removes a named object with its last handle). */
        struct Lock lock = {name, NULL, 0, NULL};
        struct Take result = take(&lock, 0, NULL, landNowhere);
        CHECK(result.outcome == timedOut, "%s: held: outcome %d", cases[i].label, result.outcome);
        result = take(&lock, 5000, NULL, landNowhere);
        CHECK(result.outcome == taken && result.firstResult == cases[i].expected, "%s: outcome %d, result %lu",
              cases[i].label, result.outcome, (unsigned long)result.firstResult);
        CHECK(result.slices > 1, "%s: taken in the first of its waits although held", cases[i].label);
        checkHeldOnceThenFree(&lock, cases[i].label);
        endHolder(&holder, thread);
        closeLock(&lock);
    }
}

static volatile LONG gStop = 0;

static DWORD WINAPI stopSoon(LPVOID unused)
{
    (void)unused;
    Sleep(150);
    InterlockedExchange(&gStop, 1);
    return 0;
}

static void anInterruptStopsTheWaitWithinASlice(void)
{
    wchar_t name[64];
    uniqueName(name, 64, L"interrupt");
    struct Other holder = {name, 0, 0, NULL, NULL, 0};
    HANDLE thread = startHolder(&holder);
    struct Lock lock = {name, NULL, 0, NULL};
    gStop = 0;
    HANDLE stopper = CreateThread(NULL, 0, stopSoon, NULL, 0, NULL);
    struct Take result = take(&lock, -1, &gStop, landNowhere);
    CHECK(result.outcome == interrupted, "outcome %d", result.outcome);
    CHECK(WaitForSingleObject(holder.letGo, 0) == WAIT_TIMEOUT, "the wait went on until the holder let go");
    giveBack(&lock);
    CHECK(lock.slot == NULL && !lock.ownHold, "nothing is marked held");
    endHolder(&holder, thread);
    CHECK(tryFromAnotherThread(name) == WAIT_OBJECT_0, "the name is free once the holder let go");
    WaitForSingleObject(stopper, INFINITE);
    CloseHandle(stopper);
    closeLock(&lock);
}

/* Each place where Python runs a handler between the Windows calls: what the
 * marks say is given back, and the name is free; the Lock takes it again. */
static void whereverAnInterruptLandsTheNameIsLeftFree(void)
{
    static const struct { enum Landing landing; int contended; const char *label; } cases[] = {
        {landBetweenSlices, 1, "between slices"},
        {landAfterWinningWait, 0, "after the wait that took the name"},
        {landAfterRetain, 0, "after the library retained it"},
        {landAfterOwnRelease, 0, "after the own hold was given back"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        wchar_t name[64];
        uniqueName(name, 64, L"landing");
        struct Other holder = {name, 0, 0, NULL, NULL, 0};
        HANDLE thread = cases[i].contended ? startHolder(&holder) : NULL;
        struct Lock lock = {name, NULL, 0, NULL};
        struct Take result = take(&lock, 5000, NULL, cases[i].landing);
        CHECK(result.outcome == interrupted, "%s: outcome %d", cases[i].label, result.outcome);
        giveBack(&lock);
        if (thread)
            endHolder(&holder, thread);
        DWORD after = tryFromAnotherThread(name);
        CHECK(after == WAIT_OBJECT_0, "%s: another thread's try gave %lu", cases[i].label, (unsigned long)after);
        result = take(&lock, 0, NULL, landNowhere);
        CHECK(result.outcome == taken, "%s: taken again: outcome %d", cases[i].label, result.outcome);
        checkHeldOnceThenFree(&lock, cases[i].label);
        closeLock(&lock);
    }
}

int main(void)
{
    aFreeNameIsTakenOnceAndGivenBack();
    aHeldNameTimesOutInSlicesLeavingNothingHeld();
    aWaitTakesTheNameWhenTheHolderLetsGoOrEnds();
    anInterruptStopsTheWaitWithinASlice();
    whereverAnInterruptLandsTheNameIsLeftFree();
    printf("%s\n", failures ? "some cases FAILED" : "every case passed");
    return failures ? 1 : 0;
}
