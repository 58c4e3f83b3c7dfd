/*
 * The words of the "ShouldLog" preference and the log level each gives: the
 * library's level table, and what a tool that writes the preference checks a
 * word against. The library compares a stored text with every word ignoring
 * case, whole; a boolean counts as "true" or "false", an integer as its
 * decimal text. A level above 0 turns logging on.
 */
#ifndef TQUTILITIES_TQLOGWORDS_H
#define TQUTILITIES_TQLOGWORDS_H

#include <stdint.h>

/* Log levels. Message points write when the current level is non-zero. */
enum {
    kTQLogLevelNone = 0,
    kTQLogLevelError = 1,
    kTQLogLevelWarning = 2,
    kTQLogLevelDebug = 3,
    kTQLogLevelUnresolved = 999
};

typedef struct TQLogWord {
    const char *word;
    int32_t level;
} TQLogWord;

static const TQLogWord levelStringTable[10] = {
    {"true", kTQLogLevelDebug},    {"yes", kTQLogLevelDebug},   {"1", kTQLogLevelDebug},
    {"false", kTQLogLevelNone},    {"no", kTQLogLevelNone},     {"0", kTQLogLevelNone},
    {"none", kTQLogLevelNone},     {"error", kTQLogLevelError}, {"warning", kTQLogLevelWarning},
    {"debug", kTQLogLevelDebug},
};

#endif
