// Tests of what the NamedMutex module guarantees on Linux beyond the Windows
// kernel's interface: where objects live, what is refused, what a killed
// creator leaves, lifetimes and limits.
#include <gtest/gtest.h>

#include <NamedMutex/NamedMutex.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MutexTesting.h"
#include "Layout.h"
#include "Names.h"
#include "OlderKernel.h"
#include "Sweep.h"

using namespace mutextest;
using tqtest::utf16;
using tqtest::utf8;

namespace {

constexpr std::uint32_t kLongWait = 30000;

std::string userDirectory(uid_t uid = ::geteuid())
{
    return namedmutex::scopeDirectory(namedmutex::Scope::Local, uid);
}
// The file that holds, or would hold, the object of a name.
std::string objectPathOf(const std::u16string &name)
{
    char path[4096];
    std::uint32_t error = nm_object_path(name.c_str(), path, sizeof path);
    EXPECT_EQ(error, NM_ERROR_SUCCESS) << utf8(name);
    return error == NM_ERROR_SUCCESS ? std::string(path) : std::string();
}
std::string localPath(const std::u16string &name) { return objectPathOf(name); }
std::string globalPath(const std::u16string &name) { return objectPathOf(u"Global\\" + name); }

struct stat statOf(const std::string &path)
{
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

void writeFileWithMode(const std::string &path, const std::string &contents, mode_t mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

// The bytes of a valid, free object, as this build makes them.
std::string validObjectBytes()
{
    std::u16string name = uniqueName("source");
    mx::Handle handle = mx::create(false, name.c_str());
    EXPECT_NE(handle, nullptr);
    mx::close(handle);
    std::string bytes = tqtest::readFile(localPath(name));
    EXPECT_EQ(bytes.size(), namedmutex::objectFileSize(name.size()));
    return bytes;
}

// A robust, recursive, process-shared mutex, with priority inheritance for
// the hand-off kind, as the module's objects hold.
void initObjectMutex(pthread_mutex_t *mutex, namedmutex::MutexKind kind)
{
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutexattr_setprotocol(&attributes, kind == namedmutex::MutexKind::HandOff ? PTHREAD_PRIO_INHERIT
                                                                                         : PTHREAD_PRIO_NONE);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    EXPECT_EQ(::pthread_mutex_init(mutex, &attributes), 0);
    ::pthread_mutexattr_destroy(&attributes);
}

// The header of an object this build makes.
namedmutex::ObjectHeader headerOfThisBuild()
{
    namedmutex::ObjectHeader header;
    std::string bytes = validObjectBytes();
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
}

// The bytes of a free object of this layout for the name `rest` (after its
// prefix), written by hand as another process of the user could write them;
// `change` may then alter its header and its mutex.
std::string objectBytesFor(const std::u16string &rest, namedmutex::MutexKind kind = namedmutex::MutexKind::HandOff,
                           const std::function<void(namedmutex::ObjectHeader &, pthread_mutex_t *)> &change = {})
{
    static const namedmutex::ObjectHeader ours = headerOfThisBuild();
    std::string bytes(namedmutex::objectFileSize(rest.size()), '\0');
    namedmutex::ObjectHeader header = ours;
    header.mutexKind = static_cast<std::uint32_t>(kind);
    header.nameUnits = static_cast<std::uint32_t>(rest.size());
    pthread_mutex_t *mutex = reinterpret_cast<pthread_mutex_t *>(&bytes[namedmutex::kMutexOffset]);
    initObjectMutex(mutex, kind);
    if (change)
        change(header, mutex);
    std::memcpy(&bytes[0], &header, sizeof header);
    std::memcpy(&bytes[namedmutex::kNameOffset], rest.data(), rest.size() * 2);
    return bytes;
}

// The bytes of a free object of layout 1 or 2, as the builds of those layouts
// made them: the magic, byte order mark and version where every layout has
// them, 256 bytes, a robust mutex at offset 64 (layout 2: of a kind recorded
// at offset 32, and the owner's time at 48).
std::string olderLayoutBytes(std::uint32_t layout)
{
    std::string bytes(256, '\0');
    const namedmutex::ObjectHeader now = headerOfThisBuild();
    std::uint32_t fields[6] = {now.byteOrder, layout, now.machine, now.pointerSize, now.mutexSize, now.threadLibrary};
    std::memcpy(&bytes[0], namedmutex::kObjectMagic, sizeof namedmutex::kObjectMagic);
    std::memcpy(&bytes[8], fields, sizeof fields);
    const namedmutex::MutexKind kind = layout == 1 ? namedmutex::MutexKind::Barging : namedmutex::MutexKind::HandOff;
    if (layout == 2) {
        const std::uint32_t recorded = static_cast<std::uint32_t>(kind);
        std::memcpy(&bytes[32], &recorded, sizeof recorded);
    }
    initObjectMutex(reinterpret_cast<pthread_mutex_t *>(&bytes[64]), kind);
    return bytes;
}

// Marks the file as used, as a process of this layout does while it maps an
// object (a shared open-file lock): the descriptor to close to end the mark.
int markAsUsed(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    return fd;
}

ino_t inodeOf(const std::string &path) { return statOf(path).st_ino; }

int openDescriptors()
{
    int count = 0;
    DIR *directory = ::opendir("/proc/self/fd");
    if (!directory)
        return -1;
    while (struct dirent *entry = ::readdir(directory))
        count += entry->d_name[0] != '.';
    ::closedir(directory);
    return count;
}

void removeTree(const std::string &path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

// Objects of processes killed by the tests stay: once every test of this run
// has ended (and with them the helper processes), remove those the run made.
class RemoveThisRunsObjects : public testing::Environment {
public:
    void TearDown() override
    {
        std::string local = objectPathOf(utf16(runPrefix()));
        std::string global = objectPathOf(u"Global\\" + utf16(runPrefix()));
        removeStartingWith(local.substr(0, local.rfind('/')), local.substr(local.rfind('/') + 1));
        removeStartingWith(global.substr(0, global.rfind('/')), global.substr(global.rfind('/') + 1));
    }

private:
    static void removeStartingWith(const std::string &directory, const std::string &prefix)
    {
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(directory, error)) {
            std::string file = entry.path().filename().string();
            if (file.compare(0, prefix.size(), prefix) == 0)
                std::filesystem::remove_all(entry.path(), error);
        }
    }
};
const testing::Environment *const removeThisRunsObjects =
    testing::AddGlobalTestEnvironment(new RemoveThisRunsObjects);

}  // namespace

namespace {

nm_object_info inspected(const std::u16string &name, std::uint32_t expectedError = NM_ERROR_SUCCESS)
{
    nm_object_info info;
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_EQ(nm_inspect(name.c_str(), &info), expectedError) << utf8(name);
    return info;
}

// Repeats the reading until it shows what `wanted` looks for (a waiter needs
// a moment to be inside its wait); false after five seconds.
bool inspectedUntil(const std::u16string &name, const std::function<bool(const nm_object_info &)> &wanted)
{
    for (int i = 0; i < 500; ++i) {
        nm_object_info info;
        if (nm_inspect(name.c_str(), &info) == NM_ERROR_SUCCESS && wanted(info))
            return true;
        tqtest::sleepMs(10);
    }
    return false;
}

// The whole list; other tests make objects meanwhile, so it asks again with
// more room until everything fitted.
std::vector<nm_object_info> listed()
{
    std::uint32_t count = 0;
    EXPECT_EQ(nm_list(nullptr, 0, &count), NM_ERROR_SUCCESS);
    std::vector<nm_object_info> infos;
    for (int attempt = 0; attempt < 20; ++attempt) {
        infos.resize(count * 2 + 64);
        EXPECT_EQ(nm_list(infos.data(), static_cast<std::uint32_t>(infos.size()), &count), NM_ERROR_SUCCESS);
        if (count <= infos.size())
            break;
    }
    infos.resize(std::min<std::size_t>(count, infos.size()));
    return infos;
}

std::u16string nameOf(const nm_object_info &info) { return std::u16string(info.name); }

}  // namespace

// ------------------------------------------------------------ storage

TEST(NamedMutexStorage, ObjectsAreOwnerOnlyFilesInAFixedPlace)
{
    std::u16string name = uniqueName("place");
    ScopedHandle local(mx::create(false, name.c_str()));
    ScopedHandle global(mx::create(false, (u"Global\\" + name).c_str()));
    ASSERT_TRUE(local && global);

    // The places the module documents, spelt out once here.
    EXPECT_EQ(localPath(name), "/dev/shm/namedmutex-" + std::to_string(::geteuid()) + "/" + utf8(name));
    EXPECT_EQ(globalPath(name), "/dev/shm/namedmutex-global." + utf8(name));
    EXPECT_EQ(objectPathOf(u"Local\\" + name), localPath(name));
    struct stat directory = statOf(userDirectory());
    EXPECT_TRUE(S_ISDIR(directory.st_mode));
    EXPECT_EQ(directory.st_mode & 07777, 0700u);
    EXPECT_EQ(directory.st_uid, ::geteuid());
    for (const std::string &path : {localPath(name), globalPath(name)}) {
        SCOPED_TRACE(path);
        struct stat object = statOf(path);
        EXPECT_TRUE(S_ISREG(object.st_mode));
        EXPECT_EQ(object.st_mode & 07777, 0600u);
        EXPECT_EQ(object.st_uid, ::geteuid());
        EXPECT_EQ(object.st_size, static_cast<off_t>(namedmutex::objectFileSize(name.size())));
    }
}

TEST(NamedMutexStorage, NamesBecomeFileNamesInsideTheirDirectory)
{
    struct Case {
        std::u16string suffix;
        std::string file;
    };
    const Case cases[] = {
        {u"..", ".002e.002e"},
        {u"a/b", "a.002fb"},
        {u"a.002fb", "a.002e002fb"},
        {u" ", ".0020"},
        {u"\u00e9", ".00e9"},
        {u"\U0001F600", ".d83d.de00"},
        {std::u16string(1, char16_t(0xDC00)), ".dc00"},
    };
    std::u16string base = uniqueName("file-");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ScopedHandle handle(mx::create(false, (base + c.suffix).c_str()));
        ASSERT_TRUE(handle);
        EXPECT_TRUE(S_ISREG(statOf(userDirectory() + "/" + utf8(base) + c.file).st_mode));
    }
    ScopedHandle global(mx::create(false, (u"Global\\" + base + u"..").c_str()));
    EXPECT_TRUE(S_ISREG(statOf(globalPath(base) + ".002e.002e").st_mode));
}

// Opens the mutex and exits with the error that opening left.
TQ_TEST_HELPER(openAndReport)
{
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    return handle ? static_cast<int>(mx::lastError()) : 100;
}

TEST(NamedMutexStorage, TheEnvironmentDoesNotMoveTheObjects)
{
    std::u16string name = uniqueName("environment");
    ScopedHandle handle(mx::create(false, name.c_str()));
    ASSERT_TRUE(handle);
    tqtest::TempDir elsewhere;
    tqtest::ChildProcess child = tqtest::spawnHelper(
        "openAndReport", {utf8(name)},
        {{"TMPDIR", elsewhere.path()}, {"XDG_RUNTIME_DIR", elsewhere.path()}, {"HOME", elsewhere.path()},
         {"TMP", elsewhere.path()}, {"USER", "somebody-else"}, {"LOGNAME", std::nullopt}});
    EXPECT_EQ(tqtest::waitChild(child), static_cast<int>(mx::kErrorAlreadyExists));
}

TEST(NamedMutexStorage, FilesThatAreNotTheUsersObjectsOfTheNameAreRefusedAndLeftAlone)
{
    const std::string valid = validObjectBytes();
    const bool root = ::geteuid() == 0;

    struct Case {
        const char *what;
        bool global;
        std::uint32_t error;
        // Puts the thing under test at `path`; returns the path whose bytes must stay.
        std::function<std::string(const std::string &path)> plant;
    };
    tqtest::TempDir scratch;
    auto regular = [](const std::string &bytes, mode_t mode) {
        return [bytes, mode](const std::string &path) {
            writeFileWithMode(path, bytes, mode);
            return path;
        };
    };
    const std::vector<Case> cases = {
        {"a short file", false, NM_ERROR_INVALID_HANDLE, regular("not a mutex", 0600)},
        {"a zero-filled file of an object's size", false, NM_ERROR_INVALID_HANDLE,
         regular(std::string(namedmutex::kObjectSize, '\0'), 0600)},
        {"an object of another name (a file copied over)", false, NM_ERROR_INVALID_HANDLE, regular(valid, 0600)},
        {"a file longer than its header says", false, NM_ERROR_INVALID_HANDLE, regular(valid + "xx", 0600)},
        {"an object that others may read", false, NM_ERROR_ACCESS_DENIED, regular(valid, 0644)},
        {"an object that others may write", true, NM_ERROR_ACCESS_DENIED, regular(valid, 0606)},
        {"an executable object", false, NM_ERROR_ACCESS_DENIED, regular(valid, 0700)},
        {"a symlink to an object", false, NM_ERROR_ACCESS_DENIED,
         [&](const std::string &path) {
             std::string target = scratch.file("target-local");
             writeFileWithMode(target, valid, 0600);
             EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
             return target;
         }},
        {"a symlink to an object, globally", true, NM_ERROR_ACCESS_DENIED,
         [&](const std::string &path) {
             std::string target = scratch.file("target-global");
             writeFileWithMode(target, valid, 0600);
             EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
             return target;
         }},
        {"a second link to an object", false, NM_ERROR_ACCESS_DENIED,
         [&](const std::string &path) {
             std::string other = path + "-other";
             writeFileWithMode(other, valid, 0600);
             EXPECT_EQ(::link(other.c_str(), path.c_str()), 0);
             return other;
         }},
        {"a directory", false, NM_ERROR_ACCESS_DENIED,
         [](const std::string &path) {
             EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
             return std::string();
         }},
        {"a FIFO", true, NM_ERROR_ACCESS_DENIED,
         [](const std::string &path) {
             EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
             return std::string();
         }},
    };
    std::vector<Case> all = cases;
    if (root) {
        for (bool global : {false, true})
            all.push_back({global ? "another user's global object" : "another user's object", global,
                           NM_ERROR_ACCESS_DENIED, [&](const std::string &path) {
                               writeFileWithMode(path, valid, 0600);
                               EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                               return path;
                           }});
    }
    for (const Case &c : all) {
        SCOPED_TRACE(c.what);
        std::u16string name = uniqueName("planted");
        std::string path = c.global ? globalPath(name) : localPath(name);
        std::string kept = c.plant(path);
        std::string before = kept.empty() ? std::string() : tqtest::readFile(kept);
        for (int attempt = 0; attempt < 2; ++attempt) {
            mx::Handle handle = mx::create(true, ((c.global ? u"Global\\" : u"") + name).c_str());
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(mx::lastError(), c.error);
            EXPECT_STRNE(nm_last_reason(), "");
            if (handle)
                mx::close(handle);
        }
        if (!kept.empty()) {
            EXPECT_EQ(tqtest::readFile(kept), before);
        }
        removeTree(path);
        if (!kept.empty() && kept != path)
            removeTree(kept);
    }
    if (!root)
        GTEST_SKIP() << "objects of another user need root to plant; the other cases passed";
}

// A name whose file cannot be opened as an object (a symlink planted there)
// is refused by a reading for the reason an opening gives.
TEST(NamedMutexStorage, AReadingOfAnUnopenableFileSaysWhyAsAnOpeningDoes)
{
    tqtest::TempDir scratch;
    std::string target = scratch.file("target");
    writeFileWithMode(target, validObjectBytes(), 0600);
    std::u16string name = uniqueName("planted-link");
    ScopedHandle directoryMade(mx::create(false, uniqueName("directory").c_str()));
    ASSERT_TRUE(directoryMade);
    ASSERT_EQ(::symlink(target.c_str(), localPath(name).c_str()), 0);
    EXPECT_EQ(mx::create(false, name.c_str()), nullptr);
    EXPECT_EQ(mx::lastError(), NM_ERROR_ACCESS_DENIED);
    const std::string opening = nm_last_reason();
    EXPECT_NE(opening, "");
    nm_object_info info;
    const char *reading = nullptr;
    EXPECT_EQ(nm_inspect_why(name.c_str(), &info, &reading), NM_ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::string(reading), opening);
    removeTree(localPath(name));
}

// An object of another build of this layout that no process uses is replaced
// at once; while a process of that build marks it, it is refused in words and
// left alone. So is a damaged one, and one of another PID namespace: when its
// owner ended holding it (the kernel's mark, or an owner's id that nobody
// marking the object can be), the next taker learns that it was abandoned.
TEST(NamedMutexStorage, ObjectsOfOtherBuildsAreReplacedOnceNoProcessUsesThem)
{
    using Header = namedmutex::ObjectHeader;
    enum Replaced { Anew, Abandoned };
    struct Case {
        const char *what;
        std::function<void(Header &, pthread_mutex_t *)> change;
        const char *reasonSays;
        Replaced replaced;
    };
    const Case cases[] = {
        {"another pointer size", [](Header &h, pthread_mutex_t *) { h.pointerSize = h.pointerSize == 8 ? 4 : 8; },
         "architecture", Anew},
        {"another mutex size", [](Header &h, pthread_mutex_t *) { h.mutexSize = 24; }, "architecture", Anew},
        {"another byte order", [](Header &h, pthread_mutex_t *) { h.byteOrder = 0x04030201u; }, "byte order", Anew},
        {"another machine", [](Header &h, pthread_mutex_t *) { h.machine += 1; }, "architecture", Anew},
        {"a newer layout", [](Header &h, pthread_mutex_t *) { h.layoutVersion = 99; }, "newer build", Anew},
        {"a mutex kind this build does not make", [](Header &h, pthread_mutex_t *) { h.mutexKind = 7; },
         "kind", Anew},
        {"a zeroed mutex region", [](Header &, pthread_mutex_t *m) { std::memset(m, 0, sizeof *m); },
         "did not initialise", Anew},
        {"another PID namespace, free", [](Header &h, pthread_mutex_t *) { h.pidNamespace += 1; }, "PID namespace",
         Anew},
        {"another PID namespace, abandoned",
         [](Header &h, pthread_mutex_t *m) {
             h.pidNamespace += 1;
             m->__data.__lock = FUTEX_OWNER_DIED;
         },
         "PID namespace", Abandoned},
        {"another PID namespace, its holder gone with it",
         [](Header &h, pthread_mutex_t *m) {
             h.pidNamespace += 1;
             m->__data.__lock = 1;  // a thread id there; nobody marks the object
         },
         "PID namespace", Abandoned},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string name = uniqueName("other-build");
        const std::string path = localPath(name);
        const std::string planted = objectBytesFor(name, namedmutex::MutexKind::HandOff, c.change);
        writeFileWithMode(path, planted, 0600);
        int mark = markAsUsed(path);
        for (bool marked : {true, false}) {
            SCOPED_TRACE(marked ? "while a process marks it" : "once no process does");
            mx::Handle handle = mx::create(false, name.c_str());
            if (!marked) {
                ASSERT_NE(handle, nullptr) << nm_last_reason();
                // Made anew, or taken over from an owner that ended.
                EXPECT_EQ(mx::lastError(), c.replaced == Anew ? NM_ERROR_SUCCESS : NM_ERROR_ALREADY_EXISTS);
                EXPECT_EQ(mx::wait(handle, 0), c.replaced == Anew ? NM_WAIT_OBJECT_0 : NM_WAIT_ABANDONED);
                EXPECT_TRUE(mx::release(handle));
                mx::close(handle);
                std::string made = tqtest::readFile(path);
                Header header;
                std::memcpy(&header, made.data(), sizeof header);
                EXPECT_EQ(header.layoutVersion, namedmutex::kLayoutVersion);
                EXPECT_NE(made, planted);
                continue;
            }
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(mx::lastError(), NM_ERROR_BAD_FORMAT);
            EXPECT_NE(std::string(nm_last_reason()).find(c.reasonSays), std::string::npos) << nm_last_reason();
            EXPECT_EQ(tqtest::readFile(path), planted);
            if (marked)
                ::close(mark);
        }
    }
}

// Processes of layouts 1 and 2 take no mark: whether one still maps such an
// object is told from the processes' maps.
TQ_TEST_HELPER(mapUntilKilled)
{
    int fd = ::open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 2;
    void *view = ::mmap(nullptr, 256, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED)
        return 3;
    publishFile(args.at(1), "mapped");
    for (;;)
        tqtest::sleepMs(1000);
}

TEST(NamedMutexStorage, ObjectsOfLayoutsOneAndTwoAreReplacedUnlessAProcessOfThatBuildMapsThem)
{
    tqtest::TempDir directory;
    for (std::uint32_t layout : {1u, 2u}) {
        SCOPED_TRACE(layout);
        // Nobody maps it: replaced at the first open.
        const std::u16string unused = uniqueName("layout-unused");
        writeFileWithMode(localPath(unused), olderLayoutBytes(layout), 0600);
        ScopedHandle replaced(mx::create(false, unused.c_str()));
        ASSERT_TRUE(replaced) << nm_last_reason();
        EXPECT_EQ(mx::lastError(), NM_ERROR_SUCCESS);

        // A process of that build maps it: refused, left alone, until it ends.
        const std::u16string mapped = uniqueName("layout-mapped");
        const std::string path = localPath(mapped);
        const std::string planted = olderLayoutBytes(layout);
        writeFileWithMode(path, planted, 0600);
        const std::string ready = directory.file("mapped-" + std::to_string(layout));
        tqtest::ChildProcess older = tqtest::spawnHelper("mapUntilKilled", {path, ready});
        ASSERT_TRUE(tqtest::waitForFile(ready, 60000));
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(mx::create(false, mapped.c_str()), nullptr);
            EXPECT_EQ(mx::lastError(), NM_ERROR_BAD_FORMAT);
            EXPECT_NE(std::string(nm_last_reason()).find("older build"), std::string::npos) << nm_last_reason();
        }
        EXPECT_EQ(tqtest::readFile(path), planted);
        tqtest::killChild(older);
        ScopedHandle handle(mx::create(false, mapped.c_str()));
        ASSERT_TRUE(handle) << nm_last_reason();
        EXPECT_EQ(mx::lastError(), NM_ERROR_SUCCESS);
        EXPECT_EQ(mx::wait(handle.get(), 0), NM_WAIT_OBJECT_0);
        EXPECT_TRUE(mx::release(handle.get()));
    }
}

