// The names a process keeps and lets go: its descriptors and mappings stay
// bounded, and letting go never splits a name, also under forks and threads.

#include "PosixTesting.h"

// What the process keeps open on the objects' file system: its descriptors
// and its mappings there.
struct KeptOnObjects {
    int descriptors = 0;
    int mappings = 0;
};
KeptOnObjects keptOnObjects()
{
    KeptOnObjects kept;
    struct stat root;
    if (::stat(namedmutex::kStorageRoot, &root) != 0)
        return kept;
    if (DIR *directory = ::opendir("/proc/self/fd")) {
        while (struct dirent *entry = ::readdir(directory)) {
            struct stat st;
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (entry->d_name[0] != '.' && ::stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_dev == root.st_dev)
                ++kept.descriptors;
        }
        ::closedir(directory);
    }
    for (const std::string &line : tqtest::readLines("/proc/self/maps"))
        kept.mappings += line.find(std::string(" ") + namedmutex::kStorageRoot + "/") != std::string::npos;
    return kept;
}

// Whether this process maps the file at `path` (its inode in /proc/self/maps).
bool mapsFile(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    const std::string inode = " " + std::to_string(st.st_ino) + " ";
    for (const std::string &line : tqtest::readLines("/proc/self/maps"))
        if (line.find(inode) != std::string::npos)
            return true;
    return false;
}

