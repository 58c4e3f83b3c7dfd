/*
 * NamedMutex: named, process-shared, thread-owned mutexes for Linux, with the
 * meaning, results and error codes of the Windows kernel's mutex objects.
 *
 * Names are NUL-terminated UTF-16 and case-sensitive, up to 32766 units with
 * their prefix. "Local\NAME", "Session\NAME" and plain names are per user
 * (one object for the three spellings), "Global\NAME" machine-wide. A mutex is owned by the
 * thread that acquired it, may be acquired again by its owner (each
 * acquisition is released once), and is abandoned when its owning thread ends
 * without releasing it, also when its process is killed: the next waiter then
 * gets NM_WAIT_ABANDONED and owns it. A release with waiters hands the mutex
 * to the thread that has waited longest, and a thread that releases and waits
 * again queues behind them (on Linux 5.14 and later; see README.md). Every
 * operation sets the calling thread's last error (nm_last_error), 0 on
 * success unless noted. Any thread may call any function at any time.
 *
 * Unlike the Windows kernel's, a named object is not removed with its last
 * handle but when the last process that uses it ends normally or lets it go,
 * if it is free then (see README.md): a process lets a name go only when it
 * has no handle on it, no call in progress and no owner thread, and keeps the
 * names it used last, so opening a name again soon finds the same mutex, and
 * NM_ERROR_ALREADY_EXISTS reports that the object existed, not that another
 * handle is open. Handle values are never reused within a process.
 */
#ifndef NAMEDMUTEX_NAMEDMUTEX_H
#define NAMEDMUTEX_NAMEDMUTEX_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#define NM_EXTERN(type) __attribute__((visibility("default"))) type

