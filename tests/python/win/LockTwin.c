/* The Python package's Windows path, step for step in C, where no Windows
 * Python runs. tqutilities.Lock gives each acquisition a thread of its own,
 * its owner, which takes the mutex, holds it and gives it back:
 *
 * - without a timeout the owner waits in the library's TQLocalDatabaseRetain;
 * - with one (or blocking=False) it opens the name (CreateMutexW), tries once
 *   and, when the name is held, waits once for what is left
 *   (WaitForSingleObject), has the library retain it (which succeeds at
 *   once: the thread owns the mutex), gives its own hold back (ReleaseMutex)
 *   and closes its handle; with logging on (as it is for this program) it
 *   writes its own lines of that wait through the log client, Kestrum.dll:
 *   waiting, abandoned, took, gave up (tools/common/OwnWaitLines.h);
 * - it answers the thread that asked, waits for the order to give back, gives
 *   back (TQLocalDatabaseRelease) and answers again.
 *
 * The asking thread waits for the answer in slices of 20 ms, between which
 * Python runs its signal handlers; one that raises makes it give up, and it
 * orders the owner to give back whatever it has or gets. The answers and the
 * order cross in queues (Python's SimpleQueue), modelled here with a
 * semaphore. A Lock's holds are kept by thread, with a count.
 *
 * The cases take turns with other threads (the mutex is thread-owned, so
 * another thread is another holder), read the library's log lines back, and
 * check afterwards, from another thread, whether the name is free. Exit
 * status 0 when every case passed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <Kestrum/Kestrum.h>
#include <TQUtilities/TQUtilities.h>

#include "OwnWaitLines.h"
#include "TQLogFields.h"
#include "TQLogTexts.h"

#define SLICE_MS 20
/* A limit meaning the library's schedule (timeout=None), and one meaning
 * without limit (a negative timeout). */
#define LIBRARY_SCHEDULE (-2L)
#define FOREVER (-1L)
/* How long a case waits for what should come within milliseconds. */
#define PATIENCE_MS 5000

/* ------------------------------------------------------------ the queues */

enum Kind { answerTaken, answerNotTaken, answerGivenBack, orderGiveBack };
enum Outcome { taken, timedOut, refused, failed, interrupted, notHeld, wrongThread };

struct Item {
    enum Kind kind;
    enum Outcome outcome;  /* answerNotTaken: why */
    int abandoned;         /* answerTaken: the platform's wait found it abandoned */
};

/* SimpleQueue: put never blocks; get waits, with a limit or without. */
struct Queue {
    CRITICAL_SECTION guard;
    HANDLE count;
    struct Item items[8];
    int head, tail;
};

static void queueInit(struct Queue *queue)
{
    InitializeCriticalSection(&queue->guard);
    queue->count = CreateSemaphoreW(NULL, 0, 8, NULL);
    queue->head = queue->tail = 0;
}

static void put(struct Queue *queue, struct Item item)
{
    EnterCriticalSection(&queue->guard);
    queue->items[queue->tail++ % 8] = item;
    LeaveCriticalSection(&queue->guard);
    ReleaseSemaphore(queue->count, 1, NULL);
}

/* 1 with the first item in *item, 0 when none came within ms. */
static int get(struct Queue *queue, DWORD ms, struct Item *item)
{
    if (WaitForSingleObject(queue->count, ms) != WAIT_OBJECT_0)
        return 0;
    EnterCriticalSection(&queue->guard);
    *item = queue->items[queue->head++ % 8];
    LeaveCriticalSection(&queue->guard);
    return 1;
}

/* ------------------------------------------------------------ the owner */

/* One acquisition: its owner thread, the queues, its thread's count. */
struct Hold {
    const wchar_t *name;
    long limitMs;
    ULONGLONG started;
    struct Queue orders, answers;
    HANDLE owner;
    DWORD ownerId;
    int count;
};

/* _log.Writer: one of the Lock's own lines about name, with the field mutex
 * and, for a line that ends a wait (waitedMs >= 0), waitedMs and abandoned. */
