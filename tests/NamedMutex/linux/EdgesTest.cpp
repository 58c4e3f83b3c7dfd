// Edges of an object's life: closed standard streams, forks where /proc is
// missing or descriptors run out, PID namespaces without /proc, a strict
// umask, openers at once, and a remover stopped at any step.

#include "PosixTesting.h"

namespace {

// Puts this process where the tests below run it: "no-proc" in a mount
// namespace of its own without /proc, "fd-limit" at its descriptor limit
// (the descriptors that fill it in *fillers), "plain" as it is. False when
// it cannot be done here (no privilege for a mount namespace).
bool enterCondition(const std::string &condition, std::vector<int> *fillers = nullptr)
{
    if (condition == "no-proc")
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::umount2("/proc", MNT_DETACH) == 0 && ::access("/proc/self", F_OK) != 0;
    if (condition == "fd-limit") {
        struct rlimit limit = {64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            if (fillers)
                fillers->push_back(fd);
        return true;
    }
    return condition == "plain";
}

constexpr int kConditionUnavailable = 77;

// LeakSanitizer cannot run without /proc or without a free descriptor.
tqtest::EnvironmentChanges withoutLeakCheck()
{
    const char *options = std::getenv("ASAN_OPTIONS");
    return {{"ASAN_OPTIONS", (options ? std::string(options) + ":" : std::string()) + "detect_leaks=0"}};
}

}  // namespace

// Closes args[1] (standard output or error), as a host started without it
// would be, then takes the mutex and prints a line there as such a host does;
// says so in args[2]/held and releases it once args[2]/release appears.
TQ_TEST_HELPER(holdAndPrint)
{
    const int stream = std::stoi(args.at(1));
    ::close(stream);
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle || mx::wait(handle, 0) != NM_WAIT_OBJECT_0)
        return 2;
    const char line[] = "a line the host prints on its closed stream\n";
    for (int i = 0; i < 4; ++i)
        (void)!::write(stream, line, sizeof line - 1);
    publishFile(args.at(2) + "/held", "");
    if (!tqtest::waitForFile(args.at(2) + "/release", 60000))
        return 3;
    return mx::release(handle) && mx::close(handle) ? 0 : 4;
}

// A host that closed its standard output or error and prints while it holds
// a name: its text never lands in the object, the others see the mutex held
// (not damaged, not abandoned), and the name works afterwards.
TEST(NamedMutexLifetime, AHostWithoutItsStandardStreamsNeverWritesIntoAnObject)
{
    for (int stream : {1, 2}) {
        SCOPED_TRACE(stream == 1 ? "standard output closed" : "standard error closed");
        tqtest::TempDir directory;
        const std::u16string name = uniqueName("closed-stream");
        tqtest::ChildProcess holder =
            tqtest::spawnHelper("holdAndPrint", {utf8(name), std::to_string(stream), directory.path()});
        ASSERT_TRUE(tqtest::waitForFile(directory.file("held"), 60000));
        EXPECT_EQ(tqtest::readFile(localPath(name)).find("a line the host prints"), std::string::npos);
        ScopedHandle here(mx::create(false, name.c_str()));
        ASSERT_TRUE(here) << mx::lastError() << " " << nm_last_reason();
        EXPECT_EQ(mx::wait(here.get(), 0), NM_WAIT_TIMEOUT) << "the host holds it";
        tqtest::writeFile(directory.file("release"), "");
        EXPECT_EQ(tqtest::waitChild(holder), 0);
        EXPECT_EQ(mx::wait(here.get(), 0), NM_WAIT_OBJECT_0);
        EXPECT_TRUE(mx::release(here.get()));
    }
}

