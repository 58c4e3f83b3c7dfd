// Pieces the hostile-input tests share: files of every awkward kind put where
// a reader expects a plain file, another user for a child process, and the
// lines this process logged since a mark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../TQUtilities/LibraryFixture.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#include "Names.h"
#endif

namespace hostile {

using namespace tqlib;
namespace fs = std::filesystem;

using tqtest::kWindows;

// A user and group that no account of the machine is expected to use: a
// child that drops to it can read nothing that is not open to everyone.
constexpr unsigned kStrangerId = 47123;

// What is put where a reader looks for a file.
enum class Kind {
    absent,      // nothing there
    contents,    // a regular file holding `contents`
    directory,   // an empty directory
    fifo,        // a named pipe that nobody writes to (Linux)
    unreadable,  // a regular file of mode 000 (Linux; read by the stranger)
    symlink,     // a symlink to a regular file holding `contents` (Linux)
    dangling,    // a symlink to nothing (Linux)
    loop,        // two symlinks that point at each other (Linux)
    device,      // a symlink to /dev/zero, which never ends (Linux)
};

struct Placed {
    Kind kind = Kind::absent;
    std::string contents;
};

inline Placed absent() { return {Kind::absent, ""}; }
inline Placed contents(const std::string &text) { return {Kind::contents, text}; }
inline Placed of(Kind kind, const std::string &text = "") { return {kind, text}; }

// Whether this kind can be made and means the same on this system.
inline bool availableHere(Kind kind)
{
    return !kWindows || kind == Kind::absent || kind == Kind::contents || kind == Kind::directory;
}

// Puts `what` at path; false when it could not be made.
inline bool place(const std::string &path, const Placed &what)
{
    std::error_code error;
    fs::remove_all(fs::u8path(path), error);
    switch (what.kind) {
    case Kind::absent:
        return true;
    case Kind::contents:
        tqtest::writeFile(path, what.contents);
#if !defined(_WIN32)
        ::chmod(path.c_str(), 0644);
#endif
        return tqtest::fileExists(path);
    case Kind::directory:
        return fs::create_directory(fs::u8path(path), error);
#if !defined(_WIN32)
    case Kind::fifo:
        return ::mkfifo(path.c_str(), 0666) == 0;
    case Kind::unreadable:
        tqtest::writeFile(path, what.contents);
        return ::chmod(path.c_str(), 0) == 0;
    case Kind::symlink:
        tqtest::writeFile(path + ".target", what.contents);
        return ::chmod((path + ".target").c_str(), 0644) == 0 && ::symlink((path + ".target").c_str(), path.c_str()) == 0;
    case Kind::dangling:
        return ::symlink((path + ".nowhere").c_str(), path.c_str()) == 0;
    case Kind::loop:
        return ::symlink((path + ".other").c_str(), path.c_str()) == 0 &&
               ::symlink(path.c_str(), (path + ".other").c_str()) == 0;
    case Kind::device:
        return ::symlink("/dev/zero", path.c_str()) == 0;
#endif
    default:
        return false;
    }
}

inline const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::absent: return "absent";
    case Kind::contents: return "contents";
    case Kind::directory: return "a directory";
    case Kind::fifo: return "a FIFO";
    case Kind::unreadable: return "unreadable";
    case Kind::symlink: return "a symlink to a file";
    case Kind::dangling: return "a dangling symlink";
    case Kind::loop: return "a symlink loop";
    case Kind::device: return "a symlink to /dev/zero";
    }
    return "?";
}

inline bool isRoot()
{
#if defined(_WIN32)
    return false;
#else
    return ::geteuid() == 0;
#endif
}

// Makes this process the stranger for good (Linux, as root); false when it
// could not, or when it is not root (then mode 000 already keeps it out).
inline bool becomeStranger()
{
    return isRoot() && tqtest::becomeUser(kStrangerId);
}

// Lets the stranger create files in dir (Linux, as root).
inline void openToStranger(const std::string &dir)
{
#if !defined(_WIN32)
    if (::geteuid() == 0) {
        [[maybe_unused]] int ignored = ::chown(dir.c_str(), kStrangerId, kStrangerId);
        ::chmod(dir.c_str(), 0755);
    }
#else
    (void)dir;
#endif
}

// The stranger's named-mutex objects of this run, their directory once empty,
// and the stranger's doorbell file.
inline void removeStrangersObjects()
{
#if !defined(_WIN32)
    std::error_code error;
    fs::path dir = namedmutex::scopeDirectory(namedmutex::Scope::Local, kStrangerId);
    for (const auto &entry : fs::directory_iterator(dir, error))
        if (entry.path().filename().string().find("-" + tqtest::runToken() + "-") != std::string::npos)
            fs::remove(entry.path(), error);
    fs::remove(dir, error);  // only when empty: another run may still use it
    tqtest::removeDoorbellFileOf(kStrangerId);
#endif
}

// Every process of this binary logs to one store, with logging on (see
// LibraryFixture.h); each test file asks for it at load time.
inline LoggingEnvironment *logging()
{
    static LoggingEnvironment *const environment = LoggingEnvironment::install();
    return environment;
}

// The lines this process has written to the store since a mark, without the
// log switch's trace lines (which only its first message point writes).
class MyLines {
public:
    explicit MyLines(const std::string &store) : store_(store) { mark(); }
    void mark() { mark_ = all().size(); }
    Lines sinceMark() const
    {
        Lines lines = all();
        return Lines(lines.begin() + static_cast<long>(std::min(mark_, lines.size())), lines.end());
    }

private:
    Lines all() const
    {
        Lines lines;
        for (const std::string &line : messagesOf(store_, tqtest::currentProcessId()))
            if (line.rfind("defaults key ", 0) != 0)
                lines.push_back(line);
        return lines;
    }
    std::string store_;
    size_t mark_ = 0;
};

inline std::string creationFailureLine(unsigned long error)
{
    return "Failed to create Sync Mutex. Error: " + std::to_string(error) + ". Failing Sync";
}

}  // namespace hostile