#ifdef __cplusplus
extern "C" {
#endif

typedef void *nm_handle;

/* Wait time-out that never passes. */
#define NM_INFINITE 0xFFFFFFFFu

/* Wait results. */
#define NM_WAIT_OBJECT_0 0x00000000u
#define NM_WAIT_ABANDONED 0x00000080u
#define NM_WAIT_TIMEOUT 0x00000102u
#define NM_WAIT_FAILED 0xFFFFFFFFu

/* Error codes (the Windows values). */
#define NM_ERROR_SUCCESS 0u
#define NM_ERROR_FILE_NOT_FOUND 2u
#define NM_ERROR_PATH_NOT_FOUND 3u
#define NM_ERROR_ACCESS_DENIED 5u
#define NM_ERROR_INVALID_HANDLE 6u
#define NM_ERROR_NOT_ENOUGH_MEMORY 8u
#define NM_ERROR_BAD_FORMAT 11u
#define NM_ERROR_INVALID_PARAMETER 87u
#define NM_ERROR_INSUFFICIENT_BUFFER 122u
#define NM_ERROR_INVALID_NAME 123u
#define NM_ERROR_BAD_PATHNAME 161u
#define NM_ERROR_ALREADY_EXISTS 183u
#define NM_ERROR_FILENAME_EXCED_RANGE 206u
#define NM_ERROR_NOT_OWNER 288u
#define NM_ERROR_TOO_MANY_POSTS 298u

/* Creates the named mutex, or opens it when it exists (last error
 * NM_ERROR_ALREADY_EXISTS). security must be NULL (else NM_ERROR_INVALID_PARAMETER).
 * initialOwner non-zero makes the calling thread the owner of a mutex that
 * this call creates, before any other process can see it; an existing mutex
 * is opened without acquiring it. A NULL or empty name makes an unnamed mutex
 * private to the process. Returns a new handle, or NULL with the last error:
 *   NM_ERROR_PATH_NOT_FOUND   a backslash past the prefix ("a\b"; also the
 *                             kernel's link paths such as "Session\1\x")
 *   NM_ERROR_BAD_PATHNAME     a leading backslash
 *   NM_ERROR_INVALID_NAME     nothing, or an empty component, after the prefix
 *   NM_ERROR_INVALID_HANDLE   the name of something that is not such a mutex:
 *                             "Global", "Local", "Session" (the namespaces'
 *                             links), or a file there that is not an object,
 *                             or the object of another name
 *   NM_ERROR_BAD_FORMAT       an object of another architecture or build, or
 *                             made in another PID namespace, or whose mutex
 *                             this library did not write, that some process
 *                             still uses (nobody's is replaced)
 *   NM_ERROR_ACCESS_DENIED    an object or directory of another user, with
 *                             other permissions than the owner's alone, a
 *                             symlink, or anything else that is not ours
 *   NM_ERROR_FILENAME_EXCED_RANGE  a name longer than 32766 UTF-16 units
 *   NM_ERROR_NOT_ENOUGH_MEMORY     memory, descriptors, mappings or handles
 *                                  ran out
 * nm_last_reason then says why in words. */
NM_EXTERN(nm_handle) nm_create(const void *security, int initialOwner, const char16_t *name);
/* Waits until the calling thread owns the mutex or milliseconds have passed on
 * the monotonic clock (0 only tries; NM_INFINITE never gives up). Returns
 * NM_WAIT_OBJECT_0, NM_WAIT_ABANDONED (the thread now owns it, once, and the
 * mutex works as before), NM_WAIT_TIMEOUT (last error 0), or NM_WAIT_FAILED
 * with NM_ERROR_INVALID_HANDLE for a handle that is not open, or
 * NM_ERROR_TOO_MANY_POSTS when the thread already holds it 2^32 - 1 times
 * (nothing changes), or NM_ERROR_BAD_FORMAT for a mutex that a program other
 * than this library left unrecoverable or overwrote. A holder that does not
 * exist in this process's PID namespace (a futex word written by hand) is
 * taken as ended: the wait returns NM_WAIT_ABANDONED. */
NM_EXTERN(uint32_t) nm_wait(nm_handle handle, uint32_t milliseconds);
/* Gives up one acquisition by the calling thread. Non-zero on success; 0 with
 * NM_ERROR_NOT_OWNER when the thread does not own it, NM_ERROR_INVALID_HANDLE
 * for a handle that is not open. */
NM_EXTERN(int) nm_release(nm_handle handle);
/* Closes the handle; a thread that owns the mutex keeps owning it, and a wait
 * in progress on the handle goes on. Non-zero on success; 0 with
 * NM_ERROR_INVALID_HANDLE for a handle that is not open. */
NM_EXTERN(int) nm_close(nm_handle handle);
/* The calling thread's last error. */
NM_EXTERN(uint32_t) nm_last_error(void);
/* Why the calling thread's last failed nm_create failed, in English words
 * (a static string, never NULL; "" before any failure). */
NM_EXTERN(const char *) nm_last_reason(void);

/* Reading objects without using them. nm_inspect and nm_list never take, wait
 * on or change a mutex, never create a file or directory, and set no last
 * error. A reading is a snapshot: the mutex may change hands right after. */

/* What a reading of a named mutex's object shows. */
#define NM_STATE_FREE 0u       /* nobody holds it */
#define NM_STATE_HELD 1u       /* a thread holds it */
#define NM_STATE_ABANDONED 2u  /* its holder ended without releasing; nobody has taken it since */
typedef struct nm_object_info {
    char16_t name[256];        /* the name after the prefix, as the user spelt it, NUL-terminated;
                                * its first 255 units when it is longer (see nameUnits) */
    uint32_t global;           /* non-zero for a "Global\" object */
    uint32_t state;            /* NM_STATE_* */
    uint32_t ownerThread;      /* kernel thread id of the holder (HELD), else 0 */
    uint32_t ownerProcess;     /* its process id, 0 when it cannot be told */
    uint64_t heldMilliseconds; /* how long the current holder has held it (HELD), else 0 */
    uint32_t waiters;          /* non-zero when some thread is waiting for it, or waited and gave
                                * up since the holder took it: the kernel clears the mark only
                                * when the mutex is next released */
    uint32_t nameUnits;        /* the name's whole length in UTF-16 units */
} nm_object_info;

/* Reads the object of name (same name rules and error codes as nm_create;
 * NULL or empty is NM_ERROR_INVALID_NAME) without opening a handle:
 * NM_ERROR_SUCCESS with *info filled, NM_ERROR_FILE_NOT_FOUND when no object
 * of that name exists, NM_ERROR_INVALID_PARAMETER for a NULL info. */
NM_EXTERN(uint32_t) nm_inspect(const char16_t *name, nm_object_info *info);

/* nm_inspect, and on failure *reason (unless reason is NULL) gets why in
 * English words, as nm_last_reason tells it after nm_create: for
 * NM_ERROR_BAD_FORMAT whether the object is of another layout or build, of
 * another PID namespace, or being replaced. A static string; "" on success,
 * for NM_ERROR_FILE_NOT_FOUND and where no words are known. */
NM_EXTERN(uint32_t) nm_inspect_why(const char16_t *name, nm_object_info *info, const char **reason);

/* Fills up to capacity entries with the calling user's objects and the
 * machine's global objects the user can read, in name order (local first);
 * files that are not objects of this build are left out. *count gets how many
 * there are in all (may exceed capacity: call again with more room).
 * NM_ERROR_SUCCESS, or an error code (NM_ERROR_INVALID_PARAMETER for a NULL
 * count, or NULL infos with a non-zero capacity). */
NM_EXTERN(uint32_t) nm_list(nm_object_info *infos, uint32_t capacity, uint32_t *count);
/* nm_list, and each filled entry's whole name (an info holds its first 255
 * units) after its prefix, NUL-terminated, one after the other in the order
 * of infos, to names: all of them when they fit in namesCapacity units, else
 * none. *namesUnits gets how many units the filled entries' names take with
 * their NULs (call again with more room when it exceeds namesCapacity); one
 * call is one reading, so names and entries always match. */
NM_EXTERN(uint32_t) nm_list_with_names(nm_object_info *infos, uint32_t capacity, uint32_t *count, char16_t *names,
                                       uint32_t namesCapacity, uint32_t *namesUnits);

/* Why this process may use no object of a scope (global non-zero: the
 * "Global\" one), when nm_create and the readings refuse every name of it
 * with NM_ERROR_ACCESS_DENIED for a reason of the whole scope that a user
 * should be told: its folder's owner is not mapped in this process's user
 * namespace. English words, a static string; "" otherwise. Creates nothing. */
NM_EXTERN(const char *) nm_storage_refusal(uint32_t global);

/* The scope of name and where the rest of it starts, as every call here
 * parses it: the number of units of its prefix ("Global\", "Local\" or
 * "Session\"; 0 for none), and in *global (unless NULL) non-zero for
 * "Global\". "Local\NAME", "Session\NAME" and "NAME" have the same scope
 * and rest: one object. Whether the name is accepted is not checked; a NULL
 * name gives 0 and leaves *global as it is. */
NM_EXTERN(uint32_t) nm_name_scope(const char16_t *name, uint32_t *global);

/* Writes the path of the file that holds, or would hold, the object of name
 * (same name rules and error codes as nm_create) to path, NUL-terminated, and
 * creates nothing: NM_ERROR_SUCCESS, or NM_ERROR_INSUFFICIENT_BUFFER when it
 * needs more than capacity bytes. For scripts and tests that clean up after
 * themselves. */
NM_EXTERN(uint32_t) nm_object_path(const char16_t *name, char *path, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