// Switches to the user, opens the mutex and exits with the error that
// opening left (100 when the user cannot be taken on).
TQ_TEST_HELPER(openAsUser)
{
    uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
    if (!tqtest::becomeUser(uid))
        return 100;
    mx::Handle handle = mx::create(false, utf16(args.at(1)).c_str());
    std::uint32_t error = mx::lastError();
    return handle || error ? static_cast<int>(error & 0xFF) : 101;
}

TEST(NamedMutexStorage, TheUsersDirectoryMustBeItsOwnAndPrivate)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as a second user";
    // A user no one else runs tests as at the same time.
    const uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
    const std::string directory = userDirectory(uid);
    const std::string target = "/dev/shm/nmtest-target-" + std::to_string(uid);
    struct Case {
        const char *what;
        int expected;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"missing, so it is made", static_cast<int>(NM_ERROR_SUCCESS), [] {}},
        {"a symlink to a private directory of the user", static_cast<int>(NM_ERROR_ACCESS_DENIED),
         [&] {
             ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
             ASSERT_EQ(::chown(target.c_str(), uid, uid), 0);
             ASSERT_EQ(::symlink(target.c_str(), directory.c_str()), 0);
         }},
        {"open to others", static_cast<int>(NM_ERROR_ACCESS_DENIED),
         [&] {
             ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
             ASSERT_EQ(::chown(directory.c_str(), uid, uid), 0);
         }},
        {"owned by another user", static_cast<int>(NM_ERROR_ACCESS_DENIED),
         [&] {
             ASSERT_EQ(::mkdir(directory.c_str(), 0777), 0);
             ASSERT_EQ(::chmod(directory.c_str(), 0777), 0);
         }},
        {"a regular file", static_cast<int>(NM_ERROR_ACCESS_DENIED),
         [&] { writeFileWithMode(directory, "", 0600); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        removeTree(directory);
        removeTree(target);
        c.prepare();
        tqtest::ChildProcess child =
            tqtest::spawnHelper("openAsUser", {std::to_string(uid), utf8(uniqueName("user"))});
        EXPECT_EQ(tqtest::waitChild(child), c.expected);
        if (c.expected == static_cast<int>(NM_ERROR_SUCCESS)) {
            struct stat made = statOf(directory);
            EXPECT_TRUE(S_ISDIR(made.st_mode));
            EXPECT_EQ(made.st_uid, uid);
            EXPECT_EQ(made.st_mode & 07777, 0700u);
        }
    }
    removeTree(directory);
    removeTree(target);

    // Another user's global object is refused as the Windows kernel's default
    // security would refuse it.
    std::u16string name = u"Global\\" + uniqueName("theirs");
    ScopedHandle mine(mx::create(false, name.c_str()));
    ASSERT_TRUE(mine);
    tqtest::ChildProcess child = tqtest::spawnHelper("openAsUser", {std::to_string(uid), utf8(name)});
    EXPECT_EQ(tqtest::waitChild(child), static_cast<int>(NM_ERROR_ACCESS_DENIED));
    removeTree(directory);
}

