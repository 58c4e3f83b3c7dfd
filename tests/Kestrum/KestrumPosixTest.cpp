// This file contains the system-log client's tests of what only Linux has:
// descriptors, fork, file modes, a writer stopped by a signal, and the
// datagrams to the journal's socket and /dev/log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Kestrum/Kestrum.h>

#include "KestrumTesting.h"
#include "StorePlatform.h"
#include "TestSupport.h"

namespace {

using namespace kestrumtest;

// ------------------------------------------------------------ the store file

// The store stays open between entries, on one descriptor that no program
// the host executes inherits. A host that closes that number and reuses it
// for a file of its own (a database, say) never gets an entry in that file:
// the next entry finds the number holding another file, leaves it alone and
// opens the store anew.
TEST_F(KestrumStore, AHostThatReusesTheKeptStoresNumberNeverGetsAnEntryInItsFile)
{
    ASSERT_EQ(writeOnce("TQLog", 5, "%s", "first"), 0);
    std::vector<int> kept = descriptorsOn(store_);
    ASSERT_EQ(kept.size(), 1u) << "one descriptor of the store, kept";
    const int number = kept[0];
    EXPECT_GT(number, STDERR_FILENO);
    EXPECT_NE(fcntl(number, F_GETFD) & FD_CLOEXEC, 0) << "close-on-exec";

    ASSERT_EQ(close(number), 0);
    const std::string database = dir_.file("database");
    const std::string contents = "the host's own data\n";
    tqtest::writeFile(database, contents);
    int own = open(database.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(own, 0);
    if (own != number) {
        ASSERT_EQ(dup2(own, number), number);
        close(own);
    }
    ASSERT_EQ(writeOnce("TQLog", 5, "%s", "second"), 0);
    EXPECT_EQ(tqtest::readFile(database), contents);
    EXPECT_EQ(fcntl(number, F_GETFD) >= 0, true) << "the host's descriptor is left open";
    std::vector<int> now = descriptorsOn(store_);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], number);
    close(number);

    std::vector<Json> entries = storeEntries(store_);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["message"], "first");
    EXPECT_EQ(entries[1]["message"], "second");
}

TEST_F(KestrumStore, AStoreDescriptorNeverTakesTheNumberOfAStandardStream)
{
    // With standard input closed, the lowest free number is 0: a program that
    // opens a file next expects it there.
    int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    close(STDIN_FILENO);
    int result = writeOnce("TQLog", 5, "%s", "with standard input closed");
    errno = 0;
    bool inputFree = fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF;
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(inputFree) << "the store took descriptor 0";
    EXPECT_EQ(storeEntries(store_).size(), 1u);
}

// A child made by fork records its own id, also when its parent wrote before,
// and its entries land whole beside its parent's.
TEST_F(KestrumStore, AForkedChildRecordsItsOwnProcessId)
{
    ASSERT_EQ(writeOnce("TQLog", 5, "%s", "parent before"), 0);
    pid_t child = fork();
    if (child == 0) {
        int status = writeOnce("TQLog", 5, "%s", "child") == 0 ? 0 : 1;
        // A second generation, forked from a process that has written too.
        pid_t grandchild = fork();
        if (grandchild == 0)
            _exit(writeOnce("TQLog", 5, "%s", "grandchild") == 0 ? 0 : 1);
        int grandStatus = -1;
        if (grandchild < 0 || waitpid(grandchild, &grandStatus, 0) != grandchild || grandStatus != 0)
            status = 1;
        _exit(status);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(writeOnce("TQLog", 5, "%s", "parent after"), 0);

    std::vector<Json> entries = storeEntries(store_);
    ASSERT_EQ(entries.size(), 4u);
    const std::uint32_t self = tqtest::currentProcessId();
    EXPECT_EQ(entries[0]["message"], "parent before");
    EXPECT_EQ(entries[0]["pid"], self);
    EXPECT_EQ(entries[1]["message"], "child");
    EXPECT_EQ(entries[1]["pid"], static_cast<std::uint32_t>(child));
    EXPECT_EQ(entries[2]["message"], "grandchild");
    EXPECT_NE(entries[2]["pid"], self);
    EXPECT_NE(entries[2]["pid"], static_cast<std::uint32_t>(child));
    EXPECT_EQ(entries[3]["message"], "parent after");
    EXPECT_EQ(entries[3]["pid"], self);
}

// A child forked from a thread that has written runs on a copy of that
// thread, and records its own thread (its main thread, whose id is its
// process id), not the one it was copied from.
TEST_F(KestrumStore, AChildForkedFromAWritingThreadRecordsItsOwnThread)
{
    std::uint32_t writer = 0;
    pid_t child = -1;
    std::thread([&] {
        writer = tqtest::currentThreadId();
        EXPECT_EQ(writeOnce("TQLog", 5, "%s", "thread before"), 0);
        child = fork();
        if (child == 0)
            _exit(writeOnce("TQLog", 5, "%s", "child") == 0 ? 0 : 1);
    }).join();
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);

    std::vector<Json> entries = storeEntries(store_);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["thread"], writer);
    EXPECT_NE(writer, tqtest::currentProcessId());
    EXPECT_EQ(entries[1]["message"], "child");
    EXPECT_EQ(entries[1]["pid"], static_cast<std::uint32_t>(child));
    EXPECT_EQ(entries[1]["thread"], static_cast<std::uint32_t>(child));
}

