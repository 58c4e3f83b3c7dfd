// This file is tqlog's Linux platform part: main, files read with stdio or
// zlib, the journal read through journalctl, and where the log goes here.
#include "TQLogPlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <Kestrum/Kestrum.h>

#include "CommandSearch.h"

// Gives tqlog its input bytes on Linux and starts the program. openFile, standardInput and
// commandOutput each hand back a ByteStream that wraps a plain descriptor, a zlib file or the pipe
// of a child process, and the stream's destructor releases what it owns. defaultLog chooses where
// to look when asked: the store, then the journal, then the system log files, with a sentence
// saying why. Failures to open or start something come back as a null pointer plus a text in
// error.
extern char **environ;

namespace tqlog {
namespace platform {

namespace {

// errno in words. Files are opened on several threads, so not with the
// shared buffer that strerror may use.
std::string errorText(int code)
{
    char buffer[128];
    return strerror_r(code, buffer, sizeof buffer);
}

class DescriptorStream : public ByteStream {
public:
    DescriptorStream(int fd, bool owned, pid_t child = -1) : fd_(fd), owned_(owned), child_(child) {}
    ~DescriptorStream() override
    {
        if (owned_)
            close(fd_);
        if (child_ > 0) {
            int status;
            while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    long read(char *buffer, std::size_t size) override
    {
        ssize_t count;
        do
            count = ::read(fd_, buffer, size);
        while (count < 0 && errno == EINTR);
        if (count < 0)
            error_ = errorText(errno);
        return static_cast<long>(count);
    }
    std::string error() const override { return error_; }
    bool regular() const override { return regular_; }
    long long size() const override { return size_; }
    void setRegular(long long size)
    {
        regular_ = true;
        size_ = size;
    }

private:
    int fd_;
    bool owned_;
    pid_t child_;
    bool regular_ = false;
    long long size_ = -1;
    std::string error_;
};

class GzipStream : public ByteStream {
public:
    explicit GzipStream(gzFile file) : file_(file) {}
    ~GzipStream() override { gzclose(file_); }
    long read(char *buffer, std::size_t size) override
    {
        const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        const int count = gzread(file_, buffer, chunk);
        if (count < 0) {
            int code = 0;
            const char *text = gzerror(file_, &code);
            error_ = std::string("not a readable gzip file: ") + (text != nullptr ? text : "");
        }
        return count;
    }
    std::string error() const override { return error_; }
    bool regular() const override { return true; }

private:
    gzFile file_;
    std::string error_;
};

bool endsWith(const std::string &text, const char *suffix)
{
    // The length test comes first, since for a shorter text the subtraction would wrap around and
    // compare would throw.
    const std::size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

bool isFile(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// path and the rotated logs beside it: path.1, path.2.gz and so on.
std::vector<std::string> withRotated(const std::string &path)
{
    std::vector<std::string> files;
    // Counting down puts the oldest log first and the live file last, so entries arrive in time
    // order: path.2.gz, path.1, path. Missing numbers are skipped, and an empty result means that
    // not even path exists.
    for (int n = 20; n >= 1; --n)
        for (const char *suffix : {"", ".gz"}) {
            const std::string rotated = path + "." + std::to_string(n) + suffix;
            if (isFile(rotated))
                files.push_back(rotated);
        }
    if (isFile(path))
        files.push_back(path);
    return files;
}

// The store the log client writes to, as it says: $KESTRUM_STORE, else the
// user's preference; empty when entries go to the system's log.
std::string namedStore()
{
    std::string path(ks_store_path(nullptr, 0), '\0');
    if (!path.empty())
        path.resize(ks_store_path(path.data(), path.size() + 1));
    return path;
}

// Which of the two named it, as the log client tells it.
std::string storeNamedBy()
{
    return ks_store_origin() == KS_STORE_VARIABLE ? "named by KESTRUM_STORE"
                                                  : "named by the preference Store of the domain Kestrum";
}

}  // namespace

std::unique_ptr<ByteStream> openFile(const std::string &path, std::string &error, std::size_t bufferBytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errorText(errno);
        return nullptr;
    }
    struct stat info;
    const bool known = fstat(fd, &info) == 0;
    if (known && S_ISDIR(info.st_mode)) {
        close(fd);
        error = "a directory, not a log";
        return nullptr;
    }
    if (!endsWith(path, ".gz")) {
        auto stream = std::make_unique<DescriptorStream>(fd, true);
        if (known && S_ISREG(info.st_mode))
            stream->setRegular(static_cast<long long>(info.st_size));
        return stream;
    }
    gzFile file = gzdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        error = "cannot be decompressed";
        return nullptr;
    }
    // zlib keeps twice the buffer for its output: many small parts read at
    // once are given small buffers.
    const std::size_t buffer = bufferBytes < 8192 ? 8192 : bufferBytes > (1u << 18) ? (1u << 18) : bufferBytes;
    gzbuffer(file, static_cast<unsigned>(buffer));
    return std::make_unique<GzipStream>(file);
}

std::vector<std::string> siblings(const std::string &file)
{
    const std::size_t slash = file.rfind('/');
    const std::string prefix = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    std::vector<std::string> paths;
    DIR *folder = opendir(prefix.empty() ? "." : prefix.c_str());
    if (folder == nullptr)
        return paths;
    while (const struct dirent *entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            paths.push_back(prefix + name);
    }
    closedir(folder);
    return paths;
}

std::unique_ptr<ByteStream> standardInput() { return std::make_unique<DescriptorStream>(0, false); }

bool keepDescriptorsToThisThread()
{
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer keeps one record per descriptor number for the
    // whole process: two threads' own descriptor 3 would read as a race.
    // Under it the threads share the table, and what they hand on is checked.
    return false;
#else
    return unshare(CLONE_FILES) == 0;
#endif
}

unsigned usableCores()
{
    // Those of its affinity mask, which a container or taskset may narrow.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

void write(bool toError, const char *bytes, std::size_t count)
{
    const int fd = toError ? 2 : 1;
    // One write may take just part of the bytes, so the loop moves on by what was written until
    // none are left.
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // a closed pipe or a full disk: nothing more can be shown
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

DefaultLog defaultLog()
{
    DefaultLog log;
    const std::string store = namedStore();
    if (!store.empty()) {
        log.files = withRotated(store);
        log.why = "the store " + store;
        if (log.files.empty())
            log.why = "the log goes to the store " + store + " (" + storeNamedBy() + "), which does not exist";
        return log;
    }
    struct stat info;
    std::string journalctl;
    if (tqtools::findCommand("journalctl", journalctl) && stat("/run/systemd/journal", &info) == 0) {
        log.command = {"journalctl", "-o", "json", "--no-pager", "-q", "SYSLOG_IDENTIFIER=TQLog"};
        log.why = "the journal";
        return log;
    }
    for (const char *file : {"/var/log/syslog", "/var/log/messages"}) {
        log.files = withRotated(file);
        if (!log.files.empty()) {
            log.why = file;
            return log;
        }
    }
    log.why = "no store is named (KESTRUM_STORE or the preference Store of the domain Kestrum), no journal runs, and there is no /var/log/syslog or /var/log/messages";
    return log;
}

std::unique_ptr<ByteStream> commandOutput(const std::vector<std::string> &command, std::string &error)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 does not inherit close-on-exec, so it survives into the command
    // while both original pipe ends are closed there.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    const int result = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or reading would never reach the end of the input
    // after the command exits.
    close(pipeEnds[1]);
    if (result != 0) {
        close(pipeEnds[0]);
        // posix_spawnp returns its error code instead of setting errno, hence strerror(result).
        error = std::strerror(result);
        return nullptr;
    }
    return std::make_unique<DescriptorStream>(pipeEnds[0], true, child);
}

std::FILE *createFile(const std::string &path, std::string &error)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        error = std::strerror(errno);
    return file;
}

}  // namespace platform
}  // namespace tqlog

int main(int argc, char **argv)
{
    // The heap grows, and gives memory back, 16 MiB at a time. Many logs are
    // opened ahead on several threads, and each change to the process's map
    // of memory stops the other threads of the process.
    mallopt(M_TOP_PAD, 16 << 20);
    // Logs of many files are read side by side, each open until its end: as
    // many descriptors as the system lets this process have.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tqlog::run(std::move(arguments));
}
