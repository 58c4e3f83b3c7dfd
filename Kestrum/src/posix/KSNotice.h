// This file specifies the notices on Linux: the one line a process writes on
// its standard error when its entries are lost for a reason its user can
// mend (no system log, a store whose folder does not exist). Each notice is
// said once per process (a forked child says it again for itself), and only
// where descriptor 2 is a standard error one may write a line to: a
// terminal or other character device, a pipe, a socket, or a file opened for
// writing alone. A program started with descriptor 2 closed may have given
// the number to a file of its own, which it opens for reading too (a
// database, say): that is never written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kestrum::platform {

// Writes line (ending in "\n") on standard error unless this process has
// said it already; saidIn is the notice's own word, zero at first.
void sayOnce(std::atomic<std::uint32_t> &saidIn, std::string_view line);

}  // namespace kestrum::platform
