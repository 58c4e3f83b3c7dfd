// Where a name's objects live on Linux, which files are refused or replaced,
// and what a killed creator leaves.

#include "PosixTesting.h"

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
    // A symlink at `path` to a valid object in the scratch folder, named target.
    auto symlinkTo = [&](const std::string &target) {
        return [&, target](const std::string &path) {
            const std::string targetPath = scratch.file(target);
            writeFileWithMode(targetPath, valid, 0600);
            EXPECT_EQ(::symlink(targetPath.c_str(), path.c_str()), 0);
            return targetPath;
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
        {"a symlink to an object", false, NM_ERROR_ACCESS_DENIED, symlinkTo("target-local")},
        {"a symlink to an object, globally", true, NM_ERROR_ACCESS_DENIED, symlinkTo("target-global")},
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

