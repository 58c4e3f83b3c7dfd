/*
 * TQUtilities: take turns on a shared local database with the other
 * processes of this machine.
 *
 * Bracket the work on the database with TQLocalDatabaseRetain and
 * TQLocalDatabaseRelease, on the same thread. Every process that passes the
 * same name contends for the same named mutex.
 */
#ifndef TQUTILITIES_TQUTILITIES_H
#define TQUTILITIES_TQUTILITIES_H

#if defined(_WIN32)
#  include <wchar.h>
#  if defined(BUILDING_TQUTILITIES)
#    define TQ_EXTERN(type) __declspec(dllexport) type __cdecl
#  else
#    define TQ_EXTERN(type) __declspec(dllimport) type __cdecl
#  endif
#else
#  if !defined(__cplusplus)
#    include <uchar.h>
#  endif
#  define TQ_EXTERN(type) __attribute__((visibility("default"))) type
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The platform's handle to the named mutex (the kernel's HANDLE on Windows). */
typedef void *TQMutexHandle;

/* One 16-bit (UTF-16) unit of a mutex name. */
#if defined(_WIN32)
typedef wchar_t TQMutexNameUnit;
#else
typedef char16_t TQMutexNameUnit;
#endif

/* A one-byte boolean: 1 true, 0 false. */
typedef unsigned char TQBoolean;

/*
 * Creates or opens the named mutex and waits for it: 2 s, then 4 s, 8 s and so
 * on, giving up before a wait would reach five minutes (at most 510 s in all).
 * name is a NUL-terminated UTF-16 string; "Local\" and "Global\" prefixes
 * choose the platform's name spaces. Returns 1 when the calling thread now
 * owns the mutex and its handle is in *handleSlot, which then belongs to the
 * caller until TQLocalDatabaseRelease; returns 0 otherwise, leaving
 * *handleSlot untouched. A NULL or empty name or a NULL handleSlot gives 0.
 */
TQ_EXTERN(TQBoolean) TQLocalDatabaseRetain(const TQMutexNameUnit *name, TQMutexHandle *handleSlot);

/*
 * Gives the mutex back and closes the handle that a successful
 * TQLocalDatabaseRetain stored. Call it once per successful retain, from the
 * thread that retained.
 */
TQ_EXTERN(void) TQLocalDatabaseRelease(TQMutexHandle handle);

#ifdef __cplusplus
}
#endif

#endif
