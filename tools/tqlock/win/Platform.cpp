// This file is tqlock's Windows platform part (see TQLockPlatform.h): wmain,
// the wide command line, console or file output, and a kernel that does not
// tell who holds a mutex.
#include <windows.h>

#include <string>
#include <vector>

#include "Program.h"
#include "TQKernel.h"
#include "TQLockPlatform.h"
#include "TextLayer/WideText.h"

namespace {

int gArgc = 0;
wchar_t **gArgv = nullptr;

}  // namespace

namespace tqlock {
namespace platform {

wchar_t **programArguments()
{
    return gArgv;
}

int programArgumentCount()
{
    return gArgc;
}

int argumentCount()
{
    return gArgc - 1;
}

std::string argumentText(int index)
{
    std::string out;
    textlayer::utf8FromWide(gArgv[index + 1], out, true);
    return out;
}

bool argumentName(int index, std::u16string &name)
{
    // The wide command line is UTF-16 already; its units pass on unchanged.
    const wchar_t *argument = gArgv[index + 1];
    name.assign(argument, argument + wcslen(argument));
    return true;
}

void writeText(bool toError, const std::string &text)
{
    HANDLE stream = GetStdHandle(toError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE)
        return;
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(stream, &mode)) {
        std::wstring wide = textlayer::wideFromUtf8Lenient(text);
        WriteConsoleW(stream, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

// The console has no wcwidth; East Asian wide characters take two cells.
std::size_t characterWidth(char32_t codePoint)
{
    bool wide = (codePoint >= 0x1100 && codePoint <= 0x115F) || (codePoint >= 0x2E80 && codePoint <= 0xA4CF) ||
                (codePoint >= 0xAC00 && codePoint <= 0xD7A3) || (codePoint >= 0xF900 && codePoint <= 0xFAFF) ||
                (codePoint >= 0xFE30 && codePoint <= 0xFE4F) || (codePoint >= 0xFF00 && codePoint <= 0xFF60) ||
                (codePoint >= 0xFFE0 && codePoint <= 0xFFE6) || (codePoint >= 0x1F300 && codePoint <= 0x1FAFF) ||
                (codePoint >= 0x20000 && codePoint <= 0x3FFFD);
    return wide ? 2 : 1;
}

ScopedName scopeOf(const std::u16string &name)
{
    static const std::u16string global = u"Global\\";
    static const std::u16string local = u"Local\\";
    ScopedName scoped;
    if (name.compare(0, global.size(), global) == 0) {
        scoped.global = true;
        scoped.rest = name.substr(global.size());
    } else if (name.compare(0, local.size(), local) == 0) {
        scoped.rest = name.substr(local.size());
    } else {
        scoped.rest = name;
    }
    return scoped;
}

// The code says it all.
std::string refusalWords(std::uint32_t, bool)
{
    return std::string();
}

// The kernel does not tell who holds a mutex, nor lists them.
Holding inspectName(const std::u16string &)
{
    return Holding{};
}

bool canList()
{
    return false;
}

bool listNames(std::vector<Holding> &, std::uint32_t &error)
{
    error = kTQErrorNotSupported;
    return false;
}

}  // namespace platform
}  // namespace tqlock

int wmain(int argc, wchar_t **argv)
{
    gArgc = argc;
    gArgv = argv;
    return tqlock::run();
}
