// This file implements the framework's platform layer on Linux.
#include "Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <ErrorKept/StandardStreamsKept.h>

namespace ulvakit::platform {

namespace {

// The descriptor that open(path, flags) gives, never 0, 1 or 2.
int openAboveStandardStreams(const char *path, int flags)
{
    // readFile inspects errno after this returns, so nothing that runs between the open and the
    // return, the guard's destructor included, may change it.
    errorkept::StandardStreamsKept kept;
    return ::open(path, flags);
}

// stat follows symlinks, so a link to a directory counts. Any failure of stat, such as a parent
// that cannot be searched, reads as false.
bool isDirectory(const std::string &path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// One write may take fewer bytes than asked: if 4 of 10 go out, the next call starts at offset 4
// with 6 left. Empty contents succeed without a write.
bool writeAll(int descriptor, const std::string &contents)
{
    size_t written = 0;
    while (written < contents.size()) {
        ssize_t result = ::write(descriptor, contents.data() + written, contents.size() - written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<size_t>(result);
    }
    return true;
}

// "prefs/a.json" gives "prefs" and "a.json" gives "."; "/a.json" gives "/", since cutting at index
// 0 would leave an empty path that cannot be opened.
std::string directoryOf(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> environment(const char *name)
{
    const char *value = ::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    // A variable that is set but empty gives an empty string, not nullopt, so callers that need
    // content test for both.
    return std::string(value);
}

std::optional<std::string> defaultPreferencesDirectory()
{
    try {
        // As the XDG rules say, an empty or relative $XDG_CONFIG_HOME is ignored.
        std::optional<std::string> config = environment("XDG_CONFIG_HOME");
        if (!config || config->empty() || (*config)[0] != '/') {
            std::optional<std::string> home = environment("HOME");
            if (!home || home->empty())
                return std::nullopt;
            // With "conf" in XDG_CONFIG_HOME and "/home/u" in HOME, the result is
            // "/home/u/.config/ulvakit/preferences".
            config = *home + "/.config";
        }
        return *config + "/ulvakit/preferences";
    } catch (...) {
        return std::nullopt;
    }
}

bool domainAllowed(const std::string &)
{
    return true;
}

char pathSeparator()
{
    return '/';
}

std::optional<std::string> executablePath()
{
    try {
        std::vector<char> buffer(256);
        for (;;) {
            ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
            if (length < 0)
                return std::nullopt;
            // readlink cuts a long path silently and adds no terminator, so a completely filled
            // buffer may hold only a part. A path of 255 bytes is accepted on the first pass; one
            // of 256 is read again with 512.
            if (static_cast<size_t>(length) < buffer.size())
                return std::string(buffer.data(), static_cast<size_t>(length));
            buffer.resize(buffer.size() * 2);
        }
    } catch (...) {
        return std::nullopt;
    }
}

const char **programName()
{
    // glibc keeps the last component of argv[0] for the whole process.
    return const_cast<const char **>(&program_invocation_short_name);
}

ReadResult readFile(const std::string &path, size_t limit, std::string &contents)
{
    // Non-blocking, so that a FIFO in the file's place cannot stall the caller.
    int descriptor = openAboveStandardStreams(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    if (descriptor < 0)
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::missing : ReadResult::failed;
    // From here on the descriptor is open, so failures set result instead of returning and all
    // paths reach the one close below.
    ReadResult result = ReadResult::ok;
    try {
        struct stat status;
        // The check is made on the open descriptor, so it describes the very file that is read,
        // even if the path is replaced meanwhile.
        if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
            result = ReadResult::failed;
        } else if (static_cast<unsigned long long>(status.st_size) > limit) {
            result = ReadResult::tooLarge;
        } else {
            // The size may change while we read: read one byte past the limit to see it.
            contents.assign(limit + 1, '\0');
            size_t filled = 0;
            while (filled < contents.size()) {
                ssize_t count = ::read(descriptor, contents.data() + filled, contents.size() - filled);
                if (count < 0 && errno == EINTR)
                    continue;
                if (count < 0) {
                    result = ReadResult::failed;
                    break;
                }
                if (count == 0)
                    break;
                filled += static_cast<size_t>(count);
            }
            // With a limit of 10 the buffer has 11 bytes: a file of 10 ends with filled at 10 and
            // passes, while one that grew to 12 stops at 11 and is refused.
            if (result == ReadResult::ok && filled > limit)
                result = ReadResult::tooLarge;
            // Cuts off the unused zero bytes, or empties contents so that a failed read hands over
            // no part of the file.
            contents.resize(result == ReadResult::ok ? filled : 0);
        }
    } catch (...) {
        result = ReadResult::failed;
    }
    ::close(descriptor);
    return result;
}

bool makeDirectories(const std::string &path)
{
    try {
        if (path.empty())
            return false;
        if (isDirectory(path))
            return true;
        // Find the deepest existing ancestor, then make the rest downwards.
        std::vector<std::string> missing{path};
        for (std::string current = path;;) {
            // Trailing slashes are skipped first, or "/a/b/" would step to "/a/b" instead of "/a".
            size_t end = current.find_last_not_of('/');
            size_t slash = end == std::string::npos ? std::string::npos : current.find_last_of('/', end);
            if (slash == std::string::npos)
                break;
            current = current.substr(0, slash == 0 ? 1 : slash);
            if (current == "/" || isDirectory(current))
                break;
            missing.push_back(current);
        }
        // The list runs from deepest to shallowest, so it is walked backwards: for "/a/b/c" with
        // only "/a" present, "/a/b" is made before "/a/b/c". EEXIST is accepted because another
        // process may make the same directory meanwhile.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        // EEXIST is also what mkdir reports for a plain file, so the outcome is checked once more.
        return isDirectory(path);
    } catch (...) {
        return false;
    }
}

bool replaceFile(const std::string &path, const std::string &contents)
{
    try {
        // mkstemp makes the file owner-only (0600) whatever the umask.
        std::string temporary = path + ".tmp-XXXXXX";
        int descriptor = -1;
        {
            errorkept::StandardStreamsKept kept;
            // The call writes the chosen name over the X's in temporary, which the rename and the
            // unlink below then use.
            descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
        }
        if (descriptor < 0)
            return false;
        // The flush comes before the rename, so that a crash cannot leave path naming a file whose
        // contents never reached the disk.
        bool written = writeAll(descriptor, contents) && ::fsync(descriptor) == 0;
        // close stands first so that it runs even when writing failed; the other order would leak
        // the descriptor.
        written = ::close(descriptor) == 0 && written;
        if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
            ::unlink(temporary.c_str());
            return false;
        }
        // The rename itself reaches the disk with the directory.
        int directory = openAboveStandardStreams(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The new file is already in place here, so a directory that cannot be opened or flushed
        // does not change the result.
        if (directory >= 0) {
            ::fsync(directory);
            ::close(directory);
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace ulvakit::platform
