// This file specifies what tqlock's portable part needs from the platform
// besides the kernel seam (TQKernel.h) and the command group
// (CommandGroup.h): the command line and output, the width of a character,
// and what the platform can tell about a name's holder. Its clock is the
// kernel seam's (tqKernelMonotonicMs), so that its waits and the library's
// are timed alike.
//
// Each platform's Platform.cpp implements it and holds the program's entry
// point (main, or wmain on Windows), which records the command line and
// returns tqlock::run(). Arguments are counted from the first one after the
// program's own name. Only the platform files see the command line in its
// native form, so the command's arguments reach it unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqlock {

// The whole program, once the entry point has recorded the command line;
// returns tqlock's exit status.
int run();

namespace platform {

// The number of arguments after the program's name.
int argumentCount();
// Argument index as UTF-8, for options and messages (on Linux its bytes as
// they are; on Windows characters that cannot be converted become U+FFFD).
std::string argumentText(int index);
// Argument index as a mutex name in UTF-16; false when it is not valid text
// in the encoding the platform's command line uses.
bool argumentName(int index, std::u16string &name);

// Writes UTF-8 text to standard output (toError false) or standard error.
void writeText(bool toError, const std::string &text);

// The display columns of one character (0, 1 or 2).
std::size_t characterWidth(char32_t codePoint);

// A name's scope as the platform reads its prefix, and the rest of the name
// after it. On Linux NamedMutex's own parse (nm_name_scope): "Global\" is
// machine-wide, and "Local\NAME", "Session\NAME" and "NAME" are one object
// of the user's. On Windows the kernel reads the prefix itself; tqlock knows
// "Global\" and "Local\" for its job's name and its words, and keeps any
// other name whole ("Session\NAME" is a namespace of its own there).
struct ScopedName {
    bool global = false;
    std::u16string rest;
};
ScopedName scopeOf(const std::u16string &name);

// The platform's own words for why it refused the name that this thread
// last opened, with error (the kernel seam's code): on Linux NamedMutex's
// reason for an object of another layout, build or PID namespace, or one
// being replaced (error 11), and a refusal of a whole scope in a user
// namespace (error 5). Empty where it has none, or none beyond the code's.
std::string refusalWords(std::uint32_t error, bool global);

// ------------------------------------------------------------ reading

// What the platform can tell about a name's mutex without taking it.
struct Holding {
    enum State { unknown, free, held, abandoned } state = unknown;
    bool global = false;
    std::string name;                   // as the user spelt it (after the prefix), UTF-8
    std::uint32_t process = 0;          // the holder's process id, 0 when it cannot be told
    std::vector<std::string> command;   // the holder's arguments, when they can be read
    std::uint64_t heldMs = 0;           // how long the holder has held it
    // Who waits: tqlocks that wait say so (waiting, their process ids); the
    // kernel's own mark also counts waiters of other programs but stays
    // until the next release, so alone it is only "perhaps".
    enum Waiters { none, some, perhaps } waiters = none;
    std::vector<std::uint32_t> waiting;
    std::uint32_t error = 0;            // unknown: why, as the platform's code
    std::string reason;                 // unknown: the platform's own words for it, when it has them
};
// The reading of one name; state unknown where the platform cannot tell.
Holding inspectName(const std::u16string &name);
// Whether this platform can read who holds a mutex at all.
bool canList();
// Every name of this user and the machine's global ones this user can read,
// in name order; false with error when they cannot be read.
bool listNames(std::vector<Holding> &names, std::uint32_t &error);

}  // namespace platform

}  // namespace tqlock
