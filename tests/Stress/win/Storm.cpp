// The crash storm needs SIGKILL and a board mapped by every worker: on
// Windows tqstress runs the counter alone.
#include <cstdio>

#include "Stress.h"

namespace tqstress {

int runStorm(const Options &)
{
    std::fprintf(stderr, "tqstress storm: the crash storm runs on Linux only\n");
    return 2;
}

int stormWorker(const std::vector<std::string> &)
{
    return 2;
}

}  // namespace tqstress
