/*
 * What the library writes in the diagnostic log, given once: the facility
 * and severity of its entries, the text of every line, and the schedule of
 * waits that its back-off lines tell. The library formats the lines from
 * the formats below; a tool that writes beside it (tqlock) takes the
 * facility, severity and schedule from here, and a reader of the log
 * (tqlog) matches the lines by the same texts. The texts are kept exactly
 * as they have always been written, odd spacing included: readers of old
 * logs depend on them.
 *
 * Formats are in the object framework's format language (%lu an unsigned
 * long, %s a UTF-8 text, %S a NUL-terminated UTF-16 name, %@ an object).
 */
#ifndef TQUTILITIES_TQLOGTEXTS_H
#define TQUTILITIES_TQLOGTEXTS_H

/* Every entry's facility and severity (a notice). */
#define kTQLogFacility "TQLog"
#define kTQLogSeverity 5

/* The preference that turns logging on, in the application's domain. */
#define kTQLogPreferenceKey "ShouldLog"

/* The schedule: the first wait, doubled after each wait that timed out or
 * found the mutex abandoned; no wait of the ceiling or longer is started. */
#define kTQLogFirstWaitMs 2000
#define kTQLogWaitCeilingMs 300000

/* The lines begin with the name of the function that writes them. */
#define kTQLogRetainName "TQLocalDatabaseRetain"
#define kTQLogReleaseName "TQLocalDatabaseRelease"

/* The mutex was retained; the name follows. */
#define kTQLogRetainedPrefix kTQLogRetainName ": retained local database mutex: "
#define kTQLogRetainedFormat kTQLogRetainedPrefix "%S"

/* The mutex was given back. */
#define kTQLogReleased kTQLogReleaseName ": released local database mutex"

/* A release failed: the error code, then one of the reasons below or "". */
#define kTQLogReleaseFailedFormat kTQLogReleaseName ": failed to release local database mutex. Error: %lu%s"
#define kTQLogReleaseNotOwner " (this thread does not own the mutex)"
#define kTQLogReleaseNotOpen " (the handle is not open)"

/* A wait timed out: the seconds of the next wait. */
#define kTQLogBackoffPrefix "Could not acquire  mutex, backing off for "
#define kTQLogBackoffSuffix " seconds"
#define kTQLogBackoffFormat kTQLogBackoffPrefix "%lu" kTQLogBackoffSuffix

/* A wait found the mutex abandoned. */
#define kTQLogAbandoned "Got WAIT_ABANDONED while trying to acquire the mutex. This could indicate a problem. Trying again."

/* A wait failed: the error code. */
#define kTQLogWaitFailedPrefix "Wait failed.  Error: "
#define kTQLogWaitFailedFormat kTQLogWaitFailedPrefix "%lu. Failing Sync"

/* The mutex could not be created or opened: the error code. */
#define kTQLogCreationFailedPrefix "Failed to create Sync Mutex. Error: "
#define kTQLogCreationFailedFormat kTQLogCreationFailedPrefix "%lu. Failing Sync"

/* The schedule ended with no wait left below the ceiling. */
#define kTQLogCeiling "Max wait time exceeded. Failing the sync"

/* The switch's trace line, once per load: the domain, then the stored value
 * (or "(null)"). */
#define kTQLogTracePrefix "defaults key " kTQLogPreferenceKey " in domain "
#define kTQLogTraceFormat kTQLogTracePrefix "%@ is %@"

#ifdef __cplusplus
/* What follows from the schedule, for the tools. */
namespace tqlogtexts {

/* The seconds the first back-off line tells (the wait after the first). */
constexpr long kFirstBackoffSeconds = 2L * kTQLogFirstWaitMs / 1000;

/* The wait after the last one started: the seconds the last back-off line
 * tells, though that wait is never started. */
constexpr long lastBackoffMs()
{
    long wait = kTQLogFirstWaitMs;
    while (wait < kTQLogWaitCeilingMs)
        wait *= 2;
    return wait;
}
constexpr long kLastBackoffSeconds = lastBackoffMs() / 1000;

/* The whole schedule: every wait started, added up (510 s). */
constexpr long scheduleMs()
{
    long total = 0;
    for (long wait = kTQLogFirstWaitMs; wait < kTQLogWaitCeilingMs; wait *= 2)
        total += wait;
    return total;
}
constexpr long kScheduleMs = scheduleMs();

}  // namespace tqlogtexts
#endif

#endif
