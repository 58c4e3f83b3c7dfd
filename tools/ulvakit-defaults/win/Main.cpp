// This file contains the Windows entry point of ulvakit-defaults: it takes the
// wide command line, so that any argument arrives intact, as UTF-8.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "Defaults.h"

namespace {

bool toUtf8(const wchar_t *argument, std::string &out)
{
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argument, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return false;
    out.assign(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argument, -1, out.data(), size, nullptr, nullptr) != size)
        return false;
    out.resize(static_cast<size_t>(size) - 1);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    // The output is UTF-8, byte for byte as on Linux (no line ends added), and
    // a console shows it as such.
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        std::string argument;
        if (!toUtf8(argv[i], argument)) {
            std::fprintf(stderr, "ulvakit-defaults: argument %d is not valid Unicode\n", i);
            return 64;
        }
        arguments.push_back(argument);
    }
    return runDefaults(arguments);
}
