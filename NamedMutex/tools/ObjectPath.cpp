// namedmutex-path NAME...: prints, one a line, the file that holds or would
// hold the object of each mutex name (UTF-8 on the command line), as the
// module maps it, and makes nothing. For scripts that clean up the objects of
// their own names. Exit status 0, or 1 after a name the module refuses.
#include <NamedMutex/NamedMutex.h>
#include <TextLayer/Utf.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: namedmutex-path NAME...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::u16string name;
        char path[4096];
        bool text = textlayer::utf8ToUtf16(reinterpret_cast<const std::uint8_t *>(argv[i]), std::strlen(argv[i]), name);
        std::uint32_t error = text ? nm_object_path(name.c_str(), path, sizeof path) : NM_ERROR_INVALID_NAME;
        if (error) {
            std::fprintf(stderr, "namedmutex-path: %s: refused with error %u\n", argv[i], static_cast<unsigned>(error));
            status = 1;
            continue;
        }
        std::printf("%s\n", path);
    }
    return status;
}