static void ownLine(const wchar_t *name, const char *text, long long waitedMs, int abandoned)
{
    char mutex[256];
    snprintf(mutex, sizeof mutex, "%ls", name);
    ks_client *client = ks_client_open(NULL, kTQLogFacility, 0);
    ks_entry *entry = ks_entry_new(KS_ENTRY_PLAIN);
    ks_entry_add_text(entry, kTQLogFieldMutex, kTQLogJournalMutex, mutex);
    if (waitedMs >= 0) {
        ks_entry_add_integer(entry, kTQLogFieldWaitedMs, kTQLogJournalWaitedMs, waitedMs);
        ks_entry_add_boolean(entry, kTQLogFieldAbandoned, kTQLogJournalAbandoned, abandoned);
    }
    ks_write(client, entry, kTQLogSeverity, "%s", text);
    ks_entry_free(entry);
    ks_client_close(client);
}

/* A line that ends a wait: "python: took 'NAME' after waiting 1.25 s" or
 * "python: gave up on 'NAME' after waiting 1.25 s: held by another process". */
static void ownEnd(const wchar_t *name, const char *what, const char *why, ULONGLONG started, int abandoned)
{
    char text[512];
    long long waitedMs = (long long)(GetTickCount64() - started);
    snprintf(text, sizeof text, "%s%s'%ls'%s%.2f%s%s", kTQOwnWaitPythonPrefix, what, name, kTQOwnWaitAfterWaiting,
             (double)waitedMs / 1000.0, kTQOwnWaitSeconds, why);
    ownLine(name, text, waitedMs, abandoned);
}

/* One wait of the platform's for what is left of limitMs (without limit for
 * FOREVER); a limit beyond the platform's longest wait takes more than one. */
static DWORD waitOnce(HANDLE own, long limitMs, ULONGLONG started)
{
    if (limitMs < 0)
        return WaitForSingleObject(own, INFINITE);
    for (;;) {
        LONGLONG left = (LONGLONG)limitMs - (LONGLONG)(GetTickCount64() - started);
        DWORD ms = left <= 0 ? 0 : left >= (LONGLONG)INFINITE - 1 ? INFINITE - 1 : (DWORD)left;
        DWORD result = WaitForSingleObject(own, ms);
        if (result != WAIT_TIMEOUT || ms < INFINITE - 1)
            return result;
    }
}

/* Lock._obtain, on the owner's thread: the library's handle in *handle when
 * taken. */
static enum Outcome obtain(struct Hold *hold, TQMutexHandle *handle, int *abandoned)
{
    *abandoned = 0;
    if (hold->limitMs == LIBRARY_SCHEDULE) {
        if (TQLocalDatabaseRetain(hold->name, handle))
            return taken;
        HANDLE own = CreateMutexW(NULL, FALSE, hold->name);
        if (own == NULL)
            return refused;
        CloseHandle(own);
        return GetTickCount64() - hold->started >= 509000 ? timedOut : failed;
    }
    HANDLE own = CreateMutexW(NULL, FALSE, hold->name);
    if (own == NULL)
        return refused;
    enum Outcome outcome = failed;
    char text[512];
    DWORD result = WaitForSingleObject(own, 0);
    int waits = result == WAIT_TIMEOUT && hold->limitMs != 0;
    if (waits) {
        snprintf(text, sizeof text, "%s%s'%ls': held by another process", kTQOwnWaitPythonPrefix,
                 kTQOwnWaitWaitingFor, hold->name);
        ownLine(hold->name, text, -1, 0);
        result = waitOnce(own, hold->limitMs, hold->started);
    }
    if (result == WAIT_TIMEOUT) {
        ownEnd(hold->name, kTQOwnWaitGaveUpOn, ": held by another process", hold->started, 0);
        outcome = timedOut;
    } else if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        if (result == WAIT_ABANDONED) {
            snprintf(text, sizeof text, "%s'%ls'%s", kTQOwnWaitPythonPrefix, hold->name, kTQOwnWaitAbandoned);
            ownLine(hold->name, text, -1, 0);
        }
        if (waits || result == WAIT_ABANDONED)
            ownEnd(hold->name, kTQOwnWaitTook, "", hold->started, result == WAIT_ABANDONED);
        TQBoolean retained = TQLocalDatabaseRetain(hold->name, handle);
        ReleaseMutex(own);
        outcome = retained ? taken : failed;
        *abandoned = result == WAIT_ABANDONED;
    }
    CloseHandle(own);
    return outcome;
}

