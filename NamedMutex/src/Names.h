// This file is the one place that says where the object of a mutex name lives:
// the directories of the two scopes, a name's scope and file name there, and
// a file name back to its name. The module, its tests, the benchmarks and the
// demo all ask it instead of spelling the layout themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace namedmutex {

enum class Scope { Local, Global };

struct ObjectName {
    Scope scope = Scope::Local;
    std::string fileName;  // within the scope's directory; never "", ".", ".." or with '/'
    std::u16string rest;   // the name after its prefix, as spelt: what the object stores
};

// A fixed place, never taken from the environment, so that every process of a
// user finds the same objects whatever it was started with.
constexpr const char kStorageRoot[] = "/dev/shm";
// Local objects live in kStorageRoot/kUserDirectoryPrefix<euid>.
constexpr const char kUserDirectoryPrefix[] = "namedmutex-";
// File names of global objects start with this; they live in kStorageRoot
// itself, beside other programs' files.
constexpr const char kGlobalFilePrefix[] = "namedmutex-global.";
// The longest file name the object directories take.
constexpr std::size_t kMaxFileName = 255;
// A name whose escaped file name would be longer is named by this and the
// SHA-256 digest of its units in hex: a '.' that no four hex digits follow,
// so no escaped name has it.
constexpr const char kDigestFilePrefix[] = ".sha256-";

// The name of the user's directory within kStorageRoot.
inline std::string userDirectoryName(uid_t user) { return kUserDirectoryPrefix + std::to_string(user); }
// The full path of a scope's directory.
inline std::string scopeDirectory(Scope scope, uid_t user)
{
    return scope == Scope::Global ? std::string(kStorageRoot)
                                  : std::string(kStorageRoot) + "/" + userDirectoryName(user);
}
// The full path of a parsed name's object file.
inline std::string objectPath(const ObjectName &name, uid_t user)
{
    return scopeDirectory(name.scope, user) + "/" + name.fileName;
}

// The scope a name's prefix selects, and where the rest of the name starts
// (after "Global\\", "Local\\" or "Session\\", which is Local, else the whole
// name); *prefix, when asked for, gets the prefix as spelt (a static string,
// "" for none). Two names with the same scope and rest name the same object.
// The one parser of a name's scope: nm_name_scope gives it to the tools.
const char16_t *splitScope(const char16_t *name, Scope &scope, const char16_t **prefix = nullptr);

// The prefix that spells a scope: "Global\\" or "Local\\".
const char16_t *scopePrefix(Scope scope);

// Parses a NUL-terminated, non-empty name: 0 with `out` filled, or the error
// code for a name that cannot name a mutex. Whether a name is accepted, and
// its file name, depend only on its scope and rest.
std::uint32_t parseName(const char16_t *name, ObjectName &out);

// A name handed to a call that reads objects or paths, parsed as nm_create
// parses it: NULL or empty is NM_ERROR_INVALID_NAME (nm_create makes an
// unnamed mutex of it).
std::uint32_t parseGivenName(const char16_t *name, ObjectName &out);

// The reason in words for an error code of parseName.
const char *reasonForName(std::uint32_t error);

// The rest of the name (after its prefix) whose object file in the scope's
// directory is `fileName`: false for a file that no name maps to (a temporary
// file, another program's file, a misspelt escape). A digest's file gives
// true and an empty rest: its object's stored name tells.
bool nameOfFile(Scope scope, const std::string &fileName, std::u16string &rest);

// The file name, without the scope's prefix, of a name named by its digest.
std::string digestFileName(const char16_t *rest, std::size_t units);

}  // namespace namedmutex
