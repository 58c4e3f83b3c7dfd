/*
 * The fields that the entries of the facility "TQLog" carry beside their
 * text, so that a reader pairs and times them without parsing the text:
 * every entry about one mutex names it, and an entry that ends a wait tells
 * how long the wait took and whether it found the mutex abandoned. The texts
 * stay as they are; a reader that ignores the fields sees the same log.
 * Written by the library and by tqlock (for its own waits); each field has
 * a key in the store and a name in the journal, given here once.
 */
#ifndef TQUTILITIES_TQLOGFIELDS_H
#define TQUTILITIES_TQLOGFIELDS_H

#include <stdint.h>

#include <Kestrum/Kestrum.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The mutex's name as the caller gave it, UTF-8 (a text). */
#define kTQLogFieldMutex "mutex"
#define kTQLogJournalMutex "TQ_MUTEX"
/* How long the call waited, in milliseconds by a monotonic clock (an integer). */
#define kTQLogFieldWaitedMs "waitedMs"
#define kTQLogJournalWaitedMs "TQ_WAITED_MS"
/* Whether the wait found the mutex abandoned (a boolean). */
#define kTQLogFieldAbandoned "abandoned"
#define kTQLogJournalAbandoned "TQ_ABANDONED"

/* What one entry says beside its text. Plain data, filled by the writer of
 * the line. */
typedef struct TQLogDetails {
    const char *mutex;  /* the name, UTF-8; NULL when the entry is about no one mutex */
    int endsWait;       /* non-zero: the entry ends a wait, and waitedMs and abandoned go with it */
    int64_t waitedMs;
    int abandoned;
    int quiet;          /* written whether or not logging is on (the trace line): a lost entry goes unsaid */
} TQLogDetails;

/* Adds the fields of details to the entry object, in the order above (the
 * mutex, then waitedMs and abandoned); nothing for NULL details. */
void TQLogAddDetails(ks_entry *entry, const TQLogDetails *details);

#ifdef __cplusplus
}
#endif

#endif
