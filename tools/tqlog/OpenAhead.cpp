// This file opens many named logs side by side (see OpenAhead.h).
#include "OpenAhead.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "TQLogPlatform.h"

namespace tqlog {

namespace {

// Below this many files a thread's start costs about what it saves.
constexpr std::size_t kFilesWorthAThread = 32;
// Threads of one process that open files contend for its table of
// descriptors: one beside the reader saves little, and beyond a few they
// mostly wait for each other. Half the cores, up to 4.
constexpr unsigned kMostThreads = 4;
// What the files opened ahead and not read yet may hold: their buffers, and
// their descriptors and decompressors while a file is not read to its end
// (a decompressor's state is counted at 64 KiB).
constexpr std::size_t kMostHeldBytes = std::size_t(16) << 20;
constexpr std::size_t kMostHeldStreams = 256;
constexpr std::size_t kOpenStreamBytes = std::size_t(64) << 10;

}  // namespace

OpenAhead::OpenAhead(const std::vector<std::string> &paths, std::size_t chunkBytes)
    : paths_(paths), chunkBytes_(chunkBytes), slots_(new Slot[paths.size()])
{
    if (paths_.size() < kFilesWorthAThread)
        return;
    const unsigned wanted = std::min(platform::usableCores() / 2, kMostThreads);
    if (wanted < 2)
        return;
    for (unsigned t = 0; t < wanted; ++t) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            break;  // no thread to be had: take() opens the rest
        }
    }
}

OpenAhead::~OpenAhead()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
}

void OpenAhead::open(std::size_t k, std::unique_ptr<LineReader> &lines, std::string &error) const
{
    if (paths_[k] == "-")
        return;  // standard input is read when its turn comes
    std::unique_ptr<ByteStream> stream = platform::openFile(paths_[k], error, chunkBytes_);
    if (!stream)
        return;
    lines = std::make_unique<LineReader>(std::move(stream), chunkBytes_);
    lines->readAhead();
}

bool OpenAhead::openNextFree()
{
    const std::size_t count = paths_.size();
    std::size_t k;
    unsigned char expected;
    do {
        k = cursor_.fetch_add(1);
        if (k >= count)
            return false;
        expected = kFree;
    } while (!slots_[k].state.compare_exchange_strong(expected, kClaimed));  // else the reader opened it
    std::unique_ptr<LineReader> lines;
    std::string error;
    open(k, lines, error);
    const bool streamOpen = lines && lines->streamOpen();
    const std::size_t held = lines ? lines->bufferBytes() + (streamOpen ? kOpenStreamBytes : 0) : 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot &slot = slots_[k];
        slot.lines = std::move(lines);
        slot.error = std::move(error);
        slot.heldBytes = held;
        heldBytes_ += held;
        heldStreams_ += streamOpen ? 1 : 0;
        slot.state.store(kReady);
    }
    changed_.notify_all();
    return true;
}

void OpenAhead::work()
{
    while (openNextFree()) {
        // Far enough ahead: the next file waits until the reader takes some.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            return stopping_ || (heldBytes_ < kMostHeldBytes && heldStreams_ < kMostHeldStreams);
        });
        if (stopping_)
            return;
    }
}

std::unique_ptr<LineReader> OpenAhead::take(std::size_t k, std::string &error)
{
    Slot &slot = slots_[k];
    while (true) {
        unsigned char state = slot.state.load();
        if (state == kTaken)
            return nullptr;  // each file is read once
        if (state == kFree && slot.state.compare_exchange_strong(state, kTaken)) {
            std::unique_ptr<LineReader> lines;
            open(k, lines, error);
            return lines;
        }
        if (state == kReady)
            break;
        // A thread is opening it: rather than wait, open one further on.
        if (!openNextFree())
            break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return slot.state.load() == kReady; });
    slot.state.store(kTaken);
    heldBytes_ -= slot.heldBytes;
    heldStreams_ -= slot.lines && slot.lines->streamOpen() ? 1 : 0;
    error = std::move(slot.error);
    std::unique_ptr<LineReader> lines = std::move(slot.lines);
    lock.unlock();
    changed_.notify_all();
    return lines;
}

}  // namespace tqlog
