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
    // Each on a cache line of its own: neighbouring slots are opened by
    // different threads.
    struct alignas(64) Slot {
        // kFree -> kClaimed -> kReady -> kTaken, or back to kFree when a
        // thread leaves the file for the reader; kFree -> kTaken when the
        // reader opens it. The fields below are the claimer's until kReady.
        std::atomic<unsigned char> state{kFree};
        std::unique_ptr<LineReader> lines;
        std::string error;
        std::size_t heldBytes = 0;
        bool streamOpen = false;
    };
    // Claims the next slot no one has begun and opens it; false when none
    // is left. wholeOnly: the caller's descriptors cannot be handed on, and
    // a file its first read does not take whole is left for the reader.
    bool openNextFree(bool wholeOnly);
    void work();
    // Opens slot k, claimed by the caller; nothing, without an error, for a
    // file left for the reader.
    void open(std::size_t k, bool wholeOnly, std::unique_ptr<LineReader> &lines, std::string &error) const;
    // The files opened ahead and not taken hold as much as they may.
    bool farAhead() const;
    // Wakes whoever waits for a slot, or for room to open more.
    void wake();

    const std::vector<std::string> &paths_;
    std::size_t chunkBytes_;
    std::unique_ptr<Slot[]> slots_;
    // What the threads change at every file, apart from what is mostly read.
    alignas(64) std::atomic<std::size_t> cursor_{0};  // where the threads look for a free slot
    alignas(64) std::atomic<std::size_t> heldBytes_{0};
    std::atomic<std::size_t> heldStreams_{0};  // files opened ahead, not taken, still open
    alignas(64) std::atomic<bool> stopping_{false};
    std::atomic<unsigned> waiters_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    static constexpr unsigned kMostThreads = 6;
    std::thread threads_[kMostThreads];
};

}  // namespace tqlog