// Names as long as Wine tells apart are taken: a name whose escaped file
// name would pass 255 bytes is named by its digest, its object stores it,
// and readings show it as it was spelt.
TEST(NamedMutexStorage, LongNamesAreTakenUpTo32766UnitsAndNamedByTheirDigest)
{
    struct Case {
        const char *what;
        std::u16string prefix;
        char16_t unit;
        std::size_t units;  // of the whole name after the prefix
        bool digest;
        bool fits;
    };
    const Case cases[] = {
        {"local, 255 plain units", u"", u'a', 255, false, true},
        {"local, 256 plain units", u"", u'a', 256, true, true},
        {"global, 238 plain units", u"Global\\", u'a', 238, true, true},
        {"300 plain units", u"", u'a', 300, true, true},
        {"100 escaped units", u"", u'\u00e9', 100, true, true},
        {"local, 32766 units", u"", u'a', 32766, true, true},
        {"global, 32766 units with the prefix", u"Global\\", u'b', 32766 - 7, true, true},
        {"local, 32767 units", u"", u'a', 32767, true, false},
        {"global, 32767 units with the prefix", u"Global\\", u'b', 32767 - 7, true, false},
        {"a very long name", u"", u'a', 100000, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::u16string rest = uniqueName("long");
        rest.append(c.units - rest.size(), c.unit);
        const std::u16string name = c.prefix + rest;
        ScopedHandle handle(mx::create(false, name.c_str()));
        std::uint32_t error = mx::lastError();
        if (!c.fits) {
            EXPECT_FALSE(handle);
            EXPECT_EQ(error, NM_ERROR_FILENAME_EXCED_RANGE);
            char path[4096];
            EXPECT_EQ(nm_object_path(name.c_str(), path, sizeof path), NM_ERROR_FILENAME_EXCED_RANGE);
            continue;
        }
        ASSERT_TRUE(handle) << error << " " << nm_last_reason();
        EXPECT_EQ(error, NM_ERROR_SUCCESS);
        const std::string path = objectPathOf(name);
        const std::string file = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(file.find(".sha256-") != std::string::npos, c.digest) << file;
        EXPECT_LE(file.size(), 255u);
        EXPECT_EQ(statOf(path).st_size, static_cast<off_t>(namedmutex::objectFileSize(rest.size())));
        // Another process finds the same mutex.
        ASSERT_EQ(mx::wait(handle.get(), 0), NM_WAIT_OBJECT_0);
        tqtest::ChildProcess other = tqtest::spawnHelper("tryToTake", {utf8(name)});
        EXPECT_EQ(tqtest::waitChild(other), 2);
        nm_object_info info = inspected(name);
        EXPECT_EQ(info.state, NM_STATE_HELD);
        EXPECT_EQ(info.nameUnits, rest.size());
        EXPECT_EQ(nameOf(info), rest.substr(0, 255));
        bool listedHere = false;
        for (const nm_object_info &entry : listed())
            listedHere = listedHere || (entry.nameUnits == rest.size() && nameOf(entry) == rest.substr(0, 255) &&
                                        (entry.global != 0) == !c.prefix.empty());
        EXPECT_TRUE(listedHere);
        EXPECT_TRUE(mx::release(handle.get()));
    }

    // Two long names alike but for their last unit: two objects.
    const std::u16string stem = uniqueName("alike") + std::u16string(400, u'x');
    ScopedHandle first(mx::create(false, (stem + u"1").c_str()));
    ScopedHandle second(mx::create(false, (stem + u"2").c_str()));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(mx::lastError(), NM_ERROR_SUCCESS);
    EXPECT_NE(objectPathOf(stem + u"1"), objectPathOf(stem + u"2"));

    // An object put at another name's digest file is refused, not shared.
    const std::u16string other = uniqueName("digest-of-another") + std::u16string(400, u'y');
    writeFileWithMode(objectPathOf(other), tqtest::readFile(objectPathOf(stem + u"1")), 0600);
    EXPECT_EQ(mx::create(false, other.c_str()), nullptr);
    EXPECT_EQ(mx::lastError(), NM_ERROR_INVALID_HANDLE);
    EXPECT_STREQ(nm_last_reason(), "the object of another name");
    inspected(other, NM_ERROR_INVALID_HANDLE);
}

// Session\ names the session's namespace, which a user's processes share on
// Linux: the same objects as Local\ (the Windows kernel keeps a third
// namespace there; merging it with Local\ can only exclude more). The
// session links below it stay refused.
TEST(NamedMutexStorage, TheSessionPrefixNamesTheLocalObjects)
{
    const std::u16string name = uniqueName("session");
    ScopedHandle local(mx::create(false, (u"Local\\" + name).c_str()));
    ASSERT_TRUE(local);
    ScopedHandle session(mx::create(false, (u"Session\\" + name).c_str()));
    ASSERT_TRUE(session);
    EXPECT_EQ(mx::lastError(), NM_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(objectPathOf(u"Session\\" + name), localPath(name));
    EXPECT_EQ(mx::create(false, (u"Session\\1\\" + name).c_str()), nullptr);
    EXPECT_EQ(mx::lastError(), NM_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(mx::create(false, u"Session\\"), nullptr);
    EXPECT_EQ(mx::lastError(), NM_ERROR_INVALID_NAME);
}

// nm_name_scope tells the tools a name's scope and rest as the calls read
// them: the spellings of one object give one scope and one rest.
TEST(NamedMutexStorage, TheNameScopeIsTheOneTheCallsUse)
{
    const std::u16string name = uniqueName("scope");
    const struct {
        std::u16string spelt;
        std::uint32_t prefixUnits;
        std::uint32_t global;
    } cases[] = {
        {name, 0, 0},
        {u"Local\\" + name, 6, 0},
        {u"Session\\" + name, 8, 0},
        {u"Global\\" + name, 7, 1},
        {u"Globalx" + name, 0, 0},
        {u"Session" + name, 0, 0},
    };
    for (const auto &c : cases) {
        std::uint32_t global = 99;
        EXPECT_EQ(nm_name_scope(c.spelt.c_str(), &global), c.prefixUnits) << utf8(c.spelt);
        EXPECT_EQ(global, c.global) << utf8(c.spelt);
        // The rest, with the scope's own prefix, is the same object.
        const std::u16string again = (c.global ? u"Global\\" : u"Local\\") + c.spelt.substr(c.prefixUnits);
        EXPECT_EQ(objectPathOf(c.spelt), objectPathOf(again)) << utf8(c.spelt);
    }
    EXPECT_EQ(nm_name_scope(u"Global\\x", nullptr), 7u);
    std::uint32_t untouched = 99;
    EXPECT_EQ(nm_name_scope(nullptr, &untouched), 0u);
    EXPECT_EQ(untouched, 99u);
}

// Makes objects NAME0, NAME1, ... (each acquired at once, then released)
// until it is killed, writing how far it got to `progress` now and then. Its
// handles stay open, so that every object it made stays mapped while it lives.
TQ_TEST_HELPER(createUntilKilled)
{
    const std::string prefix = args.at(0);
    for (int i = 0;; ++i) {
        mx::Handle handle = mx::create(true, utf16(prefix + std::to_string(i)).c_str());
        if (!handle || mx::lastError() != NM_ERROR_SUCCESS)
            return 2;
        if (!mx::release(handle))
            return 3;
        if (i % 8 == 0)
            publishFile(args.at(1), std::to_string(i));
    }
}

TEST(NamedMutexStorage, ACreatorKilledWhileCreatingLeavesNoHalfMadeObject)
{
    tqtest::TempDir scratch;
    // Each round kills the creator at another moment of its work.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::string prefix = utf8(uniqueName("creator")) + "-";
        std::string progress = scratch.file("progress-" + std::to_string(round));
        tqtest::ChildProcess child = tqtest::spawnHelper("createUntilKilled", {prefix, progress});
        ASSERT_TRUE(child.running);
        ASSERT_TRUE(tqtest::waitForFile(progress, 60000));
        tqtest::sleepMs(round % 4);
        tqtest::killChild(child);

        // The objects it made are 0..n-1 without a gap, each complete, and
        // the one it was making when it died is either complete or absent.
        std::set<int> made;
        DIR *directory = ::opendir(userDirectory().c_str());
        ASSERT_NE(directory, nullptr);
        while (struct dirent *entry = ::readdir(directory)) {
            std::string file = entry->d_name;
            if (file.compare(0, prefix.size(), prefix) == 0)
                made.insert(std::stoi(file.substr(prefix.size())));
            EXPECT_NE(file.compare(0, 5, ".tmp."), 0) << "a temporary file was left: " << file;
        }
        ::closedir(directory);
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(*made.begin(), 0);
        EXPECT_EQ(*made.rbegin(), static_cast<int>(made.size()) - 1);
        EXPECT_GE(static_cast<int>(made.size()), std::stoi(tqtest::readFile(progress)) + 1);
        for (int i : made) {
            mx::Handle handle = mx::create(false, utf16(prefix + std::to_string(i)).c_str());
            ASSERT_NE(handle, nullptr) << i << ": error " << mx::lastError();
            EXPECT_EQ(mx::lastError(), NM_ERROR_ALREADY_EXISTS);
            std::uint32_t result = mx::wait(handle, 0);
            // Abandoned when it died between acquiring and releasing.
            EXPECT_TRUE(result == NM_WAIT_OBJECT_0 || (result == NM_WAIT_ABANDONED && i == *made.rbegin()))
                << i << ": " << result;
            EXPECT_TRUE(mx::release(handle));
            mx::close(handle);
        }
    }
}

// The descriptors of this process open on the file at `path`.
int descriptorsOn(const std::string &path)
{
    struct stat file;
    if (::stat(path.c_str(), &file) != 0)
        return -1;
    int count = 0;
    DIR *directory = ::opendir("/proc/self/fd");
    if (!directory)
        return -1;
    while (struct dirent *entry = ::readdir(directory)) {
        struct stat st;
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (entry->d_name[0] != '.' && ::stat(link.c_str(), &st) == 0 && st.st_dev == file.st_dev &&
            st.st_ino == file.st_ino)
            ++count;
    }
    ::closedir(directory);
    return count;
}

// A process keeps one descriptor per name it has a handle on, the one that
// marks its use of the object; opening a name again, unnamed mutexes and
// failures keep none. (Names without a handle may be let go meanwhile, so
// the total may also fall.)
TEST(NamedMutexStorage, OneDescriptorStaysOpenPerNameAndNoneMore)
{
    std::vector<ScopedHandle> handles;
    std::vector<std::u16string> names;
    handles.emplace_back(mx::create(false, uniqueName("fd").c_str()));  // directories made, tables set up
    int before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        std::u16string name = uniqueName("fd");
        handles.emplace_back(mx::create(i % 2 == 0, name.c_str()));
        handles.emplace_back(mx::create(false, (u"Global\\" + name).c_str()));
        handles.emplace_back(mx::create(false, nullptr));
        ASSERT_TRUE(handles.back());
        ASSERT_EQ(mx::wait(handles.back().get(), 0), NM_WAIT_OBJECT_0);
        ASSERT_TRUE(mx::release(handles.back().get()));
        ScopedHandle again(mx::create(false, name.c_str()));
        ASSERT_TRUE(again);
        ASSERT_EQ(mx::create(false, u"a\\b"), nullptr);
        names.push_back(name);
        names.push_back(u"Global\\" + name);
    }
    for (const std::u16string &name : names)
        EXPECT_EQ(descriptorsOn(objectPathOf(name)), 1) << utf8(name);
    EXPECT_LE(openDescriptors(), before + 40);
    for (std::size_t i = 1; i < handles.size(); i += 3)
        mx::release(handles[i].get());
}

// ------------------------------------------------------------ lifetime

TEST(NamedMutexLifetime, AThreadThatClosedItsOnlyHandleStillOwnsTheMutex)
{
    // Objects stay until removed by hand (unlike the Windows kernel's, which
    // go with their last handle), so opening the name again finds the mutex
    // the thread still owns.
    std::u16string name = uniqueName("onlyhandle");
    mx::Handle handle = mx::create(false, name.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(mx::wait(handle, 0), NM_WAIT_OBJECT_0);
    ASSERT_TRUE(mx::close(handle));
    struct Seen {
        std::uint32_t openError;
        std::uint32_t wait;
    };
    Seen seen = onAnotherThread([&] {
        ScopedHandle other(mx::create(false, name.c_str()));
        std::uint32_t error = mx::lastError();
        return Seen{error, mx::wait(other.get(), 0)};
    });
    EXPECT_EQ(seen.openError, NM_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(seen.wait, NM_WAIT_TIMEOUT);
    ScopedHandle again(mx::create(false, name.c_str()));
    EXPECT_EQ(mx::lastError(), NM_ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(mx::release(again.get()));
    EXPECT_FALSE(mx::release(again.get()));
    EXPECT_EQ(waitOnAnotherThread(again.get(), 0), NM_WAIT_OBJECT_0);
}

TEST(NamedMutexLifetime, AHandleClosedDuringAWaitLeavesTheWaitIntact)
{
    std::u16string name = uniqueName("closewait");
    ScopedHandle mine(mx::create(false, name.c_str()));
    ASSERT_EQ(mx::wait(mine.get(), 0), NM_WAIT_OBJECT_0);
    std::promise<mx::Handle> waiterHandle;
    std::uint32_t waitResult = 0;
    bool releasedThroughClosed = true;
    std::uint32_t releaseError = 0;
    std::thread waiter([&] {
        mx::Handle handle = mx::create(false, name.c_str());
        waiterHandle.set_value(handle);
        waitResult = mx::wait(handle, kLongWait);
        releasedThroughClosed = mx::release(handle);
        releaseError = mx::lastError();
        ScopedHandle again(mx::create(false, name.c_str()));
        mx::release(again.get());
    });
    mx::Handle handle = waiterHandle.get_future().get();
    tqtest::sleepMs(100);
    EXPECT_TRUE(mx::close(handle));
    tqtest::sleepMs(50);
    EXPECT_TRUE(mx::release(mine.get()));
    waiter.join();
    EXPECT_EQ(waitResult, NM_WAIT_OBJECT_0);
    EXPECT_FALSE(releasedThroughClosed);
    EXPECT_EQ(releaseError, NM_ERROR_INVALID_HANDLE);
    EXPECT_EQ(mx::wait(mine.get(), 0), NM_WAIT_OBJECT_0);
    EXPECT_TRUE(mx::release(mine.get()));
}

TEST(NamedMutexLifetime, AnUnnamedMutexClosedWhileOwnedAndAwaitedStaysSafe)
{
    mx::Handle handle = mx::create(false, nullptr);
    ASSERT_NE(handle, nullptr);
    std::promise<void> owned;
    std::promise<void> end;
    std::thread owner([&] {
        EXPECT_EQ(mx::wait(handle, 0), NM_WAIT_OBJECT_0);
        owned.set_value();
        end.get_future().wait();  // ends owning it
    });
    owned.get_future().wait();
    std::uint32_t waitResult = 0;
    std::promise<void> waiting;
    std::thread waiter([&] {
        waiting.set_value();
        waitResult = mx::wait(handle, 300);
    });
    // The close comes while the waiter is inside its wait, however late its
    // thread started.
    waiting.get_future().wait();
    tqtest::sleepMs(100);
    EXPECT_TRUE(mx::close(handle));
    waiter.join();
    EXPECT_EQ(waitResult, NM_WAIT_TIMEOUT);
    EXPECT_EQ(mx::wait(handle, 0), NM_WAIT_FAILED);
    end.set_value();
    owner.join();
    // Closing other handles frees what is no longer owned; nothing may break.
    for (int i = 0; i < 10; ++i) {
        mx::Handle other = mx::create(true, nullptr);
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(mx::close(other));
    }
}

// Handles are checked without a lock, and a closed handle's slot is soon
// handed out again: while threads make, use and close handles, others use the
// values just closed and the ones being closed at that moment. A closed value
// never works again, a use that races a close fails cleanly or acts on the
// handle's own mutex, and nothing touches an unnamed mutex after it is freed.
TEST(NamedMutexLifetime, HandlesClosedWhileOtherThreadsUseThemFailCleanly)
{
    constexpr int kMakers = 4;
    constexpr int kRounds = 1500;
    constexpr int kNames = 2;
    constexpr std::size_t kRecent = 64;
    const std::u16string names[kNames] = {uniqueName("churn"), uniqueName("churn")};
    int counters[kNames] = {};  // plain: only the mutex of their name guards them
    int inside[kNames] = {};
    std::atomic<mx::Handle> recentlyClosed[kRecent] = {};
    std::atomic<std::size_t> closedSoFar{0};
    std::atomic<mx::Handle> beingUsed[kMakers] = {};
    std::atomic<bool> done{false};
    std::atomic<int> overlaps{0}, makerFailures{0}, staleWorked{0}, wrongErrors{0}, racingWorked{0};
    std::vector<mx::Handle> made[kMakers];

    std::vector<std::thread> threads;
    for (int t = 0; t < kMakers; ++t) {
        threads.emplace_back([&, t] {
            // Stops at the first fault; a maker that ends owning a mutex
            // abandons it, so that the others do not wait on it.
            for (int round = 0; round < kRounds && makerFailures.load() + staleWorked.load() == 0; ++round) {
                int which = (t + round) % kNames;
                bool named = round % 3 != 0;
                mx::Handle handle = mx::create(false, named ? names[which].c_str() : nullptr);
                if (!handle) {
                    ++makerFailures;
                    continue;
                }
                made[t].push_back(handle);
                beingUsed[t].store(handle);
                if (mx::wait(handle, kLongWait) != NM_WAIT_OBJECT_0) {
                    ++makerFailures;
                } else {
                    if (named) {
                        if (++inside[which] != 1)
                            ++overlaps;
                        ++counters[which];
                        --inside[which];
                    }
                    if (!mx::release(handle))
                        ++makerFailures;
                }
                if (!mx::close(handle))
                    ++makerFailures;
                recentlyClosed[closedSoFar++ % kRecent].store(handle);
            }
            beingUsed[t].store(nullptr);
        });
    }
    // Every call on a closed value fails with the invalid-handle error.
    auto useClosed = [&] {
        while (!done.load()) {
            for (std::atomic<mx::Handle> &slot : recentlyClosed) {
                mx::Handle handle = slot.load();
                if (!handle)
                    continue;
                std::uint32_t waited = mx::wait(handle, 0);
                if (waited == NM_WAIT_OBJECT_0 || waited == NM_WAIT_ABANDONED) {
                    ++staleWorked;
                    mx::release(handle);  // so that the makers go on
                } else if (waited != NM_WAIT_FAILED || mx::lastError() != NM_ERROR_INVALID_HANDLE)
                    ++wrongErrors;
                if (mx::release(handle) || mx::lastError() != NM_ERROR_INVALID_HANDLE)
                    ++wrongErrors;
                if (mx::close(handle) || mx::lastError() != NM_ERROR_INVALID_HANDLE)
                    ++wrongErrors;
            }
        }
    };
    // This thread owns none of them: a release fails as not owned while the
    // handle is open, as invalid once it is closed.
    auto releaseInUse = [&] {
        while (!done.load()) {
            for (std::atomic<mx::Handle> &slot : beingUsed) {
                mx::Handle handle = slot.load();
                if (!handle)
                    continue;
                if (mx::release(handle))
                    ++racingWorked;
                else if (mx::lastError() != NM_ERROR_NOT_OWNER && mx::lastError() != NM_ERROR_INVALID_HANDLE)
                    ++wrongErrors;
            }
        }
    };
    std::vector<std::thread> users;
    for (int i = 0; i < 2; ++i) {
        users.emplace_back(useClosed);
        users.emplace_back(releaseInUse);
    }
    for (std::thread &thread : threads)
        thread.join();
    done.store(true);
    for (std::thread &thread : users)
        thread.join();

    EXPECT_EQ(makerFailures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counters[0] + counters[1], kMakers * kRounds * 2 / 3);
    EXPECT_EQ(staleWorked.load(), 0);
    EXPECT_EQ(racingWorked.load(), 0);
    EXPECT_EQ(wrongErrors.load(), 0);
    std::set<mx::Handle> distinct;
    for (const std::vector<mx::Handle> &handles : made)
        distinct.insert(handles.begin(), handles.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kMakers * kRounds));
    // Handles made after the makers ended, in the slots they left, are new
    // values, and the closed ones stay closed.
    std::vector<ScopedHandle> after;
    for (int i = 0; i < 2 * kMakers; ++i) {
        after.emplace_back(mx::create(false, i % 2 ? names[0].c_str() : nullptr));
        ASSERT_TRUE(after.back());
        EXPECT_EQ(distinct.count(after.back().get()), 0u);
    }
    for (mx::Handle handle : distinct)
        EXPECT_EQ(mx::wait(handle, 0), NM_WAIT_FAILED);
}

// Uses the mutex and ends normally: args[1] "release" (acquires, releases,
// closes), "hold" (ends owning it), "fork" (a forked child ends first, and
// the object must still be there for this process), "stop-first" before
// any of these stops itself (SIGSTOP) for a tracer. 0, or the failed step.
TQ_TEST_HELPER(useAndEnd)
{
    std::vector<std::string> modes(args.begin() + 1, args.end());
    auto has = [&](const char *mode) { return std::find(modes.begin(), modes.end(), mode) != modes.end(); };
    if (has("stop-first"))
        ::raise(SIGSTOP);
    const std::u16string name = utf16(args.at(0));
    mx::Handle handle = mx::create(false, name.c_str());
    if (!handle)
        return 2;
    std::uint32_t result = mx::wait(handle, 0);
    if (result != NM_WAIT_OBJECT_0 && result != NM_WAIT_ABANDONED)
        return has("hold") ? 3 : 0;  // someone else holds it
    if (has("hold"))
        return 0;
    if (!mx::release(handle) || !mx::close(handle))
        return 4;
    if (has("stop-before-end"))
        ::raise(SIGSTOP);  // a tracer counts the system calls of its end from here
    if (has("fork")) {
        char path[4096];
        nm_object_path(name.c_str(), path, sizeof path);
        pid_t child = ::fork();
        if (child == 0)
            std::exit(0);  // ends normally, with its destructors
        int status = 0;
        ::waitpid(child, &status, 0);
        struct stat st;
        if (::stat(path, &st) != 0)
            return 5;
    }
    return 0;
}

// Opens the mutex and tries to take it: 0 taken (and released), 2 held
// elsewhere, 3 otherwise.
TQ_TEST_HELPER(tryToTake)
{
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle)
        return 3;
    std::uint32_t result = mx::wait(handle, 0);
    if (result == NM_WAIT_TIMEOUT)
        return 2;
    return (result == NM_WAIT_OBJECT_0 || result == NM_WAIT_ABANDONED) && mx::release(handle) ? 0 : 3;
}

// Removes the object's file by hand, as a remover that takes no lock would.
TQ_TEST_HELPER(removeWithoutLock)
{
    char path[4096];
    if (nm_object_path(utf16(args.at(0)).c_str(), path, sizeof path) != NM_ERROR_SUCCESS)
        return 2;
    return ::unlink(path) == 0 ? 0 : 3;
}

// Opens the mutex and forks; the parent ends at once, normally. The child
// waits for args[1]/go, tries the mutex and writes what it got (0 taken,
// 2 held elsewhere) to args[1]/result.
TQ_TEST_HELPER(forkAndEndFirst)
{
    const std::string directory = args.at(1);
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle)
        return 2;
    pid_t child = ::fork();
    if (child < 0)
        return 3;
    if (child > 0)
        return 0;
    if (!tqtest::waitForFile(directory + "/go", 60000))
        std::exit(4);
    std::uint32_t result = mx::wait(handle, 0);
    publishFile(directory + "/result", result == NM_WAIT_TIMEOUT ? "2" : result == NM_WAIT_OBJECT_0 ? "0" : "3");
    if (result == NM_WAIT_OBJECT_0)
        mx::release(handle);
    std::exit(0);
}

// A parent that ends before the child it forked (a daemon's start): the
// object may go with the parent, since the child has not used it since the
// fork, but the child's first use takes the name's object then: the two are
// never split.
TEST(NamedMutexLifetime, AParentEndingBeforeItsForkedChildLeavesTheChildsObject)
{
    tqtest::TempDir directory;
    const std::u16string name = uniqueName("forked-outlives");
    tqtest::ChildProcess parent = tqtest::spawnHelper("forkAndEndFirst", {utf8(name), directory.path()});
    ASSERT_EQ(tqtest::waitChild(parent), 0);
    ScopedHandle here(mx::create(false, name.c_str()));
    ASSERT_EQ(mx::wait(here.get(), 0), NM_WAIT_OBJECT_0);
    tqtest::writeFile(directory.file("go"), "");
    ASSERT_TRUE(tqtest::waitForFile(directory.file("result"), 60000));
    EXPECT_EQ(tqtest::readFile(directory.file("result")), "2") << "the child's mutex is not this one";
    EXPECT_TRUE(mx::release(here.get()));
}

TEST(NamedMutexLifetime, AFreeObjectGoesWithTheLastProcessThatUsedItAndEndedNormally)
{
    struct Case {
        const char *what;
        std::vector<std::string> modes;
        bool openHere;  // this process has it open meanwhile
        bool stays;
        std::uint32_t nextWait;  // of the next taker
    };
    const Case cases[] = {
        {"used alone, released", {"release"}, false, false, NM_WAIT_OBJECT_0},
        {"used alone, held at the end", {"hold"}, false, true, NM_WAIT_ABANDONED},
        {"used while another process has it open", {"release"}, true, true, NM_WAIT_OBJECT_0},
        {"a forked child ended first", {"release", "fork"}, false, false, NM_WAIT_OBJECT_0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string name = uniqueName("goes");
        ScopedHandle here;
        if (c.openHere)
            here = ScopedHandle(mx::create(false, name.c_str()));
        const ino_t before = inodeOf(localPath(name));
        std::vector<std::string> args = {utf8(name)};
        args.insert(args.end(), c.modes.begin(), c.modes.end());
        tqtest::ChildProcess child = tqtest::spawnHelper("useAndEnd", args);
        EXPECT_EQ(tqtest::waitChild(child), 0);
        EXPECT_EQ(tqtest::fileExists(localPath(name)), c.stays);
        if (c.openHere) {
            EXPECT_EQ(inodeOf(localPath(name)), before);
        }
        if (!c.stays)
            continue;
        if (!here)
            here = ScopedHandle(mx::create(false, name.c_str()));
        EXPECT_EQ(mx::wait(here.get(), 0), c.nextWait);
        EXPECT_TRUE(mx::release(here.get()));
    }

    // Killed: what it used stays for the next user of the name, who takes it
    // free and removes it when it ends.
    tqtest::TempDir directory;
    const std::u16string name = uniqueName("goes-killed");
    tqtest::ChildProcess holder = tqtest::spawnHelper("holdUntilAsked", {utf8(name), directory.path()});
    ASSERT_TRUE(tqtest::waitForFile(directory.file("held"), 60000));
    tqtest::killChild(holder);
    EXPECT_TRUE(tqtest::fileExists(localPath(name)));
    tqtest::ChildProcess next = tqtest::spawnHelper("useAndEnd", {utf8(name), "release"});
    EXPECT_EQ(tqtest::waitChild(next), 0);
    EXPECT_FALSE(tqtest::fileExists(localPath(name)));
}

namespace {

// Runs the helper under ptrace: it stops itself before the part under test,
// and as it enters its `step`-th system call after that (1 is the first) it
// is killed, or, with `meanwhile`, left stopped while that runs and then let
// go on untraced (its process id in *letGo, to be waited for). The exit
// status when it ended before the step, -1 when it was let go, nullopt when
// it was killed.
std::optional<int> runStoppedAtSystemCall(const std::vector<std::string> &helperArgs, int step,
                                          const std::function<void()> &meanwhile = {}, pid_t *letGo = nullptr)
{
    std::vector<std::string> all = {tqtest::executablePath(), "--tq-helper"};
    all.insert(all.end(), helperArgs.begin(), helperArgs.end());
    std::vector<char *> argv;
    for (std::string &arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // LeakSanitizer cannot run in a traced process.
    std::vector<std::string> environment;
    for (char **variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) != 0)
            environment.emplace_back(*variable);
    const char *asanOptions = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asanOptions ? std::string(asanOptions) + ":" : "") +
                          "detect_leaks=0");
    std::vector<char *> envp;
    for (std::string &variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);  // stopped at the exec
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    bool counting = false;
    bool entering = true;
    int entries = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) != pid)
            return -2;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        int signal = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            if (entering && ++entries == step) {
                if (meanwhile) {
                    meanwhile();
                    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
                    if (letGo)
                        *letGo = pid;
                    return -1;
                }
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return std::nullopt;
            }
            entering = !entering;
        } else if (!counting && WSTOPSIG(status) == SIGSTOP) {
            counting = true;  // the helper's own stop: from here on
        } else {
            signal = WSTOPSIG(status);
        }
        ::ptrace(counting ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(signal));
    }
}

