// This file specifies what tqlock's portable part (TQLock.cpp) needs from the
// platform: its command line, its output, and one child process.
//
// Each platform file implements every function below and holds the program's
// entry point (main, or wmain on Windows), which records the command line and
// returns tqlock::run(). Arguments are counted from the first one after the
// program's own name. Only the platform file sees the command line in its
// native form, so the command's arguments reach it unchanged.
#pragma once

#include <string>

namespace tqlock {

// ------------------------------------------------------------ portable part

// The whole program, once the entry point has recorded the command line;
// returns tqlock's exit status.
int run();

// Converts UTF-8 to UTF-16. False, with units unspecified, for bytes that are
// not UTF-8: stray or missing continuation bytes, overlong forms, surrogates,
// values above U+10FFFF.
bool utf16FromUtf8(const std::string &bytes, std::u16string &units);

// ------------------------------------------------------------ platform part

// The number of arguments after the program's name.
int argumentCount();
// Argument index as UTF-8, for options and messages (characters the platform
// cannot convert become U+FFFD).
std::string argumentText(int index);
// Argument index as a mutex name in UTF-16; false when it is not valid text
// in the encoding the platform's command line uses.
bool argumentName(int index, std::u16string &name);

// Writes UTF-8 text to standard output (toError false) or standard error.
void writeText(bool toError, const std::string &text);

// From here on interrupts no longer end tqlock (which holds the mutex now):
// they are kept for the command.
void deferInterrupts();

struct CommandStart {
    enum Outcome { started, notFound, notExecutable, interrupted } outcome = notFound;
    // notFound and notExecutable: why, in words; interrupted: the signal's number.
    std::string reason;
    int signal = 0;
};
// Starts arguments first.. as a command with its arguments (after
// deferInterrupts), searching PATH for the command when it names no directory,
// without a shell, inheriting tqlock's environment, working directory and
// standard streams, and none of the lock's descriptors or handles. An
// interrupt deferred before the start gives `interrupted` and no command.
CommandStart startCommand(int first);

struct CommandEnd {
    bool signalled = false;  // ended by a signal (value is its number) rather than by exiting
    unsigned long value = 0; // the exit status or code, or the signal's number
};
// Waits for the started command to end, passing each interrupt that arrives
// meanwhile on to it.
CommandEnd waitCommand();

}  // namespace tqlock
