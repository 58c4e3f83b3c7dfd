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
    // Half the usable cores, up to kMostThreads, beside the reader.
    const unsigned wanted = std::min(platform::usableCores() / 2, kMostThreads);
    if (wanted < 2)
        return;
    for (unsigned t = 0; t < wanted; ++t) {
        try {
            threads_[t] = std::thread([this] { work(); });
        } catch (const std::system_error &) {
            break;  // no thread to be had: those running, or take(), open the rest
        }
    }
}

OpenAhead::~OpenAhead()
{
    stopping_.store(true);
    wake();
    for (std::thread &thread : threads_)
        if (thread.joinable())
            thread.join();
}

void OpenAhead::wake()
{
    // A waiter counts itself under the mutex before it looks: either it sees
    // what changed, or it is counted here and woken.
    if (waiters_.load() == 0)
        return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
}

void OpenAhead::open(std::size_t k, bool wholeOnly, std::unique_ptr<LineReader> &lines, std::string &error) const
{
    if (paths_[k] == "-")
        return;  // standard input is read when its turn comes
    std::unique_ptr<ByteStream> stream = platform::openFile(paths_[k], error, chunkBytes_);
    if (!stream)
        return;
    // A file larger than its first read, or of unknown size, is left for
    // the reader when its descriptor could not be handed on.
    if (wholeOnly && (!stream->regular() || stream->size() < 0 ||
                      static_cast<unsigned long long>(stream->size()) >= chunkBytes_))
        return;
    lines = std::make_unique<LineReader>(std::move(stream), chunkBytes_);
    lines->readAhead();
    if (wholeOnly && lines->streamOpen())
        lines.reset();  // it grew meanwhile
}

bool OpenAhead::openNextFree(bool wholeOnly)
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
    Slot &slot = slots_[k];
    std::unique_ptr<LineReader> lines;
    std::string error;
    open(k, wholeOnly, lines, error);
    if (wholeOnly && !lines && error.empty()) {
        slot.state.store(kFree);  // left for the reader
    } else {
        // The slot is the claimer's until it is ready: its contents are
        // handed on by the state's store.
        const bool streamOpen = lines && lines->streamOpen();
        slot.heldBytes = lines ? lines->bufferBytes() + (streamOpen ? kOpenStreamBytes : 0) : 0;
        slot.streamOpen = streamOpen;
        slot.lines = std::move(lines);
        slot.error = std::move(error);
        heldBytes_.fetch_add(slot.heldBytes);
        heldStreams_.fetch_add(streamOpen ? 1 : 0);
        slot.state.store(kReady);
    }
    wake();
    return true;
}

bool OpenAhead::farAhead() const
{
    return heldBytes_.load() >= kMostHeldBytes || heldStreams_.load() >= kMostHeldStreams;
}

void OpenAhead::work()
{
    // The files this thread opens do not contend with the other threads'
    // for one table of descriptors, which is most of what many threads
    // opening files cost. They cannot be handed on, so this thread reads
    // only files that its first read takes whole.
    const bool ownDescriptors = platform::keepDescriptorsToThisThread();
    while (!stopping_.load() && openNextFree(ownDescriptors)) {
        if (!farAhead())
            continue;
        // Far enough ahead: the next file waits until the reader takes some.
        std::unique_lock<std::mutex> lock(mutex_);
        waiters_.fetch_add(1);
        changed_.wait(lock, [&] { return stopping_.load() || !farAhead(); });
        waiters_.fetch_sub(1);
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
            open(k, false, lines, error);
            return lines;
        }
        if (state == kReady)
            break;
        if (state != kClaimed)
            continue;
        // A thread is opening it: rather than wait, open one further on.
        if (openNextFree(false))
            continue;
        std::unique_lock<std::mutex> lock(mutex_);
        waiters_.fetch_add(1);
        changed_.wait(lock, [&] { return slot.state.load() != kClaimed; });
        waiters_.fetch_sub(1);
    }
    slot.state.store(kTaken);
    heldBytes_.fetch_sub(slot.heldBytes);
    heldStreams_.fetch_sub(slot.streamOpen ? 1 : 0);
    error = std::move(slot.error);
    std::unique_ptr<LineReader> lines = std::move(slot.lines);
    wake();
    return lines;
}

}  // namespace tqlog
