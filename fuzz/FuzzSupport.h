// This file holds what the fuzz targets share: a scratch directory for the
// files they read back (on a memory file system when there is one, so that
// flushing to the disk costs nothing), a comparison of values, and the stop
// of a run that found a fault.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <Ulvakit/Ulvakit.h>

namespace fuzzing {

// Made once per process and removed when it exits normally; a crash leaves
// it to the system's clean-up of /dev/shm or the temporary directory.
inline const std::string &scratchDirectory()
{
    // Never destroyed, so that the clean-up at exit can still name it.
    static const std::string &directory = *new std::string([] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        if (const char *tmp = getenv("FUZZ_SCRATCH"); tmp != nullptr && *tmp != '\0')
            base = tmp;
        std::string pattern = base + "/ulvakit-fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchDirectory(), ignored);
        });
        return pattern;
    }());
    return directory;
}

inline bool writeWhole(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

// Whether two values have the same description.
inline bool sameDescription(const uk_value *first, const uk_value *second)
{
    uk_value *a = uk_value_copy_description(first);
    uk_value *b = uk_value_copy_description(second);
    bool same = a != nullptr && b != nullptr && uk_text_compare(a, b, 0) == UK_ORDER_SAME;
    uk_value_drop(a);
    uk_value_drop(b);
    return same;
}

// Stops the run with a message that libFuzzer shows beside the crashing input.
[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace fuzzing
