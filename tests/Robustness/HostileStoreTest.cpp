// Log stores ($KESTRUM_STORE) that cannot take an entry: a directory, a file
// the process may not write, a missing parent, a FIFO nobody reads, a full
// device, a path too long; and stores that someone else could have steered
// into another file. The entry is lost quietly, nothing is written anywhere
// else, and the caller's lock works as before.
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
#include <sys/stat.h>
#include <unistd.h>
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
// The first message of the store at path, or "" when it has none.
std::string storeMessagesFront(const std::string &path)
{
    std::vector<std::string> messages = tqtest::readLogMessages(path);
    return messages.empty() ? std::string() : messages.front();
}

// A store is written only where no one else could have steered it: not
// under a folder another user owns, not through another user's symlink
// among the folders, not into a file another user planted, not into a
// second name of some other file, not in a folder anyone may write without
// the sticky bit. Root is the one who must not be steered (its entries
// reached /etc/passwd through a symlinked folder); the cases that need a
// second user's files run as root.
TEST(HostileStore, AStoreThatOthersCouldHaveSteeredIsRefusedAndNothingIsWritten)
{
    const std::string precious = "root:x:0:0:root:/root:/bin/sh\n";
    struct Case {
        std::string what;
        // Makes the case in dir; returns the store's path. The file dir/target
        // (holding precious) is what the store must never reach.
        std::function<std::string(const std::string &dir)> make;
        bool needsRoot;
        bool written;  // the entry is to be written, at dir/real/store.jsonl or at the path
    };
    auto stranger = [](const std::string &path) {
        [[maybe_unused]] int ignored = ::lchown(path.c_str(), kStrangerId, kStrangerId);
    };
    const std::vector<Case> cases = {
        {"under a folder another user owns",
         [&](const std::string &dir) {
             ::mkdir((dir + "/theirs").c_str(), 0755);
             stranger(dir + "/theirs");
             return dir + "/theirs/store.jsonl";
         },
         true, false},
        {"through a symlinked folder in another user's folder",
         [&](const std::string &dir) {
             ::mkdir((dir + "/theirs").c_str(), 0755);
             ::symlink(dir.c_str(), (dir + "/theirs/logs").c_str());
             stranger(dir + "/theirs");
             stranger(dir + "/theirs/logs");
             return dir + "/theirs/logs/target";
         },
         true, false},
        {"through another user's symlink among the folders",
         [&](const std::string &dir) {
             ::symlink(dir.c_str(), (dir + "/logs").c_str());
             stranger(dir + "/logs");
             return dir + "/logs/target";
         },
         true, false},
        {"into a file another user planted open to all",
         [&](const std::string &dir) {
             ::chmod(dir.c_str(), 01777);
             tqtest::writeFile(dir + "/store.jsonl", "");
             stranger(dir + "/store.jsonl");
             ::chmod((dir + "/store.jsonl").c_str(), 0666);
             return dir + "/store.jsonl";
         },
         true, false},
        {"into a second name of another file",
         [&](const std::string &dir) {
             ::link((dir + "/target").c_str(), (dir + "/store.jsonl").c_str());
             return dir + "/store.jsonl";
         },
         false, false},
        {"in a folder anyone may write without the sticky bit",
         [&](const std::string &dir) {
             ::mkdir((dir + "/open").c_str(), 0777);
             ::chmod((dir + "/open").c_str(), 0777);
             return dir + "/open/store.jsonl";
         },
         false, false},
        {"through the user's own symlinked folder",
         [&](const std::string &dir) {
             ::mkdir((dir + "/real").c_str(), 0700);
             ::symlink((dir + "/real").c_str(), (dir + "/link").c_str());
             return dir + "/link/store.jsonl";
         },
         false, true},
        {"in a folder open to all with the sticky bit, as /tmp",
         [&](const std::string &dir) {
             ::mkdir((dir + "/real").c_str(), 0700);
             ::chmod((dir + "/real").c_str(), 01777);
             return dir + "/real/store.jsonl";
         },
         false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !isRoot())
            continue;
        tqtest::TempDir dir;
        tqtest::writeFile(dir.file("target"), precious);
        std::string store = c.make(dir.path());
        std::vector<std::string> before = listing(dir.path());
        tqtest::ChildProcess child = tqtest::spawnHelper("writeOneEntry", {}, {{"KESTRUM_STORE", store}});
        ASSERT_TRUE(child.running);
        EXPECT_EQ(tqtest::waitChild(child, 60000), c.written ? kEntryWritten : kEntryLost);
        EXPECT_EQ(tqtest::readFile(dir.file("target")), precious);
        if (c.written)
            EXPECT_EQ(storeMessagesFront(dir.file("real/store.jsonl")), "hostile store entry");
        else
            EXPECT_EQ(listing(dir.path()), before) << "nothing was written anywhere";
    }
}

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
