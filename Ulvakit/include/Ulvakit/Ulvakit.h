/*
 * Ulvakit: the object framework's C interface.
 *
 * Values are immutable, reference-counted objects shared freely across
 * threads. A missing value is NULL. Ownership follows the operation's name:
 * what a *_create or *_copy operation returns belongs to the caller, who gives
 * it up with uk_value_drop; what a *_get operation or uk_text_literal returns
 * is borrowed and never dropped. Lengths, indexes and byte counts are 32-bit;
 * strings ("texts") are counted in 16-bit (UTF-16) units. Every failure is a
 * result (NULL, 0 or a uk_status), never an exception across this interface.
 */
#ifndef ULVAKIT_ULVAKIT_H
#define ULVAKIT_ULVAKIT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(BUILDING_ULVAKIT)
#    define UK_EXTERN(type) __declspec(dllexport) type __cdecl
#  else
#    define UK_EXTERN(type) __declspec(dllimport) type __cdecl
#  endif
#else
#  define UK_EXTERN(type) __attribute__((visibility("default"))) type
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uk_value uk_value;
typedef int32_t uk_index;
typedef uint8_t uk_bool;

/* A run of 16-bit units inside a text: where it starts and how many it covers. */
typedef struct uk_span {
    uk_index start;
    uk_index count;
} uk_span;

/* Allocators: NULL is the default allocator (the C heap), the only one that
 * creates values: any other allocator makes a create operation return NULL.
 * UK_ALLOCATOR_NONE allocates nothing and frees nothing; pass it as a
 * deallocator to say that the framework must never free the caller's bytes. */
typedef struct uk_allocator uk_allocator;
UK_EXTERN(uk_allocator *) uk_allocator_none(void);
#define UK_ALLOCATOR_DEFAULT ((uk_allocator *)0)
#define UK_ALLOCATOR_NONE (uk_allocator_none())

typedef enum uk_kind {
    UK_KIND_TEXT = 1,
    UK_KIND_BOOLEAN = 2,
    UK_KIND_NUMBER = 3,
    UK_KIND_LIST = 4,
    UK_KIND_MAP = 5,
    UK_KIND_BUNDLE = 6
} uk_kind;

/* The only encoding the framework converts to and from. */
typedef uint32_t uk_encoding;
#define UK_ENCODING_UTF8 ((uk_encoding)1)

/* Comparison options and results. */
typedef uint32_t uk_compare_flags;
#define UK_COMPARE_IGNORING_CASE ((uk_compare_flags)1)
typedef int32_t uk_order;
#define UK_ORDER_BEFORE ((uk_order)-1)
#define UK_ORDER_SAME ((uk_order)0)
#define UK_ORDER_AFTER ((uk_order)1)

/* ---------------------------------------------------------------- values */

/* Takes one more reference; returns its argument. NULL is ignored, and so are
 * literal texts, the booleans and the main bundle, which live for the process. */
UK_EXTERN(uk_value *) uk_value_hold(uk_value *value);
/* Gives up one reference; the value is freed with its last one. NULL is ignored. */
UK_EXTERN(void) uk_value_drop(uk_value *value);
/* The kind of a value; 0 for NULL. */
UK_EXTERN(uk_kind) uk_value_kind(const uk_value *value);
/* A new text describing the value: a text is itself, booleans "true" /
 * "false", integers their decimal text, reals the shortest text that reads
 * back the same ("0.5", "100", "1e+100"), lists and maps multi-line JSON
 * indented by four spaces (texts quoted and escaped inside them, "null" for a
 * missing element), a bundle its file's object; "(null)" for NULL. */
UK_EXTERN(uk_value *) uk_value_copy_description(const uk_value *value);
/* A new value parsed from JSON text (UTF-8), or NULL when it is malformed,
 * nested deeper than 256 levels, or null. Keys whose value is null are left
 * out of maps; integers beyond 64 signed bits become reals. */
UK_EXTERN(uk_value *) uk_value_create_from_json(const char *json, size_t byteCount);

/* ----------------------------------------------------------------- texts */

/* A text made from a NUL-terminated UTF-8 literal, which lives as long as the
 * process (invalid UTF-8 reads as U+FFFD). Asking twice for the same literal
 * pointer returns the same value. The text reads a copy of the bytes, so it
 * stays valid after the library that holds the literal is unloaded; a pointer
 * that holds other bytes by then (another library loaded in its place) gets a
 * text of its own. Borrowed. */
