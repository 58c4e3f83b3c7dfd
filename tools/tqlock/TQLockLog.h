// This file specifies tqlock's own lines in the diagnostic log: what it runs,
// and a give-up of -n or -w, so that the log shows a skipped job and which
// job a holder's lines belong to. They are written, as the library's are,
// under the facility "TQLog" at severity 5, and only when the program's
// "ShouldLog" turns logging on (read once, as the library reads it, in the
// main bundle identifier's domain and then the program name's, without the
// library's trace line). Texts are UTF-8; arguments and NAME are quoted as a
// POSIX shell quotes them ('it'\''s').
#pragma once

#include <cstdint>
#include <string>

namespace tqlock::lockLog {

// "tqlock: running 'COMMAND' 'ARG'... holding 'NAME'": the command (the
// arguments from index first on) that tqlock now runs holding NAME.
void running(const std::string &name, int first);

// "tqlock: gave up on 'NAME' (HOW): not running 'COMMAND' 'ARG'...: WHY",
// where HOW is the option, "-n" (nonblock) or "-w SECONDS", and WHY says who
// holds NAME: "held by process 4242 (its command: sync --all)", "held by
// process 4242", "held by another process" (a holder the platform cannot
// tell), or "the processes of its last holder still run". The command starts
// at index first.
void gaveUp(const std::string &name, bool nonblock, double seconds, int first, const std::string &why);

// WHY for a holder: its process id (0 when the platform cannot tell) and
// its command line ("" when it cannot be read).
std::string heldBy(std::uint32_t process, const std::string &command);

}  // namespace tqlock::lockLog
