// Reading objects: nm_inspect and nm_list.

#include "PosixTesting.h"


// Compares what nm_inspect and nm_list report with states the tests arrange themselves: free, held
// by another process or by this thread, abandoned by a killed holder, refused, or belonging to
// another user. Helper processes hold the mutexes and signal through files in a temporary
// directory, so a test waits for "held" before it reads. Readings are also checked for side
// effects: they must neither create an object nor alter one. Since the list may contain objects of
// other tests, its test picks out its own by their common name prefix.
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
    // Taken only once the held file is visible, so the 150 ms sleep that follows is a lower bound
    // for the reported time.
    std::int64_t heldAt = tqtest::monotonicMs();
    tqtest::sleepMs(150);
    nm_object_info held = inspected(name);
    std::int64_t heldFor = tqtest::monotonicMs() - heldAt;
    EXPECT_EQ(held.state, NM_STATE_HELD);
    EXPECT_EQ(held.ownerProcess, holder.pid);
    EXPECT_NE(held.ownerThread, 0u);
    EXPECT_GE(held.heldMilliseconds, 150u);
    // The holder may have acquired some time before its file was seen, which heldFor does not
    // include; the extra second allows for that. With heldFor at 152, readings up to 1151 pass.
    EXPECT_LT(held.heldMilliseconds, static_cast<std::uint64_t>(heldFor) + 1000u);
    EXPECT_EQ(held.waiters, 0u);

    std::uint32_t waitResult = 0;
    std::thread waiter([&] {
        waitResult = mx::wait(handle.get(), kLongWait);
        if (waitResult == NM_WAIT_OBJECT_0)
            mx::release(handle.get());
    });
    // The holder is asked to release only after a waiter shows in a reading; otherwise the mutex
    // could be free before the thread had begun to wait, and the waiter count would never be seen.
    EXPECT_TRUE(inspectedUntil(name, [](const nm_object_info &info) { return info.waiters != 0; }));
    EXPECT_EQ(inspected(name).ownerProcess, holder.pid);
    tqtest::writeFile(directory.file("release"), "");
    // The join comes before waitResult is read, as the waiter thread writes it without a lock.
    waiter.join();
    EXPECT_EQ(waitResult, NM_WAIT_OBJECT_0);
    EXPECT_EQ(tqtest::waitChild(holder), 0);
    EXPECT_EQ(inspected(name).state, NM_STATE_FREE);

    // Held by this thread: its own ids; a recursive acquisition keeps the
    // time of the first.
    ASSERT_EQ(mx::wait(handle.get(), 0), NM_WAIT_OBJECT_0);
    // This pause separates the two acquisitions: a time restarted by the second would read close
    // to 0 and fail the check for at least 60.
    tqtest::sleepMs(60);
    ASSERT_EQ(mx::wait(handle.get(), 0), NM_WAIT_OBJECT_0);
    nm_object_info mine = inspected(name);
    EXPECT_EQ(mine.state, NM_STATE_HELD);
    EXPECT_EQ(mine.ownerProcess, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(mine.ownerThread, static_cast<std::uint32_t>(::gettid()));
    EXPECT_GE(mine.heldMilliseconds, 60u);
    // One release for each of the two acquisitions; after the first alone this thread would still
    // hold the mutex.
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
    // "Global\" is 7 units long. The reading gives the name without it and reports the scope in
    // `global` instead.
    EXPECT_EQ(nameOf(held), name.substr(7));
    EXPECT_EQ(held.ownerProcess, holder.pid);
    tqtest::killChild(holder);

    // The test itself has opened no handle yet, so this reads the object just as the killed
    // process left it.
    nm_object_info abandoned = inspected(name);
    EXPECT_EQ(abandoned.state, NM_STATE_ABANDONED);
    EXPECT_EQ(abandoned.ownerThread, 0u);
    EXPECT_EQ(abandoned.ownerProcess, 0u);
    EXPECT_EQ(abandoned.heldMilliseconds, 0u);
    // Reading changed nothing: the next wait still finds it abandoned.
    ScopedHandle handle(mx::create(false, name.c_str()));
    EXPECT_EQ(mx::wait(handle.get(), 0), NM_WAIT_ABANDONED);
    // The wait that reported abandonment also took the mutex, so it now reads as held and needs
    // one release; after that the abandoned state is gone.
    EXPECT_EQ(inspected(name).state, NM_STATE_HELD);
    EXPECT_TRUE(mx::release(handle.get()));
    EXPECT_EQ(inspected(name).state, NM_STATE_FREE);
}

