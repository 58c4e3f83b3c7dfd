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

// Parses a NUL-terminated, non-empty name: 0 with `out` filled, or the error
// code for a name that cannot name a mutex.
std::uint32_t parseName(const char16_t *name, ObjectName &out);

}  // namespace nm_internal
