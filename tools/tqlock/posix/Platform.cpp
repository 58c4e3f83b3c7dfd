// This file is tqlock's Linux platform part (see TQLockPlatform.h): main, the
// command line and output, and what NamedMutex's reading calls and /proc
// tell about a name's holder, with the waiting tqlocks' marks.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NamedMutex/NamedMutex.h"
#include "Program.h"
#include "TQLockPlatform.h"
#include "TextLayer/Utf.h"
#include "TurnFile.h"

namespace {

int gArgc = 0;
char **gArgv = nullptr;

// The holder's arguments from /proc; none when they cannot be read.
std::vector<std::string> commandLineOf(std::uint32_t pid)
{
    std::vector<std::string> arguments;
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return arguments;
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while (bytes.size() < 65536 && (got = read(file, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    close(file);
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos)
            end = bytes.size();
        arguments.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

// A reading; name is the whole name after the prefix (the info holds its
// first 255 units).
tqlock::platform::Holding holdingOf(const nm_object_info &info, const std::u16string &name)
{
    using tqlock::platform::Holding;
    Holding holding;
    switch (info.state) {
    case NM_STATE_FREE:
        holding.state = Holding::free;
        break;
    case NM_STATE_HELD:
        holding.state = Holding::held;
        break;
    case NM_STATE_ABANDONED:
        holding.state = Holding::abandoned;
        break;
    default:
        holding.state = Holding::unknown;
        break;
    }
    holding.global = info.global != 0;
    textlayer::utf16ToUtf8(name.data(), name.size(), holding.name, true);
    if (holding.state == Holding::held) {
        holding.process = info.ownerProcess;
        holding.heldMs = info.heldMilliseconds;
        if (info.ownerProcess != 0)
            holding.command = commandLineOf(info.ownerProcess);
    }
    // The tqlocks that wait are known exactly; the kernel's mark alone may
    // be another program's wait, or one that gave up since the holder took it.
    holding.waiting = tqlock::platform::waitingFor((holding.global ? u"Global\\" : u"") + name);
    if (!holding.waiting.empty())
        holding.waiters = Holding::some;
    else if (info.waiters != 0)
        holding.waiters = Holding::perhaps;
    return holding;
}

// Started with standard input, output or error closed (daemons, some cron
// set-ups), tqlock would get one of 0, 1 and 2 for a descriptor of its own,
// and the command would then take it for a stream. Each closed one is filled
// with /dev/null until the command starts; close-on-exec keeps it from the
// command, which so gets exactly the streams tqlock was given.
void fillClosedStreams()
{
    for (int stream = 0; stream < 3; ++stream) {
        if (fcntl(stream, F_GETFD) != -1 || errno != EBADF)
            continue;
        int filler = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (filler >= 0 && filler != stream)
            close(filler);
    }
}

}  // namespace

namespace tqlock {
namespace platform {

char **programArguments()
{
    return gArgv;
}

int argumentCount()
{
    return gArgc - 1;
}

std::string argumentText(int index)
{
    return gArgv[index + 1];
}

bool argumentName(int index, std::u16string &name)
{
    const char *bytes = gArgv[index + 1];
    return textlayer::utf8ToUtf16(reinterpret_cast<const std::uint8_t *>(bytes), strlen(bytes), name);
}

void writeText(bool toError, const std::string &text)
{
    FILE *stream = toError ? stderr : stdout;
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}

std::size_t characterWidth(char32_t codePoint)
{
    // wcwidth knows the widths in a UTF-8 locale only; C.UTF-8 is always there.
    static const bool utf8 = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    if (codePoint < 0x80 || !utf8)
        return 1;
    int width = wcwidth(static_cast<wchar_t>(codePoint));
    return width < 0 ? 1 : static_cast<std::size_t>(width);
}

ScopedName scopeOf(const std::u16string &name)
{
    std::uint32_t global = 0;
    std::uint32_t prefix = nm_name_scope(name.c_str(), &global);
    ScopedName scoped;
    scoped.global = global != 0;
    scoped.rest = name.substr(prefix);
    return scoped;
}

std::string refusalWords(std::uint32_t error, bool global)
{
    if (error == NM_ERROR_BAD_FORMAT)
        return nm_last_reason();
    if (error == NM_ERROR_ACCESS_DENIED)
        return nm_storage_refusal(global ? 1u : 0u);
    return std::string();
}

Holding inspectName(const std::u16string &name)
{
    nm_object_info info{};
    const char *reason = "";
    std::uint32_t error = nm_inspect_why(name.c_str(), &info, &reason);
    ScopedName scoped = scopeOf(name);
    // The object stores the name it was asked for.
    if (error == NM_ERROR_SUCCESS)
        return holdingOf(info, scoped.rest);
    Holding holding;
    holding.global = scoped.global;
    if (error == NM_ERROR_BAD_FORMAT)
        holding.reason = reason;
    else if (error == NM_ERROR_ACCESS_DENIED)
        holding.reason = nm_storage_refusal(scoped.global ? 1u : 0u);
    textlayer::utf16ToUtf8(scoped.rest.data(), scoped.rest.size(), holding.name, true);
    // No object of that name: nobody has used it since the machine started.
    if (error == NM_ERROR_FILE_NOT_FOUND)
        holding.state = Holding::free;
    holding.error = error;
    return holding;
}

bool canList()
{
    return true;
}

bool listNames(std::vector<Holding> &names, std::uint32_t &error)
{
    std::vector<nm_object_info> infos(64);
    std::vector<char16_t> units(64 * 64);
    std::uint32_t count = 0;
    std::uint32_t needed = 0;
    for (;;) {
        error = nm_list_with_names(infos.data(), static_cast<std::uint32_t>(infos.size()), &count, units.data(),
                                   static_cast<std::uint32_t>(units.size()), &needed);
        if (error != NM_ERROR_SUCCESS)
            return false;
        if (count <= infos.size() && needed <= units.size())
            break;
        if (count > infos.size())
            infos.resize(count + 16);
        // The names of more entries take more room: once there is room for
        // every entry, needed is for them all.
        units.resize(std::max<std::size_t>(needed, units.size()) + infos.size() * 64);
    }
    names.clear();
    const char16_t *name = units.data();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::u16string whole(name);
        name += whole.size() + 1;
        names.push_back(holdingOf(infos[i], whole));
    }
    return true;
}

}  // namespace platform
}  // namespace tqlock

int main(int argc, char **argv)
{
    fillClosedStreams();
    gArgc = argc;
    gArgv = argv;
    return tqlock::run();
}