// Whether a process that opens the name now meets the mutex this process
// holds: the name has one object.
void expectOneObject(const std::u16string &name, ScopedHandle &here)
{
    std::uint32_t result = mx::wait(here.get(), 0);
    ASSERT_TRUE(result == NM_WAIT_OBJECT_0 || result == NM_WAIT_ABANDONED) << result;
    tqtest::ChildProcess other = tqtest::spawnHelper("tryToTake", {utf8(name)});
    EXPECT_EQ(tqtest::waitChild(other), 2) << "another process took the name's mutex while this one held it";
    EXPECT_TRUE(mx::release(here.get()));
}

}  // namespace

// A creator and a remover killed at each of their system calls in turn,
// alone and while another process uses the name: what is left is a whole
// object or nothing, never a temporary file, and never two objects of one
// name in use at once. A remover that takes no lock is shown to split the name.
TEST(NamedMutexLifetime, ACreatorOrRemoverKilledAtAnyStepNeverSplitsAName)
{
    int steps = 0;
    for (bool usedHere : {false, true}) {
        SCOPED_TRACE(usedHere ? "while this process uses it" : "alone");
        bool ended = false;
        for (int step = 1; !ended && step < 400; ++step) {
            SCOPED_TRACE(step);
            const std::u16string name = uniqueName("killed-at");
            ScopedHandle here;
            if (usedHere)
                here = ScopedHandle(mx::create(false, name.c_str()));
            const ino_t before = usedHere ? inodeOf(localPath(name)) : 0;
            std::optional<int> status =
                runStoppedAtSystemCall({"useAndEnd", utf8(name), "stop-first", "release"}, step);
            ended = status.has_value();
            if (ended) {
                EXPECT_EQ(status, std::optional<int>(0));
                steps = std::max(steps, step - 1);
            }
            std::error_code noDirectoryYet;
            for (const auto &entry : std::filesystem::directory_iterator(userDirectory(), noDirectoryYet))
                EXPECT_NE(entry.path().filename().string().compare(0, 5, ".tmp."), 0) << entry.path();
            if (usedHere) {
                EXPECT_EQ(inodeOf(localPath(name)), before);
            } else if (ended) {
                EXPECT_FALSE(tqtest::fileExists(localPath(name))) << "the last user ended normally";
            }
            if (!here)
                here = ScopedHandle(mx::create(false, name.c_str()));
            ASSERT_TRUE(here) << nm_last_reason();
            expectOneObject(name, here);
        }
        EXPECT_TRUE(ended);
    }
    RecordProperty("systemCallsKilledAt", steps);
    EXPECT_GE(steps, 10);

    // The broken remover: the name now has two objects.
    const std::u16string name = uniqueName("broken-remover");
    ScopedHandle here(mx::create(false, name.c_str()));
    tqtest::ChildProcess remover = tqtest::spawnHelper("removeWithoutLock", {utf8(name)});
    ASSERT_EQ(tqtest::waitChild(remover), 0);
    ASSERT_EQ(mx::wait(here.get(), 0), NM_WAIT_OBJECT_0);
    tqtest::ChildProcess other = tqtest::spawnHelper("tryToTake", {utf8(name)});
    EXPECT_EQ(tqtest::waitChild(other), 0) << "the check did not see a split name";
    EXPECT_TRUE(mx::release(here.get()));
}

