// What a forked child finds when its parent's other threads were busy with
// names at the fork: whole tables, and names that it can make, wait for and
// use, its own and its parent's alike.

#include "PosixTesting.h"

#include <sys/syscall.h>

#include <atomic>

namespace {

// One use of a name: open, take, release, close. False at the first step that failed.
bool useOnce(const std::u16string &name)
{
    mx::Handle handle = mx::create(false, name.c_str());
    if (!handle)
        return false;
    const bool used = mx::wait(handle, kLongWait) == NM_WAIT_OBJECT_0 && mx::release(handle);
    return mx::close(handle) && used;
}

// Whether the thread `tid` of this process is asleep in system call `number`.
bool asleepIn(pid_t tid, long number)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const std::string stat = tqtest::readFile(task + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S')
        return false;
    return std::strtol(tqtest::readFile(task + "/syscall").c_str(), nullptr, 10) == number;
}

bool waitUntilAsleepIn(const std::atomic<pid_t> &tid, long number)
{
    for (int waited = 0; waited < 30000; waited += 2) {
        if (tid.load() != 0 && asleepIn(tid.load(), number))
            return true;
        tqtest::sleepMs(2);
    }
    return false;
}

// A thread that uses a name once; its kernel thread id is known from its start.
class UsingThread {
public:
    explicit UsingThread(const std::u16string &name)
        : thread_([this, name] {
              tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
              used_.store(useOnce(name));
          })
    {
    }
    ~UsingThread() { join(); }
    const std::atomic<pid_t> &tid() const { return tid_; }
    bool join()
    {
        if (thread_.joinable())
            thread_.join();
        return used_.load();
    }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> used_{false};
    std::thread thread_;
};

// The object of a name, planted free, under the exclusive lock of a remover
// that has stopped while it holds it: whoever opens the name waits at its
// mark of use until the lock goes (the lock belongs to the open file, so a
// forked child that shares it can let it go too).
class StoppedRemover {
public:
    explicit StoppedRemover(const std::u16string &name)
    {
        const std::string path = objectPathOf(name);
        const std::string bytes = objectBytesFor(name);
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        struct flock lock = firstByte(F_WRLCK);
        if (fd_ < 0 || ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~StoppedRemover() { ::close(fd_); }
    bool holds() const { return fd_ >= 0; }
    void goOn()
    {
        struct flock lock = firstByte(F_UNLCK);
        ::fcntl(fd_, F_OFD_SETLK, &lock);
    }

private:
    static struct flock firstByte(short type)
    {
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        return lock;
    }
    int fd_ = -1;
};

// The exit status of a forked child, 128 + N after signal N, or nullopt
// when it had not ended within 20 s (it is killed then).
std::optional<int> endOfForked(pid_t child)
{
    tqtest::ChildProcess forked;
    forked.handle = child;
    forked.pid = static_cast<std::uint32_t>(child);
    forked.running = true;
    std::optional<int> status = tqtest::waitChild(forked, 20000);
    if (!status)
        tqtest::killChild(forked);
    return status;
}

}  // namespace

// Four threads use names while the main thread forks args[1] children, one
// at a time, once each thread has used its first name: half the names are fresh, so that names are made and sweeps let
// them go all the time, half come from a pool the threads share. Each child
// uses names of the pool and fresh names of its own (its sweeps come due)
// and ends. 0 when every child and every thread succeeded; 10 a child
// failed a use, 20 a child hung, 30 + N a child ended by signal N, 4 a
// thread failed.
TQ_TEST_HELPER(forkWhileThreadsUseNames)
{
    const std::string prefix = args.at(0);
    const int trials = std::stoi(args.at(1));
    constexpr unsigned kThreads = 4;
    constexpr unsigned kPool = 3 * namedmutex::kKeptNames;
    const auto poolName = [&](unsigned i) { return utf16(prefix + "pool-" + std::to_string(i % kPool)); };
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<unsigned> started{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (unsigned n = 0; !stop.load(); ++n) {
                const std::u16string name = n % 2 ? poolName(n * 7 + t)
                                                  : utf16(prefix + "fresh-" + std::to_string(t) + "-" +
                                                          std::to_string(n));
                if (!useOnce(name))
                    ++failures;
                if (n == 0)
                    ++started;
            }
        });
    // The forks begin once every thread has used a name: what the process
    // sets up at its first use is done by then.
    while (started.load() < kThreads)
        tqtest::sleepMs(1);
    int result = 0;
    for (int trial = 0; trial < trials && result == 0; ++trial) {
        const pid_t child = ::fork();
        if (child < 0) {
            result = 3;
            break;
        }
        if (child == 0) {
            for (unsigned i = 0; i < 2 * namedmutex::kKeptNames + 1; ++i) {
                const std::u16string name =
                    i % 2 ? poolName(i) : utf16(prefix + "child-" + std::to_string(trial) + "-" + std::to_string(i));
                if (!useOnce(name))
                    ::_exit(10);
            }
            ::_exit(0);
        }
        const std::optional<int> status = endOfForked(child);
        if (!status)
            result = 20;
        else if (*status > 128)
            result = 30 + (*status - 128);
        else
            result = *status;
    }
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    return result == 0 && failures.load() != 0 ? 4 : result;
}

// A process forks while its threads are busy with names, many times over:
// every child finds its parent's tables whole (no lock left held, no entry
// half changed) and uses names its parent's threads were using, and names of
// its own, as any process would.
TEST(NamedMutexLifetime, AChildForkedWhileOtherThreadsUseNamesUsesNamesAsAnyProcess)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime keeps locks that a fork does not take (its allocator, its records "
                    "of mutexes): a child forked while another thread holds one hangs in it";
#endif
    tqtest::ChildProcess parent =
        tqtest::spawnHelper("forkWhileThreadsUseNames", {utf8(uniqueName("forkbusy")) + "-", "150"});
    EXPECT_EQ(tqtest::waitChild(parent, 120000), std::optional<int>(0));
}

// One thread opens the name args[0] and waits at its mark (a stopped
// remover holds the object), a second waits for the first to make it, and
// the main thread forks. The parent then lets its remover go on; the child
// uses the name too, and then, in two threads of its own, the name args[1]
// while a remover it shares holds its object, so that one thread waits for
// the other to make it. 0 when all of them used their names; 2 the setup
// failed, 10 the child failed a use, 20 the child hung, 30 + N it ended by
// signal N, 5 a thread of the parent failed.
TQ_TEST_HELPER(forkWhileAThreadWaitsForAName)
{
    const std::u16string first = utf16(args.at(0));
    const std::u16string second = utf16(args.at(1));
    StoppedRemover firstRemover(first), secondRemover(second);
    if (!firstRemover.holds() || !secondRemover.holds())
        return 2;
    UsingThread maker(first);
    if (!waitUntilAsleepIn(maker.tid(), SYS_fcntl))
        return 2;
    UsingThread waiter(first);
    if (!waitUntilAsleepIn(waiter.tid(), SYS_futex))
        return 2;
    const pid_t child = ::fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        if (!useOnce(first))
            ::_exit(10);
        UsingThread ownMaker(second);
        if (!waitUntilAsleepIn(ownMaker.tid(), SYS_fcntl))
            ::_exit(10);
        UsingThread ownWaiter(second);
        if (!waitUntilAsleepIn(ownWaiter.tid(), SYS_futex))
            ::_exit(10);
        secondRemover.goOn();
        const bool made = ownMaker.join();
        const bool waited = ownWaiter.join();
        ::_exit(made && waited ? 0 : 10);
    }
    firstRemover.goOn();
    const bool parentUsed = maker.join() && waiter.join();
    const std::optional<int> status = endOfForked(child);
    if (!status)
        return 20;
    if (*status > 128)
        return 30 + (*status - 128);
    return *status != 0 ? *status : parentUsed ? 0 : 5;
}

// A fork while one thread waits for a name that another is making (its
// object held by a stopped remover): the child uses that name, and its own
// threads then wait for one another's names as any process's do.
TEST(NamedMutexLifetime, AChildForkedWhileAThreadWaitsForANameWaitsForNamesAsAnyProcess)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a fork of several threads";
#endif
    tqtest::ChildProcess parent = tqtest::spawnHelper(
        "forkWhileAThreadWaitsForAName", {utf8(uniqueName("forkwait-first")), utf8(uniqueName("forkwait-second"))});
    EXPECT_EQ(tqtest::waitChild(parent, 120000), std::optional<int>(0));
}
