/*
 * This file gives the lines that the Python module writes in the diagnostic
 * log for a wait it makes itself (a lock with a timeout, or one that tries
 * once): the platform's own call waits, and the library then retains the
 * name at once, so the library's lines would say the call waited 0 ms. The
 * lines take tqlock's shape for its own waits; tqlog reads them back, and
 * python/tqutilities/_log.py copies them (tests/python/test_mirrors.py
 * compares the copy with this file). Each line is PREFIX then one of:
 *
 *   WAITING_FOR 'NAME': WHY                      the wait begins
 *   'NAME' ABANDONED                             the wait found NAME abandoned
 *   TOOK 'NAME' AFTER_WAITING S SECONDS          the wait took NAME
 *   GAVE_UP_ON 'NAME' AFTER_WAITING S SECONDS: WHY   the wait timed out
 *
 * NAME is quoted as a POSIX shell quotes it ('it'\''s), S is seconds with two
 * decimals, WHY says who holds NAME ("held by process 4242 for 3 s", with
 * " (its command: ...)" when the command line can be read, or "held by
 * another process"). Every line carries the field "mutex"; "took" and "gave
 * up", which end the wait, carry "waitedMs" and "abandoned" too
 * (TQUtilities/words/TQLogFields.h).
 */
#ifndef TQTOOLS_OWNWAITLINES_H
#define TQTOOLS_OWNWAITLINES_H

#define kTQOwnWaitPythonPrefix "python: "
#define kTQOwnWaitWaitingFor "waiting for "
#define kTQOwnWaitAbandoned " was abandoned: its work may be half done"
#define kTQOwnWaitTook "took "
#define kTQOwnWaitGaveUpOn "gave up on "
#define kTQOwnWaitAfterWaiting " after waiting "
#define kTQOwnWaitSeconds " s"

#endif
