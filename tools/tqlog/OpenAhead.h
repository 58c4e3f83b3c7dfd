// Opens many named logs ahead of their turn, on a few threads beside the one
// that reads them, each with its first chunk already read. Most of the time
// that a folder of many small logs takes is the system's work of opening,
// reading and closing each file, and that work runs side by side, also
// while the reading thread still lists the folder for rotated parts; what
// the files hold is still read on one thread, in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogInput.h"

namespace tqlog {

class OpenAhead {
public:
    // paths[k] is slot k's file, read through buffers of about chunkBytes.
    // Fewer files than are worth a thread are opened by take(), as they come.
    OpenAhead(const std::vector<std::string> &paths, std::size_t chunkBytes);
    ~OpenAhead();
    OpenAhead(const OpenAhead &) = delete;
    OpenAhead &operator=(const OpenAhead &) = delete;

    // Slot k's reader, its first chunk read; null, with error in words, when
    // the file cannot be opened. Each slot is taken once, in any order: one
    // that no thread has begun is opened here.
    std::unique_ptr<LineReader> take(std::size_t k, std::string &error);

private:
    enum State : unsigned char { kFree, kClaimed, kReady, kTaken };
    struct Slot {
        std::atomic<unsigned char> state{kFree};
        std::unique_ptr<LineReader> lines;  // set before kReady, under mutex_
        std::string error;
        std::size_t heldBytes = 0;
    };
    // Claims the next slot no one has begun and opens it; false when none is left.
    bool openNextFree();
    void work();
    // Opens slot k, claimed by the caller.
    void open(std::size_t k, std::unique_ptr<LineReader> &lines, std::string &error) const;

    const std::vector<std::string> &paths_;
    std::size_t chunkBytes_;
    std::unique_ptr<Slot[]> slots_;
    std::atomic<std::size_t> cursor_{0};  // where the threads look for a free slot
    std::mutex mutex_;
    std::condition_variable changed_;  // a slot is ready, or taken
    std::size_t heldBytes_ = 0;        // of ready slots not taken yet, under mutex_
    std::size_t heldStreams_ = 0;      // of those, the ones with their file still open
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tqlog
