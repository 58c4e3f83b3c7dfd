/* A C program that shares a mutex name with the Python tests: it takes the
 * name given in UTF-8 (any character, those beyond U+FFFF as surrogate
 * pairs), writes READY once it holds it, and gives it back once RELEASE
 * exists (or after 60 s).
 * Usage: tqnameholder NAME READY RELEASE; exit 0 when it held the name. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <TQUtilities/TQUtilities.h>

/* Decodes well-formed UTF-8 into units; returns the count, or -1. */
static long utf16FromUtf8(const unsigned char *in, TQMutexNameUnit *out, long room)
{
    long count = 0;
    while (*in) {
        unsigned long code;
        int more;
        if (*in < 0x80) { code = *in; more = 0; }
        else if ((*in & 0xE0) == 0xC0) { code = *in & 0x1F; more = 1; }
        else if ((*in & 0xF0) == 0xE0) { code = *in & 0x0F; more = 2; }
        else if ((*in & 0xF8) == 0xF0) { code = *in & 0x07; more = 3; }
        else return -1;
        ++in;
        while (more--) {
            if ((*in & 0xC0) != 0x80)
                return -1;
            code = (code << 6) | (*in++ & 0x3F);
        }
        if (count + 2 >= room)
            return -1;
        if (code >= 0x10000) {
            code -= 0x10000;
            out[count++] = (TQMutexNameUnit)(0xD800 + (code >> 10));
            out[count++] = (TQMutexNameUnit)(0xDC00 + (code & 0x3FF));
        } else {
            out[count++] = (TQMutexNameUnit)code;
        }
    }
    out[count] = 0;
    return count;
}

static int exists(const char *path)
{
    FILE *file = fopen(path, "r");
    if (file)
        fclose(file);
    return file != NULL;
}

int main(int argc, char **argv)
{
    TQMutexNameUnit name[256];
    TQMutexHandle handle = NULL;
    struct timespec tick = {0, 10 * 1000 * 1000};
    int waited;
    FILE *ready;

    if (argc != 4 || utf16FromUtf8((const unsigned char *)argv[1], name, 256) <= 0) {
        fprintf(stderr, "usage: tqnameholder UTF-8-NAME READY RELEASE\n");
        return 64;
    }
    if (!TQLocalDatabaseRetain(name, &handle)) {
        fprintf(stderr, "tqnameholder: could not acquire %s\n", argv[1]);
        return 1;
    }
    ready = fopen(argv[2], "w");
    if (ready)
        fclose(ready);
    for (waited = 0; waited < 6000 && !exists(argv[3]); ++waited)
        nanosleep(&tick, NULL);
    TQLocalDatabaseRelease(handle);
    return 0;
}
