// This file turns a mutex name into the scope and the file name of its object.
#pragma once

#include <cstdint>
#include <string>

namespace nm_internal {

enum class Scope { Local, Global };

struct ObjectName {
    Scope scope = Scope::Local;
    std::string fileName;  // within the scope's directory; never "", ".", ".." or with '/'
};

// The longest file name the object directories take.
constexpr std::size_t kMaxFileName = 255;
// File names of global objects start with this; they live beside other programs' files.
constexpr const char kGlobalFilePrefix[] = "namedmutex-global.";

// The scope a name's prefix selects, and where the rest of the name starts
// (after "Global\\" or "Local\\", else the whole name). Two names with the
// same scope and rest name the same object.
const char16_t *splitScope(const char16_t *name, Scope &scope);

// Parses a NUL-terminated, non-empty name: 0 with `out` filled, or the error
// code for a name that cannot name a mutex. Whether a name is accepted, and
// its file name, depend only on its scope and rest.
std::uint32_t parseName(const char16_t *name, ObjectName &out);

}  // namespace nm_internal
