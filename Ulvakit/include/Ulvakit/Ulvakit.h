/*
 * Ulvakit: the object framework's C interface.
 *
 * Values are immutable, reference-counted objects shared freely across
 * threads. A missing value is NULL. Ownership follows the operation's name:
 * what a *_create or *_copy operation returns belongs to the caller, who gives
 * it up with uk_value_drop; what a *_get operation or uk_text_literal returns
 * is borrowed and never dropped. Lengths, indexes and byte counts are 32-bit;
 * strings ("texts") are counted in 16-bit (UTF-16) units.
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

/* Allocators: NULL is the default allocator (the C heap). UK_ALLOCATOR_NONE
 * allocates nothing and frees nothing; pass it as a deallocator to say that
 * the framework must never free the caller's bytes. */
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

/* Takes one more reference; returns its argument. NULL is ignored. */
UK_EXTERN(uk_value *) uk_value_hold(uk_value *value);
/* Gives up one reference; the value is freed with its last one. NULL is ignored. */
UK_EXTERN(void) uk_value_drop(uk_value *value);
/* The kind of a value; 0 for NULL. */
UK_EXTERN(uk_kind) uk_value_kind(const uk_value *value);
/* A new text describing the value: a text is itself, booleans "true" /
 * "false", numbers their decimal text, lists and maps multi-line JSON-like
 * text; "(null)" for NULL. */
UK_EXTERN(uk_value *) uk_value_copy_description(const uk_value *value);
/* A new value parsed from JSON text (UTF-8), or NULL when it is malformed. */
UK_EXTERN(uk_value *) uk_value_create_from_json(const char *json, size_t byteCount);

/* ----------------------------------------------------------------- texts */

/* A text made from a NUL-terminated UTF-8 literal that lives as long as the
 * process. Asking twice for the same literal returns the same value. Borrowed. */
UK_EXTERN(uk_value *) uk_text_literal(const char *literal);
/* A new text holding a copy of the UTF-8 bytes; NULL when they are not valid UTF-8. */
UK_EXTERN(uk_value *) uk_text_create_utf8(uk_allocator *allocator, const char *bytes, uk_index byteCount);
/* A new text holding a copy of the 16-bit units (unpaired surrogates are kept). */
UK_EXTERN(uk_value *) uk_text_create_units(uk_allocator *allocator, const uint16_t *units, uk_index unitCount);
/* A new text over the caller's bytes, which are neither copied nor freed by the
 * text unless bytesDeallocator is the default allocator (then free() at the
 * end). Only UTF-8 that is not an external representation (external = 0) is
 * accepted; invalid UTF-8 gives NULL. The bytes must outlive the text. */
UK_EXTERN(uk_value *) uk_text_create_view(uk_allocator *allocator, const uint8_t *bytes, uk_index byteCount,
                                          uk_encoding encoding, uk_bool external, uk_allocator *bytesDeallocator);
/* A new text formatted printf-style: flags "- + space # 0", width and
 * precision (also "*"), length modifiers hh h l ll j z t L, conversions
 * d i u o x X c p e E f F g G a A %, plus s (UTF-8 bytes), S (16-bit units) and
 * @ (a value's description). options must be NULL. A malformed or unknown
 * conversion gives NULL. */
UK_EXTERN(uk_value *) uk_text_create_formatted(uk_allocator *allocator, const uk_value *options,
                                               const uk_value *format, ...);
UK_EXTERN(uk_value *) uk_text_create_formatted_list(uk_allocator *allocator, const uk_value *options,
                                                    const uk_value *format, va_list arguments);
/* The number of 16-bit units of a text; 0 for NULL or a value of another kind. */
UK_EXTERN(uk_index) uk_text_length(const uk_value *text);
/* An upper bound of the bytes that unitCount units need in the encoding: 3 per
 * unit for UTF-8; 0 for 0 units, a negative count, another encoding, or a
 * bound that does not fit in 32 bits. */
UK_EXTERN(uk_index) uk_text_encoding_bound(uk_index unitCount, uk_encoding encoding);
/* Converts the units of span into buffer, whole characters only, stopping
 * before the first one that cannot be converted (an unpaired surrogate when
 * lossByte is 0; with a lossByte it is written instead) or that would not fit
 * in capacity. external must be 0 (no byte-order mark). A NULL buffer measures
 * without writing. Stores the bytes written in *bytesUsed (when non-NULL) and
 * returns the number of units converted. */
UK_EXTERN(uk_index) uk_text_export(const uk_value *text, uk_span span, uk_encoding encoding, uint8_t lossByte,
                                   uk_bool external, uint8_t *buffer, uk_index capacity, uk_index *bytesUsed);
/* Copies the units of span into buffer (span.count units); returns the count copied. */
UK_EXTERN(uk_index) uk_text_units(const uk_value *text, uk_span span, uint16_t *buffer);
/* Orders two texts by their units; with UK_COMPARE_IGNORING_CASE letters are
 * compared without regard to case (ASCII at least). UK_ORDER_SAME when equal. */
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
 * holds a JSON object. Found once per process. */
UK_EXTERN(uk_value *) uk_bundle_get_main(void);
/* The bundle's identifier, its "identifier" string (borrowed), or NULL. */
UK_EXTERN(uk_value *) uk_bundle_get_identifier(const uk_value *bundle);
/* A pointer to the process's program-name pointer (UTF-8): the last component
 * of argv[0] on Linux, the executable's file name without ".exe" on Windows. */
UK_EXTERN(const char **) uk_program_name(void);

/* ----------------------------------------------------------- preferences */

/* A domain's preferences are one JSON object in "<dir>/<domain>.json", where
 * <dir> is $ULVAKIT_PREFERENCES_DIR when set, else
 * ${XDG_CONFIG_HOME:-$HOME/.config}/ulvakit/preferences on Linux and
 * %APPDATA%\Ulvakit\Preferences on Windows. A domain with "/", "\" or a
 * control character has none. */

/* The value stored under key in domain, as a new reference; NULL when absent
 * or when the file is missing, unreadable, over 1 MiB, malformed or not an object. */
UK_EXTERN(uk_value *) uk_preferences_copy_value(const uk_value *key, const uk_value *domain);
/* All of a domain's preferences as a new map; NULL as above. */
UK_EXTERN(uk_value *) uk_preferences_copy_domain(const uk_value *domain);

typedef enum uk_status {
    UK_OK = 0,
    UK_ERROR_BAD_DOMAIN = 1,    /* the domain cannot name a preferences file */
    UK_ERROR_BAD_ARGUMENT = 2,  /* a NULL or unsuitable key or value */
    UK_ERROR_DAMAGED_FILE = 3,  /* the existing file is malformed or too large; left as it is */
    UK_ERROR_IO = 4,            /* the directory or file could not be made, read or written */
    UK_ERROR_NO_DIRECTORY = 5   /* no preferences directory can be determined */
} uk_status;

/* Stores value under key in domain, or removes the key when value is NULL,
 * keeping the file's other keys. The file is replaced atomically (a temporary
 * file, then a rename); the directory is made when missing. */
UK_EXTERN(uk_status) uk_preferences_store(const uk_value *key, const uk_value *value, const uk_value *domain);
/* The path of a domain's file as a new text, or NULL (bad domain, no directory). */
UK_EXTERN(uk_value *) uk_preferences_copy_path(const uk_value *domain);

#ifdef __cplusplus
}
#endif

#endif
