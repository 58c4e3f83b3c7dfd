// Log stores ($KESTRUM_STORE) that cannot take an entry: a directory, a file
// the process may not write, a missing parent, a FIFO nobody reads, a full
// device, a path too long. The entry is lost quietly, nothing is written
// anywhere else, and the caller's lock works as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Kestrum/Kestrum.h>

#include "Hostile.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#endif

namespace {

using namespace hostile;

[[maybe_unused]] LoggingEnvironment *const installed = logging();

// Exit statuses of the writer below.
constexpr int kEntryLost = 10;
constexpr int kEntryWritten = 11;
constexpr int kLockFailed = 12;
constexpr int kNotStranger = 13;

// Writes one entry straight through the client, then retains and releases a
// fresh name (whose lines go to the same store); tells by its status whether
// the entry was lost and whether the lock worked. With "stranger" it first
// becomes the stranger (when it is root).
TQ_TEST_HELPER(writeOneEntry)
{
    if (!args.empty() && args[0] == "stranger" && !becomeStranger() && isRoot())
        return kNotStranger;
    ks_client *client = ks_client_open(nullptr, "TQLog", 0);
    ks_entry *entry = ks_entry_new(KS_ENTRY_PLAIN);
    int written = ks_write(client, entry, 5, "%s", "hostile store entry");
    ks_entry_free(entry);
    ks_client_close(client);
    Name name = toName(uniqueName("store"));
    TQMutexHandle handle = nullptr;
    if (TQLocalDatabaseRetain(name.c_str(), &handle) != 1)
        return kLockFailed;
    TQLocalDatabaseRelease(handle);
    return written == 0 ? kEntryWritten : kEntryLost;
}

// Names and kinds of what is in a directory, recursively.
std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(fs::u8path(dir), error), end; !error && it != end; it.increment(error)) {
        fs::file_status status = it->symlink_status(error);
        names.push_back(it->path().u8string() + (fs::is_regular_file(status)
                                                    ? " " + std::to_string(fs::file_size(it->path(), error))
                                                    : " special"));
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HostileStore, AStoreThatCannotTakeAnEntryLosesItAndTheLockStillWorks)
{
    struct Case {
        std::string what;
        std::function<std::string(const std::string &dir)> make;  // returns the store's path
        bool stranger = false;
        bool everywhere = false;
    };
    const std::vector<Case> cases = {
        {"a directory", [](const std::string &dir) { return dir; }, false, true},
        {"a file in a missing directory", [](const std::string &dir) { return dir + "/missing/store.jsonl"; }, false,
         true},
        {"a path far too long", [](const std::string &dir) { return dir + "/" + std::string(70000, 's'); }, false,
         true},
#if !defined(_WIN32)
        {"a read-only file",
         [](const std::string &dir) {
             std::string path = dir + "/store.jsonl";
             tqtest::writeFile(path, "{\"kept\": true}\n");
             ::chmod(path.c_str(), 0444);
             openToStranger(dir);
             return path;
         },
         true},
        {"a FIFO nobody reads",
         [](const std::string &dir) {
             std::string path = dir + "/store.fifo";
             ::mkfifo(path.c_str(), 0666);
             return path;
         }},
        {"a full device", [](const std::string &) { return std::string("/dev/full"); }},
        {"a file below a file",
         [](const std::string &dir) {
             tqtest::writeFile(dir + "/plain", "plain");
             return dir + "/plain/store.jsonl";
         }},
#endif
    };
    struct Running {
        const Case *c;
        std::unique_ptr<tqtest::TempDir> dir;
        std::vector<std::string> before;
        tqtest::ChildProcess child;
    };
    std::vector<Running> running;
    for (const Case &c : cases) {
        if (kWindows && !c.everywhere)
            continue;
        SCOPED_TRACE(c.what);
        Running r{&c, std::make_unique<tqtest::TempDir>(), {}, {}};
        std::string store = c.make(r.dir->path());
        r.before = listing(r.dir->path());
        r.child = tqtest::spawnHelper("writeOneEntry", c.stranger ? std::vector<std::string>{"stranger"}
                                                                  : std::vector<std::string>{},
                                      {{"KESTRUM_STORE", store}});
        ASSERT_TRUE(r.child.running);
        running.push_back(std::move(r));
    }
    for (Running &r : running) {
        SCOPED_TRACE(r.c->what);
        // A writer stuck on the FIFO would never end.
        std::optional<int> status = tqtest::waitChild(r.child, 60000);
        if (!status)
            tqtest::killChild(r.child);
        EXPECT_EQ(status, kEntryLost);
        EXPECT_EQ(listing(r.dir->path()), r.before) << "nothing was written anywhere";
    }
    removeStrangersObjects();
}

#if !defined(_WIN32)
TEST(HostileStore, AFIFOWithAReaderGetsEachEntryWholeWithoutWaiting)
{
    tqtest::TempDir dir;
    const std::string path = dir.file("store.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    tqtest::ChildProcess child = tqtest::spawnHelper("writeOneEntry", {}, {{"KESTRUM_STORE", path}});
    ASSERT_TRUE(child.running);
    std::string received;
    std::optional<int> status;
    for (std::int64_t deadline = tqtest::monotonicMs() + 60000; !status && tqtest::monotonicMs() < deadline;) {
        pollfd ready{reader, POLLIN, 0};
        if (::poll(&ready, 1, 10) > 0) {
            char buffer[4096];
            ssize_t count = ::read(reader, buffer, sizeof buffer);
            if (count > 0)
                received.append(buffer, static_cast<size_t>(count));
        }
        status = tqtest::waitChild(child, 0);
    }
    for (char buffer[4096];;) {
        ssize_t count = ::read(reader, buffer, sizeof buffer);
        if (count <= 0)
            break;
        received.append(buffer, static_cast<size_t>(count));
    }
    ::close(reader);
    EXPECT_EQ(status, kEntryWritten);
    // The direct entry, then the lock's lines, each one JSON line.
    std::vector<std::string> messages;
    size_t start = 0;
    for (size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
        nlohmann::json entry = nlohmann::json::parse(received.substr(start, end - start), nullptr, false);
        ASSERT_TRUE(entry.is_object()) << received.substr(start, end - start);
        messages.push_back(entry.value("message", ""));
    }
    EXPECT_EQ(start, received.size()) << "no torn line";
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "hostile store entry");
}
#endif

}  // namespace
