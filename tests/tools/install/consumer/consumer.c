/* A program that uses an installed TQUtilities as its users do: it takes the
 * mutex named by its argument, gives it back, and says so. */
#include <stdio.h>
#include <string.h>

#include <TQUtilities/TQUtilities.h>

int main(int argc, char **argv)
{
    TQMutexNameUnit name[64];
    TQMutexHandle handle = NULL;
    size_t length;
    size_t i;

    if (argc != 2 || (length = strlen(argv[1])) >= sizeof name / sizeof name[0]) {
        fprintf(stderr, "usage: consumer ASCII-NAME\n");
        return 2;
    }
    for (i = 0; i <= length; ++i)
        name[i] = (TQMutexNameUnit)(unsigned char)argv[1][i];
    if (!TQLocalDatabaseRetain(name, &handle)) {
        fprintf(stderr, "consumer: could not acquire %s\n", argv[1]);
        return 1;
    }
    TQLocalDatabaseRelease(handle);
    printf("consumer: retained and released %s\n", argv[1]);
    return 0;
}
