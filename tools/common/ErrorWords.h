// This file contains the words for the platform's error codes that the tools
// show people: why the system refused a mutex name, told by tqlock when it
// takes a name and by tqlog when it reads a creation failure in the log.
#pragma once

#include <cstdint>
#include <string>

namespace tqtools {

// Why the system refused a name, by the platform's error code (the Windows
// values on both targets); global when the name has the Global\ prefix.
inline std::string nameRefusalWords(std::uint32_t error, bool global)
{
    switch (error) {
    case 2:
    case 3:
        return "a backslash in the wrong place (only Global\\ or Local\\ may lead)";
    case 5:
        return global ? "another user's global object" : "not permitted for this user";
    case 6:
        return "a reserved word (Global, Local and Session name namespaces), or not a mutex";
    case 8:
        return "the system ran out of memory or handles";
    case 11:
        return "an object of another architecture or build (32- and 64-bit differ)";
    case 123:
        return "an invalid name (nothing, or an empty part, after the prefix)";
    case 161:
        return "an invalid name (it may not begin with a backslash)";
    case 206:
        return "too long";
    default:
        return "refused by the system";
    }
}

}  // namespace tqtools
