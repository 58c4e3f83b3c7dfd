/*
 * The diagnostic log: the switch that decides once per load whether the
 * library writes, and the writer that sends one formatted text to the system
 * log under the facility "TQLog" at severity 5.
 */
#ifndef TQUTILITIES_TQLOG_H
#define TQUTILITIES_TQLOG_H

#include <stdarg.h>
#include <stdint.h>

#include "TQFramework.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The log levels, levelStringTable (the words of "ShouldLog") and the level
 * of a stored value. */
#include "TQLogLevels.h"

/* --- switch --- */

/* The cached level, resolved from the "ShouldLog" preference on first use
 * (main bundle identifier's domain, then the program name's). Never
 * kTQLogLevelUnresolved. */
int32_t TQLogCurrentLevel(void);
/* Whether the switch may turn out to be on: the level is on, or not yet
 * resolved. Resolves nothing, so a call may ask it before its first line. */
int TQLogMayBeOn(void);
/* The level that "ShouldLog" in domain gives, or kTQLogLevelUnresolved when absent or
 * unrecognised. Writes the trace line without asking the switch. */
int32_t TQLogLevelForDomain(const uk_value *domain);
/* TQLogLevelFromString and TQLogLevelOfValue are in TQLogLevels.h. */
/* The search the cached level comes from, traced or not. */
#include "TQLogSwitch.h"

/* --- writer --- */

/* The fields an entry carries beside its text (TQLogDetails, the mutex and
 * the wait) are in TQLogFields.h. Each writer below takes details, or NULL
 * for an entry with none, as the plain forms write. */
#include "TQLogFields.h"

/* Formats with the framework's format language and writes one entry. */
void TQLogMessage(const uk_value *format, ...);
void TQLogMessageV(const uk_value *format, va_list args);
void TQLogMessageWith(const TQLogDetails *details, const uk_value *format, ...);
void TQLogMessageWithV(const TQLogDetails *details, const uk_value *format, va_list args);
/* Converts one framework string to UTF-8 and writes it; nothing for an empty string. */
void TQLogWriteString(const uk_value *message);
void TQLogWriteStringWith(const TQLogDetails *details, const uk_value *message);
/* Writes one NUL-terminated UTF-8 text, opening and closing a log client for it. */
void TQLogWriteUTF8(const char *text);
void TQLogWriteUTF8With(const TQLogDetails *details, const char *text);

#ifdef __cplusplus
}
#endif

#endif
