// This file is tqlog's Windows platform part: wmain, files opened by their
// UTF-16 names, and the store as the place the log goes. Compressed logs
// and the journal belong to Linux machines and are read by the Linux build.
#include "TQLogPlatform.h"

#include <Kestrum/Kestrum.h>

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <io.h>

#include "TextLayer/WideText.h"

namespace tqlog {
namespace platform {

namespace {

// Reads through stdio for both kinds of input: a file opened by path, which it owns and closes,
// and stdin, which it leaves open.
class FileStream : public ByteStream {
public:
    FileStream(FILE *file, bool owned) : file_(file), owned_(owned) {}
    ~FileStream() override
    {
        if (owned_)
            std::fclose(file_);
    }
    long read(char *buffer, std::size_t size) override
    {
        const std::size_t count = std::fread(buffer, 1, size, file_);
        // A short count with bytes in it is handed on first. Since the error flag stays set, a
        // failure is reported by a later call that gets nothing, and 0 is left to mean the end.
        if (count == 0 && std::ferror(file_)) {
            error_ = "could not be read";
            return -1;
        }
        return static_cast<long>(count);
    }
    std::string error() const override { return error_; }
    // Ownership doubles as the answer: stdin is not regular, even when redirected from a file.
    bool regular() const override { return owned_; }

private:
    FILE *file_;
    bool owned_;
    std::string error_;
};

bool isFile(const std::string &path)
{
    const DWORD attributes = GetFileAttributesW(textlayer::wideFromUtf8Lenient(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// The buffer size goes unused, as nothing is decompressed here.
std::unique_ptr<ByteStream> openFile(const std::string &path, std::string &error, std::size_t)
{
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
        error = "compressed logs are read by the Linux build of tqlog";
        return nullptr;
    }
    const std::wstring wide = textlayer::wideFromUtf8Lenient(path);
    // Asked before opening, because _wfopen on a directory fails with no more than a permission
    // error. A missing path passes this test and gets its message from errno below.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "a directory, not a log";
        return nullptr;
    }
    FILE *file = _wfopen(wide.c_str(), L"rb");
    if (file == nullptr) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<FileStream>(file, true);
}

std::vector<std::string> siblings(const std::string &file)
{
    // The colon counts as a separator for drive-relative names: "C:app.log" gives the prefix "C:"
    // and the search "C:*". Without any separator the prefix is empty and "*" lists the current
    // directory.
    const std::size_t slash = file.find_last_of("/\\:");
    const std::string prefix = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    std::vector<std::string> paths;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(textlayer::wideFromUtf8Lenient(prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return paths;
    // FindFirstFileW has already filled in the first entry, so it is used before the next is
    // fetched. Subdirectories are listed too.
    do {
        std::string name;
        textlayer::utf8FromWide(found.cFileName, name, true);
        if (name != "." && name != "..")
            paths.push_back(prefix + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return paths;
}

// Handles are the process's.
bool keepDescriptorsToThisThread() { return false; }

unsigned usableCores()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

std::unique_ptr<ByteStream> standardInput()
{
    // In text mode the C runtime would turn CR LF into LF and take a Ctrl-Z byte for the end of
    // the input.
    _setmode(_fileno(stdin), _O_BINARY);
    return std::make_unique<FileStream>(stdin, false);
}

void write(bool toError, const char *bytes, std::size_t count)
{
    FILE *stream = toError ? stderr : stdout;
    // Keeps each LF a single byte. The flush below keeps stdout and stderr in the order of the
    // calls.
    _setmode(_fileno(stream), _O_BINARY);
    std::fwrite(bytes, 1, count, stream);
    std::fflush(stream);
}

DefaultLog defaultLog()
{
    DefaultLog log;
    // The store the log client writes to, as it says.
    std::string store(ks_store_path(nullptr, 0), '\0');
    // The first call only measures. For a length of 12 the second is given 13 bytes, the last
    // being the string's own terminator.
    if (!store.empty())
        store.resize(ks_store_path(store.data(), store.size() + 1));
    if (store.empty()) {
        log.why = "no store is named (KESTRUM_STORE or the preference Store of the domain Kestrum): the library's "
                  "entries go to the Application event log";
        return log;
    }
    // Highest number first and the store itself last, so store.2 precedes store.1; gaps in the
    // numbering are skipped.
    for (int n = 20; n >= 1; --n) {
        const std::string rotated = store + "." + std::to_string(n);
        if (isFile(rotated))
            log.files.push_back(rotated);
    }
    if (isFile(store))
        log.files.push_back(store);
    log.why = log.files.empty() ? "the log goes to the store " + store + ", which does not exist" : "the store " + store;
    return log;
}

// Always fails; defaultLog above never sets a command.
std::unique_ptr<ByteStream> commandOutput(const std::vector<std::string> &, std::string &error)
{
    error = "the journal is read by the Linux build of tqlog";
    return nullptr;
}

// An existing file is emptied. The caller has to close the result.
std::FILE *createFile(const std::string &path, std::string &error)
{
    FILE *file = _wfopen(textlayer::wideFromUtf8Lenient(path).c_str(), L"wb");
    if (file == nullptr)
        error = std::strerror(errno);
    return file;
}

}  // namespace platform
}  // namespace tqlog

int wmain(int argc, wchar_t **argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        std::string text;
        textlayer::utf8FromWide(argv[i], text, true);
        arguments.push_back(std::move(text));
    }
    return tqlog::run(std::move(arguments));
}
