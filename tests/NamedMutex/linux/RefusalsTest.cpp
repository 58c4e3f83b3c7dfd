// What a wait or an open refuses: holders that do not exist, overwritten
// mutexes, processes of another PID namespace.

#include "PosixTesting.h"

namespace {

// A thread id that no thread of this PID namespace has.
std::uint32_t threadIdThatDoesNotExist()
{
    for (std::uint32_t candidate = 4194000; candidate > 1000; candidate -= 977)
        if (::kill(static_cast<pid_t>(candidate), 0) != 0 && errno == ESRCH)
            return candidate;
    return 0;
}

}  // namespace

// Opens the mutex, waits for it with the time-out args[1] (NM_INFINITE for
// "infinite"), then waits once more; exits with 10 * first result + second
// (0 taken, 1 abandoned, 2 timed out, 3 failed) or 90 + the error of a failed
// open. glibc aborting would end it with 134, a hang by the test's time-out.
TQ_TEST_HELPER(waitTwiceAndReport)
{
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle)
        return 90 + static_cast<int>(mx::lastError() % 10);
    const std::uint32_t timeout = args.at(1) == "infinite" ? NM_INFINITE : std::stoul(args.at(1));
    auto code = [](std::uint32_t result) {
        return result == NM_WAIT_OBJECT_0 ? 0 : result == NM_WAIT_ABANDONED ? 1 : result == NM_WAIT_TIMEOUT ? 2 : 3;
    };
    const int first = code(mx::wait(handle, timeout));
    const int second = code(mx::wait(handle, timeout));
    return 10 * first + second;
}

// An object written by hand whose futex word names a holder that does not
// exist here: a wait ends as abandoned, however the word is written and
// whatever the kind, and the mutex works as before after it.
TEST(NamedMutexRefusals, AWaitOnAHolderThatDoesNotExistEndsAsAbandoned)
{
    const std::uint32_t missing = threadIdThatDoesNotExist();
    ASSERT_NE(missing, 0u);
    struct Case {
        const char *what;
        std::uint32_t word;
    };
    const Case words[] = {
        {"its thread id", missing},
        {"its thread id and waiters", missing | FUTEX_WAITERS},
        {"its thread id and the died bit", missing | FUTEX_OWNER_DIED},
    };
    for (namedmutex::MutexKind kind : {namedmutex::MutexKind::HandOff, namedmutex::MutexKind::Barging})
        for (const Case &c : words)
            for (const char *timeout : {"infinite", "300"}) {
                SCOPED_TRACE(std::string(c.what) + ", kind " + std::to_string(static_cast<int>(kind)) +
                             ", time-out " + timeout);
                const std::u16string name = uniqueName("missing-holder");
                writeFileWithMode(localPath(name),
                                  objectBytesFor(name, kind,
                                                 [&](namedmutex::ObjectHeader &, pthread_mutex_t *m) {
                                                     m->__data.__lock = static_cast<int>(c.word);
                                                     m->__data.__count = 1;
                                                     m->__data.__owner = static_cast<int>(missing);
                                                 }),
                                  0600);
                tqtest::ChildProcess child = tqtest::spawnHelper("waitTwiceAndReport", {utf8(name), timeout});
                std::optional<int> status = tqtest::waitChild(child, 20000);
                if (!status)
                    tqtest::killChild(child);
                // Abandoned, then taken again by the same thread.
                EXPECT_EQ(status, std::optional<int>(10));
            }
}

// A mutex overwritten while a process uses it (zeroed, say): a wait that
// would block fails with error 11 instead of never ending.
TQ_TEST_HELPER(waitOnOverwritten)
{
    const std::u16string name = utf16(args.at(0));
    mx::Handle handle = mx::create(false, name.c_str());
    if (!handle)
        return 2;
    int fd = ::open(args.at(1).c_str(), O_RDWR | O_CLOEXEC);
    void *view = ::mmap(nullptr, namedmutex::kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED)
        return 3;
    std::memset(static_cast<char *>(view) + namedmutex::kMutexOffset, 0, sizeof(pthread_mutex_t));
    // To glibc a zeroed mutex is a plain one: free, then taken once.
    if (mx::wait(handle, NM_INFINITE) != NM_WAIT_OBJECT_0)
        return 4;
    if (mx::wait(handle, NM_INFINITE) != NM_WAIT_FAILED || mx::lastError() != NM_ERROR_BAD_FORMAT)
        return 5;
    if (waitOnAnotherThread(handle, 200) != NM_WAIT_FAILED)
        return 6;
    return 0;
}