/* _serve: takes, answers, waits for the order (which may have come already),
 * gives back, answers again. */
static DWORD WINAPI serve(LPVOID argument)
{
    struct Hold *hold = argument;
    TQMutexHandle handle = NULL;
    int abandoned;
    enum Outcome outcome = obtain(hold, &handle, &abandoned);
    struct Item answer = {outcome == taken ? answerTaken : answerNotTaken, outcome, abandoned};
    put(&hold->answers, answer);
    if (outcome != taken)
        return 0;
    struct Item order;
    get(&hold->orders, INFINITE, &order);
    TQLocalDatabaseRelease(handle);
    struct Item givenBack = {answerGivenBack, taken, 0};
    put(&hold->answers, givenBack);
    return 0;
}

static void orderBack(struct Hold *hold)
{
    struct Item order = {orderGiveBack, taken, 0};
    put(&hold->orders, order);
}

/* ------------------------------------------------------------ the Lock */

/* Where a handler raises on the asking thread, as Python runs one after a call. */
enum Landing { landNowhere, landAfterAnswer };

/* Its holds by thread; the guard stands for the interpreter's lock. */
struct Lock {
    const wchar_t *name;
    CRITICAL_SECTION guard;
    DWORD threads[4];
    struct Hold *holds[4];
};

struct Take {
    enum Outcome outcome;
    int abandoned;
    struct Hold *hold;  /* the acquisition's, also when it gave up */
};

static void lockInit(struct Lock *lock, const wchar_t *name)
{
    memset(lock, 0, sizeof *lock);
    lock->name = name;
    InitializeCriticalSection(&lock->guard);
}

static int slotOf(struct Lock *lock, DWORD thread)
{
    for (int i = 0; i < 4; ++i)
        if (lock->holds[i] != NULL && lock->threads[i] == thread)
            return i;
    return -1;
}

static int anyHeld(struct Lock *lock)
{
    for (int i = 0; i < 4; ++i)
        if (lock->holds[i] != NULL)
            return 1;
    return 0;
}

/* acquire and _take: another take on a thread that holds it counts; else an
 * owner takes it and this thread waits for the answer. stop, when non-NULL,
 * is looked at between slices as Python looks at its signals. */
static struct Take acquire(struct Lock *lock, long limitMs, volatile LONG *stop, enum Landing landing)
{
    struct Take result = {failed, 0, NULL};
    DWORD thread = GetCurrentThreadId();
    EnterCriticalSection(&lock->guard);
    int slot = slotOf(lock, thread);
    if (slot >= 0) {
        ++lock->holds[slot]->count;
        result.outcome = taken;
        result.hold = lock->holds[slot];
        LeaveCriticalSection(&lock->guard);
        return result;
    }
    LeaveCriticalSection(&lock->guard);
    if (lock->name[0] == 0) {
        result.outcome = refused;
        return result;
    }
    struct Hold *hold = calloc(1, sizeof *hold);
    hold->name = lock->name;
    hold->limitMs = limitMs;
    hold->started = GetTickCount64();
    hold->count = 1;
    queueInit(&hold->orders);
    queueInit(&hold->answers);
    result.hold = hold;
    hold->owner = CreateThread(NULL, 0, serve, hold, 0, &hold->ownerId);
    struct Item answer;
    while (!get(&hold->answers, SLICE_MS, &answer)) {
        if (stop && *stop) {
            orderBack(hold);
            result.outcome = interrupted;
            return result;
        }
    }
    if (answer.kind != answerTaken || landing == landAfterAnswer) {
        orderBack(hold);
        result.outcome = answer.kind != answerTaken ? answer.outcome : interrupted;
        return result;
    }
    result.abandoned = answer.abandoned;
    EnterCriticalSection(&lock->guard);
    for (slot = 0; lock->holds[slot] != NULL; ++slot)
        ;
    lock->threads[slot] = thread;
    lock->holds[slot] = hold;
    LeaveCriticalSection(&lock->guard);
    result.outcome = taken;
    return result;
}

/* release: counts one release of this thread's; with the last, orders the
 * owner back and waits until it has given back. */