// Uses the mutex under args[2] and forks; the parent then ends (args[3]:
// "exit" normally, "signal" killed). The child, still under the condition,
// waits for args[1]/go, takes the mutex, writes what it got to args[1]/child
// (0 taken, 2 held elsewhere, else the error), and holds it until
// args[1]/end appears.
TQ_TEST_HELPER(forkThenEnd)
{
    const std::string directory = args.at(1);
    std::vector<int> fillers;
    mx::Handle handle = nullptr;
    if (args.at(2) == "no-proc" && !enterCondition("no-proc"))
        return kConditionUnavailable;
    handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle || mx::wait(handle, 0) != NM_WAIT_OBJECT_0 || !mx::release(handle))
        return 2;
    if (args.at(2) == "fd-limit" && !enterCondition("fd-limit", &fillers))
        return kConditionUnavailable;
    pid_t child = ::fork();
    if (child < 0)
        return 3;
    if (child > 0) {
        if (args.at(3) == "signal")
            ::raise(SIGKILL);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's own end needs descriptors; the library's does not.
        for (int fd : fillers)
            ::close(fd);
#endif
        return 0;
    }
    if (!tqtest::waitForFile(directory + "/go", 60000))
        ::_exit(4);
    std::uint32_t result = mx::wait(handle, 0);
    std::uint32_t error = mx::lastError();
    for (int fd : fillers)
        ::close(fd);
    publishFile(directory + "/child", result == NM_WAIT_OBJECT_0   ? "0"
                                      : result == NM_WAIT_TIMEOUT ? "2"
                                                                  : "error " + std::to_string(error));
    if (result == NM_WAIT_OBJECT_0) {
        tqtest::waitForFile(directory + "/end", 60000);
        mx::release(handle);
    }
    publishFile(directory + "/done", "");
    std::exit(0);
}

// Under the condition args[1], opens the mutex args[0] and tries to take it:
// 0 taken (and released), 2 held elsewhere, 3 not opened, 77 the condition
// cannot be had here.
TQ_TEST_HELPER(tryToTakeUnder)
{
    if (!enterCondition(args.at(1)))
        return kConditionUnavailable;
    return tryToTakeOnce(utf16(args.at(0)));
}

// A parent uses a name, forks and ends, where /proc is not mounted or at
// its descriptor limit: the child, taking the name afterwards, and a third
// process never hold it at once, whether the parent ended normally or was
// killed.
TEST(NamedMutexLifetime, AForkedChildAndAThirdProcessNeverHoldOneNameAtOnce)
{
    for (const char *condition : {"no-proc", "fd-limit"})
        for (const char *ending : {"exit", "signal"}) {
            SCOPED_TRACE(std::string(condition) + ", the parent ends by " + ending);
            tqtest::TempDir directory;
            const std::u16string name = uniqueName("forked-third");
            tqtest::ChildProcess parent =
                tqtest::spawnHelper("forkThenEnd", {utf8(name), directory.path(), condition, ending},
                                    withoutLeakCheck());
            std::optional<int> status = tqtest::waitChild(parent);
            if (status == std::optional<int>(kConditionUnavailable)) {
                std::cout << condition << " cannot be had here; not tried\n";
                continue;
            }
            EXPECT_EQ(status, std::optional<int>(std::string(ending) == "exit" ? 0 : 128 + SIGKILL));
            tqtest::writeFile(directory.file("go"), "");
            ASSERT_TRUE(tqtest::waitForFile(directory.file("child"), 60000));
            // At the descriptor limit a child whose parent removed the object
            // has no descriptor to make one: it fails in words, and nobody
            // holds the name.
            const std::string child = tqtest::readFile(directory.file("child"));
            const bool childHolds = child == "0";
            if (std::string(condition) == "fd-limit" && std::string(ending) == "exit")
                EXPECT_TRUE(childHolds || child == "error 8") << child;
            else
                EXPECT_TRUE(childHolds) << "the child takes the name: " << child;
            tqtest::ChildProcess third = tqtest::spawnHelper(
                "tryToTakeUnder", {utf8(name), std::string(condition) == "no-proc" ? "no-proc" : "plain"},
                withoutLeakCheck());
            EXPECT_EQ(tqtest::waitChild(third), childHolds ? 2 : 0)
                << (childHolds ? "a third process took the name the child holds" : "the name is free");
            tqtest::writeFile(directory.file("end"), "");
            EXPECT_TRUE(tqtest::waitForFile(directory.file("done"), 60000));
        }
}

