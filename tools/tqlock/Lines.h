// This file specifies tqlock's lines: those on standard error (TQLock.cpp),
// and the table or JSON of --list (List.cpp).
#pragma once

#include <string>

#include "Options.h"
#include "TQLockPlatform.h"

namespace tqlock {

// "tqlock: LINE" on standard error, made printable.
void say(const std::string &line);
// The usage message for problem on standard error; returns kExitUsage.
int usageError(const std::string &problem);
// "held by process 1234 for 3 s", or "held by another process" where the
// platform cannot tell.
std::string heldBy(const platform::Holding &holding);
// "tqlock: holder of NAME: COMMAND" within 80 columns, where the platform
// can tell the holder's command line.
void sayHolderCommand(const platform::Holding &holding, const std::string &name);

// --list (and the hidden --names): the named mutexes in columns or as JSON;
// returns tqlock's exit status.
int list(const Request &request);

}  // namespace tqlock
