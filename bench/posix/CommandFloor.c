/* This file contains the floor under tqlock's start-to-end time: a plain C
 * program that loads the library, retains a name, runs a command (found on
 * PATH, as tqlock finds it) and releases the name, and nothing else: no
 * options, no turn, no process group. tqlock NAME true costs this much at
 * the least; flock(1) on true is the anchor of both.
 *   tqbench-floor NAME COMMAND [ARG...]   (NAME in ASCII) */
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <TQUtilities/TQUtilities.h>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 3 || strlen(argv[1]) > 200)
        return 64;
    TQMutexNameUnit name[201];
    size_t length = strlen(argv[1]);
    for (size_t i = 0; i <= length; ++i)
        name[i] = (TQMutexNameUnit)(unsigned char)argv[1][i];
    /* The library was found through LD_LIBRARY_PATH; the command need not be. */
    unsetenv("LD_LIBRARY_PATH");
    TQMutexHandle handle;
    if (!TQLocalDatabaseRetain(name, &handle))
        return 75;
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, argv[2], NULL, NULL, argv + 2, environ) != 0)
        status = 127 << 8;
    else
        waitpid(pid, &status, 0);
    TQLocalDatabaseRelease(handle);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
