// This file gives tqlock's Linux files the command line as main received
// it, so that the command's arguments reach it byte for byte.
#pragma once

namespace tqlock {
namespace platform {

// argv as main received it, NULL-terminated; argv[0] is tqlock's own name.
char **programArguments();

}  // namespace platform
}  // namespace tqlock