// In a PID namespace of its own and without /proc: takes the mutex args[0]
// and says so in args[1]/held (or why not in args[1]/refused), and holds it
// until killed.
TQ_TEST_HELPER(takeWithoutProc)
{
    const std::string directory = args.at(1);
    if (!enterCondition("no-proc")) {
        publishFile(directory + "/refused", "no mount namespace");
        return kConditionUnavailable;
    }
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle) {
        publishFile(directory + "/refused", std::to_string(mx::lastError()) + " " + nm_last_reason());
        return 0;
    }
    std::uint32_t result = mx::wait(handle, 0);
    publishFile(directory + (result == NM_WAIT_OBJECT_0 ? "/held" : "/refused"), "wait " + std::to_string(result));
    for (;;)
        ::pause();
}

// Two containers that share /dev/shm, neither with /proc: each still tells
// its PID namespace, so the second is refused in words rather than sharing a
// name whose owner's thread id means another thread there.
TEST(NamedMutexRefusals, TwoPidNamespacesWithoutProcNeverShareAName)
{
    if (std::optional<std::string> why = whyNoPidNamespace())
        GTEST_SKIP() << *why;
    const std::u16string name = uniqueName("namespaces-no-proc");
    tqtest::TempDir first, second;
    auto inOwnNamespace = [&](const tqtest::TempDir &directory) {
        return tqtest::spawnProgram(kUnshare, {"-p", "-f", "--kill-child", tqtest::executablePath(), "--tq-helper",
                                               "takeWithoutProc", utf8(name), directory.path()},
                                   withoutLeakCheck());
    };
    tqtest::ChildProcess holder = inOwnNamespace(first);
    for (std::int64_t until = tqtest::monotonicMs() + 60000;
         !tqtest::fileExists(first.file("held")) && !tqtest::fileExists(first.file("refused")) &&
         tqtest::monotonicMs() < until;)
        tqtest::sleepMs(5);
    if (tqtest::fileExists(first.file("refused"))) {
        tqtest::killChild(holder);
        if (tqtest::readFile(first.file("refused")) == "no mount namespace")
            GTEST_SKIP() << "no mount namespace here";
        FAIL() << tqtest::readFile(first.file("refused"));
    }
    tqtest::ChildProcess other = inOwnNamespace(second);
    for (std::int64_t until = tqtest::monotonicMs() + 60000;
         !tqtest::fileExists(second.file("held")) && !tqtest::fileExists(second.file("refused")) &&
         tqtest::monotonicMs() < until;)
        tqtest::sleepMs(5);
    EXPECT_FALSE(tqtest::fileExists(second.file("held"))) << "both held the name";
    const std::string refused = tqtest::readFile(second.file("refused"));
    EXPECT_EQ(refused.substr(0, refused.find(' ')), std::to_string(NM_ERROR_BAD_FORMAT)) << refused;
    EXPECT_NE(refused.find("PID namespace"), std::string::npos) << refused;
    tqtest::killChild(other);
    tqtest::killChild(holder);
}

// As the user args[0] under the umask args[1], opens the mutex args[2] and
// takes it: 0, or the error.
TQ_TEST_HELPER(openUnderUmask)
{
    if (!tqtest::becomeUser(static_cast<unsigned>(std::stoul(args.at(0)))))
        return 100;
    ::umask(static_cast<mode_t>(std::stoul(args.at(1), nullptr, 8)));
    mx::Handle handle = mx::create(false, utf16(args.at(2)).c_str());
    if (!handle)
        return static_cast<int>(mx::lastError());
    if (mx::wait(handle, 0) != NM_WAIT_OBJECT_0 || !mx::release(handle))
        return 101;
    return 0;
}

