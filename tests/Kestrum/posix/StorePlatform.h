// What the store tests need of Linux: their loads, the descriptors a process
// has open on a file, and the store's lock taken as another program takes it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KestrumTesting.h"

namespace kestrumtest {

const WriterLoad kLoad = {8, 2, 250, 3000};
const RotationLoad kRotationLoad = {2, 3, 20};

// The descriptors of this process that are open on the file at path.
inline std::vector<int> descriptorsOn(const std::string &path)
{
    struct stat target;
    std::vector<int> found;
    if (stat(path.c_str(), &target) != 0)
        return found;
    std::vector<int> open;
    for (const auto &item : std::filesystem::directory_iterator("/proc/self/fd"))
        open.push_back(std::stoi(item.path().filename().string()));
    for (int fd : open) {
        struct stat status;
        if (fstat(fd, &status) == 0 && status.st_dev == target.st_dev && status.st_ino == target.st_ino)
            found.push_back(fd);
    }
    return found;
}

// Whether this process still has the file at path open.
inline bool stillOpen(const std::string &path)
{
    return !descriptorsOn(path).empty();
}

// The writers' turn at the store, taken as any program that may read the
// file can take it (an exclusive flock) and held until the object ends.
class HeldTurn {
public:
    explicit HeldTurn(const std::string &store)
    {
        fd_ = ::open(store.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        held_ = fd_ >= 0 && flock(fd_, LOCK_EX) == 0;
    }
    ~HeldTurn()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HeldTurn(const HeldTurn &) = delete;
    HeldTurn &operator=(const HeldTurn &) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace kestrumtest