// A store made afresh, at the first entry or after a rotation took the file
// away, is readable and writable by its owner only, even under a permissive
// umask.
TEST_F(KestrumStore, ANewStoreIsReadableAndWritableByItsOwnerOnly)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &store)> before;
    };
    const std::vector<Case> cases = {
        {"the first entry", [](const std::string &) {}},
        {"after a rename", [](const std::string &store) {
             std::filesystem::rename(store, store + ".1");
             // Past the longest a renamed store may go on taking entries.
             tqtest::sleepMs(300);
         }},
        {"after a removal", [](const std::string &store) { std::filesystem::remove(store); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.before(store_);
        mode_t savedMask = umask(0);
        int result = writeOnce("TQLog", 5, "%s", "private");
        umask(savedMask);
        ASSERT_EQ(result, 0);
        struct stat status;
        ASSERT_EQ(stat(store_.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
}

// ------------------------------------------------------------ concurrent writers

// A writer stopped (SIGSTOP) in the middle of its turn keeps it as long as it
// is stopped: the other writers wait for it a short while only and then
// append without it, and once it goes on, every entry is whole, on a line of
// its own, and in the store once.
TEST(KestrumWriters, AWriterStoppedInItsTurnDelaysTheOthersBrieflyAndEveryEntryStaysWhole)
{
    const size_t length = 400;
    tqtest::TempDir dir;
    const std::string store = dir.file("store.jsonl");
    const std::string stop = dir.file("stop");
    tqtest::ScopedEnvironment named({{"KESTRUM_STORE", store}});
    tqtest::ChildProcess child =
        tqtest::spawnHelper("writeUntilStopped", {"w0", "1", std::to_string(length), stop, dir.file("w0.counts")});
    // Also when it is never caught in its turn, or left stopped by a failed
    // assertion.
    WritersEndedWithTest ended({&child});
    ASSERT_TRUE(child.running);
    const pid_t pid = static_cast<pid_t>(child.pid);
    ASSERT_TRUE(tqtest::waitForFile(store, 60000));

    // Stopped at random moments until it is stopped holding the turn. Its
    // turns take a small share of its time, and less still when it is
    // seldom on a processor (a loaded machine, a sanitizer), so the trials
    // go on for a while rather than for a number of them.
    bool caught = false;
    const std::int64_t trialsEnd = tqtest::monotonicMs() + 30000;
    for (int trial = 0; !caught && tqtest::monotonicMs() < trialsEnd; ++trial) {
        int status = 0;
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        int probe = open(store.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        caught = flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(probe);
        if (!caught) {
            ASSERT_EQ(kill(pid, SIGCONT), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(trial % 97));
        }
    }
    ASSERT_TRUE(caught) << "the writer was never stopped in its turn";

    const std::string self = "w99";
    std::int64_t longest = 0;
    const int written = 5;
    for (int i = 0; i < written; ++i) {
        const std::int64_t started = tqtest::monotonicMs();
        EXPECT_EQ(writeOnce("TQLog", 5, "%s", concurrentText(self, 0, i, length).c_str()), 0);
        longest = std::max(longest, tqtest::monotonicMs() - started);
    }
    // The writers wait 20 ms; a second leaves room for a loaded machine.
    EXPECT_LT(longest, 1000) << "a stopped writer delayed an entry by " << longest << " ms";
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    tqtest::writeFile(stop, "");
    ASSERT_EQ(tqtest::waitChild(child, 60000), 0);

    std::map<std::string, std::uint32_t> pidOf = {{"w0", child.pid}, {self, tqtest::currentProcessId()}};
    std::map<std::string, std::vector<int>> counts = {{self, {written}}};
    for (const std::string &count : tqtest::readLines(dir.file("w0.counts")))
        counts["w0"].push_back(std::stoi(count));
    expectEveryEntryWholeAndOnce(tqtest::readLines(store), pidOf, counts, length);
}

// As the user UID, writes the entry TEXT to $KESTRUM_STORE while this test
// holds the store's turn; exits 0 when it was stored, 100 when the user
// cannot be taken on.
TQ_TEST_HELPER(writeAsUser)
{
    if (!tqtest::becomeUser(static_cast<unsigned>(std::stoul(args.at(0)))))
        return 100;
    return writeOnce("TQLog", 5, "%s", args.at(1).c_str()) == 0 ? 0 : 1;
}

// The doorbells live in /dev/shm, where anyone may plant a file first: a
// writer uses only a file that is its user's own and private. The writer
// finds the turn taken, so a doorbell file that it uses records its wait;
// the user's own private file shows that it does.
TEST(KestrumWriters, ADoorbellFileThatIsNotTheUsersOwnAndPrivateIsLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant files as a second user";
    // A user no one else runs tests as at the same time.
    const uid_t uid = 40000 + static_cast<uid_t>(getpid() % 20000);
    const std::string bells = tqtest::doorbellFileOf(uid);
    tqtest::TempDir dir;
    // Open to all, as /tmp is: the sticky bit keeps the store the user's.
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const std::string store = dir.file("store.jsonl");
    tqtest::writeFile(store, "");
    ASSERT_EQ(chown(store.c_str(), uid, uid), 0);
    const std::string planted(576, '\xA5');
    struct Case {
        const char *what;
        uid_t owner;
        mode_t mode;
        bool used;
    };
    const Case cases[] = {
        {"another user's", uid + 1, 0600, false},
        {"the user's, open to others", uid, 0666, false},
        {"the user's own and private", uid, 0600, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(bells.c_str());
        tqtest::writeFile(bells, planted);
        ASSERT_EQ(chown(bells.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(bells.c_str(), c.mode), 0);
        HeldTurn turn(store);
        ASSERT_TRUE(turn.held());
        tqtest::ChildProcess child =
            tqtest::spawnHelper("writeAsUser", {std::to_string(uid), c.what}, {{"KESTRUM_STORE", store}});
        ASSERT_TRUE(child.running);
        EXPECT_EQ(tqtest::waitChild(child, 60000), 0) << "the entry was not stored";
        EXPECT_EQ(tqtest::readFile(bells) != planted, c.used);
    }
    unlink(bells.c_str());
    // Each entry waited its bound and went in without the turn, after a line end.
    std::vector<Json> entries;
    for (const std::string &line : tqtest::readLines(store))
        if (!line.empty())
            entries.push_back(parseLine(line));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["message"], "another user's");
    EXPECT_EQ(entries[2]["message"], "the user's own and private");
}

// ------------------------------------------------------------ the system's log

const int kNoPrivateDev = 77;
const char kJournald[] = "/lib/systemd/systemd-journald";

// Gives this process a /dev of its own, the directory DEV, and a /run of its
// own, empty but for /run/systemd/journal when JOURNAL names a directory to
// put there: so the test's own sockets stand in for /dev/log and the
// journal's, and the machine's are out of reach. Needs root or user
// namespaces.
bool usePrivateLogSockets(const std::string &dev, const std::string &journal)
{
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    // Private first, so that nothing done here reaches the machine's own mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (mount(dev.c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0)
        return false;
    if (mount("none", "/run", "tmpfs", 0, "mode=0755") != 0)
        return false;
    if (journal.empty())
        return true;
    std::error_code error;
    std::filesystem::create_directories("/run/systemd/journal", error);
    return !error && mount(journal.c_str(), "/run/systemd/journal", nullptr, MS_BIND, nullptr) == 0;
}

// Runs with the log sockets of DEV and JOURNAL ("-": none) without a store
// and writes through the client. MODE "entries": one entry of the facility
// TQLog, one without a facility; "flood": COUNT entries, the number of those
// that were taken written to the file RESULT; "thread": one entry of a
// second thread, whose id goes to the file RESULT; "none": two entries, with
// standard error as STDERR says ("as is", "closed", or "read-write file" at
// RESULT, which must stay empty).
TQ_TEST_HELPER(writeToPrivateDev)
{
    const std::string mode = args.at(2);
    if (!usePrivateLogSockets(args.at(0), args.at(1) == "-" ? "" : args.at(1)))
        return kNoPrivateDev;
    if (mode == "entries") {
        errno = 4321;
        int first = writeOnce("TQLog", 5, "%s", "hello 100% \"world\" \xC3\xBC\nline two");
        int second = ks_write(nullptr, nullptr, KS_SEVERITY_ERROR, "no facility");
        return first == 0 && second == 0 && errno == 4321 ? 0 : 1;
    }
    if (mode == "thread") {
        int result = -1;
        std::thread([&] {
            tqtest::writeFile(args.at(3), std::to_string(tqtest::currentThreadId()));
            ks_entry *entry = ks_entry_new(KS_ENTRY_PLAIN);
            ks_entry_add_text(entry, "mutex", "TQ_MUTEX", "sync\ndb");
            ks_entry_add_integer(entry, "waitedMs", "TQ_WAITED_MS", 1200);
            ks_entry_add_boolean(entry, "abandoned", "TQ_ABANDONED", 1);
            result = writeOnceWith(entry, "from a thread\nline two");
            ks_entry_free(entry);
        }).join();
        return result == 0 ? 0 : 1;
    }
    if (mode == "none") {
        const std::string &standardError = args.at(3);
        if (standardError == "closed") {
            close(STDERR_FILENO);
        } else if (standardError == "read-write file") {
            int fd = open(args.at(4).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, STDERR_FILENO) != STDERR_FILENO)
                return 2;
            close(fd);
        }
        // "quiet": both entries quiet; "quiet, then plain": the first one.
        const std::string kinds = args.size() > 5 ? args.at(5) : "plain";
        ks_entry *quiet = ks_entry_new(KS_ENTRY_QUIET);
        errno = 4321;
        int first = kinds == "plain" ? writeOnce("TQLog", 5, "%s", "first") : writeOnceWith(quiet, "first");
        int second = kinds == "quiet" ? writeOnceWith(quiet, "second")
                                      : ks_write(nullptr, nullptr, KS_SEVERITY_ERROR, "second");
        ks_entry_free(quiet);
        if (first != -1 || second != -1 || errno != 4321)
            return 1;
        return standardError == "read-write file" && !tqtest::readFile(args.at(4)).empty() ? 3 : 0;
    }
    int count = std::stoi(args.at(3));
    int taken = 0;
    ks_client *client = ks_client_open(nullptr, "TQLog", 0);
    for (int i = 0; i < count; ++i)
        if (ks_write(client, nullptr, 5, "flood %d", i) == 0)
            ++taken;
    ks_client_close(client);
    tqtest::writeFile(args.at(4), std::to_string(taken));
    return 0;
}

// A datagram socket bound in a fresh directory, standing in for /dev/log
// ("log") or the journal's socket ("socket").
class LogSocket {
public:
    explicit LogSocket(const std::string &name = "log")
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = dir_.file(name);
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~LogSocket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool bound() const { return bound_; }
    const std::string &dir() const { return dir_.path(); }
    // Every datagram queued so far.
    std::vector<std::string> drain()
    {
        std::vector<std::string> datagrams;
        std::vector<char> buffer(65536);
        for (;;) {
            ssize_t length = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (length < 0)
                return datagrams;
            datagrams.emplace_back(buffer.data(), static_cast<size_t>(length));
        }
    }

private:
    tqtest::TempDir dir_;
    int fd_ = -1;
    bool bound_ = false;
};

// The fields of one datagram of the journal's native protocol, in order.
std::vector<std::pair<std::string, std::string>> journalFields(const std::string &datagram)
{
    std::vector<std::pair<std::string, std::string>> fields;
    size_t at = 0;
    while (at < datagram.size()) {
        size_t end = datagram.find_first_of("=\n", at);
        if (end == std::string::npos)
            break;
        std::string name = datagram.substr(at, end - at);
        if (datagram[end] == '=') {
            size_t lineEnd = datagram.find('\n', end);
            fields.emplace_back(name, datagram.substr(end + 1, lineEnd - end - 1));
            at = lineEnd + 1;
        } else {
            std::uint64_t length = 0;
            for (int i = 0; i < 8; ++i)
                length |= static_cast<std::uint64_t>(static_cast<unsigned char>(datagram[end + 1 + i])) << (8 * i);
            fields.emplace_back(name, datagram.substr(end + 9, length));
            at = end + 9 + length + 1;
        }
    }
    return fields;
}

const char *const kNoPrivateDevReason =
    "cannot give a child process a /dev and /run of its own (needs root or user namespaces)";

TEST(KestrumSystemLog, WithoutAStoreOrAJournalEntriesAreRFC3164DatagramsToDevLog)
{
    LogSocket log;
    ASSERT_TRUE(log.bound());
    // An empty store variable counts as none.
    tqtest::ChildProcess child =
        tqtest::spawnHelper("writeToPrivateDev", {log.dir(), "-", "entries"}, {{"KESTRUM_STORE", ""}});
    ASSERT_TRUE(child.running);
    std::optional<int> status = tqtest::waitChild(child, 60000);
    if (status == kNoPrivateDev)
        GTEST_SKIP() << kNoPrivateDevReason;
    EXPECT_EQ(status, 0);

    std::vector<std::string> datagrams = log.drain();
    ASSERT_EQ(datagrams.size(), 2u);
    const std::string stamp = R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d )";
    const std::string pid = std::to_string(child.pid);
    // Priority: user-level messages (1) * 8 + the severity.
    EXPECT_TRUE(std::regex_match(datagrams[0], std::regex("<13>" + stamp + R"(TQLog\[)" + pid + R"(\]: )" +
                                                          "hello 100% \"world\" \xC3\xBC\nline two")))
        << datagrams[0];
    EXPECT_TRUE(std::regex_match(datagrams[1],
                                 std::regex("<11>" + stamp + programName() + R"(\[)" + pid + R"(\]: no facility)")))
        << datagrams[1];
}

// With journald's socket there, entries go to it in its native protocol, so
// that they carry the writing thread and the entry object's fields (a text
// with a line break as a length and its bytes), and /dev/log gets none.
TEST(KestrumSystemLog, WithTheJournalsSocketEntriesAreNativeDatagramsThatNameTheirThread)
{
    LogSocket log;
    LogSocket journal("socket");
    ASSERT_TRUE(log.bound() && journal.bound());
    tqtest::TempDir results;
    tqtest::ChildProcess child = tqtest::spawnHelper(
        "writeToPrivateDev", {log.dir(), journal.dir(), "thread", results.file("thread")}, {{"KESTRUM_STORE", ""}});
    ASSERT_TRUE(child.running);
    std::optional<int> status = tqtest::waitChild(child, 60000);
    if (status == kNoPrivateDev)
        GTEST_SKIP() << kNoPrivateDevReason;
    ASSERT_EQ(status, 0);

    EXPECT_TRUE(log.drain().empty());
    std::vector<std::string> datagrams = journal.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    const std::string thread = tqtest::readFile(results.file("thread"));
    EXPECT_NE(thread, std::to_string(child.pid)) << "written by a second thread";
    // The text has a line break: it goes as a length and its bytes.
    EXPECT_EQ(journalFields(datagrams[0]), (std::vector<std::pair<std::string, std::string>>{
                                               {"PRIORITY", "5"},
                                               {"SYSLOG_FACILITY", "1"},
                                               {"SYSLOG_IDENTIFIER", "TQLog"},
                                               {"SYSLOG_PID", std::to_string(child.pid)},
                                               {"TID", thread},
                                               {"MESSAGE", "from a thread\nline two"},
                                               {"TQ_MUTEX", "sync\ndb"},
                                               {"TQ_WAITED_MS", "1200"},
                                               {"TQ_ABANDONED", "1"},
                                           }));
}

// In a mount namespace of its own with an empty /run (and journal folder),
// starts systemd-journald, writes one entry from the main thread and one
// from a second thread, and writes to RESULT the two threads' ids and then
// what `journalctl -o json` shows of the facility TQLog. 77 when it cannot
// have a namespace, 78 when journald did not start.
TQ_TEST_HELPER(writeToRealJournal)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/run", "tmpfs", 0, "mode=0755") != 0)
        return kNoPrivateDev;
    // A machine that keeps its journal on disk keeps it out of this one.
    if (tqtest::fileExists("/var/log/journal") && mount("none", "/var/log/journal", "tmpfs", 0, "mode=0755") != 0)
        return kNoPrivateDev;
    std::error_code error;
    std::filesystem::create_directories("/run/systemd/journal", error);
    std::filesystem::create_directories("/run/log/journal", error);
    pid_t journald = fork();
    if (journald == 0) {
        execl(kJournald, kJournald, static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 1000 && !tqtest::fileExists("/run/systemd/journal/socket"); ++i)
        tqtest::sleepMs(10);
    int result = tqtest::fileExists("/run/systemd/journal/socket") ? 0 : 78;
    std::string ids = "main " + std::to_string(tqtest::currentThreadId()) + "\n";
    if (result == 0) {
        ks_entry *entry = ks_entry_new(KS_ENTRY_PLAIN);
        ks_entry_add_text(entry, "mutex", "TQ_MUTEX", "sync-db");
        ks_entry_add_integer(entry, "waitedMs", "TQ_WAITED_MS", 1200);
        ks_entry_add_boolean(entry, "abandoned", "TQ_ABANDONED", 0);
        result |= writeOnceWith(entry, "from the main thread") == 0 ? 0 : 1;
        ks_entry_free(entry);
        std::thread([&] {
            ids += "second " + std::to_string(tqtest::currentThreadId()) + "\n";
            result |= writeOnce("TQLog", 5, "%s", "from a second thread\nline two") == 0 ? 0 : 1;
        }).join();
    }
    // journald writes its file in its own time: asked until both are there.
    std::string shown;
    for (int i = 0; result == 0 && i < 100; ++i) {
        std::optional<tqtest::ProgramOutput> output = tqtest::runProgram(
            "/usr/bin/journalctl", {"-D", "/run/log/journal", "-t", "TQLog", "-o", "json", "--no-pager"});
        shown = output ? output->out : "";
        if (std::count(shown.begin(), shown.end(), '\n') >= 2)
            break;
        tqtest::sleepMs(50);
    }
    kill(journald, SIGTERM);
    waitpid(journald, nullptr, 0);
    tqtest::writeFile(args.at(0), ids + shown);
    return result;
}

// A journal started by the test (systemd-journald, in a /run of its own)
// keeps each entry with the thread that wrote it and its fields, as
// journalctl shows them.
TEST(KestrumSystemLog, ARealJournalRecordsEachEntryWithItsThread)
{
    if (!tqtest::fileExists(kJournald) || !tqtest::fileExists("/usr/bin/journalctl"))
        GTEST_SKIP() << "systemd-journald is not installed";
    tqtest::TempDir results;
    tqtest::ChildProcess child =
        tqtest::spawnHelper("writeToRealJournal", {results.file("result")}, {{"KESTRUM_STORE", std::nullopt}});
    ASSERT_TRUE(child.running);
    std::optional<int> status = tqtest::waitChild(child, 60000);
    if (status == kNoPrivateDev)
        GTEST_SKIP() << kNoPrivateDevReason;
    ASSERT_EQ(status, 0) << tqtest::readFile(results.file("result"));

    std::map<std::string, std::string> threadOf;
    std::vector<Json> entries;
    for (const std::string &line : tqtest::readLines(results.file("result"))) {
        if (line.rfind("main ", 0) == 0 || line.rfind("second ", 0) == 0)
            threadOf[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
        else if (!line.empty())
            entries.push_back(parseLine(line));
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(threadOf["main"], threadOf["second"]);
    const std::string pid = std::to_string(child.pid);
    EXPECT_EQ(entries[0]["MESSAGE"], "from the main thread");
    EXPECT_EQ(entries[0]["TID"], threadOf["main"]);
    // The entry object's fields, as journald keeps them.
    EXPECT_EQ(entries[0]["TQ_MUTEX"], "sync-db");
    EXPECT_EQ(entries[0]["TQ_WAITED_MS"], "1200");
    EXPECT_EQ(entries[0]["TQ_ABANDONED"], "0");
    EXPECT_FALSE(entries[1].contains("TQ_MUTEX"));
    EXPECT_EQ(entries[1]["MESSAGE"], "from a second thread\nline two");
    EXPECT_EQ(entries[1]["TID"], threadOf["second"]);
    for (const Json &entry : entries) {
        EXPECT_EQ(entry["SYSLOG_IDENTIFIER"], "TQLog");
        EXPECT_EQ(entry["SYSLOG_PID"], pid);
        EXPECT_EQ(entry["_PID"], pid) << "journald's own reading of the sender";
        EXPECT_EQ(entry["PRIORITY"], "5");
    }
}

// With no log socket at all, entries are lost, and the process says so once
// on its standard error; never on a descriptor 2 that a program opened for
// reading and writing after it was started with standard error closed.
TEST(KestrumSystemLog, WithoutAnyLogSocketEntriesAreLostAndSaidOnceOnStandardError)
{
    const std::string notice =
        "Kestrum: no system log on this machine (neither /run/systemd/journal/socket nor /dev/log): log entries "
        "are lost; set KESTRUM_STORE to a file to keep them\n";
    struct Case {
        std::string standardError;
        std::string kinds;     // of the two entries
        std::string expected;  // on the pipe that was standard error
    };
    const std::vector<Case> cases = {
        {"as is", "plain", notice},
        {"closed", "plain", ""},
        {"read-write file", "plain", ""},
        // A quiet entry (one written whether or not logging is on) never
        // says it; the first plain entry after it does.
        {"as is", "quiet", ""},
        {"as is", "quiet, then plain", notice},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.standardError + ", " + c.kinds);
        tqtest::TempDir emptyDev;
        std::optional<tqtest::ProgramOutput> output =
            tqtest::runProgram(tqtest::executablePath(),
                               {"--tq-helper", "writeToPrivateDev", emptyDev.path(), "-", "none", c.standardError,
                                emptyDev.file("database"), c.kinds},
                               {{"KESTRUM_STORE", std::nullopt}});
        ASSERT_TRUE(output);
        if (output->status == kNoPrivateDev)
            GTEST_SKIP() << kNoPrivateDevReason;
        EXPECT_EQ(output->status, 0) << "both writes return -1 and keep errno, and a file at 2 stays empty";
        EXPECT_EQ(output->err, c.expected);
    }
}

// Writes two entries of KIND ("plain" or "quiet") to the store that
// $KESTRUM_STORE names; exits 0 when both were lost.
TQ_TEST_HELPER(writeTwoLost)
{
    ks_entry *entry = ks_entry_new(args.at(0) == "quiet" ? KS_ENTRY_QUIET : KS_ENTRY_PLAIN);
    int first = writeOnceWith(entry, "first");
    int second = writeOnceWith(entry, "second");
    ks_entry_free(entry);
    return first == -1 && second == -1 ? 0 : 1;
}

// A store whose folder does not exist loses its entries, and the process
// says so once, naming the store; a quiet entry never says it. Once the
// folder is there, the entries are written.
TEST(KestrumStoreFolder, AStoreWhoseFolderIsMissingIsSaidOnceNamingIt)
{
    tqtest::TempDir dir;
    const std::string store = dir.file("not-yet/logs/store.jsonl");
    struct Case {
        std::string kind;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", "Kestrum: the folder of the log store " + store + " does not exist: log entries are lost\n"},
        {"quiet", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        std::optional<tqtest::ProgramOutput> output = tqtest::runProgram(
            tqtest::executablePath(), {"--tq-helper", "writeTwoLost", c.kind}, {{"KESTRUM_STORE", store}});
        ASSERT_TRUE(output);
        EXPECT_EQ(output->status, 0) << "both entries lost";
        EXPECT_EQ(output->err, c.expected);
    }
    std::filesystem::create_directories(dir.file("not-yet/logs"));
    tqtest::ScopedEnvironment named({{"KESTRUM_STORE", store}});
    EXPECT_EQ(writeOnce("TQLog", 5, "%s", "kept"), 0);
    ASSERT_EQ(storeEntries(store).size(), 1u);
}

// In a mount namespace of its own, puts a tmpfs of SIZE on /dev/shm, fills
// it, and writes an entry to the store $KESTRUM_STORE names; 0 when it was
// written, 77 when it cannot have a namespace or the mount.
TQ_TEST_HELPER(writeWithFullShm)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/dev/shm", "tmpfs", 0, ("size=" + args.at(0) + ",mode=1777").c_str()) != 0)
        return kNoPrivateDev;
    int fill = open("/dev/shm/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fill < 0)
        return kNoPrivateDev;
    const std::string block(4096, 'x');
    while (write(fill, block.data(), block.size()) > 0) {
    }
    close(fill);
    return writeOnce("TQLog", 5, "%s", "with /dev/shm full") == 0 ? 0 : 1;
}

// The doorbell file lives in /dev/shm; on a full one its pages cannot be
// had, and a writer goes on without it: the entry is written, and the
// process lives (a page of a sparse file there would kill it at its first
// touch).
TEST(KestrumWriters, AFullDevShmCostsTheDoorbellsNotTheProcess)
{
    tqtest::TempDir dir;
    const std::string store = dir.file("store.jsonl");
    tqtest::ChildProcess child = tqtest::spawnHelper("writeWithFullShm", {"64k"}, {{"KESTRUM_STORE", store}});
    ASSERT_TRUE(child.running);
    std::optional<int> status = tqtest::waitChild(child, 60000);
    if (status == kNoPrivateDev)
        GTEST_SKIP() << kNoPrivateDevReason;
    ASSERT_EQ(status, 0) << "the writer died or lost its entry (a status above 128 is a signal)";
    std::vector<Json> entries = storeEntries(store);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["message"], "with /dev/shm full");
}

TEST(KestrumSystemLog, AFullLogSocketLosesEntriesInsteadOfBlocking)
{
    LogSocket log;
    ASSERT_TRUE(log.bound());
    tqtest::TempDir results;
    const int count = 3000;
    tqtest::ChildProcess child = tqtest::spawnHelper(
        "writeToPrivateDev", {log.dir(), "-", "flood", std::to_string(count), results.file("taken")},
        {{"KESTRUM_STORE", std::nullopt}});
    ASSERT_TRUE(child.running);
    // Nothing reads the socket while the child writes: a blocking send would
    // hang here until the time-out.
    std::optional<int> status = tqtest::waitChild(child, 120000);
    if (!status)
        tqtest::killChild(child);
    if (status == kNoPrivateDev)
        GTEST_SKIP() << kNoPrivateDevReason;
    ASSERT_EQ(status, 0);

    int taken = std::stoi(tqtest::readFile(results.file("taken")));
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, count) << "the socket's queue should have filled";
    EXPECT_EQ(log.drain().size(), static_cast<size_t>(taken));
}

}  // namespace
