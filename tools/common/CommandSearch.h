// This file declares how the tools find the program file that a command
// names, as the system would start it; each platform implements it once, in
// posix/CommandSearch.cpp and win/CommandSearch.cpp, chosen by the build.
#pragma once

#include <string>

namespace tqtools {

// A command and a path in the platform's own text: bytes on Linux, UTF-16 on
// Windows, so that whatever the system takes is found as it is.
#if defined(_WIN32)
using CommandText = std::wstring;
#else
using CommandText = std::string;
#endif

// The file that starting command runs; false when there is none.
// Linux, as posix_spawnp finds it: a command holding a slash is that file,
// found when it may be executed; any other is the first regular file of that
// name in $PATH's directories (in order; an empty entry is the working
// folder; /bin:/usr/bin when PATH is unset) that may be executed.
// Windows: a command holding a directory (\, / or :) is that file, with
// ".exe" first when it has no extension of its own; any other is looked for
// in %PATH%'s directories, in order, with ".exe" first, then as it is
// (without PATH, in the system's own search order for files).
bool findCommand(const CommandText &command, CommandText &path);

}  // namespace tqtools