// An ordinary user whose program once ran under a strict umask: the user's
// folder and objects get their modes all the same, and every later program
// of that user, under an ordinary umask, uses its names.
TEST(NamedMutexStorage, AStrictUmaskNeverLeavesTheUsersNamesUnusable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as an ordinary user";
    const unsigned user = 64011;
    const std::string folder = userDirectory(user);
    tqtest::NamedMutexObjectsRemoval removal(runPrefix());
    for (const char *mask : {"0277", "0477", "0777"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        std::filesystem::remove_all(folder);
        const std::u16string strict = uniqueName("umask-strict"), later = uniqueName("umask-later");
        tqtest::ChildProcess first = tqtest::spawnHelper("openUnderUmask", {std::to_string(user), mask, utf8(strict)});
        EXPECT_EQ(tqtest::waitChild(first), 0);
        EXPECT_EQ(statOf(folder).st_mode & 07777, 0700u);
        for (const std::u16string &name : {strict, later}) {
            tqtest::ChildProcess next =
                tqtest::spawnHelper("openUnderUmask", {std::to_string(user), "022", utf8(name)});
            EXPECT_EQ(tqtest::waitChild(next), 0) << utf8(name);
        }
    }
    std::filesystem::remove_all(folder);
}

// Plants, args[2] times, a free object of an older build (whose users are
// looked for in every process's maps, which takes a while) under the name
// args[0] plus the round, and lets args[1] processes open it at once: exits
// with the number of openers that failed.
TQ_TEST_HELPER(openersAtOnce)
{
    const int openers = std::stoi(args.at(1)), rounds = std::stoi(args.at(2));
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::u16string name = utf16(args.at(0) + "-" + std::to_string(round));
        const std::string path = localPath(name);
        writeFileWithMode(path,
                          objectBytesFor(name, namedmutex::MutexKind::HandOff,
                                         [](namedmutex::ObjectHeader &h, pthread_mutex_t *) { h.layoutVersion = 2; }),
                          0600);
        int start[2];
        if (::pipe(start) != 0)
            return 100;
        std::vector<pid_t> children;
        for (int i = 0; i < openers; ++i) {
            pid_t child = ::fork();
            if (child == 0) {
                char go;
                ::close(start[1]);
                if (::read(start[0], &go, 1) != 1)
                    ::_exit(100);
                mx::Handle handle = mx::create(false, name.c_str());
                ::_exit(handle ? 0 : static_cast<int>(mx::lastError() & 0x7F));
            }
            children.push_back(child);
        }
        ::close(start[0]);
        const std::string go(static_cast<std::size_t>(openers), 'g');
        (void)!::write(start[1], go.data(), go.size());
        ::close(start[1]);
        for (pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                ++failed;
                std::fprintf(stderr, "an opener failed: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            }
        }
        std::remove(path.c_str());
    }
    return failed;
}

// Sixteen processes opening at once an object of another build that nobody
// uses: one replaces it, the others go round and open the new one; none
// fails.
TEST(NamedMutexStorage, OpenersAtOnceOfAnUnusedObjectOfAnotherBuildAllSucceed)
{
    tqtest::ChildProcess helper = tqtest::spawnHelper("openersAtOnce", {utf8(uniqueName("openers-at-once")), "16", "30"});
    EXPECT_EQ(tqtest::waitChild(helper, 120000), 0) << "openers failed";
}

// A process stopped at any system call of its exit-time removal (a SIGSTOP,
// a frozen cgroup, a tracer) never makes another opener fail: the opener
// waits for the remover, or goes round, and gets the name's object.
TEST(NamedMutexLifetime, ARemoverStoppedAtAnyStepOfItsRemovalNeverFailsAnOpener)
{
    bool ended = false;
    int steps = 0;
    for (int step = 1; !ended && step < 400; ++step) {
        SCOPED_TRACE(step);
        const std::u16string name = uniqueName("stopped-remover");
        std::optional<int> openerStatus;
        std::optional<int> earlyStatus;
        tqtest::ChildProcess opener;
        pid_t remover = 0;
        std::optional<int> status = runStoppedAtSystemCall(
            {"useAndEnd", utf8(name), "stop-before-end"}, step,
            [&] {
                opener = tqtest::spawnHelper("openAndReport", {utf8(name)});
                // Longer than an opener used to go round before it gave up.
                earlyStatus = tqtest::waitChild(opener, 700);
            },
            &remover);
        ended = status != std::optional<int>(-1);  // it ended before this step
        if (ended)
            break;
        steps = step;
        int removerStatus = 0;
        ::waitpid(remover, &removerStatus, 0);
        openerStatus = earlyStatus ? earlyStatus : tqtest::waitChild(opener, 60000);
        ASSERT_TRUE(openerStatus.has_value());
        EXPECT_TRUE(*openerStatus == 0 || *openerStatus == static_cast<int>(NM_ERROR_ALREADY_EXISTS))
            << "the opener failed with " << *openerStatus;
    }
    EXPECT_TRUE(ended);
    RecordProperty("systemCallsStoppedAt", steps);
    EXPECT_GE(steps, 3);
}