TEST(NamedMutexRefusals, AMutexOverwrittenWhileInUseFailsTheWaitInsteadOfHanging)
{
    const std::u16string name = uniqueName("overwritten");
    tqtest::ChildProcess child = tqtest::spawnHelper("waitOnOverwritten", {utf8(name), localPath(name)});
    std::optional<int> status = tqtest::waitChild(child, 20000);
    if (!status)
        tqtest::killChild(child);
    EXPECT_EQ(status, std::optional<int>(0));
}

// Opens the mutex and writes the error and the reason to args[1].
TQ_TEST_HELPER(openAndSayWhy)
{
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    publishFile(args.at(1), std::to_string(handle ? mx::lastError() : mx::lastError()) + " " +
                                (handle ? std::string() : std::string(nm_last_reason())));
    return 0;
}

// A container that shares /dev/shm but not the process ids: each side's
// objects are refused to the other in words while they are used, and nobody
// crashes. One that shares both keeps working.
TEST(NamedMutexRefusals, ProcessesOfAnotherPidNamespaceAreRefusedInWords)
{
    if (std::optional<std::string> why = whyNoPidNamespace())
        GTEST_SKIP() << *why;
    tqtest::TempDir directory;

    // The host's object, held here, opened from the container.
    const std::u16string hosts = uniqueName("namespace-host");
    ScopedHandle handle(mx::create(false, hosts.c_str()));
    ASSERT_EQ(mx::wait(handle.get(), 0), NM_WAIT_OBJECT_0);
    tqtest::ChildProcess inside = spawnHelperInOwnPidNamespace("openAndSayWhy", {utf8(hosts), directory.file("in")});
    EXPECT_EQ(tqtest::waitChild(inside), 0);
    const std::string seen = tqtest::readFile(directory.file("in"));
    EXPECT_EQ(seen.substr(0, seen.find(' ')), std::to_string(NM_ERROR_BAD_FORMAT)) << seen;
    EXPECT_NE(seen.find("PID namespace"), std::string::npos) << seen;
    EXPECT_TRUE(mx::release(handle.get()));

    // The container's object, held there, is refused here while its holder
    // lives; once the holder is killed nobody marks it, and the host takes
    // the name and learns that it was abandoned.
    const std::u16string theirs = uniqueName("namespace-container");
    tqtest::ChildProcess holder = spawnHelperInOwnPidNamespace("holdUntilKilled", {utf8(theirs), directory.path()});
    ASSERT_TRUE(tqtest::waitForFile(directory.file("held"), 60000));
    EXPECT_EQ(mx::create(false, theirs.c_str()), nullptr);
    EXPECT_EQ(mx::lastError(), NM_ERROR_BAD_FORMAT);
    EXPECT_NE(std::string(nm_last_reason()).find("PID namespace"), std::string::npos) << nm_last_reason();
    nm_object_info info;
    EXPECT_EQ(nm_inspect(theirs.c_str(), &info), NM_ERROR_BAD_FORMAT);
    tqtest::killChild(holder);
    // The holder inside ends a moment after unshare, by its parent-death signal.
    mx::Handle taken = nullptr;
    for (std::int64_t until = tqtest::monotonicMs() + 20000; !taken && tqtest::monotonicMs() < until;) {
        taken = mx::create(false, theirs.c_str());
        if (!taken)
            tqtest::sleepMs(20);
    }
    ASSERT_NE(taken, nullptr) << nm_last_reason();
    EXPECT_EQ(mx::lastError(), NM_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(mx::wait(taken, 0), NM_WAIT_ABANDONED);
    EXPECT_TRUE(mx::release(taken));
    mx::close(taken);

    // Another mount namespace, the same process ids: the same object.
    tqtest::ChildProcess sharing = tqtest::spawnProgram(
        kUnshare, {"-m", tqtest::executablePath(), "--tq-helper", "openAndReport", utf8(hosts)});
    EXPECT_EQ(tqtest::waitChild(sharing), static_cast<int>(NM_ERROR_ALREADY_EXISTS));
}
