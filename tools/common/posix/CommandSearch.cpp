// This file finds a command's program file on Linux (see CommandSearch.h),
// by the rules posix_spawnp follows, so that what is found is what starts.
#include "CommandSearch.h"

#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace tqtools {

bool findCommand(const CommandText &command, CommandText &path)
{
    if (command.find('/') != std::string::npos) {
        path = command;
        return access(command.c_str(), X_OK) == 0;
    }
    const char *search = std::getenv("PATH");
    const std::string directories = search != nullptr ? search : "/bin:/usr/bin";
    for (std::size_t start = 0; start <= directories.size();) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos)
            end = directories.size();
        const std::string directory = directories.substr(start, end - start);
        path = (directory.empty() ? std::string(".") : directory) + "/" + command;
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace tqtools
