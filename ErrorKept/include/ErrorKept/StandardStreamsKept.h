// Linux: the caller's closed standard input, output and error stay the
// caller's while a library opens descriptors on its behalf.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace errorkept {

// A program started with standard input, output or error closed would get
// 0, 1 or 2 for a descriptor opened by a library, and its own prints (from
// another thread, meanwhile or later) would land in that library's file. So
// while this lives, each closed one of them is taken by /dev/null, read-only
// (where the program's writes fail as they would on a closed descriptor),
// and every descriptor opened meanwhile is above them; the destructor closes
// them again, and puts errno back. Moving a descriptor after its open would
// leave the moment between the two.
class StandardStreamsKept {
public:
    StandardStreamsKept()
    {
        int error = errno;
        for (;;) {
            int filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (filler < 0)
                break;
            if (filler > STDERR_FILENO) {
                ::close(filler);
                break;
            }
            taken_[count_++] = filler;
        }
        errno = error;
    }
    ~StandardStreamsKept()
    {
        int error = errno;
        while (count_ > 0)
            ::close(taken_[--count_]);
        errno = error;
    }
    StandardStreamsKept(const StandardStreamsKept &) = delete;
    StandardStreamsKept &operator=(const StandardStreamsKept &) = delete;

private:
    int taken_[3] = {-1, -1, -1};
    int count_ = 0;
};

}  // namespace errorkept