UK_EXTERN(uk_value *) uk_text_literal(const char *literal);
/* A new text holding a copy of the UTF-8 bytes; NULL when they are not valid UTF-8. */
UK_EXTERN(uk_value *) uk_text_create_utf8(uk_allocator *allocator, const char *bytes, uk_index byteCount);
/* A new text holding a copy of the 16-bit units (unpaired surrogates are kept). */
UK_EXTERN(uk_value *) uk_text_create_units(uk_allocator *allocator, const uint16_t *units, uk_index unitCount);
/* A new text over the caller's bytes, which are neither copied nor freed by the
 * text unless bytesDeallocator is the default allocator (then free() at the
 * end); UK_ALLOCATOR_NONE never frees them. Only UTF-8 that is not an external
 * representation (external = 0) is accepted; invalid UTF-8 gives NULL. On
 * NULL the bytes stay the caller's. The bytes must outlive the text. */
UK_EXTERN(uk_value *) uk_text_create_view(uk_allocator *allocator, const uint8_t *bytes, uk_index byteCount,
                                          uk_encoding encoding, uk_bool external, uk_allocator *bytesDeallocator);
/* A new text formatted printf-style: flags "- + space # 0", width and
 * precision (also "*", read as int), length modifiers hh h l ll j z t L (the
 * platform's C types), conversions d i u o x X c p e E f F g G a A %, plus s
 * (NUL-terminated UTF-8; invalid parts become U+FFFD), S (NUL-terminated
 * 16-bit units, char16_t or a Windows wchar_t; unpaired surrogates become
 * U+FFFD) and @ (a value's description). For s, S and @ width and precision
 * count 16-bit units, a precision never splits a surrogate pair, and s and S
 * read no further than the precision needs; NULL prints "(null)". c prints an
 * ASCII character (else U+FFFD), lc a code point; p prints "0x" and lowercase
 * hex. Flags that mean nothing for a conversion are ignored. options must be
 * NULL. The whole format is checked before any argument is read: %n,
 * positional arguments ("%1$d"), an unknown conversion, a length modifier that
 * does not suit its conversion (any on s, S, @, p), a decorated "%%", a "%" at
 * the end, or a result longer than INT32_MAX units give NULL. */
UK_EXTERN(uk_value *) uk_text_create_formatted(uk_allocator *allocator, const uk_value *options,
                                               const uk_value *format, ...);
UK_EXTERN(uk_value *) uk_text_create_formatted_list(uk_allocator *allocator, const uk_value *options,
                                                    const uk_value *format, va_list arguments);
/* The number of 16-bit units of a text; 0 for NULL or a value of another kind. */
UK_EXTERN(uk_index) uk_text_length(const uk_value *text);
/* An upper bound of the bytes that unitCount units need in the encoding: 3 per
 * unit for UTF-8 (a surrogate pair needs 4 bytes for its 2 units); 0 for 0
 * units, a negative count, another encoding, or a bound that does not fit in
 * 32 bits. */
UK_EXTERN(uk_index) uk_text_encoding_bound(uk_index unitCount, uk_encoding encoding);
/* Converts the units of span into buffer as UTF-8, whole characters only (a
 * surrogate pair is one 4-byte character), stopping before the first one that
 * cannot be converted (an unpaired surrogate when lossByte is 0; with a
 * lossByte that byte is written instead) or that would not fit in capacity;
 * never writes past capacity. external must be 0 (no byte-order mark). A NULL
 * buffer measures the whole span without writing, whatever the capacity.
 * Stores the bytes written in *bytesUsed (when non-NULL) and returns the
 * number of units converted; 0 for another encoding or a span outside the text. */
UK_EXTERN(uk_index) uk_text_export(const uk_value *text, uk_span span, uk_encoding encoding, uint8_t lossByte,
                                   uk_bool external, uint8_t *buffer, uk_index capacity, uk_index *bytesUsed);
/* Copies the units of span into buffer (span.count units); returns the count
 * copied, 0 for a span outside the text or a NULL buffer. */
UK_EXTERN(uk_index) uk_text_units(const uk_value *text, uk_span span, uint16_t *buffer);
/* Orders two texts by their units; with UK_COMPARE_IGNORING_CASE the ASCII,
 * Latin-1, Latin Extended-A, Greek and Cyrillic letters are compared without
 * regard to case. UK_ORDER_SAME when equal. NULL, or a value that is not a
 * text, orders before every text and equals another such. */
UK_EXTERN(uk_order) uk_text_compare(const uk_value *first, const uk_value *second, uk_compare_flags flags);

/* ------------------------------------------------ booleans, numbers, collections */

