/*
 * The log switch's decision, for the library and for a tool that writes
 * lines of its own beside the library's (tqlock) and must turn them on
 * exactly when the library turns its own on. The library caches the level
 * once per load (TQLog.h); a tool asks once for itself, untraced, so that
 * the log keeps one trace line per load of the library.
 */
#ifndef TQUTILITIES_TQLOGSWITCH_H
#define TQUTILITIES_TQLOGSWITCH_H

#include <stdint.h>

#include "TQLogWords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The level "ShouldLog" gives the program: in the main bundle identifier's
 * domain, then, only when that gives none (a missing or unrecognised
 * value), in the program name's; kTQLogLevelNone when neither does. With
 * traced non-zero, the trace line is written for every domain asked. */
int32_t TQLogLevelOfProgram(int traced);

#ifdef __cplusplus
}
#endif

#endif