TEST(NamedMutexInspection, ReadingRefusesWhatOpeningRefusesAndCreatesNothing)
{
    const std::string valid = validObjectBytes();
    std::string otherLayout = valid;
    // Flipping one bit gives a version that is certain to differ from this build's, while every
    // other byte stays valid, so the refusal can only come from the layout. On a little-endian
    // machine a version of 3 would become 67.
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
    // objectPathOf fails the test for a name that nm_object_path refuses, so the loop calls it
    // only for cases that plant a file or expect NM_ERROR_FILE_NOT_FOUND, not for the malformed
    // names.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.planted.empty())
            writeFileWithMode(objectPathOf(c.name), c.planted, 0600);
        inspected(c.name, c.error);
        if (c.error == NM_ERROR_FILE_NOT_FOUND) {
            // statOf sets st_mode to 0 when lstat fails, and an existing file has type bits there,
            // so 0 means that nothing exists at the path.
            EXPECT_EQ(statOf(objectPathOf(c.name)).st_mode, 0u) << "a reading made the object";
        }
        if (!c.planted.empty()) {
            // A refused file must stay byte for byte as it was: a reading may not repair or
            // replace it.
            EXPECT_EQ(tqtest::readFile(objectPathOf(c.name)), c.planted);
        }
    }
    std::string directory = objectPathOf(base + u"directory");
    // A directory in the object's place stands apart from the table, whose cases can only plant
    // files.
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    inspected(base + u"directory", NM_ERROR_ACCESS_DENIED);
    removeTree(directory);
    // No object has the bare name `base`, so a lookup would end in NM_ERROR_FILE_NOT_FOUND; the
    // error expected here shows that the missing output is reported first.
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
        // Checked over the whole list, objects of other tests included, and not just over the
        // names made here.
        EXPECT_FALSE(globalSeen && !info.global) << "a local object after a global one: " << utf8(name);
        globalSeen = globalSeen || info.global;
        if (name.compare(0, base.size(), base) == 0) {
            seen.push_back((info.global ? u"Global\\" : u"") + name);
            ours.push_back(info);
        }
    }
    const std::vector<std::u16string> expected = {base + u"a", base + u"a/b", base + u"a\u00e9", base + u"b",
                                                  u"Global\\" + base + u"g"};
    // Comparing whole vectors checks the order and also that no name with this prefix is missing,
    // repeated or extra.
    EXPECT_EQ(seen, expected);
    for (const nm_object_info &info : ours) {
        SCOPED_TRACE(utf8(nameOf(info)));
        // nameOf carries no scope, but the only object called base + "b" is the local one behind
        // handles[0], so the name is enough to find it.
        bool heldOne = nameOf(info) == base + u"b";
        EXPECT_EQ(info.state, heldOne ? NM_STATE_HELD : NM_STATE_FREE);
        EXPECT_EQ(info.ownerProcess, heldOne ? static_cast<std::uint32_t>(::getpid()) : 0u);
    }
    EXPECT_TRUE(mx::release(handles[0].get()));
    // Removed by hand, because the clean-up at the end of the run selects files by the run's own
    // prefix and this name starts with namedmutex-temp.
    std::remove(temporary.c_str());

    // Too little room: the count of all, and only what fits.
    std::uint32_t all = 0;
    ASSERT_EQ(nm_list(nullptr, 0, &all), NM_ERROR_SUCCESS);
    // Four local objects and one global are still open here; other tests may add more, so 5 is a
    // minimum and not the exact count.
    EXPECT_GE(all, 5u);
    nm_object_info one[2];
    // Zeroed so that a write past the stated room shows: with room for 1, one[0] must be filled
    // and one[1] must stay zero.
    std::memset(one, 0, sizeof one);
    std::uint32_t count = 0;
    ASSERT_EQ(nm_list(one, 1, &count), NM_ERROR_SUCCESS);
    EXPECT_GE(count, 5u);
    EXPECT_NE(one[0].name[0], 0);
    EXPECT_EQ(one[1].name[0], 0);
    // A null array is accepted only together with a room of 0, the form that asks for the count
    // alone.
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
    // This has to come before mx::create below, which puts the user's own object in that
    // directory.
    if (::lstat(userDirectory(uid).c_str(), &st) == 0)
        return 2;
    std::uint32_t count = 0;
    if (nm_list(nullptr, 0, &count) != NM_ERROR_SUCCESS)
        return 3;
    mx::Handle handle = mx::create(false, own.c_str());
    if (!handle)
        return 4;
    // The object exists but belongs to the parent's user, so the answer is a denial and not
    // NM_ERROR_FILE_NOT_FOUND.
    if (nm_inspect((u"Global\\" + theirs).c_str(), &info) != NM_ERROR_ACCESS_DENIED)
        return 5;
    // `count` dates from before this user's object was made; the 64 spare entries leave room for
    // it and for others made meanwhile, even if the count was 0.
    std::vector<nm_object_info> infos(count + 64);
    if (nm_list(infos.data(), static_cast<std::uint32_t>(infos.size()), &count) != NM_ERROR_SUCCESS)
        return 6;
    bool ownSeen = false;
    // `count` covers all objects, including those that did not fit, so the loop must also stop at
    // the end of the vector.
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
    // Gives an id from 40000 to 59999 that varies with the process, so that concurrent runs seldom
    // share a user directory: process 12345 gives 40000 + 12352 = 52352.
    const uid_t uid = 40000 + static_cast<uid_t>((::getpid() + 7) % 20000);
    // A directory left by an earlier run with the same id would make the helper return 2.
    removeTree(userDirectory(uid));
    std::u16string theirs = uniqueName("inspect-theirs");
    // Kept open while the helper runs, so that there is a global object for it to be refused.
    ScopedHandle mine(mx::create(false, (u"Global\\" + theirs).c_str()));
    ASSERT_TRUE(mine);
    tqtest::ChildProcess child =
        tqtest::spawnHelper("inspectAsUser", {std::to_string(uid), utf8(theirs), utf8(uniqueName("own"))});
    EXPECT_EQ(tqtest::waitChild(child), 0);
    // Root reads every global object the file system lets it open.
    EXPECT_EQ(inspected(u"Global\\" + theirs).state, NM_STATE_FREE);
    // The clean-up at the end of the run looks in the directories of the user running the tests,
    // so the second user's directory has to be removed here.
    removeTree(userDirectory(uid));
}
