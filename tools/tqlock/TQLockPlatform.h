// This file specifies what tqlock's portable part (TQLock.cpp) needs from the
// platform: its command line and output, the named mutex taken with the
// platform's own calls, the turn that orders a killed holder's processes
// before the next taker's command, one child process, and what the platform
// can tell about a name's holder.
//
// Each platform file implements every function below and holds the program's
// entry point (main, or wmain on Windows), which records the command line and
// returns tqlock::run(). Arguments are counted from the first one after the
// program's own name. Only the platform file sees the command line in its
// native form, so the command's arguments reach it unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqlock {

// ------------------------------------------------------------ portable part

// The whole program, once the entry point has recorded the command line;
// returns tqlock's exit status.
int run();

// ------------------------------------------------------------ platform part

namespace platform {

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

// Milliseconds on a clock that only goes forward.
std::int64_t monotonicMs();

// ------------------------------------------------------------ the name

// Creates or opens the named mutex with the platform's own call, not owned.
// Null, with error the platform's code (the Windows values on both), when it
// is refused.
void *openName(const std::u16string &name, std::uint32_t &error);

enum class Take { taken, abandoned, held, failed };
// Waits up to milliseconds (0 only tries) for the calling thread to own the
// mutex. taken and abandoned: it owns it once; held: the time passed; failed:
// error is the platform's code.
Take takeName(void *handle, std::uint32_t milliseconds, std::uint32_t &error);
// Gives up one hold of the calling thread.
void releaseName(void *handle);
void closeName(void *handle);

// What the platform can tell about a name's mutex without taking it.
struct Holding {
    enum State { unknown, free, held, abandoned } state = unknown;
    bool global = false;
    std::string name;              // as the user spelt it (after the prefix), UTF-8
    std::uint32_t process = 0;     // the holder's process id, 0 when it cannot be told
    std::string command;           // the holder's command line, when it can be read
    std::uint64_t heldMs = 0;      // how long the holder has held it
    bool waiters = false;          // some thread waits for it
    std::uint32_t error = 0;       // unknown: why, as the platform's code
};
// The reading of one name; state unknown where the platform cannot tell.
Holding inspectName(const std::u16string &name);
// Whether this platform can read who holds a mutex at all.
bool canList();
// Every name of this user and the machine's global ones this user can read,
// in name order; false with error when they cannot be read.
bool listNames(std::vector<Holding> &names, std::uint32_t &error);

// ------------------------------------------------------------ the turn

// Called before tqlock starts to take the name: notes what it needs to know
// of the name's present holder for the turn (on Windows, its job).
void beforeTaking(const std::u16string &name);

enum class Turn { taken, busy, interrupted, failed };
// Called while holding the mutex (after deferInterrupts): waits until no
// process of the name's previous holder runs any more, at most milliseconds
// (0 only tries), and makes the command's processes hold the turn from now on.
// busy: they still run; interrupted: an interrupt came first; failed: reason
// in words. waited tells whether it had to wait.
Turn takeTurn(const std::u16string &name, std::int64_t milliseconds, bool &waited, std::string &reason);
// Gives up tqlock's own part of the turn (the command's processes have
// ended), if it has one.
void giveTurnBack();

// ------------------------------------------------------------ the command

// From here on interrupts no longer end tqlock (which holds the mutex now):
// they are kept for the command.
void deferInterrupts();

struct CommandStart {
    enum Outcome { started, notFound, notExecutable, interrupted } outcome = notFound;
    // notFound and notExecutable: why, in words.
    std::string reason;
    // interrupted: the status that the interrupt gives (128 + N for signal N).
    int interruptStatus = 0;
};
// Starts arguments first.. as a command with its arguments (after
// deferInterrupts), searching PATH for the command when it names no directory,
// without a shell, inheriting tqlock's environment, working directory and
// standard streams, the turn, and no descriptor or handle of the mutex. The
// command and the processes it starts form one group (a process group on
// Linux, a job on Windows) that ends when tqlock ends, however it ends. An
// interrupt deferred before the start gives `interrupted` and no command.
CommandStart startCommand(int first);

struct CommandEnd {
    bool signalled = false;  // ended by a signal (value is its number) rather than by exiting
    unsigned long value = 0; // the exit status or code, or the signal's number
};
// Waits for the started command to end, passing each interrupt that arrives
// meanwhile on to it, then ends whatever the command left running in its
// group.
CommandEnd waitCommand();

}  // namespace platform

}  // namespace tqlock