// A daemon that uses a new name per job, under `ulimit -n 256`: it owns
// PREFIXheld after closing its only handle, keeps a handle on PREFIXkept, then
// runs args[1] jobs on names of their own (every tenth global), each opened,
// taken, released and closed. It writes what it keeps on the objects' file
// system to args[2]/kept, waits for args[2]/go, takes PREFIXheld's mutex back
// through a new handle, opens a file of its own and ends normally. 0, or the
// failed step (10 + the job that failed, written to args[2]/failed).
TQ_TEST_HELPER(daemonWithANamePerJob)
{
    const std::string prefix = args.at(0);
    const int jobs = std::stoi(args.at(1));
    const std::string directory = args.at(2);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 2;
    limit.rlim_cur = std::min<rlim_t>(256, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 2;
    const std::u16string held = utf16(prefix + "held"), kept = utf16(prefix + "kept");
    mx::Handle handle = mx::create(false, held.c_str());
    if (!handle || mx::wait(handle, 0) != NM_WAIT_OBJECT_0 || !mx::close(handle))
        return 3;
    mx::Handle keptHandle = mx::create(false, kept.c_str());
    if (!keptHandle)
        return 3;
    for (int job = 0; job < jobs; ++job) {
        const std::u16string name = utf16((job % 10 == 9 ? "Global\\" : "") + prefix + std::to_string(job));
        mx::Handle each = mx::create(false, name.c_str());
        if (!each || mx::wait(each, 0) != NM_WAIT_OBJECT_0 || !mx::release(each) || !mx::close(each)) {
            tqtest::writeFile(directory + "/failed", std::to_string(job) + ": error " + std::to_string(mx::lastError()));
            return 10;
        }
    }
    const KeptOnObjects now = keptOnObjects();
    char heldPath[4096], keptPath[4096];
    nm_object_path(held.c_str(), heldPath, sizeof heldPath);
    nm_object_path(kept.c_str(), keptPath, sizeof keptPath);
    publishFile(directory + "/kept", std::to_string(now.descriptors) + " " + std::to_string(now.mappings) + " " +
                                         std::to_string(mapsFile(heldPath)) + " " + std::to_string(mapsFile(keptPath)));
    if (!tqtest::waitForFile(directory + "/go", 60000))
        return 4;
    handle = mx::create(false, held.c_str());
    if (!handle || mx::lastError() != NM_ERROR_ALREADY_EXISTS || !mx::release(handle) || !mx::close(handle))
        return 5;
    const int own = ::open((directory + "/own").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (own < 0)
        return 6;
    ::close(own);
    mx::close(keptHandle);
    return 0;
}

// A process keeps descriptors and mappings for the names it holds or has a
// handle on, and for a few it used last; the others it lets go, removing
// their objects when free. A daemon that used 5,000 names under
// `ulimit -n 256` keeps a few dozen, still owns the mutex it took before
// closing its handle, can open files of its own, and leaves no object.
TEST(NamedMutexLifetime, ADaemonUsingANewNamePerJobKeepsAFewNamesAndLeavesNoObject)
{
    constexpr int kJobs = 5000;
    tqtest::TempDir directory;
    const std::string prefix = utf8(uniqueName("daemon")) + "-";
    tqtest::ChildProcess daemon =
        tqtest::spawnHelper("daemonWithANamePerJob", {prefix, std::to_string(kJobs), directory.path()});
    ASSERT_TRUE(daemon.running);
    bool ready = false;
    for (int i = 0; i < 1200 && !ready; ++i) {
        ready = tqtest::fileExists(directory.file("kept"));
        if (!ready && !tqtest::fileExists(directory.file("failed")))
            tqtest::sleepMs(50);
        else if (!ready)
            break;
    }
    if (!ready) {
        std::optional<int> status = tqtest::waitChild(daemon, 5000);
        FAIL() << "the daemon stopped at job " << tqtest::readFile(directory.file("failed")) << " (status "
               << status.value_or(-1) << ")";
    }
    int descriptors = -1, mappings = -1, heldMapped = 0, keptMapped = 0;
    std::sscanf(tqtest::readFile(directory.file("kept")).c_str(), "%d %d %d %d", &descriptors, &mappings, &heldMapped,
                &keptMapped);
    RecordProperty("descriptorsKept", descriptors);
    EXPECT_LE(descriptors, static_cast<int>(2 * namedmutex::kKeptNames) + 2);
    EXPECT_LE(mappings, static_cast<int>(2 * namedmutex::kKeptNames) + 2);
    EXPECT_TRUE(heldMapped) << "the object of a mutex the daemon owns was let go";
    EXPECT_TRUE(keptMapped) << "the object of a name with an open handle was let go";
    // Another process sees the mutex the daemon took before closing its handle held.
    const nm_object_info info = inspected(utf16(prefix + "held"));
    EXPECT_EQ(info.state, NM_STATE_HELD);
    EXPECT_EQ(info.ownerProcess, daemon.pid);
    tqtest::writeFile(directory.file("go"), "");
    EXPECT_EQ(tqtest::waitChild(daemon), 0);
    EXPECT_EQ(tqtest::namedMutexObjectsMarked(prefix), std::vector<std::string>{});
}

// Uses args[1] names (each opened, taken, released and closed), then fills
// its descriptor table with files of its own but one descriptor, and opens a
// new name: 0 when that worked and left it the same free descriptor, else
// the failed step (10: the new name, with its error written to args[2]).
TQ_TEST_HELPER(openANameAtTheDescriptorLimit)
{
    const std::string prefix = args.at(0);
    const int names = std::stoi(args.at(1));
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 2;
    limit.rlim_cur = std::min<rlim_t>(512, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 2;
    for (int i = 0; i < names; ++i) {
        mx::Handle each = mx::create(false, utf16(prefix + std::to_string(i)).c_str());
        if (!each || mx::wait(each, 0) != NM_WAIT_OBJECT_0 || !mx::release(each) || !mx::close(each))
            return 3;
    }
    std::vector<int> own;
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        own.push_back(fd);
    }
    if (errno != EMFILE || own.empty())
        return 4;
    ::close(own.back());
    own.pop_back();
    mx::Handle fresh = mx::create(false, utf16(prefix + "fresh").c_str());
    if (!fresh) {
        tqtest::writeFile(args.at(2), std::to_string(mx::lastError()) + " " + nm_last_reason());
        return 10;
    }
    if (mx::wait(fresh, 0) != NM_WAIT_OBJECT_0 || !mx::release(fresh) || !mx::close(fresh))
        return 5;
    const int mine = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return mine >= 0 ? 0 : 6;
}

// A process that has used many names and then runs short of descriptors
// (its own files fill its table) can still open a new name: the names it
// keeps without a handle are let go to make room, and the room it had is
// left to it.
TEST(NamedMutexLifetime, ANameOpenedAtTheDescriptorLimitLetsTheKeptNamesGo)
{
    tqtest::TempDir directory;
    const std::string prefix = utf8(uniqueName("atlimit")) + "-";
    tqtest::ChildProcess child = tqtest::spawnHelper(
        "openANameAtTheDescriptorLimit", {prefix, std::to_string(2 * namedmutex::kKeptNames), directory.file("error")});
    EXPECT_EQ(tqtest::waitChild(child), 0) << tqtest::readFile(directory.file("error"));
    EXPECT_EQ(tqtest::namedMutexObjectsMarked(prefix), std::vector<std::string>{});
}

// Takes turns on a pool of args[1] names (prefix args[0]) for args[2]
// rounds, each name opened, taken, released and closed, counting in the
// file args[3] (per name: holders inside, turns taken; and overlaps at the
// end). More names than a process keeps, so its sweeps let names go, and
// remove their objects, while the other processes open them. 0, or the
// failed step.
TQ_TEST_HELPER(churnSharedNames)
{
    const std::string prefix = args.at(0);
    const int pool = std::stoi(args.at(1));
    const int rounds = std::stoi(args.at(2));
    const int fd = ::open(args.at(3).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 2;
    const std::size_t bytes = static_cast<std::size_t>(2 * pool + 1) * sizeof(int);
    void *mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED)
        return 2;
    int *inside = static_cast<int *>(mapped), *turns = inside + pool, *overlaps = turns + pool;
    unsigned seed = static_cast<unsigned>(::getpid());
    for (int round = 0; round < rounds; ++round) {
        seed = seed * 1103515245u + 12345u;
        const int which = static_cast<int>((seed >> 8) % static_cast<unsigned>(pool));
        mx::Handle handle = mx::create(false, utf16(prefix + std::to_string(which)).c_str());
        if (!handle)
            return 3;
        if (mx::wait(handle, kLongWait) != NM_WAIT_OBJECT_0)
            return 4;
        if (++inside[which] != 1)
            __atomic_add_fetch(overlaps, 1, __ATOMIC_RELAXED);
        ++turns[which];
        --inside[which];
        if (!mx::release(handle) || !mx::close(handle))
            return 5;
    }
    return keptOnObjects().descriptors <= static_cast<int>(2 * namedmutex::kKeptNames) ? 0 : 6;
}

// Processes that take turns on more names than each keeps: their sweeps let
// names go and remove free objects while the others open them, as a process
// that ends does. One object per name all along: no two holders, no
// failure, every turn counted, each process keeps a few dozen names, and
// what stays is free.
TEST(NamedMutexLifetime, ProcessesLettingGoOfSharedNamesNeverSplitAName)
{
    constexpr int kProcesses = 4;
    constexpr int kPool = 3 * static_cast<int>(namedmutex::kKeptNames);
    constexpr int kRounds = 5000;
    tqtest::TempDir directory;
    const std::string counts = directory.file("counts");
    tqtest::writeFile(counts, std::string(static_cast<std::size_t>(2 * kPool + 1) * sizeof(int), '\0'));
    const std::string prefix = utf8(uniqueName("shared")) + "-";
    std::vector<tqtest::ChildProcess> children;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(tqtest::spawnHelper(
            "churnSharedNames", {prefix, std::to_string(kPool), std::to_string(kRounds), counts}));
    for (tqtest::ChildProcess &child : children)
        EXPECT_EQ(tqtest::waitChild(child, 120000), 0);
    const std::string bytes = tqtest::readFile(counts);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(2 * kPool + 1) * sizeof(int));
    std::vector<int> values(static_cast<std::size_t>(2 * kPool + 1));
    std::memcpy(values.data(), bytes.data(), bytes.size());
    int turns = 0;
    for (int i = 0; i < kPool; ++i)
        turns += values[static_cast<std::size_t>(kPool + i)];
    EXPECT_EQ(values.back(), 0) << "two processes held one name at once";
    EXPECT_EQ(turns, kProcesses * kRounds);
    // Two processes that let a name go at the same moment may each find the
    // other's mark and both leave its free object, for the name's next user.
    int left = 0;
    for (int i = 0; i < kPool; ++i) {
        nm_object_info info;
        if (nm_inspect(utf16(prefix + std::to_string(i)).c_str(), &info) != NM_ERROR_SUCCESS)
            continue;
        ++left;
        EXPECT_EQ(info.state, NM_STATE_FREE) << i;
    }
    RecordProperty("freeObjectsLeft", left);
}

// A wait whose only handle another thread closed goes on while sweeps let
// names go: the waiter, asleep in the kernel on a mutex that another process
// holds, keeps its object mapped although no handle, and no owner in this
// process, names it. Both kinds of wait, timed and not.
TEST(NamedMutexLifetime, AWaitWhoseHandleWasClosedOutlivesTheSweeps)
{
    for (std::uint32_t milliseconds : {NM_INFINITE, kLongWait}) {
        SCOPED_TRACE(milliseconds);
        tqtest::TempDir directory;
        const std::u16string name = uniqueName("sweptwait");
        tqtest::ChildProcess holder = tqtest::spawnHelper("holdUntilAsked", {utf8(name), directory.path()});
        ASSERT_TRUE(tqtest::waitForFile(directory.file("held"), 60000));
        std::promise<mx::Handle> waiterHandle;
        std::uint32_t waitResult = 0;
        bool releasedByName = false;
        std::thread waiter([&] {
            mx::Handle handle = mx::create(false, name.c_str());
            waiterHandle.set_value(handle);
            waitResult = mx::wait(handle, milliseconds);
            ScopedHandle again(mx::create(false, name.c_str()));
            releasedByName = mx::lastError() == NM_ERROR_ALREADY_EXISTS && mx::release(again.get());
        });
        mx::Handle handle = waiterHandle.get_future().get();
        ASSERT_NE(handle, nullptr);
        tqtest::sleepMs(100);  // inside its wait
        EXPECT_TRUE(mx::close(handle));
        // Three sweeps' worth of fresh names, which the sweeps let go.
        const KeptOnObjects before = keptOnObjects();
        for (std::size_t i = 0; i < 3 * namedmutex::kKeptNames; ++i) {
            ScopedHandle fresh(mx::create(false, uniqueName("sweptwait-fresh").c_str()));
            ASSERT_TRUE(fresh);
            ASSERT_EQ(mx::wait(fresh.get(), 0), NM_WAIT_OBJECT_0);
            ASSERT_TRUE(mx::release(fresh.get()));
        }
        EXPECT_LE(keptOnObjects().descriptors, before.descriptors + static_cast<int>(2 * namedmutex::kKeptNames));
        EXPECT_TRUE(mapsFile(objectPathOf(name))) << "the object of a wait in progress was let go";
        tqtest::writeFile(directory.file("release"), "");
        waiter.join();
        EXPECT_EQ(waitResult, NM_WAIT_OBJECT_0);
        EXPECT_TRUE(releasedByName);
        EXPECT_EQ(tqtest::waitChild(holder), 0);
    }
}

// Uses args[1] names of its own (each opened, taken, released, closed),
// then forks a child that uses three sweeps' worth of fresh names and ends
// normally. 0 when the child kept few descriptors and the parent's objects
// are still there, the same files, and still its own (a third process
// cannot take one the parent holds); else the failed step.
TQ_TEST_HELPER(forkAChildThatLetsGo)
{
    const std::string prefix = args.at(0);
    const int names = std::stoi(args.at(1));
    std::vector<ino_t> inodes;
    for (int i = 0; i < names; ++i) {
        const std::u16string name = utf16(prefix + std::to_string(i));
        mx::Handle each = mx::create(false, name.c_str());
        if (!each || mx::wait(each, 0) != NM_WAIT_OBJECT_0 || !mx::release(each) || !mx::close(each))
            return 2;
        inodes.push_back(inodeOf(objectPathOf(name)));
    }
    const pid_t child = ::fork();
    if (child < 0)
        return 3;
    if (child == 0) {
        const KeptOnObjects before = keptOnObjects();
        for (std::size_t i = 0; i < 3 * namedmutex::kKeptNames; ++i) {
            mx::Handle fresh = mx::create(false, utf16(prefix + "child-" + std::to_string(i)).c_str());
            if (!fresh || mx::wait(fresh, 0) != NM_WAIT_OBJECT_0 || !mx::release(fresh) || !mx::close(fresh))
                std::exit(10);
        }
        std::exit(keptOnObjects().descriptors <= before.descriptors + static_cast<int>(2 * namedmutex::kKeptNames) ? 0
                                                                                                                : 11);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    for (int i = 0; i < names; ++i)
        if (inodeOf(objectPathOf(utf16(prefix + std::to_string(i)))) != inodes[static_cast<std::size_t>(i)])
            return 5;
    // Still the parent's: held here, a third process finds it held.
    mx::Handle first = mx::create(false, utf16(prefix + "0").c_str());
    if (!first || mx::lastError() != NM_ERROR_ALREADY_EXISTS || mx::wait(first, 0) != NM_WAIT_OBJECT_0)
        return 6;
    tqtest::ChildProcess third = tqtest::spawnHelper("tryToTake", {prefix + "0"});
    const std::optional<int> taken = tqtest::waitChild(third);
    mx::release(first);
    mx::close(first);
    return taken == 2 ? 0 : 7;
}

// A forked child shares its parent's marks until it uses a name: when it
// lets such names go (its own fresh names make its sweeps due), it closes
// the inherited descriptors and leaves the objects to the parent, which
// still uses them as its own.
TEST(NamedMutexLifetime, AForkedChildLettingGoOfItsParentsNamesLeavesThemToTheParent)
{
    const std::string prefix = utf8(uniqueName("forkletgo")) + "-";
    tqtest::ChildProcess parent = tqtest::spawnHelper(
        "forkAChildThatLetsGo", {prefix, std::to_string(namedmutex::kKeptNames)});
    EXPECT_EQ(tqtest::waitChild(parent), 0);
}

// Threads open, use and close names while sweeps let names go under them:
// a pool of names larger than what a process keeps, fresh names that make
// sweeps due all the time, and threads that own a mutex after closing its
// handle, or keep a handle open, while the others churn. No two holders,
// no failure, the owned and held objects stay, and what the process keeps
// stays bounded.
TEST(NamedMutexLifetime, NamesLetGoWhileOtherThreadsUseThemStayExclusive)
{
    constexpr int kPool = 3 * static_cast<int>(namedmutex::kKeptNames);
    constexpr int kChurners = 4;
    constexpr int kRounds = 1500;
    constexpr int kFresh = 1500;
    std::vector<std::u16string> pool;
    for (int i = 0; i < kPool; ++i)
        pool.push_back(uniqueName("churnpool"));
    std::vector<int> inside(kPool, 0), counters(kPool, 0);  // plain: guarded by their names' mutexes
    std::atomic<int> failures{0}, overlaps{0}, ownerFailures{0};
    std::atomic<bool> done{false};
    const KeptOnObjects before = keptOnObjects();
    std::vector<std::thread> threads;
    for (int t = 0; t < kChurners; ++t)
        threads.emplace_back([&, t] {
            unsigned seed = 12345u + static_cast<unsigned>(t);
            for (int round = 0; round < kRounds; ++round) {
                seed = seed * 1103515245u + 12345u;
                const int which = static_cast<int>((seed >> 8) % kPool);
                mx::Handle handle = mx::create(false, pool[which].c_str());
                if (!handle || mx::wait(handle, kLongWait) != NM_WAIT_OBJECT_0) {
                    ++failures;
                    mx::close(handle);
                    continue;
                }
                if (++inside[which] != 1)
                    ++overlaps;
                ++counters[which];
                --inside[which];
                if (!mx::release(handle) || !mx::close(handle))
                    ++failures;
            }
        });
    // Fresh names all the time: a sweep is due every few of them.
    threads.emplace_back([&] {
        for (int i = 0; i < kFresh; ++i) {
            ScopedHandle fresh(mx::create(false, uniqueName("churnfresh").c_str()));
            if (!fresh || mx::wait(fresh.get(), 0) != NM_WAIT_OBJECT_0 || !mx::release(fresh.get()))
                ++failures;
        }
        done.store(true);
    });
    // Owns a mutex after closing its only handle while names are let go,
    // then takes it back by its name; and keeps a handle open meanwhile.
    threads.emplace_back([&] {
        while (!done.load()) {
            const std::u16string owned = uniqueName("churnowned");
            mx::Handle handle = mx::create(false, owned.c_str());
            ScopedHandle open(mx::create(false, uniqueName("churnopen").c_str()));
            if (!handle || !open || mx::wait(handle, 0) != NM_WAIT_OBJECT_0 || !mx::close(handle)) {
                ++ownerFailures;
                continue;
            }
            tqtest::sleepMs(2);
            ScopedHandle again(mx::create(false, owned.c_str()));
            if (!again || mx::lastError() != NM_ERROR_ALREADY_EXISTS || !mx::release(again.get()) ||
                mx::release(again.get()) || mx::wait(open.get(), 0) != NM_WAIT_OBJECT_0 || !mx::release(open.get()))
                ++ownerFailures;
        }
    });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(ownerFailures.load(), 0);
    int sum = 0;
    for (int count : counters)
        sum += count;
    EXPECT_EQ(sum, kChurners * kRounds);
    const KeptOnObjects after = keptOnObjects();
    RecordProperty("descriptorsAdded", after.descriptors - before.descriptors);
    // At most the names kept between two sweeps, and those whose handles
    // were open at the last sweep.
    const int bound = before.descriptors + static_cast<int>(2 * namedmutex::kKeptNames) + kChurners + 2;
    EXPECT_LE(after.descriptors, bound);
    EXPECT_LE(after.mappings, before.mappings + bound - before.descriptors);
}
