// This file specifies the framework's platform layer: the few operating-system
// services the portable sources use. src/posix/Platform.cpp and
// src/win/Platform.cpp implement it; the build picks one.
//
// For every function below: paths, names and values are UTF-8 on every
// platform (the Windows layer converts to and from UTF-16 at each system
// call); nothing throws; a failure shows only in the result (nullopt, false or
// a ReadResult), and leaves no partial file behind.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ulvakit::platform {

// An environment variable's value; nullopt when it is unset or not Unicode.
std::optional<std::string> environment(const char *name);

// The preferences directory for when $ULVAKIT_PREFERENCES_DIR is not set;
// nullopt when the environment names none.
std::optional<std::string> defaultPreferencesDirectory();

// Whether a domain that already passed the portable checks (no "/", "\" or
// control character) can name a file on this system.
bool domainAllowed(const std::string &domain);

// The separator put between a directory and a file name.
char pathSeparator();

// The full path of the running executable.
std::optional<std::string> executablePath();

// The process's program-name pointer, which lives as long as the process.
const char **programName();

enum class ReadResult { ok, missing, tooLarge, failed };
// Reads a whole regular file into contents. missing: no such file;
// tooLarge: more than limit bytes; failed: anything else (no permission, not
// a regular file, a read error). Never blocks on a device or a pipe.
ReadResult readFile(const std::string &path, size_t limit, std::string &contents);

// Makes the directory and any missing parents (owner-only where the system
// has permissions); true when it exists as a directory afterwards.
bool makeDirectories(const std::string &path);

// Replaces the file at path with contents atomically: a new file in the same
// directory (owner-only on Linux; on Windows it takes the directory's access
// rules), written and flushed to the disk, then renamed over path. Readers see
// the old file or the new one, never a part. The new file is made exclusively
// (on Linux under a name no one can foresee), so nothing planted in the
// directory is written through; a symlink at path is itself replaced.
bool replaceFile(const std::string &path, const std::string &contents);

}  // namespace ulvakit::platform
