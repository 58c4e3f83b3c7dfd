// This file contains the notices on Linux (KSNotice.h): once per process, on
// a standard error that takes a line.
#include "KSNotice.h"

#include "KSPlatform.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::platform {

namespace {

bool standardErrorTakesALine()
{
    struct stat status;
    if (fstat(STDERR_FILENO, &status) != 0)
        return false;
    if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))
        return true;
    int flags = fcntl(STDERR_FILENO, F_GETFL);
    return S_ISREG(status.st_mode) && flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
}

}  // namespace

void sayOnce(std::atomic<std::uint32_t> &saidIn, std::string_view line)
{
    const std::uint32_t self = processId();
    if (saidIn.exchange(self) == self || !standardErrorTakesALine())
        return;
    ssize_t result;
    do
        result = write(STDERR_FILENO, line.data(), line.size());
    while (result < 0 && errno == EINTR);
}

}  // namespace kestrum::platform