static enum Outcome release(struct Lock *lock)
{
    EnterCriticalSection(&lock->guard);
    int slot = slotOf(lock, GetCurrentThreadId());
    if (slot < 0) {
        enum Outcome outcome = anyHeld(lock) ? wrongThread : notHeld;
        LeaveCriticalSection(&lock->guard);
        return outcome;
    }
    struct Hold *hold = lock->holds[slot];
    if (hold->count > 1) {
        --hold->count;
        LeaveCriticalSection(&lock->guard);
        return taken;
    }
    lock->holds[slot] = NULL;
    LeaveCriticalSection(&lock->guard);
    orderBack(hold);
    struct Item answer;
    get(&hold->answers, INFINITE, &answer);
    return taken;
}

/* Whether the owner thread ended within PATIENCE_MS. */
static int ownerEnded(struct Hold *hold)
{
    return WaitForSingleObject(hold->owner, PATIENCE_MS) == WAIT_OBJECT_0;
}

/* ------------------------------------------------------------ other threads */

struct Other {
    const wchar_t *name;
    int abandon;         /* ends without giving it back */
    HANDLE holding;      /* set once it holds the name */
    HANDLE letGo;
};

static DWORD WINAPI holdName(LPVOID argument)
{
    struct Other *other = argument;
    TQMutexHandle handle = NULL;
    if (!TQLocalDatabaseRetain(other->name, &handle))
        return 1;
    SetEvent(other->holding);
    WaitForSingleObject(other->letGo, INFINITE);
    if (other->abandon) {
        CloseHandle(handle);
        return 0;
    }
    TQLocalDatabaseRelease(handle);
    return 0;
}

