/*
 * Kestrum: the system-log client's C interface.
 *
 * A client is opened for a facility, an entry object is made, a text is
 * written at a severity, and both are given back. Every entry records its time
 * (UTC, milliseconds), the process id and name, the writing thread, the
 * facility, the severity and the text; texts are UTF-8, and bytes that are not
 * valid UTF-8 are recorded as U+FFFD.
 *
 * Destinations, chosen at every write:
 * - $KESTRUM_STORE set and non-empty, or else an absolute path as the text
 *   under the key "Store" in the user's preference domain "Kestrum" (Ulvakit's
 *   preferences, read at the process's first entry and kept for its life):
 *   the entry is appended to that file as one
 *   JSON object on one line, with exactly the keys "time" (ISO 8601 UTC with
 *   milliseconds, "2026-12-22T15:39:20.123Z"), "pid", "thread" (the kernel's
 *   thread id on Linux, the thread id on Windows), "process", "facility",
 *   "level" (the severity) and "message", in that order, then the entry
 *   object's fields (see Fields below). Each entry is one
 *   append of its whole line, so entries of concurrent threads and processes
 *   never tear or interleave. The writers also take turns, one entry each,
 *   so that a writer killed during its append, which can leave its line cut
 *   short, costs only that entry: the next entry then starts with a line end
 *   of its own (this look at the last byte needs a store the writer may
 *   read). A turn held elsewhere (a writer stopped in it, another program
 *   locking the file) delays an entry by at most 20 ms; the entry is then
 *   appended without the turn and starts with a line end, so readers may
 *   meet an empty line, never two entries on one line.
 *   A missing file is created, readable and writable by its owner only.
 *   On Linux the entry is lost instead of written where someone else could
 *   have steered it: a symlink at the path is never followed; a store that is
 *   not the effective user's own, or a regular file with a second name (a
 *   hard link), is refused; and so is a store under a folder that neither
 *   root nor the user owns, or that anyone may write without the sticky bit,
 *   or reached through a symlink among the folders that neither root nor the
 *   user owns.
 *   Log rotation: on Windows the store is opened for each entry and closed
 *   after it, so the next entry goes to the file then at the path. On Linux
 *   one descriptor of the store (close-on-exec, never 0-2) is kept between
 *   entries, with one of its folder; each entry first makes sure that the
 *   number still holds the store (a host program that closed it and reused
 *   the number for a file of its own gets no entry there: the number is left
 *   alone and the store opened anew) and that the file still has its one
 *   name, so that after a removal, or another file renamed over it, the next
 *   entry goes to the file then at the path. A store renamed away (FILE to
 *   FILE.1) is its rotated part: the process's entries go on there until it
 *   next looks at the path, at most 200 ms later, and then to the file at the
 *   path.
 * - Otherwise the system's log: on Linux a datagram to journald's native
 *   socket (with the writing thread as TID) or, without one, to /dev/log, under
 *   the facility's name (the process name when the facility is empty), at user
 *   priority with the severity, with the pid; on Windows the Application event
 *   log with the facility as the source (information at severity 5 and above,
 *   warning at 4, error below).
 * A destination that cannot be opened or written loses that entry without
 * blocking the caller. A process that loses an entry because the machine has
 * no log (on Linux, neither socket) or because the store's folder does not
 * exist says so once on its standard error, naming what is missing (on Linux
 * where that is a terminal, pipe, socket or a file opened for writing alone;
 * on Windows a console or pipe); a quiet entry (KS_ENTRY_QUIET) never does.
 * Every function accepts NULL clients and entries without harm, and none
 * changes errno or the thread's last-error code.
 *
 * Fields: an entry object may carry up to 8 fields beside the text, each a
 * text, an integer or a boolean under a key, written with every entry made
 * from that object: in the store as further keys after "message", in their
 * order ("mutex":"db","waitedMs":1200,"abandoned":false); in the journal as
 * fields of its native protocol under their journal names (TQ_MUTEX=db,
 * TQ_WAITED_MS=1200, TQ_ABANDONED=0: a boolean is 1 or 0); in the Windows
 * event log as further strings after the four, one per field, "key=value"
 * with the value as the store spells it, unquoted ("abandoned=false"). A line
 * to /dev/log carries none.
 */
