// This file contains tqlock's own lines in the diagnostic log (TQLockLog.h):
// whether logging is on, the quoting, and the writing through the log client.
#include "TQLockLog.h"

#include <cstdio>

#include <Kestrum/Kestrum.h>
#include <TQLogFields.h>
#include <TQLogSwitch.h>
#include <TQLogTexts.h>

#include "OwnWaitLines.h"

#include "TQLockPlatform.h"
#include "Words.h"

namespace tqlock::lockLog {

namespace {

// Whether logging is on, asked once of the library's switch, untraced: the
// library writes its trace line when it resolves its own.
bool loggingOn()
{
    static const bool on = TQLogLevelOfProgram(0) != kTQLogLevelNone;
    return on;
}

// text in single quotes, as a POSIX shell reads it back.
std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The command from argument first on, each argument quoted.
std::string commandFrom(int first)
{
    std::string command;
    for (int index = first; index < platform::argumentCount(); ++index)
        command += (command.empty() ? "" : " ") + quoted(platform::argumentText(index));
    return command;
}

void write(const std::string &line, const TQLogDetails &details)
{
    ks_client *client = ks_client_open(nullptr, kTQLogFacility, 0);
    ks_entry *entry = ks_entry_new(KS_ENTRY_PLAIN);
    TQLogAddDetails(entry, &details);
    ks_write(client, entry, kTQLogSeverity, "%s", line.c_str());
    ks_entry_free(entry);
    ks_client_close(client);
}

TQLogDetails aboutName(const std::string &name)
{
    return TQLogDetails{name.c_str(), 0, 0, 0, 0};
}

TQLogDetails endingWait(const std::string &name, std::int64_t waitedMs, bool foundAbandoned)
{
    return TQLogDetails{name.c_str(), 1, waitedMs > 0 ? waitedMs : 0, foundAbandoned ? 1 : 0, 0};
}

}  // namespace

void running(const std::string &name, int first)
{
    if (loggingOn())
        write(kTQOwnWaitTQLockPrefix kTQOwnWaitRunning + commandFrom(first) + kTQOwnWaitHolding + quoted(name), aboutName(name));
}

void waiting(const std::string &name, const std::string &why)
{
    if (loggingOn())
        write(kTQOwnWaitTQLockPrefix kTQOwnWaitWaitingFor + quoted(name) + ": " + why, aboutName(name));
}

void abandoned(const std::string &name)
{
    if (loggingOn())
        write(kTQOwnWaitTQLockPrefix + quoted(name) + kTQOwnWaitAbandoned, aboutName(name));
}

void took(const std::string &name, std::int64_t waitedMs, bool foundAbandoned)
{
    if (loggingOn())
        write(kTQOwnWaitTQLockPrefix kTQOwnWaitTook + quoted(name) + kTQOwnWaitAfterWaiting + tqlock::seconds(waitedMs) +
                  kTQOwnWaitSeconds,
              endingWait(name, waitedMs, foundAbandoned));
}

void gaveUp(const std::string &name, bool nonblock, double seconds, int first, const std::string &why,
            std::int64_t waitedMs, bool foundAbandoned)
{
    if (!loggingOn())
        return;
    char how[48] = "-n";
    if (!nonblock)
        std::snprintf(how, sizeof how, "-w %g", seconds);
    write(kTQOwnWaitTQLockPrefix kTQOwnWaitGaveUpOn + quoted(name) + " (" + how + kTQOwnWaitNotRunning + commandFrom(first) +
              ": " + why,
          endingWait(name, waitedMs, foundAbandoned));
}

std::string heldBy(std::uint32_t process, const std::string &command)
{
    if (process == 0)
        return "held by another process";
    std::string why = kTQOwnWaitHeldByProcess + std::to_string(process);
    return command.empty() ? why : why + " (its command: " + command + ")";
}

}  // namespace tqlock::lockLog
