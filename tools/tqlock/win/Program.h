// This file gives tqlock's Windows files the command line as wmain received
// it, in UTF-16, so that the command's arguments reach it unchanged.
#pragma once

namespace tqlock {
namespace platform {

// argv as wmain received it, NULL-terminated; argv[0] is tqlock's own name.
wchar_t **programArguments();
int programArgumentCount();

}  // namespace platform
}  // namespace tqlock
