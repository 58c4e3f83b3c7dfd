// This file contains the words for the platform's error codes that the tools
// show people: why the system refused a mutex name, told by tqlock when it
// takes a name and by tqlog when it reads a creation failure in the log.
#pragma once

#include <cstdint>
#include <string>

#include "TQKernel.h"

namespace tqtools {

// Why the system refused a name, by the platform's error code (the Windows
// values on both targets, named by the kernel seam); global when the name
// has the Global\ prefix.
inline std::string nameRefusalWords(std::uint32_t error, bool global)
{
    switch (error) {
    case kTQErrorFileNotFound:
    case kTQErrorPathNotFound:
        return "a backslash in the wrong place (only Global\\, Local\\ or Session\\ may lead)";
    case kTQErrorAccessDenied:
        return global ? "another user's global object" : "not permitted for this user";
    case kTQErrorInvalidHandle:
        return "a reserved word (Global, Local and Session name namespaces), or not a mutex";
    case kTQErrorNotEnoughMemory:
        return "the system ran out of memory or handles";
    case kTQErrorBadFormat:
        return "an object of another layout or build (32- and 64-bit differ), of another PID namespace, or one "
               "being replaced";
    case kTQErrorInvalidName:
        return "an invalid name (nothing, or an empty part, after the prefix)";
    case kTQErrorBadPathname:
        return "an invalid name (it may not begin with a backslash)";
    case kTQErrorFilenameTooLong:
        return "too long";
    default:
        return "refused by the system";
    }
}

}  // namespace tqtools
