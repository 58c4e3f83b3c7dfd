/*
 * Kestrum: the system-log client's C interface.
 *
 * A client is opened for a facility, an entry object is made, a text is
 * written at a severity, and both are given back. Every entry records its time
 * (UTC), the process id and name, the facility, the severity and the text.
 * Entries go to the file named by $KESTRUM_STORE when it is set (one JSON
 * object per line), otherwise to the system's log. A destination that cannot
 * be opened or written loses that entry silently; every function accepts NULL
 * clients and entries without harm.
 */
#ifndef KESTRUM_KESTRUM_H
#define KESTRUM_KESTRUM_H

#include <stdarg.h>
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

/* Entry types; there is one. */
#define KS_ENTRY_PLAIN 0

/* Severities, as syslog numbers them. */
#define KS_SEVERITY_EMERGENCY 0
#define KS_SEVERITY_ALERT 1
#define KS_SEVERITY_CRITICAL 2
#define KS_SEVERITY_ERROR 3
#define KS_SEVERITY_WARNING 4
#define KS_SEVERITY_NOTICE 5
#define KS_SEVERITY_INFO 6
#define KS_SEVERITY_DEBUG 7

/* Opens a client. identity names the sender (NULL: the program name); facility
 * groups its entries ("TQLog"); options must be 0. NULL when out of memory. */
KS_EXTERN(ks_client *) ks_client_open(const char *identity, const char *facility, uint32_t options);
/* Makes an empty entry object of the given type; NULL when out of memory. */
KS_EXTERN(ks_entry *) ks_entry_new(uint32_t type);
/* Formats printf-style (UTF-8) and records one entry at severity (0-7).
 * Returns 0 when the entry was handed to its destination, -1 otherwise. */
KS_EXTERN(int) ks_write(ks_client *client, ks_entry *entry, int severity, const char *format, ...);
KS_EXTERN(int) ks_write_list(ks_client *client, ks_entry *entry, int severity, const char *format, va_list arguments);
KS_EXTERN(void) ks_entry_free(ks_entry *entry);
KS_EXTERN(void) ks_client_close(ks_client *client);

#ifdef __cplusplus
}
#endif

#endif
