// This file specifies the command group: the command and every process it
// starts, run as one group (a process group led by a keeper on Linux, a job
// object on Windows) that ends when tqlock ends, however it ends, and the
// turn that starts a holder's command only once the previous holder's group
// has ended. Each platform's CommandGroup.cpp implements it.
//
// Its calls come in this order, once each, except awaitTurn, which may be
// repeated while it says busy:
//   1. CommandGroup(name)   before tqlock starts to take NAME
//   2. holdInterrupts()     NAME is held: interrupts are kept for the command
//   3. awaitTurn(...)       the previous holder's group has ended
//   4. start(first)         the command starts in the group
//   5. wait()               interrupts are passed on until the command ends;
//                           what it left running is ended, in its group
//                           or not
//   6. giveTurnBack()       tqlock's own part of the turn is given up (the
//                           destructor does it too, and ends a group still running)
// tqlock gives up at any step by destroying the group.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tqlock {

enum class Turn { taken, busy, interrupted, failed };

struct CommandStart {
    enum Outcome { started, notFound, notExecutable, interrupted } outcome = notFound;
    // notFound and notExecutable: why, in words.
    std::string reason;
    // interrupted: the status that the interrupt gives (128 + N for signal N).
    int interruptStatus = 0;
};

struct CommandEnd {
    bool signalled = false;  // ended by a signal (value is its number) rather than by exiting
    unsigned long value = 0; // the exit status or code, or the signal's number
};

class CommandGroup {
public:
    // 1. Notes what the turn needs before tqlock starts to take NAME: on
    // Linux this tqlock's mark that it waits for NAME (which --list reads),
    // on Windows NAME's job, made or opened, so that a killed holder's
    // processes stay for tqlock to end.
    explicit CommandGroup(const std::u16string &name);
    ~CommandGroup();
    CommandGroup(const CommandGroup &) = delete;
    CommandGroup &operator=(const CommandGroup &) = delete;

    // 2. From here on interrupts no longer end tqlock (which holds the mutex
    // now): they are kept for the command.
    void holdInterrupts();

    // 3. Waits until no process of the name's previous holder runs any more,
    // at most milliseconds (0 only tries), and makes the command's processes
    // hold the turn from now on. busy: they still run; interrupted: an
    // interrupt came first; failed: reason in words. waited tells whether it
    // had to wait.
    Turn awaitTurn(std::int64_t milliseconds, bool &waited, std::string &reason);

    // 4. Starts arguments first.. as a command with its arguments, searching
    // PATH for it when it names no directory, without a shell, inheriting
    // tqlock's environment, working directory and standard streams, the
    // turn, and no descriptor or handle of the mutex. An interrupt held
    // before the start gives `interrupted` and no command.
    CommandStart start(int first);

    // 5. Waits for the started command to end, passing each interrupt that
    // arrives meanwhile on to it, then ends whatever it left running: in its
    // group, and (on Linux) what left the group, such as a daemon.
    CommandEnd wait();

    // 6. Gives up tqlock's own part of the turn (the command's processes
    // have ended), if it has one.
    void giveTurnBack();

private:
    struct Parts;  // the platform's
    std::unique_ptr<Parts> parts_;
};

}  // namespace tqlock