#ifndef KESTRUM_KESTRUM_H
#define KESTRUM_KESTRUM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(BUILDING_KESTRUM)
#    define KS_EXTERN(type) __declspec(dllexport) type __cdecl
#  else
#    define KS_EXTERN(type) __declspec(dllimport) type __cdecl
#  endif
#else
#  define KS_EXTERN(type) __attribute__((visibility("default"))) type
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ks_client ks_client;
typedef struct ks_entry ks_entry;

/* Entry types: a plain entry, and a quiet one, whose loss is never said on
 * standard error (for the entries a program writes whether or not its user
 * asked for a log). */
#define KS_ENTRY_PLAIN 0
#define KS_ENTRY_QUIET 1

/* The most fields one entry object carries. */
#define KS_ENTRY_FIELDS_MAX 8

/* Severities, as syslog numbers them. */
#define KS_SEVERITY_EMERGENCY 0
#define KS_SEVERITY_ALERT 1
#define KS_SEVERITY_CRITICAL 2
#define KS_SEVERITY_ERROR 3
#define KS_SEVERITY_WARNING 4
#define KS_SEVERITY_NOTICE 5
#define KS_SEVERITY_INFO 6
#define KS_SEVERITY_DEBUG 7

/* Opens a client; both texts are copied. identity names the sender, recorded
 * as the entries' process (NULL: the program name); facility groups its
 * entries ("TQLog"; NULL is ""). options must be 0. NULL when options are not
 * 0 or memory ran out. Opening a client without an identity for the same
 * facility as the process's first such client hands out that one again, so
 * a client per line costs nothing; close it all the same. */
KS_EXTERN(ks_client *) ks_client_open(const char *identity, const char *facility, uint32_t options);
/* Makes an entry object of the given type with no fields; NULL when the type
 * is neither KS_ENTRY_PLAIN nor KS_ENTRY_QUIET or memory ran out. Give it back
 * with ks_entry_free. */
KS_EXTERN(ks_entry *) ks_entry_new(uint32_t type);
/* Adds a field to the entry object. key names it in the store (ASCII letters
 * and digits, a lower-case letter first, at most 64 bytes, none of the seven
 * keys of every entry); journalName in the journal (upper-case ASCII letters,
 * digits and '_', a letter first, at most 64 bytes, none of the fields every
 * entry has there). A text is UTF-8 (bytes that are not become U+FFFD).
 * Returns 0 when added, -1 when refused: no entry object, a key or journal
 * name not allowed or used already on it, no text, a ninth field, or no
 * memory. */
KS_EXTERN(int) ks_entry_add_text(ks_entry *entry, const char *key, const char *journalName, const char *value);
KS_EXTERN(int) ks_entry_add_integer(ks_entry *entry, const char *key, const char *journalName, int64_t value);
/* A boolean: 0 is false, anything else true. */
KS_EXTERN(int) ks_entry_add_boolean(ks_entry *entry, const char *key, const char *journalName, int value);
/* Formats printf-style (the C library's conversions, UTF-8 text) and records
 * one entry at severity (0-7), with the entry object's fields. A NULL client
 * writes under the program name with the facility ""; a NULL entry object
 * writes as a plain one without fields does.
 * Returns 0 when the entry was handed to its destination, -1 when it was lost:
 * no format, a severity outside 0-7, a format the C library rejects, or a
 * destination that could not take it. */
KS_EXTERN(int) ks_write(ks_client *client, ks_entry *entry, int severity, const char *format, ...);
KS_EXTERN(int) ks_write_list(ks_client *client, ks_entry *entry, int severity, const char *format, va_list arguments);
KS_EXTERN(void) ks_entry_free(ks_entry *entry);
KS_EXTERN(void) ks_client_close(ks_client *client);

/* Where an entry written now by this process would go, for readers of the
 * log: the store's path as UTF-8 ($KESTRUM_STORE when set and not empty,
 * else the user's preference, as a write reads them), copied into buffer with
 * a terminating NUL when size leaves room for it. Returns the path's length
 * in bytes without the NUL (a buffer of that length + 1 takes it whole), or
 * 0 when no store is named and entries go to the system's log. buffer may be
 * NULL when size is 0. */
KS_EXTERN(size_t) ks_store_path(char *buffer, size_t size);

/* What named the store that ks_store_path gives, by the same rule read now:
 * none (entries go to the system's log), $KESTRUM_STORE, or the user's
 * preference "Store" of the domain "Kestrum". */
#define KS_STORE_NONE 0
#define KS_STORE_VARIABLE 1
#define KS_STORE_PREFERENCE 2
KS_EXTERN(int) ks_store_origin(void);

#ifdef __cplusplus
}
#endif

#endif