static HANDLE startHolder(struct Other *other)
{
    other->holding = CreateEventW(NULL, TRUE, FALSE, NULL);
    other->letGo = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE thread = CreateThread(NULL, 0, holdName, other, 0, NULL);
    WaitForSingleObject(other->holding, PATIENCE_MS);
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

struct Try {
    const wchar_t *name;
    DWORD ms;
    DWORD result;
};

static DWORD WINAPI tryName(LPVOID argument)
{
    struct Try *attempt = argument;
    HANDLE handle = CreateMutexW(NULL, FALSE, attempt->name);
    attempt->result = WaitForSingleObject(handle, attempt->ms);
    if (attempt->result == WAIT_OBJECT_0 || attempt->result == WAIT_ABANDONED)
        ReleaseMutex(handle);
    CloseHandle(handle);
    return 0;
}

/* Another thread's try without waiting: WAIT_OBJECT_0 when the name is free,
 * WAIT_ABANDONED when a thread ended holding it. */
static DWORD tryFromAnotherThread(const wchar_t *name)
{
    struct Try attempt = {name, 0, WAIT_FAILED};
    HANDLE thread = CreateThread(NULL, 0, tryName, &attempt, 0, NULL);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return attempt.result;
}

/* ------------------------------------------------------------ the log */

static wchar_t gStore[MAX_PATH];
static wchar_t gPreferences[MAX_PATH];
static wchar_t gFolder[MAX_PATH];

/* The library logs to a store of this run's own folder: "ShouldLog" on in
 * the program's domain, before its first call. */
static void logToOwnStore(void)
{
    wchar_t temp[MAX_PATH], variable[2 * MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    _snwprintf(gFolder, MAX_PATH, L"%lstqtwin-%lu", temp, (unsigned long)GetCurrentProcessId());
    CreateDirectoryW(gFolder, NULL);
    _snwprintf(gPreferences, MAX_PATH, L"%ls\\tqlocktwin.json", gFolder);
    _snwprintf(gStore, MAX_PATH, L"%ls\\store.jsonl", gFolder);
    FILE *file = _wfopen(gPreferences, L"w");
    if (file) {
        fputs("{\"ShouldLog\": \"yes\"}\n", file);
        fclose(file);
    }
    _snwprintf(variable, 2 * MAX_PATH, L"ULVAKIT_PREFERENCES_DIR=%ls", gFolder);
    _wputenv(variable);
    _snwprintf(variable, 2 * MAX_PATH, L"KESTRUM_STORE=%ls", gStore);
    _wputenv(variable);
}

static void removeOwnStore(void)
{
    DeleteFileW(gStore);
    DeleteFileW(gPreferences);
    RemoveDirectoryW(gFolder);
}

/* What the store says of one name on one thread: its lines of each kind,
 * and the wait its retained line tells. */
struct NameLines {
    int retained, released, abandoned;
    long long retainedWaitedMs;
    /* The Lock's own lines: waiting, abandoned, and the wait that took or
     * gave up (-1: no such line), with its abandoned field. */
    int ownWaiting, ownAbandoned, ownEndAbandoned;
    long long tookMs, gaveUpMs;
};

/* The waitedMs field of line, -1 when it has none. */
static long long waitedMsIn(const char *line)
{
    const char *waited = strstr(line, "\"" kTQLogFieldWaitedMs "\":");
    return waited ? atoll(waited + strlen("\"" kTQLogFieldWaitedMs "\":")) : -1;
}

static struct NameLines linesOf(const wchar_t *name, DWORD thread)
{
    struct NameLines found = {0, 0, 0, -1, 0, 0, 0, -1, -1};
    char mutexField[128], threadField[32], line[4096];
    snprintf(mutexField, sizeof mutexField, "\"mutex\":\"%ls\"", name);
    snprintf(threadField, sizeof threadField, "\"thread\":%lu,", (unsigned long)thread);
    FILE *file = _wfopen(gStore, L"r");
    if (file == NULL)
        return found;
    while (fgets(line, sizeof line, file)) {
        if (strstr(line, mutexField) == NULL || strstr(line, threadField) == NULL)
            continue;
        found.abandoned += strstr(line, "Got WAIT_ABANDONED") != NULL;
        found.released += strstr(line, "released local database mutex") != NULL;
        if (strstr(line, "retained local database mutex")) {
            ++found.retained;
            found.retainedWaitedMs = waitedMsIn(line);
        }
        if (strstr(line, "\"message\":\"" kTQOwnWaitPythonPrefix) == NULL)
            continue;
        found.ownWaiting += strstr(line, kTQOwnWaitPythonPrefix kTQOwnWaitWaitingFor) != NULL;
        found.ownAbandoned += strstr(line, kTQOwnWaitAbandoned) != NULL;
        if (strstr(line, kTQOwnWaitPythonPrefix kTQOwnWaitTook))
            found.tookMs = waitedMsIn(line);
        if (strstr(line, kTQOwnWaitPythonPrefix kTQOwnWaitGaveUpOn))
            found.gaveUpMs = waitedMsIn(line);
        if (waitedMsIn(line) >= 0)
            found.ownEndAbandoned = strstr(line, "\"" kTQLogFieldAbandoned "\":true") != NULL;
    }
    fclose(file);
    return found;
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

/* The two waits of an owner: the library's schedule, and one platform wait. */
static const long kLibrary = LIBRARY_SCHEDULE;
static const long kTimed = 5000;

/* A waiter of the turn table: a plain thread in the library's own wait, or a
 * Lock's acquisition (a thread asking, its owner waiting). */
enum Waiter { nativeWaiter, lockLibrary, lockTimed };

static const char *waiterLabel(enum Waiter waiter)
{
    return waiter == nativeWaiter ? "native" : waiter == lockLibrary ? "Lock without timeout" : "Lock with timeout";
}

struct Turn {
    enum Waiter waiter;
    struct Lock *lock;
    volatile LONG *served;  /* the count of those served so far */
    LONG place;             /* this one's place among them, 0 when not served */
};

static DWORD WINAPI waitForTurn(LPVOID argument)
{
    struct Turn *turn = argument;
    if (turn->waiter == nativeWaiter) {
        TQMutexHandle handle = NULL;
        if (!TQLocalDatabaseRetain(turn->lock->name, &handle))
            return 1;
        turn->place = InterlockedIncrement(turn->served);
        Sleep(20);
        TQLocalDatabaseRelease(handle);
        return 0;
    }
    struct Take result = acquire(turn->lock, turn->waiter == lockLibrary ? kLibrary : kTimed, NULL, landNowhere);
    if (result.outcome != taken)
        return 1;
    turn->place = InterlockedIncrement(turn->served);
    Sleep(20);
    release(turn->lock);
    return 0;
}

/* A thread holds the name; a first waiter queues, then a second; the holder
 * lets go: the first is served first, every trial. An owner waits in one
 * kernel wait, so it keeps its place as first and never jumps a native
 * waiter as second. Two threads of one Lock take it in turn, each by an
 * owner of its own. */
static void waitersAreServedInTheirArrivalOrder(void)
{
    static const struct { enum Waiter first, second; int oneLock; } rows[] = {
        {nativeWaiter, lockLibrary, 0},
        {nativeWaiter, lockTimed, 0},
        {lockLibrary, nativeWaiter, 0},
        {lockTimed, nativeWaiter, 0},
        {lockTimed, lockLibrary, 1},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        for (int trial = 0; trial < 3; ++trial) {
            wchar_t name[64];
            uniqueName(name, 64, L"turns");
            struct Lock firstLock, secondLock;
            lockInit(&firstLock, name);
            lockInit(&secondLock, name);
            struct Other holder = {name, 0, NULL, NULL};
            HANDLE holding = startHolder(&holder);
            volatile LONG served = 0;
            struct Turn first = {rows[i].first, &firstLock, &served, 0};
            struct Turn second = {rows[i].second, rows[i].oneLock ? &firstLock : &secondLock, &served, 0};
            HANDLE firstThread = CreateThread(NULL, 0, waitForTurn, &first, 0, NULL);
            Sleep(150);
            HANDLE secondThread = CreateThread(NULL, 0, waitForTurn, &second, 0, NULL);
            Sleep(150);
            endHolder(&holder, holding);
            WaitForSingleObject(firstThread, PATIENCE_MS);
            WaitForSingleObject(secondThread, PATIENCE_MS);
            CHECK(first.place == 1 && second.place == 2, "%s first, %s second%s, trial %d: places %ld and %ld",
                  waiterLabel(rows[i].first), waiterLabel(rows[i].second), rows[i].oneLock ? " (one Lock)" : "",
                  trial + 1, (long)first.place, (long)second.place);
            DWORD after = tryFromAnotherThread(name);
            CHECK(after == WAIT_OBJECT_0, "%s then %s: afterwards another thread's try gave %lu",
                  waiterLabel(rows[i].first), waiterLabel(rows[i].second), (unsigned long)after);
            CloseHandle(firstThread);
            CloseHandle(secondThread);
        }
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

/* The asking thread gives up (a handler raised): while its owner waits
 * behind a holder, or right after the answer came. The owner stays queued;
 * once it gets the name it gives it back at once, and a waiter queued behind
 * it gets it; the name is free afterwards (not abandoned by an owner that
 * ended holding it). */
static void anOwnerWhoseCallerGaveUpGivesBackAtOnce(void)
{
    static const struct { long limitMs; int contended; enum Landing landing; const char *label; } rows[] = {
        {LIBRARY_SCHEDULE, 1, landNowhere, "gave up while the library waited"},
        {5000, 1, landNowhere, "gave up while the platform waited"},
        {FOREVER, 1, landNowhere, "gave up during a wait without limit"},
        {5000, 0, landAfterAnswer, "gave up right after the answer"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        wchar_t name[64];
        uniqueName(name, 64, L"gaveup");
        struct Lock lock;
        lockInit(&lock, name);
        struct Other holder = {name, 0, NULL, NULL};
        HANDLE holding = rows[i].contended ? startHolder(&holder) : NULL;
        gStop = 0;
        HANDLE stopper = CreateThread(NULL, 0, stopSoon, NULL, 0, NULL);
        struct Take result = acquire(&lock, rows[i].limitMs, &gStop, rows[i].landing);
        CHECK(result.outcome == interrupted, "%s: outcome %d", rows[i].label, result.outcome);
        CHECK(!anyHeld(&lock), "%s: the Lock says it holds the name", rows[i].label);
        struct Try behind = {name, PATIENCE_MS, WAIT_FAILED};
        HANDLE behindThread = NULL;
        if (holding) {
            CHECK(WaitForSingleObject(result.hold->owner, 0) == WAIT_TIMEOUT,
                  "%s: the owner left the queue when its caller gave up", rows[i].label);
            behindThread = CreateThread(NULL, 0, tryName, &behind, 0, NULL);
            Sleep(150);
            endHolder(&holder, holding);
        }
        CHECK(ownerEnded(result.hold), "%s: the owner did not end", rows[i].label);
        /* What the owner answered that nobody read: that it took the name
         * (unless the caller read that already), then that it gave it back. */
        int unread = rows[i].landing == landAfterAnswer ? 1 : 2;
        struct Item answers[2] = {{answerNotTaken, failed, 0}, {answerNotTaken, failed, 0}};
        int count = get(&result.hold->answers, 0, &answers[0]);
        count += get(&result.hold->answers, 0, &answers[1]);
        CHECK(count == unread && (unread == 1 || answers[0].kind == answerTaken) &&
                  answers[unread - 1].kind == answerGivenBack,
              "%s: %d unread answers of the owner's, %d and %d", rows[i].label, count, answers[0].kind,
              answers[1].kind);
        if (behindThread) {
            WaitForSingleObject(behindThread, INFINITE);
            CloseHandle(behindThread);
            CHECK(behind.result == WAIT_OBJECT_0, "%s: the waiter behind the owner got %lu", rows[i].label,
                  (unsigned long)behind.result);
        }
        DWORD after = tryFromAnotherThread(name);
        CHECK(after == WAIT_OBJECT_0, "%s: afterwards another thread's try gave %lu", rows[i].label,
              (unsigned long)after);
        WaitForSingleObject(stopper, INFINITE);
        CloseHandle(stopper);
    }
}

/* Without a timeout the owner waits in the library, whose log tells the wait
 * on the owner's thread and which takes an abandoned name itself; with one
 * the owner's own wait finds it abandoned (the Lock warns), and the library
 * retains it at once. A held name times out after the limit, or at once with
 * blocking=False, holding nothing. */
static DWORD WINAPI letGoSoon(LPVOID argument)
{
    struct Other *holder = argument;
    Sleep(300);
    SetEvent(holder->letGo);
    return 0;
}

static void eachLimitWaitsWhereItShould(void)
{
    static const struct {
        long limitMs;
        int abandon;            /* the holder ends holding the name after 300 ms */
        enum Outcome outcome;
        int abandoned;          /* reported to the caller */
        int libraryWaited;      /* the library's line of its wait, ~300 ms, and of the abandonment */
        int ownWaited;          /* the Lock's own lines: it waited (~300 ms, or the limit) */
        const char *label;
    } rows[] = {
        {LIBRARY_SCHEDULE, 0, taken, 0, 1, 0, "without timeout, let go"},
        {LIBRARY_SCHEDULE, 1, taken, 0, 1, 0, "without timeout, abandoned"},
        {5000, 1, taken, 1, 0, 1, "timeout, abandoned"},
        {200, 0, timedOut, 0, 0, 1, "timeout, held throughout"},
        {0, 0, timedOut, 0, 0, 0, "blocking=False, held"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        wchar_t name[64];
        uniqueName(name, 64, L"limit");
        struct Lock lock;
        lockInit(&lock, name);
        struct Other holder = {name, rows[i].abandon, NULL, NULL};
        HANDLE holding = startHolder(&holder);
        HANDLE letter = rows[i].outcome == taken ? CreateThread(NULL, 0, letGoSoon, &holder, 0, NULL) : NULL;
        ULONGLONG started = GetTickCount64();
        struct Take result = acquire(&lock, rows[i].limitMs, NULL, landNowhere);
        ULONGLONG waited = GetTickCount64() - started;
        CHECK(result.outcome == rows[i].outcome && result.abandoned == rows[i].abandoned,
              "%s: outcome %d, abandoned %d", rows[i].label, result.outcome, result.abandoned);
        if (rows[i].outcome == timedOut) {
            CHECK(waited >= (ULONGLONG)rows[i].limitMs, "%s: gave up after %llu ms", rows[i].label,
                  (unsigned long long)waited);
            CHECK(ownerEnded(result.hold) && !anyHeld(&lock), "%s: an owner or a hold stayed", rows[i].label);
        } else {
            CHECK(tryFromAnotherThread(name) == WAIT_TIMEOUT, "%s: another thread took it while held",
                  rows[i].label);
            CHECK(release(&lock) == taken, "%s: release", rows[i].label);
        }
        if (letter) {
            WaitForSingleObject(letter, INFINITE);
            CloseHandle(letter);
        }
        endHolder(&holder, holding);
        DWORD after = tryFromAnotherThread(name);
        CHECK(after == WAIT_OBJECT_0, "%s: afterwards another thread's try gave %lu", rows[i].label,
              (unsigned long)after);
        struct NameLines lines = linesOf(name, result.hold->ownerId);
        if (rows[i].limitMs == LIBRARY_SCHEDULE) {
            CHECK(lines.ownWaiting == 0 && lines.tookMs < 0 && lines.gaveUpMs < 0,
                  "%s: the library's own wait, yet the Lock's lines", rows[i].label);
        } else if (rows[i].outcome == taken) {
            CHECK(lines.ownWaiting == 1 && lines.tookMs >= 250 && lines.ownAbandoned == rows[i].abandoned &&
                      lines.ownEndAbandoned == rows[i].abandoned,
                  "%s: the Lock's lines: %d waiting, took after %lld ms, %d abandoned", rows[i].label,
                  lines.ownWaiting, lines.tookMs, lines.ownAbandoned);
        } else {
            CHECK(lines.ownWaiting == rows[i].ownWaited && lines.gaveUpMs >= rows[i].limitMs &&
                      lines.gaveUpMs < rows[i].limitMs + 1000 && lines.tookMs < 0,
                  "%s: the Lock's lines: %d waiting, gave up after %lld ms", rows[i].label, lines.ownWaiting,
                  lines.gaveUpMs);
        }
        if (rows[i].outcome != taken)
            continue;
        CHECK(lines.retained == 1 && lines.released == 1, "%s: on the owner's thread %d retained, %d released lines",
              rows[i].label, lines.retained, lines.released);
        if (rows[i].libraryWaited)
            CHECK(lines.retainedWaitedMs >= 250 && lines.abandoned == rows[i].abandon,
                  "%s: the library's wait: %lld ms, %d abandonment lines", rows[i].label, lines.retainedWaitedMs,
                  lines.abandoned);
        else
            CHECK(lines.retainedWaitedMs >= 0 && lines.retainedWaitedMs < 250 && lines.abandoned == 0,
                  "%s: the library retained it at once: %lld ms, %d abandonment lines", rows[i].label,
                  lines.retainedWaitedMs, lines.abandoned);
    }
}

/* One thread takes it twice and gives it back with the second release;
 * another thread's release meanwhile is refused and leaves it held. */
static DWORD WINAPI releaseHere(LPVOID argument)
{
    return (DWORD)release(argument);
}

static void aThreadTakesItAgainAndGivesItBackWithTheLastRelease(void)
{
    wchar_t name[64];
    uniqueName(name, 64, L"again");
    struct Lock lock;
    lockInit(&lock, name);
    struct Take first = acquire(&lock, kLibrary, NULL, landNowhere);
    struct Take again = acquire(&lock, kTimed, NULL, landNowhere);
    CHECK(first.outcome == taken && again.outcome == taken && again.hold == first.hold && first.hold->count == 2,
          "taken twice: outcomes %d and %d", first.outcome, again.outcome);
    HANDLE other = CreateThread(NULL, 0, releaseHere, &lock, 0, NULL);
    DWORD otherOutcome = WAIT_FAILED;
    WaitForSingleObject(other, INFINITE);
    GetExitCodeThread(other, &otherOutcome);
    CloseHandle(other);
    CHECK(otherOutcome == wrongThread, "another thread's release: %lu", (unsigned long)otherOutcome);
    CHECK(release(&lock) == taken && anyHeld(&lock), "the first release gave it back");
    CHECK(tryFromAnotherThread(name) == WAIT_TIMEOUT, "another thread took it after the first release");
    CHECK(release(&lock) == taken && !anyHeld(&lock), "the second release");
    CHECK(ownerEnded(first.hold), "the owner did not end");
    CHECK(tryFromAnotherThread(name) == WAIT_OBJECT_0, "the name is free after the last release");
    CHECK(release(&lock) == notHeld, "a release too many");
}

int main(void)
{
    logToOwnStore();
    waitersAreServedInTheirArrivalOrder();
    anOwnerWhoseCallerGaveUpGivesBackAtOnce();
    eachLimitWaitsWhereItShould();
    aThreadTakesItAgainAndGivesItBackWithTheLastRelease();
    removeOwnStore();
    printf("%s\n", failures ? "some cases FAILED" : "every case passed");
    return failures ? 1 : 0;
}
