/* Loads the library at run time, as a user's program would, then retains and
 * releases the mutex named by its second argument (ASCII).
 * Usage: tqdynload LIBRARY NAME; exit 0 when both calls were found and the
 * retain succeeded. */
#include <stdio.h>
#include <string.h>

#include <TQUtilities/TQUtilities.h>

#if defined(_WIN32)
#include <windows.h>
typedef HMODULE Library;
static Library openLibrary(const char *path) { return LoadLibraryA(path); }
static void *findSymbol(Library library, const char *name) { return (void *)GetProcAddress(library, name); }
static void closeLibrary(Library library) { FreeLibrary(library); }
#else
#include <dlfcn.h>
typedef void *Library;
/* RTLD_NOW binds every undefined symbol during the load, so an unresolved one fails here and gives
   exit 3 instead of surfacing at a later call. */
static Library openLibrary(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void *findSymbol(Library library, const char *name) { return dlsym(library, name); }
static void closeLibrary(Library library) { dlclose(library); }
#endif

/* Lookup by name carries no type, so the compiler cannot catch a mismatch: these signatures must
   agree with the library's. */
typedef TQBoolean (*RetainFunction)(const TQMutexNameUnit *, TQMutexHandle *);
typedef void (*ReleaseFunction)(TQMutexHandle);

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: tqdynload LIBRARY NAME\n");
        return 64;
    }
    Library library = openLibrary(argv[1]);
    if (!library) {
        fprintf(stderr, "tqdynload: cannot load %s\n", argv[1]);
        return 3;
    }
    RetainFunction retain;
    ReleaseFunction release;
    void *retainSymbol = findSymbol(library, "TQLocalDatabaseRetain");
    void *releaseSymbol = findSymbol(library, "TQLocalDatabaseRelease");
    /* ISO C defines no cast from an object pointer to a function pointer, so the bytes are copied;
       a symbol that was not found stays null for the test below. */
    memcpy(&retain, &retainSymbol, sizeof retain);
    memcpy(&release, &releaseSymbol, sizeof release);
    if (!retain || !release) {
        fprintf(stderr, "tqdynload: the library lacks its functions\n");
        return 4;
    }
    TQMutexNameUnit name[256];
    size_t length = strlen(argv[2]);
    /* At most 255 characters fit, since the terminator takes the last unit. */
    if (length >= 256)
        return 64;
    /* Running to i == length copies the terminator too. The unsigned char cast stops sign
       extension: byte 0xE9 becomes 0x00E9, not 0xFFE9. */
    for (size_t i = 0; i <= length; ++i)
        name[i] = (TQMutexNameUnit)(unsigned char)argv[2][i];
    TQMutexHandle handle = NULL;
    if (!retain(name, &handle)) {
        fprintf(stderr, "tqdynload: could not retain %s\n", argv[2]);
        return 5;
    }
    /* The release must precede the unload, because its code lies in the library. */
    release(handle);
    closeLibrary(library);
    return 0;
}