// Stops itself for a tracer, opens and takes the mutex, says so in args[1]
// and releases it once args[2] appears.
TQ_TEST_HELPER(stopThenHoldUntilAsked)
{
    ::raise(SIGSTOP);
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle || mx::wait(handle, kLongWait) != NM_WAIT_OBJECT_0)
        return 2;
    publishFile(args.at(1), "held");
    if (!tqtest::waitForFile(args.at(2), 60000))
        return 3;
    return mx::release(handle) ? 0 : 4;
}

// An opener stopped at each of its system calls in turn while another
// process, the object's last other user, ends and removes it: the opener
// then uses the name's one object, old or new, never the removed one.
TEST(NamedMutexLifetime, AnOpenerAndARemoverInEveryOrderUseOneObject)
{
    tqtest::TempDir directory;
    bool ended = false;
    int removedUnderTheOpener = 0;
    for (int step = 1; !ended && step < 400; ++step) {
        SCOPED_TRACE(step);
        const std::u16string name = uniqueName("opener-remover");
        // A free object that no process uses, as a killed one leaves.
        writeFileWithMode(localPath(name), objectBytesFor(name), 0600);
        const std::string held = directory.file("held-" + std::to_string(step));
        const std::string release = directory.file("release-" + std::to_string(step));
        bool removed = false;
        pid_t opener = -1;
        std::optional<int> status =
            runStoppedAtSystemCall({"stopThenHoldUntilAsked", utf8(name), held, release}, step, [&] {
                // Past its open: every order has been tried.
                ended = tqtest::fileExists(held);
                if (ended)
                    return;
                tqtest::ChildProcess remover = tqtest::spawnHelper("useAndEnd", {utf8(name), "release"});
                EXPECT_EQ(tqtest::waitChild(remover), 0);
                removed = !tqtest::fileExists(localPath(name));
            },
            &opener);
        ASSERT_EQ(status, std::optional<int>(-1));
        removedUnderTheOpener += removed;
        ASSERT_TRUE(tqtest::waitForFile(held, 60000));
        tqtest::ChildProcess other = tqtest::spawnHelper("tryToTake", {utf8(name)});
        EXPECT_EQ(tqtest::waitChild(other), 2) << "the opener holds a mutex that the name no longer names";
        tqtest::writeFile(release, "");
        int openerStatus = -1;
        ::waitpid(opener, &openerStatus, 0);
        EXPECT_TRUE(WIFEXITED(openerStatus) && WEXITSTATUS(openerStatus) == 0) << openerStatus;
    }
    EXPECT_TRUE(ended);
    RecordProperty("openerStoppedAt", removedUnderTheOpener);
    // The remover removed the object under the opener at its first steps,
    // before its mark: those are the orders that race.
    EXPECT_GE(removedUnderTheOpener, 3);
}

