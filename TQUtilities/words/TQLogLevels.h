/*
 * The level that a stored "ShouldLog" value gives, for the library's switch
 * and for a tool that must know, as the library would, whether logging is on
 * (tqlock's own lines). Values are Ulvakit's.
 */
#ifndef TQUTILITIES_TQLOGLEVELS_H
#define TQUTILITIES_TQLOGLEVELS_H

#include <stdint.h>

#include <Ulvakit/Ulvakit.h>

#include "TQLogWords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The level of a word of the level table (ignoring case), or kTQLogLevelUnresolved. */
int32_t TQLogLevelFromString(const uk_value *value);
/* The level of a stored value: a text by the table; a boolean as the word
 * "true" or "false" and an integer as its decimal text would give; anything
 * else, and NULL, kTQLogLevelUnresolved. */
int32_t TQLogLevelOfValue(const uk_value *value);

#ifdef __cplusplus
}
#endif

#endif
