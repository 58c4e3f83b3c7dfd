// This file is tqlock's portable part: it reads the command line, takes the
// named local-database mutex through the TQUtilities library, runs the command
// while holding it, gives it back, and exits with the command's status.
#include <string>

#include "TQLockPlatform.h"
#include "TQUtilities/TQUtilities.h"

#ifndef TQLOCK_VERSION
#define TQLOCK_VERSION "unknown"
#endif

namespace tqlock {

namespace {

// tqlock's own exit statuses: those of <sysexits.h> for a usage error and for a
// resource that is not available, and the shells' for a command that cannot run.
constexpr int kExitUsage = 64;
constexpr int kExitNotAcquired = 75;
constexpr int kExitNotExecutable = 126;
constexpr int kExitNotFound = 127;
constexpr int kExitSignalBase = 128;

const char kUsage[] = "usage: tqlock [--help | --version] [--] NAME COMMAND [ARG...]\n";

const char kHelp[] =
    "usage: tqlock [--help | --version] [--] NAME COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND with its arguments while holding the local-database mutex\n"
    "NAME, which all processes that use the same NAME take in turn. tqlock waits\n"
    "for NAME as the TQUtilities library does (2 s, then 4 s, 8 s and so on, at\n"
    "most 510 s in all), finds COMMAND on PATH without a shell, gives NAME back\n"
    "when COMMAND has ended, and exits with COMMAND's exit status (128 + N when\n"
    "signal N ended it). Interrupts that arrive meanwhile (SIGINT, SIGTERM,\n"
    "SIGHUP) are passed on to COMMAND.\n"
    "\n"
    "A plain NAME or \"Local\\NAME\" is shared by this user's processes (by the\n"
    "session's on Windows), \"Global\\NAME\" by all processes of the machine.\n"
    "\n"
    "Exit statuses of tqlock itself:\n"
    "  64   usage error, also a NAME that is not valid UTF-8\n"
    "  75   could not acquire NAME (it stayed held, or the system refused the name)\n"
    "  126  COMMAND was found but could not be run\n"
    "  127  COMMAND was not found\n"
    "\n"
    "Diagnostic log: ulvakit-defaults write tqlock ShouldLog yes\n";

int usageError(const std::string &problem)
{
    writeText(true, "tqlock: " + problem + "\n" + kUsage);
    return kExitUsage;
}

int exitStatusOf(const CommandEnd &end)
{
    if (end.signalled)
        return kExitSignalBase + static_cast<int>(end.value);
    // Windows exit codes are 32-bit; they pass through whole.
    return static_cast<int>(end.value);
}

// Runs the command while the mutex is held; returns tqlock's exit status.
int runCommand(int first)
{
    CommandStart start = startCommand(first);
    switch (start.outcome) {
    case CommandStart::started:
        return exitStatusOf(waitCommand());
    case CommandStart::notFound:
        writeText(true, "tqlock: " + argumentText(first) + ": " + start.reason + "\n");
        return kExitNotFound;
    case CommandStart::notExecutable:
        writeText(true, "tqlock: " + argumentText(first) + ": " + start.reason + "\n");
        return kExitNotExecutable;
    case CommandStart::interrupted:
        break;
    }
    // Stopped before the command began: end as the interrupt would have ended it.
    return kExitSignalBase + start.signal;
}

}  // namespace

bool utf16FromUtf8(const std::string &bytes, std::u16string &units)
{
    units.clear();
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char lead = static_cast<unsigned char>(bytes[i]);
        char32_t code;
        std::size_t length;
        char32_t least;
        if (lead < 0x80) {
            units.push_back(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            code = lead & 0x1F;
            length = 2;
            least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0F;
            length = 3;
            least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            code = lead & 0x07;
            length = 4;
            least = 0x10000;
        } else {
            return false;
        }
        if (bytes.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return true;
}

int run()
{
    int count = argumentCount();
    int index = 0;
    // Options come before NAME; "--" ends them, so that a NAME may begin with '-'.
    if (index < count) {
        std::string option = argumentText(index);
        if (option == "--help" || option == "-h") {
            writeText(false, kHelp);
            return 0;
        }
        if (option == "--version") {
            writeText(false, "tqlock " TQLOCK_VERSION "\n");
            return 0;
        }
        if (option == "--")
            ++index;
        else if (option.size() > 1 && option[0] == '-')
            return usageError("unknown option " + option);
    }
    if (index >= count)
        return usageError("NAME and COMMAND are missing");
    int nameIndex = index;
    if (nameIndex + 1 >= count)
        return usageError("COMMAND is missing");

    std::u16string units;
    if (!argumentName(nameIndex, units))
        return usageError("NAME is not valid UTF-8");
    if (units.empty())
        return usageError("NAME is empty");
    // The library's unit is char16_t or wchar_t: 16 bits either way.
    std::basic_string<TQMutexNameUnit> name(units.begin(), units.end());

    TQMutexHandle handle = nullptr;
    if (!TQLocalDatabaseRetain(name.c_str(), &handle)) {
        writeText(true, "tqlock: could not acquire " + argumentText(nameIndex) + "\n");
        return kExitNotAcquired;
    }
    // Holding the mutex: an interrupt must now reach the command, not end
    // tqlock, so that the mutex is given back rather than abandoned.
    deferInterrupts();
    int status = runCommand(nameIndex + 1);
    TQLocalDatabaseRelease(handle);
    return status;
}

}  // namespace tqlock
