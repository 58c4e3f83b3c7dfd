// This file specifies tqlock's own lines in the diagnostic log: what it runs,
// its own waits (with -v or -w tqlock waits for NAME itself, and the
// library then retains it at once), an abandoned NAME it found, and a
// give-up of -n or -w, so that the log shows every wait, a skipped job and
// which job a holder's lines belong to. They are written, as the library's
// are, under the facility "TQLog" at severity 5, and only when the program's
// "ShouldLog" turns logging on (asked once of the library's switch,
// TQLogSwitch.h, which reads the main bundle identifier's domain and then
// the program name's; untraced, so that the trace line stays the library's). Texts are UTF-8; arguments and NAME are quoted as a
// POSIX shell quotes them ('it'\''s). Every line carries NAME as the field
// "mutex", as the library's lines do (TQLogFields.h); "took" and "gave up",
// which end a wait, carry "waitedMs" (since tqlock began to take NAME) and
// "abandoned".
#pragma once

#include <cstdint>
#include <string>

namespace tqlock::lockLog {

// "tqlock: running 'COMMAND' 'ARG'... holding 'NAME'": the command (the
// arguments from index first on) that tqlock now runs holding NAME.
void running(const std::string &name, int first);

// "tqlock: waiting for 'NAME': WHY", when tqlock begins to wait for NAME
// itself, WHY as in gaveUp.
void waiting(const std::string &name, const std::string &why);

// "tqlock: 'NAME' was abandoned: its work may be half done", when tqlock's
// own wait found NAME abandoned.
void abandoned(const std::string &name);

// "tqlock: took 'NAME' after waiting 1.25 s", when tqlock's own wait took
// NAME after waiting or found it abandoned; the library's line that follows
// retains it at once.
void took(const std::string &name, std::int64_t waitedMs, bool foundAbandoned);

// "tqlock: gave up on 'NAME' (HOW): not running 'COMMAND' 'ARG'...: WHY",
// where HOW is the option, "-n" (nonblock) or "-w SECONDS", and WHY says who
// holds NAME: "held by process 4242 (its command: sync --all)", "held by
// process 4242", "held by another process" (a holder the platform cannot
// tell), or "the processes of its last holder still run". The command starts
// at index first.
void gaveUp(const std::string &name, bool nonblock, double seconds, int first, const std::string &why,
            std::int64_t waitedMs, bool foundAbandoned);

// WHY for a holder: its process id (0 when the platform cannot tell) and
// its command line ("" when it cannot be read).
std::string heldBy(std::uint32_t process, const std::string &command);

}  // namespace tqlock::lockLog
