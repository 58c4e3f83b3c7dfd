/* This file contains a plain C program that measures the resident memory that
 * loading the library adds to a process, and which objects it comes from. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <uchar.h>

#include <TQUtilities/TQUtilities.h>

/* Reads the process's own /proc files three times, before dlopen, after it and after one retain
   and release, and prints the differences as one line of JSON. Each reading is a snapshot: take
   fills it with the total resident size and a table of mapped files, and printObjects subtracts
   two tables path by path. Whatever happens between two readings is charged to that step, so the
   order of calls in main gives the numbers their meaning. */
#define MAX_OBJECTS 64

struct object {
    char path[512];
    long residentKiB;
};

struct snapshot {
    long residentKiB;
    int count;
    struct object objects[MAX_OBJECTS];
};

/* statm counts in pages and its second number is the resident part: 300 pages of 4096 bytes give
   300 * 4 = 1200 KiB. An unreadable file gives 0. */
static long statmResidentKiB(void)
{
    long size = 0, resident = 0;
    FILE *file = fopen("/proc/self/statm", "r");
    if (file == NULL)
        return 0;
    if (fscanf(file, "%ld %ld", &size, &resident) != 2)
        resident = 0;
    fclose(file);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/* The resident size of every mapped file, summed over its mappings. */
static void take(struct snapshot *snapshot)
{
    char line[1024];
    char current[512] = "";
    FILE *file = fopen("/proc/self/smaps", "r");
    snapshot->count = 0;
    if (file != NULL) {
        while (fgets(line, sizeof line, file) != NULL) {
            unsigned long start, end;
            char perms[8];
            int nameOffset = 0;
            /* A mapping's header line matches here and names the file that the following Rss line
               belongs to. %n does not count in the result, hence the separate test of nameOffset. */
            if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &nameOffset) >= 3 && nameOffset > 0) {
                const char *name = line + nameOffset;
                size_t length = strcspn(name, "\n");
                if (length >= sizeof current)
                    length = sizeof current - 1;
                memcpy(current, name, length);
                current[length] = '\0';
                continue;
            }
            long kib = 0;
            /* Names such as [heap] and mappings without a name fail the slash test; their pages
               show in the total alone. */
            if (sscanf(line, "Rss: %ld kB", &kib) == 1 && current[0] == '/') {
                int i;
                for (i = 0; i < snapshot->count; ++i)
                    if (strcmp(snapshot->objects[i].path, current) == 0)
                        break;
                if (i == snapshot->count) {
                    /* With the table full, a further file is left out of it but still counts in
                       the total. */
                    if (snapshot->count == MAX_OBJECTS)
                        continue;
                    snprintf(snapshot->objects[i].path, sizeof snapshot->objects[i].path, "%s", current);
                    snapshot->objects[i].residentKiB = 0;
                    ++snapshot->count;
                }
                snapshot->objects[i].residentKiB += kib;
            }
        }
        fclose(file);
    }
    snapshot->residentKiB = statmResidentKiB();
}

static long residentOf(const struct snapshot *snapshot, const char *path)
{
    for (int i = 0; i < snapshot->count; ++i)
        if (strcmp(snapshot->objects[i].path, path) == 0)
            return snapshot->objects[i].residentKiB;
    return 0;
}

/* A file absent from the earlier snapshot counts as 0 there, so its whole size is shown; files
   with no change are left out. */
static void printObjects(const struct snapshot *before, const struct snapshot *after)
{
    int first = 1;
    printf("{");
    for (int i = 0; i < after->count; ++i) {
        long added = after->objects[i].residentKiB - residentOf(before, after->objects[i].path);
        if (added == 0)
            continue;
        const char *base = strrchr(after->objects[i].path, '/');
        printf("%s\"%s\":%ld", first ? "" : ",", base ? base + 1 : after->objects[i].path, added);
        first = 0;
    }
    printf("}");
}

int main(int argc, char **argv)
{
    static struct snapshot before, loaded, used;
    if (argc < 2) {
        fprintf(stderr, "usage: tqbench-load LIBRARY\n");
        return 2;
    }
    take(&before);
    /* RTLD_NOW resolves the library's function references here, so that cost lands in the load
       figure and not in the first cycle. */
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    take(&loaded);

    typedef TQBoolean (*RetainFunction)(const TQMutexNameUnit *, TQMutexHandle *);
    typedef void (*ReleaseFunction)(TQMutexHandle);
    RetainFunction retain = (RetainFunction)dlsym(library, "TQLocalDatabaseRetain");
    ReleaseFunction release = (ReleaseFunction)dlsym(library, "TQLocalDatabaseRelease");
    char name[64];
    char16_t wide[64];
    snprintf(name, sizeof name, "tqbench-%ld-load-0", (long)getpid());
    size_t i = 0;
    for (; name[i] != '\0'; ++i)
        wide[i] = (char16_t)name[i];
    wide[i] = 0;
    TQMutexHandle handle = NULL;
    /* A missing symbol or a failed retain leaves cycled 0; the line is still printed, with ok
       false. */
    int cycled = retain != NULL && release != NULL && retain(wide, &handle);
    if (cycled)
        release(handle);
    take(&used);

    printf("{\"program\":\"load\",\"ok\":%s,\"residentBeforeKiB\":%ld,\"loadAddsKiB\":%ld,"
           "\"firstCycleAddsKiB\":%ld,\"loadAddsByObjectKiB\":",
           cycled ? "true" : "false", before.residentKiB, loaded.residentKiB - before.residentKiB,
           used.residentKiB - loaded.residentKiB);
    printObjects(&before, &loaded);
    printf(",\"firstCycleAddsByObjectKiB\":");
    printObjects(&loaded, &used);
    printf("}\n");
    return 0;
}
