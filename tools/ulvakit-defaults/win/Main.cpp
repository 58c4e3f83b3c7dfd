// This file contains the Windows entry point of ulvakit-defaults: it takes the
// wide command line, so that any argument arrives intact, as UTF-8.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <TextLayer/WideText.h>

#include "Defaults.h"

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
        if (!textlayer::utf8FromWide(argv[i], argument)) {
            std::fprintf(stderr, "ulvakit-defaults: argument %d is not valid Unicode\n", i);
            return 64;
        }
        arguments.push_back(argument);
    }
    return runDefaults(arguments);
}