// Uses `count` names of its own (each created, taken, released) and ends
// normally, or with "killed" holds its last one, says so in args[3] and
// waits to be killed.
TQ_TEST_HELPER(useManyNames)
{
    const std::string prefix = args.at(0);
    const int count = std::stoi(args.at(1));
    std::vector<mx::Handle> handles;
    for (int i = 0; i < count; ++i) {
        mx::Handle handle = mx::create(false, utf16(prefix + std::to_string(i)).c_str());
        if (!handle || mx::wait(handle, 0) != NM_WAIT_OBJECT_0)
            return 2;
        if (i + 1 < count || args.at(2) != "killed")
            mx::release(handle);
        handles.push_back(handle);
    }
    if (args.at(2) != "killed")
        return 0;
    publishFile(args.at(3), "done");
    for (;;)
        tqtest::sleepMs(1000);
}

// The figure of what stays: 100 processes each use 50 names and end, half of
// them killed (each holding one of its names). Left are exactly the objects
// of the killed ones, one abandoned each.
TEST(NamedMutexLifetime, AfterAHundredProcessesOnlyTheObjectsOfTheKilledOnesStay)
{
    constexpr int kProcesses = 100;
    constexpr int kNames = 50;
    constexpr int kAtOnce = 10;
    tqtest::TempDir directory;
    const std::string prefix = utf8(uniqueName("hundred")) + "-";
    for (int first = 0; first < kProcesses; first += kAtOnce) {
        std::vector<tqtest::ChildProcess> children;
        for (int p = first; p < first + kAtOnce; ++p) {
            const bool killed = p % 2 == 1;
            children.push_back(tqtest::spawnHelper(
                "useManyNames", {prefix + std::to_string(p) + "-", std::to_string(kNames), killed ? "killed" : "ends",
                                 directory.file("done-" + std::to_string(p))}));
        }
        for (int i = 0; i < kAtOnce; ++i) {
            const int p = first + i;
            if (p % 2 == 1) {
                ASSERT_TRUE(tqtest::waitForFile(directory.file("done-" + std::to_string(p)), 60000));
                tqtest::killChild(children[i]);
            } else {
                EXPECT_EQ(tqtest::waitChild(children[i]), 0);
            }
        }
    }
    int left = 0, abandoned = 0, ofEndedOnes = 0;
    for (const nm_object_info &info : listed()) {
        const std::string name = utf8(nameOf(info));
        if (info.global || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        ++left;
        abandoned += info.state == NM_STATE_ABANDONED;
        ofEndedOnes += std::stoi(name.substr(prefix.size())) % 2 == 0;
    }
    std::printf("after %d processes x %d names (half killed): %d objects left, %d abandoned, %d of ended ones\n",
                kProcesses, kNames, left, abandoned, ofEndedOnes);
    RecordProperty("objectsLeft", left);
    EXPECT_EQ(left, kProcesses / 2 * kNames);
    EXPECT_EQ(abandoned, kProcesses / 2);
    EXPECT_EQ(ofEndedOnes, 0);
}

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

// ------------------------------------------------------------ limits

TEST(NamedMutexLimits, AWaitTimesOutOnTheMonotonicClock)
{
    ScopedHandle handle(mx::create(false, uniqueName("monotonic").c_str()));
    HolderThread holder(handle.get());
    for (std::uint32_t timeout : {25u, 120u}) {
        SCOPED_TRACE(timeout);
        struct timespec start, end;
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_EQ(mx::wait(handle.get(), timeout), NM_WAIT_TIMEOUT);
        ::clock_gettime(CLOCK_MONOTONIC, &end);
        long long elapsedNs = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
        EXPECT_GE(elapsedNs, static_cast<long long>(timeout) * 1000000LL);
    }
}

TEST(NamedMutexLimits, ARecursionCountAtItsLimitFailsTheWaitAndChangesNothing)
{
    std::u16string name = uniqueName("limit");
    ScopedHandle handle(mx::create(false, name.c_str()));
    ASSERT_EQ(mx::wait(handle.get(), 0), NM_WAIT_OBJECT_0);
    // A second view of the object, to put the count where 2^32 - 1
    // acquisitions would; glibc keeps it in __data.__count.
    int fd = ::open(localPath(name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void *view = ::mmap(nullptr, namedmutex::kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(view, MAP_FAILED);
    auto *mutex = reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(view) + namedmutex::kMutexOffset);
    ASSERT_EQ(mutex->__data.__count, 1u);
    mutex->__data.__count = UINT_MAX;
    for (std::uint32_t timeout : {0u, 50u, NM_INFINITE}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(mx::wait(handle.get(), timeout), NM_WAIT_FAILED);
        EXPECT_EQ(mx::lastError(), NM_ERROR_TOO_MANY_POSTS);
    }
    EXPECT_EQ(mutex->__data.__count, UINT_MAX);
    EXPECT_EQ(waitOnAnotherThread(handle.get(), 0), NM_WAIT_TIMEOUT);
    mutex->__data.__count = 1;
    ::munmap(view, namedmutex::kObjectSize);
    EXPECT_TRUE(mx::release(handle.get()));
    EXPECT_FALSE(mx::release(handle.get()));
    EXPECT_EQ(waitOnAnotherThread(handle.get(), 0), NM_WAIT_OBJECT_0);
}

// ------------------------------------------------------------ refusals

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

namespace {

const char kUnshare[] = "/usr/bin/unshare";

// Whether this process may start one in a PID namespace of its own.
std::optional<std::string> whyNoPidNamespace()
{
    if (::access(kUnshare, X_OK) != 0)
        return std::string("no ") + kUnshare;
    std::optional<tqtest::ProgramOutput> probe =
        tqtest::runProgram(kUnshare, {"-p", "-f", "--mount-proc", "--kill-child", "/bin/true"});
    if (!probe || probe->status != 0)
        return "unshare -p is not permitted here: " + (probe ? probe->err : std::string("did not run"));
    return std::nullopt;
}

tqtest::ChildProcess spawnHelperInOwnPidNamespace(const std::string &helper, const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"-p", "-f", "--mount-proc", "--kill-child", tqtest::executablePath(),
                                    "--tq-helper", helper};
    all.insert(all.end(), args.begin(), args.end());
    return tqtest::spawnProgram(kUnshare, all);
}

}  // namespace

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

// ------------------------------------------------------------ inspection


TEST(NamedMutexInspection, AReadingShowsTheHolderInAnotherProcessItsTimeAndItsWaiters)
{
    tqtest::TempDir directory;
    std::u16string name = uniqueName("inspect");
    ScopedHandle handle(mx::create(false, name.c_str()));
    ASSERT_TRUE(handle);
    nm_object_info free = inspected(name);
    EXPECT_EQ(nameOf(free), name);
    EXPECT_EQ(free.global, 0u);
    EXPECT_EQ(free.state, NM_STATE_FREE);
    EXPECT_EQ(free.ownerThread, 0u);
    EXPECT_EQ(free.ownerProcess, 0u);
    EXPECT_EQ(free.heldMilliseconds, 0u);
    EXPECT_EQ(free.waiters, 0u);

    tqtest::ChildProcess holder = tqtest::spawnHelper("holdUntilAsked", {utf8(name), directory.path()});
    ASSERT_TRUE(tqtest::waitForFile(directory.file("held"), 60000));
    std::int64_t heldAt = tqtest::monotonicMs();
    tqtest::sleepMs(150);
    nm_object_info held = inspected(name);
    std::int64_t heldFor = tqtest::monotonicMs() - heldAt;
    EXPECT_EQ(held.state, NM_STATE_HELD);
    EXPECT_EQ(held.ownerProcess, holder.pid);
    EXPECT_NE(held.ownerThread, 0u);
    EXPECT_GE(held.heldMilliseconds, 150u);
    EXPECT_LT(held.heldMilliseconds, static_cast<std::uint64_t>(heldFor) + 1000u);
    EXPECT_EQ(held.waiters, 0u);

    std::uint32_t waitResult = 0;
    std::thread waiter([&] {
        waitResult = mx::wait(handle.get(), kLongWait);
        if (waitResult == NM_WAIT_OBJECT_0)
            mx::release(handle.get());
    });
    EXPECT_TRUE(inspectedUntil(name, [](const nm_object_info &info) { return info.waiters != 0; }));
    EXPECT_EQ(inspected(name).ownerProcess, holder.pid);
    tqtest::writeFile(directory.file("release"), "");
    waiter.join();
    EXPECT_EQ(waitResult, NM_WAIT_OBJECT_0);
    EXPECT_EQ(tqtest::waitChild(holder), 0);
    EXPECT_EQ(inspected(name).state, NM_STATE_FREE);

    // Held by this thread: its own ids; a recursive acquisition keeps the
    // time of the first.
    ASSERT_EQ(mx::wait(handle.get(), 0), NM_WAIT_OBJECT_0);
    tqtest::sleepMs(60);
    ASSERT_EQ(mx::wait(handle.get(), 0), NM_WAIT_OBJECT_0);
    nm_object_info mine = inspected(name);
    EXPECT_EQ(mine.state, NM_STATE_HELD);
    EXPECT_EQ(mine.ownerProcess, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(mine.ownerThread, static_cast<std::uint32_t>(::gettid()));
    EXPECT_GE(mine.heldMilliseconds, 60u);
    EXPECT_TRUE(mx::release(handle.get()));
    EXPECT_TRUE(mx::release(handle.get()));
}

TEST(NamedMutexInspection, AnObjectWhoseHolderWasKilledReadsAbandonedUntilTaken)
{
    tqtest::TempDir directory;
    std::u16string name = u"Global\\" + uniqueName("inspect-killed");
    tqtest::ChildProcess holder = tqtest::spawnHelper("holdUntilKilled", {utf8(name), directory.path()});
    ASSERT_TRUE(tqtest::waitForFile(directory.file("held"), 60000));
    nm_object_info held = inspected(name);
    EXPECT_EQ(held.state, NM_STATE_HELD);
    EXPECT_EQ(held.global, 1u);
    EXPECT_EQ(nameOf(held), name.substr(7));
    EXPECT_EQ(held.ownerProcess, holder.pid);
    tqtest::killChild(holder);

    nm_object_info abandoned = inspected(name);
    EXPECT_EQ(abandoned.state, NM_STATE_ABANDONED);
    EXPECT_EQ(abandoned.ownerThread, 0u);
    EXPECT_EQ(abandoned.ownerProcess, 0u);
    EXPECT_EQ(abandoned.heldMilliseconds, 0u);
    // Reading changed nothing: the next wait still finds it abandoned.
    ScopedHandle handle(mx::create(false, name.c_str()));
    EXPECT_EQ(mx::wait(handle.get(), 0), NM_WAIT_ABANDONED);
    EXPECT_EQ(inspected(name).state, NM_STATE_HELD);
    EXPECT_TRUE(mx::release(handle.get()));
    EXPECT_EQ(inspected(name).state, NM_STATE_FREE);
}

TEST(NamedMutexInspection, ReadingRefusesWhatOpeningRefusesAndCreatesNothing)
{
    const std::string valid = validObjectBytes();
    std::string otherLayout = valid;
    otherLayout[offsetof(namedmutex::ObjectHeader, layoutVersion)] ^= 0x40;
    struct Case {
        const char *what;
        std::u16string name;
        std::uint32_t error;
        std::string planted;  // bytes of a file of mode 0600 put at the name first, if any
    };
    const std::u16string base = uniqueName("inspect-refused-");
    const Case cases[] = {
        {"a name never made", base + u"never", NM_ERROR_FILE_NOT_FOUND, ""},
        {"a global name never made", u"Global\\" + base + u"never", NM_ERROR_FILE_NOT_FOUND, ""},
        {"a backslash inside", u"a\\b", NM_ERROR_PATH_NOT_FOUND, ""},
        {"a leading backslash", u"\\abc", NM_ERROR_BAD_PATHNAME, ""},
        {"nothing after the prefix", u"Global\\", NM_ERROR_INVALID_NAME, ""},
        {"the empty name", u"", NM_ERROR_INVALID_NAME, ""},
        {"a namespace's link", u"Local", NM_ERROR_INVALID_HANDLE, ""},
        {"a file that is not an object", base + u"text", NM_ERROR_INVALID_HANDLE, "not a mutex"},
        {"an object of another layout", base + u"layout", NM_ERROR_BAD_FORMAT, otherLayout},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.planted.empty())
            writeFileWithMode(objectPathOf(c.name), c.planted, 0600);
        inspected(c.name, c.error);
        if (c.error == NM_ERROR_FILE_NOT_FOUND) {
            EXPECT_EQ(statOf(objectPathOf(c.name)).st_mode, 0u) << "a reading made the object";
        }
        if (!c.planted.empty()) {
            EXPECT_EQ(tqtest::readFile(objectPathOf(c.name)), c.planted);
        }
    }
    std::string directory = objectPathOf(base + u"directory");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    inspected(base + u"directory", NM_ERROR_ACCESS_DENIED);
    removeTree(directory);
    EXPECT_EQ(nm_inspect(base.c_str(), nullptr), NM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nm_inspect(nullptr, nullptr), NM_ERROR_INVALID_PARAMETER);
}

TEST(NamedMutexInspection, TheListHoldsTheUsersObjectsInNameOrderLocalFirst)
{
    const std::u16string base = uniqueName("list-");
    const std::u16string localNames[] = {base + u"b", base + u"a", base + u"a\u00e9", base + u"a/b"};
    std::vector<ScopedHandle> handles;
    for (const std::u16string &name : localNames)
        handles.emplace_back(mx::create(false, name.c_str()));
    handles.emplace_back(mx::create(false, (u"Global\\" + base + u"g").c_str()));
    ASSERT_EQ(mx::wait(handles[0].get(), 0), NM_WAIT_OBJECT_0);
    // Files beside them that are not objects of this build.
    writeFileWithMode(objectPathOf(base + u"not-an-object"), "text", 0600);
    const std::string temporary = std::string(namedmutex::kStorageRoot) + "/namedmutex-temp." + utf8(base);
    writeFileWithMode(temporary, validObjectBytes(), 0600);
    writeFileWithMode(userDirectory() + "/" + utf8(base) + "UPPER.00E9", validObjectBytes(), 0600);

    std::vector<std::u16string> seen;
    std::vector<nm_object_info> ours;
    bool globalSeen = false;
    for (const nm_object_info &info : listed()) {
        std::u16string name = nameOf(info);
        EXPECT_FALSE(globalSeen && !info.global) << "a local object after a global one: " << utf8(name);
        globalSeen = globalSeen || info.global;
        if (name.compare(0, base.size(), base) == 0) {
            seen.push_back((info.global ? u"Global\\" : u"") + name);
            ours.push_back(info);
        }
    }
    const std::vector<std::u16string> expected = {base + u"a", base + u"a/b", base + u"a\u00e9", base + u"b",
                                                  u"Global\\" + base + u"g"};
    EXPECT_EQ(seen, expected);
    for (const nm_object_info &info : ours) {
        SCOPED_TRACE(utf8(nameOf(info)));
        bool heldOne = nameOf(info) == base + u"b";
        EXPECT_EQ(info.state, heldOne ? NM_STATE_HELD : NM_STATE_FREE);
        EXPECT_EQ(info.ownerProcess, heldOne ? static_cast<std::uint32_t>(::getpid()) : 0u);
    }
    EXPECT_TRUE(mx::release(handles[0].get()));
    std::remove(temporary.c_str());

    // Too little room: the count of all, and only what fits.
    std::uint32_t all = 0;
    ASSERT_EQ(nm_list(nullptr, 0, &all), NM_ERROR_SUCCESS);
    EXPECT_GE(all, 5u);
    nm_object_info one[2];
    std::memset(one, 0, sizeof one);
    std::uint32_t count = 0;
    ASSERT_EQ(nm_list(one, 1, &count), NM_ERROR_SUCCESS);
    EXPECT_GE(count, 5u);
    EXPECT_NE(one[0].name[0], 0);
    EXPECT_EQ(one[1].name[0], 0);
    EXPECT_EQ(nm_list(nullptr, 1, &count), NM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nm_list(one, 1, nullptr), NM_ERROR_INVALID_PARAMETER);
}

// As another user: reads that user's own object, and neither lists nor reads
// the global object named by args[1], which is not theirs. Exit 0 when all
// holds, else the number of the first check that failed.
TQ_TEST_HELPER(inspectAsUser)
{
    uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
    if (!tqtest::becomeUser(uid))
        return 100;
    std::u16string theirs = utf16(args.at(1));
    std::u16string own = utf16(args.at(2));
    nm_object_info info;
    // Reading a name of a user without a directory makes none.
    if (nm_inspect(own.c_str(), &info) != NM_ERROR_FILE_NOT_FOUND)
        return 1;
    struct stat st;
    if (::lstat(userDirectory(uid).c_str(), &st) == 0)
        return 2;
    std::uint32_t count = 0;
    if (nm_list(nullptr, 0, &count) != NM_ERROR_SUCCESS)
        return 3;
    mx::Handle handle = mx::create(false, own.c_str());
    if (!handle)
        return 4;
    if (nm_inspect((u"Global\\" + theirs).c_str(), &info) != NM_ERROR_ACCESS_DENIED)
        return 5;
    std::vector<nm_object_info> infos(count + 64);
    if (nm_list(infos.data(), static_cast<std::uint32_t>(infos.size()), &count) != NM_ERROR_SUCCESS)
        return 6;
    bool ownSeen = false;
    for (std::uint32_t i = 0; i < std::min<std::size_t>(count, infos.size()); ++i) {
        if (infos[i].global && nameOf(infos[i]) == theirs)
            return 7;
        ownSeen = ownSeen || (!infos[i].global && nameOf(infos[i]) == own);
    }
    return ownSeen ? 0 : 8;
}

TEST(NamedMutexInspection, AnotherUsersObjectsAreNeitherListedNorRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as a second user";
    const uid_t uid = 40000 + static_cast<uid_t>((::getpid() + 7) % 20000);
    removeTree(userDirectory(uid));
    std::u16string theirs = uniqueName("inspect-theirs");
    ScopedHandle mine(mx::create(false, (u"Global\\" + theirs).c_str()));
    ASSERT_TRUE(mine);
    tqtest::ChildProcess child =
        tqtest::spawnHelper("inspectAsUser", {std::to_string(uid), utf8(theirs), utf8(uniqueName("own"))});
    EXPECT_EQ(tqtest::waitChild(child), 0);
    // Root reads every global object the file system lets it open.
    EXPECT_EQ(inspected(u"Global\\" + theirs).state, NM_STATE_FREE);
    removeTree(userDirectory(uid));
}

// ------------------------------------------------------------ older kernels

namespace {

using namedmutex::actAsAnOlderKernel;

std::uint32_t recordedKind(const std::u16string &name)
{
    std::string bytes = tqtest::readFile(objectPathOf(name));
    namedmutex::ObjectHeader header;
    if (bytes.size() < sizeof header)
        return 0;
    std::memcpy(&header, bytes.data(), sizeof header);
    return header.mutexKind;
}

}  // namespace

// As a process on a kernel without FUTEX_LOCK_PI2: makes the mutex args[0]
// and says in `made` with which error; tries to open args[2] (made by a
// process of a newer kernel) and writes the error to `refused`; with args[3]
// "hold", then acquires args[0], says so in `held` and waits to be killed;
// else it waits for `opened` and ends (its object stays while another
// process has it open). Exit 100 where the filter cannot be installed.
TQ_TEST_HELPER(asOnAnOlderKernel)
{
    if (!actAsAnOlderKernel())
        return 100;
    const std::string directory = args.at(1);
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    publishFile(directory + "/made", std::to_string(handle ? mx::lastError() : 1000 + mx::lastError()));
    mx::Handle newer = mx::create(false, utf16(args.at(2)).c_str());
    publishFile(directory + "/refused", std::to_string(newer ? 0 : mx::lastError()));
    if (!handle)
        return 2;
    if (args.at(3) != "hold")
        return tqtest::waitForFile(directory + "/opened", 60000) ? 0 : 4;
    if (mx::wait(handle, 100) != NM_WAIT_OBJECT_0 || mx::wait(handle, 0) != NM_WAIT_OBJECT_0)
        return 3;
    publishFile(directory + "/held", "held");
    for (;;)
        tqtest::sleepMs(1000);
}

TEST(NamedMutexOlderKernels, ObjectsMadeThereAreOfTheOlderKindAndEveryProcessUsesThemAlike)
{
    tqtest::TempDir directory;
    std::u16string older = uniqueName("older-kind");
    std::u16string newer = uniqueName("newer-kind");
    ScopedHandle newerHandle(mx::create(false, newer.c_str()));
    ASSERT_TRUE(newerHandle);
    EXPECT_EQ(recordedKind(newer), static_cast<std::uint32_t>(namedmutex::MutexKind::HandOff));
    tqtest::ChildProcess child =
        tqtest::spawnHelper("asOnAnOlderKernel", {utf8(older), directory.path(), utf8(newer), "hold"});
    if (!tqtest::waitForFile(directory.file("held"), 60000) && tqtest::waitChild(child, 0) == 100)
        GTEST_SKIP() << "the older kernel is acted with a seccomp filter written for x86-64";
    ASSERT_TRUE(tqtest::fileExists(directory.file("held")));
    EXPECT_EQ(tqtest::readFile(directory.file("made")), "0");
    // There, a hand-off mutex could not time out on the monotonic clock.
    EXPECT_EQ(tqtest::readFile(directory.file("refused")), std::to_string(NM_ERROR_BAD_FORMAT));
    EXPECT_EQ(recordedKind(older), static_cast<std::uint32_t>(namedmutex::MutexKind::Barging));

    // This process, on a newer kernel, uses the object as it was made.
    ScopedHandle handle(mx::create(false, older.c_str()));
    ASSERT_TRUE(handle);
    EXPECT_EQ(mx::lastError(), NM_ERROR_ALREADY_EXISTS);
    nm_object_info info = inspected(older);
    EXPECT_EQ(info.state, NM_STATE_HELD);
    EXPECT_EQ(info.ownerProcess, child.pid);
    EXPECT_EQ(mx::wait(handle.get(), 0), NM_WAIT_TIMEOUT);
    struct timespec start, end;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(mx::wait(handle.get(), 80), NM_WAIT_TIMEOUT);
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_GE((end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec), 80000000LL);
    std::uint32_t waitResult = 0;
    std::thread waiter([&] {
        waitResult = mx::wait(handle.get(), kLongWait);
        // Recursion works as on the newer kind.
        if (waitResult == NM_WAIT_ABANDONED && mx::wait(handle.get(), 0) == NM_WAIT_OBJECT_0) {
            EXPECT_EQ(waitOnAnotherThread(handle.get(), 0), NM_WAIT_TIMEOUT);
        }
        mx::release(handle.get());
        mx::release(handle.get());
    });
    tqtest::sleepMs(50);
    tqtest::killChild(child);
    waiter.join();
    EXPECT_EQ(waitResult, NM_WAIT_ABANDONED);
    EXPECT_EQ(inspected(older).state, NM_STATE_FREE);
    EXPECT_EQ(waitOnAnotherThread(handle.get(), 0), NM_WAIT_OBJECT_0);
    EXPECT_EQ(recordedKind(older), static_cast<std::uint32_t>(namedmutex::MutexKind::Barging));
}

// The turns of the conformance suite, on a mutex of the older kind: there a
// release wakes a waiter but the looping holder takes the mutex back first.
// This is what the turns case catches, shown on a real object of that kind.
TEST(NamedMutexOlderKernels, TheOlderKindLetsALoopingHolderTakeItsNextTurnBeforeItsWaiters)
{
    tqtest::TempDir directory;
    std::u16string older = uniqueName("older-turns");
    std::u16string newer = uniqueName("older-turns-newer");
    ScopedHandle newerHandle(mx::create(false, newer.c_str()));
    tqtest::ChildProcess child =
        tqtest::spawnHelper("asOnAnOlderKernel", {utf8(older), directory.path(), utf8(newer), "make"});
    if (!tqtest::waitForFile(directory.file("refused"), 60000) && tqtest::waitChild(child, 0) == 100)
        GTEST_SKIP() << "the older kernel is acted with a seccomp filter written for x86-64";
    ScopedHandle handle(mx::create(false, older.c_str()));
    ASSERT_TRUE(handle);
    tqtest::writeFile(directory.file("opened"), "");
    ASSERT_EQ(tqtest::waitChild(child), 0);
    ASSERT_EQ(recordedKind(older), static_cast<std::uint32_t>(namedmutex::MutexKind::Barging));
    // Whether the woken waiter or the releaser runs first is up to the
    // scheduler, and on a loaded machine (or under a sanitizer, which slows
    // the releaser's way back) the waiter sometimes wins: look for a trial
    // out of order among up to a dozen, stopping at the first.
    constexpr int kWaiters = 3;
    constexpr int kMaxTrials = 12;
    int trials = 0;
    bool outOfOrder = false;
    while (!outOfOrder && trials < kMaxTrials) {
        ++trials;
        outOfOrder = turnsOfOneTrial(handle.get(), kWaiters, 150, 25) != turnsInArrivalOrder(kWaiters);
    }
    EXPECT_TRUE(outOfOrder) << "the older kind kept arrival order in all " << trials << " trials";
}

// ------------------------------------------------------------ edges of an object's life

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
    mx::Handle handle = mx::create(false, utf16(args.at(0)).c_str());
    if (!handle)
        return 3;
    std::uint32_t result = mx::wait(handle, 0);
    if (result == NM_WAIT_TIMEOUT)
        return 2;
    mx::release(handle);
    return result == NM_WAIT_OBJECT_0 || result == NM_WAIT_ABANDONED ? 0 : 3;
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
