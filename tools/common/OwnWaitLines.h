/*
 * This file gives the lines that tqlock and the Python module write in the
 * diagnostic log for the waits they make themselves, beside the library's
 * own: tqlock's -v and -w, and a Python lock with a timeout or one that tries
 * once, wait with the platform's own call, and the library then retains the
 * name at once, so the library's lines alone would say the call waited 0 ms.
 * tqlog reads them back, and python/tqutilities/_log.py copies the Python
 * module's (tests/python/test_mirrors.py compares the copy with this file).
 * Each line is a prefix (tqlock's or Python's) then one of:
 *
 *   WAITING_FOR 'NAME': WHY                      the wait begins
 *   'NAME' ABANDONED                             the wait found NAME abandoned
 *   TOOK 'NAME' AFTER_WAITING S SECONDS          the wait took NAME
 *   GAVE_UP_ON 'NAME' AFTER_WAITING S SECONDS: WHY   Python's wait timed out
 *   GAVE_UP_ON 'NAME' (HOW): NOT_RUNNING COMMAND: WHY   tqlock's -n or -w gave up
 *   RUNNING COMMAND HOLDING 'NAME'               tqlock runs its command
 *
 * NAME and the command's words are quoted as a POSIX shell quotes them
 * ('it'\''s), S is seconds with two decimals, HOW is "-n" or "-w SECONDS",
 * WHY says who holds NAME ("held by process 4242 for 3 s", with " (its
 * command: ...)" when the command line can be read, or "held by another
 * process"). Every line carries the field "mutex"; "took" and "gave up",
 * which end the wait, carry "waitedMs" and "abandoned" too
 * (TQUtilities/words/TQLogFields.h).
 */
#ifndef TQTOOLS_OWNWAITLINES_H
#define TQTOOLS_OWNWAITLINES_H

#define kTQOwnWaitTQLockPrefix "tqlock: "
#define kTQOwnWaitPythonPrefix "python: "
#define kTQOwnWaitWaitingFor "waiting for "
#define kTQOwnWaitAbandoned " was abandoned: its work may be half done"
#define kTQOwnWaitTook "took "
#define kTQOwnWaitGaveUpOn "gave up on "
#define kTQOwnWaitAfterWaiting " after waiting "
#define kTQOwnWaitSeconds " s"
#define kTQOwnWaitNotRunning "): not running "
#define kTQOwnWaitRunning "running "
#define kTQOwnWaitHolding " holding "
#define kTQOwnWaitHeldByProcess "held by process "

#endif