/* The two boolean values (borrowed). */
UK_EXTERN(uk_value *) uk_boolean_get(uk_bool truth);
UK_EXTERN(uk_bool) uk_boolean_truth(const uk_value *boolean);
UK_EXTERN(uk_value *) uk_number_create_integer(uk_allocator *allocator, int64_t integer);
UK_EXTERN(uk_value *) uk_number_create_real(uk_allocator *allocator, double real);
/* True when the number is an integer (stored as one), which goes into *integer. */
UK_EXTERN(uk_bool) uk_number_integer(const uk_value *number, int64_t *integer);
/* True for any number; its value as a double goes into *real. */
UK_EXTERN(uk_bool) uk_number_real(const uk_value *number, double *real);
UK_EXTERN(uk_index) uk_list_count(const uk_value *list);
/* The element at index (borrowed), or NULL outside the list. */
UK_EXTERN(uk_value *) uk_list_get(const uk_value *list, uk_index index);
UK_EXTERN(uk_index) uk_map_count(const uk_value *map);
/* The value under key (borrowed), or NULL. */
UK_EXTERN(uk_value *) uk_map_get(const uk_value *map, const uk_value *key);
/* The index-th key in ascending order of units (borrowed), or NULL. */
UK_EXTERN(uk_value *) uk_map_key_at(const uk_value *map, uk_index index);

/* ------------------------------------------------------ the running process */

/* The process's main bundle (borrowed), or NULL when it has none. A process
 * has one when "<its executable>.bundle.json" lies beside its executable and
 * holds a JSON object (of at most 1 MiB). Found once per process: later
 * changes to the file are not seen. */
UK_EXTERN(uk_value *) uk_bundle_get_main(void);
/* The bundle's identifier, its "identifier" string (borrowed), or NULL when
 * that is missing or not a string, or the value is not a bundle. */
UK_EXTERN(uk_value *) uk_bundle_get_identifier(const uk_value *bundle);
/* A pointer to the process's program-name pointer (UTF-8): the last component
 * of argv[0] on Linux (glibc's short invocation name), the executable's file
 * name without ".exe" (in any case) on Windows, made once. Both live as long
 * as the process; the name pointer is NULL when no name can be found. */
UK_EXTERN(const char **) uk_program_name(void);

/* ----------------------------------------------------------- preferences */

/* A domain's preferences are one JSON object in "<dir>/<domain>.json", where
 * <dir> is $ULVAKIT_PREFERENCES_DIR when set and not empty, else
 * ${XDG_CONFIG_HOME:-$HOME/.config}/ulvakit/preferences on Linux (a relative
 * $XDG_CONFIG_HOME is ignored, as the XDG rules say) and
 * %APPDATA%\Ulvakit\Preferences on Windows. The domain is taken as UTF-8. An
 * empty domain, one with "/", "\" or a control character (U+0000-U+001F,
 * U+007F-U+009F), one that is not Unicode, and on Windows one with any of
 * < > : " | ? * or a device name (CON, NUL, COM1, ...) before its first dot,
 * has none: a domain never reaches a path outside <dir>. A file that is
 * missing, unreadable, not a regular file, over 1 MiB, malformed, nested
 * deeper than 256 levels or not an object holds no preferences; a key whose
 * value is null is absent. A symlink is read through to the file it names
 * (a dangling one or a loop is a missing file). Every copy reads the file
 * afresh, and never waits on a FIFO or a device in the file's place. */

/* The value stored under key in domain, as a new value; NULL when absent
 * or when the domain's file holds no preferences (see above). */
UK_EXTERN(uk_value *) uk_preferences_copy_value(const uk_value *key, const uk_value *domain);
/* All of a domain's preferences as a new map; NULL as above. */
UK_EXTERN(uk_value *) uk_preferences_copy_domain(const uk_value *domain);

typedef enum uk_status {
    UK_OK = 0,
    UK_ERROR_BAD_DOMAIN = 1,    /* the domain cannot name a preferences file */
    UK_ERROR_BAD_ARGUMENT = 2,  /* a NULL or unsuitable key or value, or a file that would exceed the limits */
    UK_ERROR_DAMAGED_FILE = 3,  /* the existing file holds no preferences (see above); left as it is */
    UK_ERROR_IO = 4,            /* the directory or file could not be made, read or written */
    UK_ERROR_NO_DIRECTORY = 5   /* no preferences directory can be determined */
} uk_status;

/* Stores value under key in domain, or removes the key when value is NULL,
 * keeping the file's other keys as they are. The file is replaced atomically
 * (a temporary file in the same directory, owner-only on Linux, flushed to
 * disk, then renamed over it); the temporary file is always a new one (made
 * exclusively, on Linux under a random name) and a symlink at the file's path
 * is replaced, never written through; the directory and its missing parents are made
 * (owner-only on Linux) when missing. A value is stored when JSON can hold
 * it: not a bundle, no unpaired surrogate, no infinite or NaN real, and the
 * file within 1 MiB and 256 levels. Removing a key that is not there changes
 * nothing and is UK_OK. */
UK_EXTERN(uk_status) uk_preferences_store(const uk_value *key, const uk_value *value, const uk_value *domain);
/* The path of a domain's file as a new text, or NULL (bad domain, no directory). */
UK_EXTERN(uk_value *) uk_preferences_copy_path(const uk_value *domain);

#ifdef __cplusplus
}
#endif

#endif
