// Tests that another user of the machine can neither slip this user's
// processes an object or file of its own, nor read what they make, nor steer
// their writes through a planted symlink. The test runs as root, plants, and
// checks; a child switched to an ordinary user is the victim.
#include <gtest/gtest.h>

#include <Kestrum/Kestrum.h>
#include <NamedMutex/NamedMutex.h>
#include <TQUtilities/TQUtilities.h>
#include <Ulvakit/Ulvakit.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LogStore.h"
#include "TestSupport.h"
#include "Names.h"

namespace fs = std::filesystem;

namespace {

// Two ids no account and no other test uses (the named-mutex tests take
// 40000-59999): the victim and the other user, so that nothing of either
// exists before the test makes it.
uid_t victimUid() { return 60000 + static_cast<uid_t>(::getpid() % 2500) * 2; }
uid_t otherUid() { return victimUid() + 1; }

// Where the named-mutex module keeps a user's objects and a global one, as it says.
std::string userDirectory(uid_t uid) { return namedmutex::scopeDirectory(namedmutex::Scope::Local, uid); }
std::string globalPath(const std::string &name)
{
    return namedmutex::scopeDirectory(namedmutex::Scope::Global, 0) + "/" + namedmutex::kGlobalFilePrefix + name;
}

// A name of [A-Za-z0-9-] only, so that its object file has the same spelling.
std::string uniqueName(const std::string &stem)
{
    static std::atomic<int> counter{0};
    return "sectest-" + stem + "-" + tqtest::runToken() + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

std::string programName() { return fs::path(tqtest::executablePath()).filename().string(); }

void removeTree(const std::string &path)
{
    std::error_code error;
    fs::remove_all(path, error);
}

void makeDirectory(const std::string &path, mode_t mode, uid_t owner)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeFile(const std::string &path, const std::string &contents, mode_t mode, uid_t owner)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ASSERT_EQ(::fchown(fd, owner, owner), 0);
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

void makeSymlink(const std::string &target, const std::string &path, uid_t owner)
{
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// Everything about a path that a write, a new file in it or a change of owner
// or mode would change; the path itself is not followed.
struct Snapshot {
    bool exists = false;
    mode_t mode = 0;
    uid_t owner = 0;
    nlink_t links = 0;
    long long mtimeSec = 0, mtimeNsec = 0;
    std::string contents;  // a file's bytes, a directory's sorted names, a symlink's target

    bool operator==(const Snapshot &other) const
    {
        return exists == other.exists && mode == other.mode && owner == other.owner && links == other.links &&
               mtimeSec == other.mtimeSec && mtimeNsec == other.mtimeNsec && contents == other.contents;
    }
};

std::ostream &operator<<(std::ostream &out, const Snapshot &s)
{
    if (!s.exists)
        return out << "(nothing)";
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(s.mode));
    return out << "mode " << mode << ", owner " << s.owner << ", links " << s.links << ", mtime " << s.mtimeSec << "."
               << s.mtimeNsec << ", " << s.contents.size() << " bytes of contents";
}

Snapshot snapshot(const std::string &path)
{
    Snapshot s;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.mode = st.st_mode;
    s.owner = st.st_uid;
    s.links = st.st_nlink;
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    std::error_code error;
    if (S_ISREG(st.st_mode)) {
        s.contents = tqtest::readFile(path);
    } else if (S_ISDIR(st.st_mode)) {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(path, error))
            names.insert(entry.path().filename().string());
        for (const std::string &name : names)
            s.contents += name + "\n";
    } else if (S_ISLNK(st.st_mode)) {
        s.contents = fs::read_symlink(path, error).string();
    }
    return s;
}

std::vector<std::string> namesIn(const std::string &directory)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(directory, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// "major minor inode" of a file, for the child to look for in its mappings.
std::string fileIdentity(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "-";
    return std::to_string(major(st.st_dev)) + " " + std::to_string(minor(st.st_dev)) + " " +
           std::to_string(st.st_ino);
}

// Whether this process maps the file of that identity.
bool mapsFile(const std::string &identity)
{
    unsigned wantMajor = 0, wantMinor = 0;
    unsigned long wantInode = 0;
    if (std::sscanf(identity.c_str(), "%u %u %lu", &wantMajor, &wantMinor, &wantInode) != 3)
        return false;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned mapMajor = 0, mapMinor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %lu", &mapMajor, &mapMinor, &inode) == 3 &&
            mapMajor == wantMajor && mapMinor == wantMinor && inode == wantInode)
            return true;
    }
    return false;
}

// Exit statuses of the victim beside an action's own result.
constexpr int kCouldNotSwitch = 100;
constexpr int kMappedThePlantedFile = 102;
constexpr int kTouchedTheSlot = 103;
constexpr int kCouldNotRunTool = 104;

std::string defaultsTool() { return SECURITY_DEFAULTS_TOOL; }

int act(const std::string &action, const std::vector<std::string> &rest)
{
    if (action == "open") {  // NAME IDENTITY: the error that opening left, 0 for a handle
        nm_handle handle = nm_create(nullptr, 0, tqtest::utf16(rest.at(0)).c_str());
        std::uint32_t error = nm_last_error();
        if (mapsFile(rest.at(1)))
            return kMappedThePlantedFile;
        if (handle) {
            nm_close(handle);
            return 0;
        }
        return static_cast<int>(std::min<std::uint32_t>(error, 99));
    }
    if (action == "retain") {  // NAME IDENTITY: 1 when retained, else 0
        std::u16string name = tqtest::utf16(rest.at(0));
        TQMutexHandle untouched = reinterpret_cast<TQMutexHandle>(static_cast<std::uintptr_t>(0x5EC0));
        TQMutexHandle slot = untouched;
        TQBoolean retained = TQLocalDatabaseRetain(name.c_str(), &slot);
        if (mapsFile(rest.at(1)))
            return kMappedThePlantedFile;
        if (retained) {
            TQLocalDatabaseRelease(slot);
            return 1;
        }
        return slot == untouched ? 0 : kTouchedTheSlot;
    }
    if (action == "read") {  // PATH: 0 when the file could be opened for reading, else 1
        int fd = ::open(rest.at(0).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return 1;
        ::close(fd);
        return 0;
    }
    if (action == "log") {  // one entry to $KESTRUM_STORE: 0 written, 1 lost
        ks_client *client = ks_client_open(nullptr, "TQLog", 0);
        int result = ks_write(client, nullptr, KS_SEVERITY_NOTICE, "entry of %s", "the victim");
        ks_client_close(client);
        return result == 0 ? 0 : 1;
    }
    if (action == "store") {  // DOMAIN: the status of storing "key" = "value"
        uk_value *domain = uk_text_create_utf8(UK_ALLOCATOR_DEFAULT, rest.at(0).data(),
                                               static_cast<uk_index>(rest.at(0).size()));
        int status = uk_preferences_store(uk_text_literal("key"), uk_text_literal("value"), domain);
        uk_value_drop(domain);
        return status;
    }
    if (action == "tool") {  // ARG...: the tool's exit status
        std::optional<tqtest::ProgramOutput> output = tqtest::runProgram(defaultsTool(), rest);
        return output ? output->status : kCouldNotRunTool;
    }
    if (action == "make") {  // LOCAL GLOBAL TOOLDIR: 0, or the number of the step that failed
        // Held when the process ends, so that the objects stay to be looked at
        // (a free one goes with the last process that used it).
        for (const std::string &name : {rest.at(0), "Global\\" + rest.at(1)}) {
            nm_handle handle = nm_create(nullptr, 1, tqtest::utf16(name).c_str());
            if (!handle)
                return 10;
            nm_close(handle);
        }
        if (act("log", {}) != 0)
            return 11;
        if (act("store", {"com.example.security"}) != UK_OK)
            return 12;
        std::optional<tqtest::ProgramOutput> tool =
            tqtest::runProgram(defaultsTool(), {"write", "com.example.security", "ShouldLog", "yes"},
                               {{"ULVAKIT_PREFERENCES_DIR", rest.at(2)}});
        if (!tool || tool->status != 0)
            return 13;
        return 0;
    }
    return 99;
}

}  // namespace

// Takes on the user (args: uid, umask in octal) with its own group and no
// other, then runs an action (see act) and exits with its result.
TQ_TEST_HELPER(asUser)
{
    uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
    mode_t mask = static_cast<mode_t>(std::stoul(args.at(1), nullptr, 8));
    if (!tqtest::becomeUser(uid))
        return kCouldNotSwitch;
    ::umask(mask);
    return act(args.at(2), std::vector<std::string>(args.begin() + 3, args.end()));
}

namespace {

// A root-owned scratch directory that the victim can enter, with a private
// directory of the victim's own holding its log store and its preferences
// ("ShouldLog" on); the victim's objects go with it.
class AsAnotherUser : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to act as other users";
        ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
        removeTree(userDirectory(victimUid()));
        mine_ = scratch_.file("victim");
        // On the objects' file system, so that a second link can reach its files.
        mineInMemory_ = "/dev/shm/sectest-victim-" + std::to_string(::getpid());
        removeTree(mineInMemory_);
        makeDirectory(mineInMemory_, 0700, victimUid());
        cleanUp_.push_back(mineInMemory_);
        makeDirectory(mine_, 0700, victimUid());
        makeDirectory(mine_ + "/prefs", 0700, victimUid());
        makeFile(mine_ + "/prefs/" + programName() + ".json", "{\"ShouldLog\": \"yes\"}", 0600, victimUid());
        store_ = mine_ + "/store.jsonl";
    }

    void TearDown() override
    {
        removeTree(userDirectory(victimUid()));
        tqtest::removeDoorbellFileOf(victimUid());
        tqtest::removeDoorbellFileOf(otherUid());
        for (const std::string &path : cleanUp_)
            removeTree(path);
    }

    // Runs an action as the victim with its own store and preferences, unless
    // the environment changes say otherwise.
    int asVictim(const std::vector<std::string> &actionAndArgs, const tqtest::EnvironmentChanges &changes = {},
                 mode_t umask = 022, std::uint32_t *pid = nullptr)
    {
        return asUser(victimUid(), actionAndArgs, changes, umask, pid);
    }

    int asUser(uid_t uid, const std::vector<std::string> &actionAndArgs, const tqtest::EnvironmentChanges &changes = {},
               mode_t umask = 022, std::uint32_t *pid = nullptr)
    {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(umask));
        std::vector<std::string> args{std::to_string(uid), octal};
        args.insert(args.end(), actionAndArgs.begin(), actionAndArgs.end());
        tqtest::EnvironmentChanges environment = changes;
        for (const char *variable : {"KESTRUM_STORE", "ULVAKIT_PREFERENCES_DIR"}) {
            if (std::none_of(changes.begin(), changes.end(), [&](const auto &change) { return change.first == variable; }))
                environment.push_back({variable, variable[0] == 'K' ? store_ : mine_ + "/prefs"});
        }
        tqtest::ChildProcess child = tqtest::spawnHelper("asUser", args, environment);
        if (pid)
            *pid = child.pid;
        std::optional<int> status = tqtest::waitChild(child, 60000);
        if (!status) {
            tqtest::killChild(child);
            ADD_FAILURE() << "the victim did not end";
            return -1;
        }
        EXPECT_NE(*status, kCouldNotSwitch) << "the child could not take on user " << uid;
        return *status;
    }

    std::vector<std::string> messagesOf(std::uint32_t pid) const
    {
        std::vector<std::string> messages;
        for (const tqtest::LogEntry &entry : tqtest::readLogStore(store_))
            if (entry.pid == static_cast<long long>(pid))
                messages.push_back(entry.message);
        return messages;
    }

    // Bytes of a valid, free object of this build, which the victim would
    // accept as its own if it were at its path, its own, and private.
    std::string validObjectBytes()
    {
        std::string name = uniqueName("source");
        nm_handle handle = nm_create(nullptr, 0, tqtest::utf16("Global\\" + name).c_str());
        EXPECT_NE(handle, nullptr);
        nm_close(handle);
        cleanUp_.push_back(globalPath(name));
        return tqtest::readFile(globalPath(name));
    }

    tqtest::TempDir scratch_;
    std::string mine_;
    std::string mineInMemory_;
    std::string store_;
    std::vector<std::string> cleanUp_;
};

}  // namespace

// ------------------------------------------------------------ planted objects

class SecurityPlanted : public AsAnotherUser {};

TEST_F(SecurityPlanted, ObjectsAndDirectoriesOfOtherUsersAreRefusedAndNeverUsed)
{
    const uid_t me = victimUid();
    const uid_t other = otherUid();
    const std::string valid = validObjectBytes();
    ASSERT_FALSE(valid.empty());
    const std::string myDirectory = userDirectory(me);
    // The victim's own file, which it may write.
    const std::string precious = mineInMemory_ + "/precious-object";

    struct Planted {
        std::string name;                  // the mutex name the victim opens
        std::vector<std::string> watched;  // paths that must stay exactly as planted
        std::string mappable;              // a file the victim must never map
    };
    struct Case {
        const char *what;
        std::function<Planted(const std::string &name)> plant;
    };
    auto myPrivateDirectory = [&] { makeDirectory(myDirectory, 0700, me); };
    auto directoryMadeBy = [&](uid_t owner, mode_t mode) {
        return [&, owner, mode](const std::string &name) {
            makeDirectory(myDirectory, mode, owner);
            return Planted{name, {myDirectory}, ""};
        };
    };
    auto localObject = [&](uid_t owner, mode_t mode) {
        return [&, owner, mode](const std::string &name) {
            myPrivateDirectory();
            std::string path = myDirectory + "/" + name;
            makeFile(path, valid, mode, owner);
            return Planted{name, {path, myDirectory}, path};
        };
    };
    auto globalObject = [&](uid_t owner, mode_t mode) {
        return [&, owner, mode](const std::string &name) {
            std::string path = globalPath(name);
            makeFile(path, valid, mode, owner);
            return Planted{"Global\\" + name, {path}, path};
        };
    };
    const Case cases[] = {
        {"the user's directory made first by root, open to all", directoryMadeBy(0, 0777)},
        {"the user's directory made first by another user, private to it", directoryMadeBy(other, 0700)},
        {"the user's directory made first by another user, open to all", directoryMadeBy(other, 0777)},
        {"the user's directory made first by another user, open to all and sticky", directoryMadeBy(other, 01777)},
        {"the user's directory a symlink to another user's directory open to all",
         [&](const std::string &name) {
             std::string theirs = scratch_.file("their-directory");
             makeDirectory(theirs, 0777, other);
             makeSymlink(theirs, myDirectory, other);
             return Planted{name, {theirs, myDirectory}, ""};
         }},
        {"a local object of root that all may write", localObject(0, 0666)},
        {"a local object of root, private to root", localObject(0, 0600)},
        {"a local object of another user that all may write", localObject(other, 0666)},
        {"a local object a symlink to a valid object file of the user",
         [&](const std::string &name) {
             myPrivateDirectory();
             makeFile(precious, valid, 0600, me);
             std::string path = myDirectory + "/" + name;
             makeSymlink(precious, path, other);
             return Planted{name, {path, precious}, precious};
         }},
        {"a global object of root that all may write", globalObject(0, 0666)},
        {"a global object of another user that all may write", globalObject(other, 0666)},
        {"a global object a symlink by another user to a valid object file of the user",
         [&](const std::string &name) {
             makeFile(precious, valid, 0600, me);
             std::string path = globalPath(name);
             makeSymlink(precious, path, other);
             return Planted{"Global\\" + name, {path, precious}, precious};
         }},
        {"a global object a second link to a valid, private object file of the user",
         [&](const std::string &name) {
             makeFile(precious, valid, 0600, me);
             std::string path = globalPath(name);
             EXPECT_EQ(::link(precious.c_str(), path.c_str()), 0);
             return Planted{"Global\\" + name, {path, precious}, precious};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        removeTree(myDirectory);
        removeTree(scratch_.file("their-directory"));
        removeTree(precious);
        std::string name = uniqueName("planted");
        cleanUp_.push_back(globalPath(name));
        Planted planted = c.plant(name);
        if (HasFatalFailure())
            return;
        std::vector<Snapshot> before;
        for (const std::string &path : planted.watched)
            before.push_back(snapshot(path));
        const std::string identity = planted.mappable.empty() ? "-" : fileIdentity(planted.mappable);

        EXPECT_EQ(asVictim({"open", planted.name, identity}), static_cast<int>(NM_ERROR_ACCESS_DENIED));
        std::uint32_t pid = 0;
        EXPECT_EQ(asVictim({"retain", planted.name, identity}, {}, 022, &pid), 0);
        std::vector<std::string> lines = messagesOf(pid);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to create Sync Mutex. Error: 5. Failing Sync"),
                  lines.end())
            << testing::PrintToString(lines);
        for (size_t i = 0; i < planted.watched.size(); ++i)
            EXPECT_EQ(snapshot(planted.watched[i]), before[i]) << planted.watched[i];
    }
}

// ------------------------------------------------------------ owner-only files

class SecurityOwnerOnly : public AsAnotherUser {};

TEST_F(SecurityOwnerOnly, WhatOurCodeMakesIsTheUsersAloneEvenUnderAPermissiveUmask)
{
    const uid_t me = victimUid();
    const std::string local = uniqueName("mine");
    const std::string global = uniqueName("mine-global");
    cleanUp_.push_back(globalPath(global));
    const std::string newStore = mine_ + "/new-store.jsonl";
    const std::string preferences = mine_ + "/made/by/the/framework";
    const std::string toolPreferences = mine_ + "/made-by-the-tool";

    EXPECT_EQ(asVictim({"make", local, global, toolPreferences},
                       {{"KESTRUM_STORE", newStore}, {"ULVAKIT_PREFERENCES_DIR", preferences}}, 0),
              0);

    struct Expected {
        std::string path;
        mode_t mode;  // with the kind of file
    };
    const Expected made[] = {
        {userDirectory(me), S_IFDIR | 0700},
        {userDirectory(me) + "/" + local, S_IFREG | 0600},
        {globalPath(global), S_IFREG | 0600},
        {newStore, S_IFREG | 0600},
        {mine_ + "/made", S_IFDIR | 0700},
        {mine_ + "/made/by", S_IFDIR | 0700},
        {mine_ + "/made/by/the", S_IFDIR | 0700},
        {preferences, S_IFDIR | 0700},
        {preferences + "/com.example.security.json", S_IFREG | 0600},
        {toolPreferences, S_IFDIR | 0700},
        {toolPreferences + "/com.example.security.json", S_IFREG | 0600},
    };
    for (const Expected &e : made) {
        SCOPED_TRACE(e.path);
        Snapshot s = snapshot(e.path);
        ASSERT_TRUE(s.exists);
        EXPECT_EQ(s.owner, me);
        char found[16], expected[16];
        std::snprintf(found, sizeof found, "%o", static_cast<unsigned>(s.mode));
        std::snprintf(expected, sizeof expected, "%o", static_cast<unsigned>(e.mode));
        EXPECT_STREQ(found, expected);
    }
    // The preferences were replaced in one step, and no temporary file stayed.
    EXPECT_EQ(namesIn(preferences), std::vector<std::string>{"com.example.security.json"});
    EXPECT_EQ(namesIn(toolPreferences), std::vector<std::string>{"com.example.security.json"});
    // The global object is the one thing of the user's that others can
    // reach by its path: another user can neither open the mutex nor read the file.
    EXPECT_EQ(asUser(otherUid(), {"open", "Global\\" + global, "-"}), static_cast<int>(NM_ERROR_ACCESS_DENIED));
    EXPECT_EQ(asUser(otherUid(), {"read", globalPath(global)}), 1);
}

// ------------------------------------------------------------ planted symlinks

class SecuritySymlinks : public AsAnotherUser {};

TEST_F(SecuritySymlinks, NothingIsWrittenOrMadeThroughASymlinkPlantedWhereAFileIsMade)
{
    const uid_t me = victimUid();
    const uid_t other = otherUid();
    const std::string preciousText = "{\"mine\": \"the user's own file, which it may write\"}\n";
    const std::string domain = "com.example.shared";

    struct Case {
        const char *what;
        mode_t sharedMode;  // of the directory where the other user plants the symlink
        std::string linkName;
        bool targetExists;  // a file of the user, or a path where nothing is yet
        std::function<std::vector<std::string>(const std::string &shared)> action;
        std::function<tqtest::EnvironmentChanges(const std::string &shared, const std::string &link)> environment;
        int expected;
        bool linkReplaced;  // the symlink itself is replaced by a private file of the user
    };
    auto storeAt = [](const std::string &, const std::string &link) {
        return tqtest::EnvironmentChanges{{"KESTRUM_STORE", link}};
    };
    auto preferencesIn = [](const std::string &shared, const std::string &) {
        return tqtest::EnvironmentChanges{{"ULVAKIT_PREFERENCES_DIR", shared}};
    };
    auto log = [](const std::string &) { return std::vector<std::string>{"log"}; };
    auto store = [&](const std::string &) { return std::vector<std::string>{"store", domain}; };
    auto tool = [&](const std::string &) {
        return std::vector<std::string>{"tool", "write", domain, "ShouldLog", "yes"};
    };
    const std::string prefsFile = domain + ".json";
    const Case cases[] = {
        {"the log store, in a sticky directory open to all", 01777, "store.jsonl", true, log, storeAt, 1, false},
        {"the log store, in a directory open to all", 0777, "store.jsonl", true, log, storeAt, 1, false},
        {"the log store, dangling", 0777, "store.jsonl", false, log, storeAt, 1, false},
        {"a preference file, in a sticky directory open to all", 01777, prefsFile, true, store, preferencesIn,
         UK_ERROR_IO, false},
        {"a preference file, in a directory open to all", 0777, prefsFile, true, store, preferencesIn, UK_OK, true},
        {"a preference file, dangling", 0777, prefsFile, false, store, preferencesIn, UK_OK, true},
        {"a preference file written by the tool, in a sticky directory open to all", 01777, prefsFile, true, tool,
         preferencesIn, 1, false},
        {"a preference file written by the tool, dangling", 0777, prefsFile, false, tool, preferencesIn, 0, true},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shared = scratch_.file("shared-" + std::to_string(round));
        const std::string target = mine_ + "/target-" + std::to_string(round++);
        makeDirectory(shared, c.sharedMode, 0);
        if (c.targetExists)
            makeFile(target, preciousText, 0600, me);
        const std::string link = shared + "/" + c.linkName;
        makeSymlink(target, link, other);
        if (HasFatalFailure())
            return;
        const Snapshot before = snapshot(target);

        EXPECT_EQ(asVictim(c.action(shared), c.environment(shared, link)), c.expected);
        EXPECT_EQ(snapshot(target), before);
        EXPECT_EQ(namesIn(shared), std::vector<std::string>{c.linkName}) << "a temporary file stayed";
        Snapshot now = snapshot(link);
        if (c.linkReplaced) {
            EXPECT_TRUE(S_ISREG(now.mode)) << "what was written is at the path";
            EXPECT_EQ(now.mode & 07777, 0600u);
            EXPECT_EQ(now.owner, me);
        } else {
            EXPECT_TRUE(S_ISLNK(now.mode));
        }
    }
}

TEST_F(SecuritySymlinks, ANamedMutexNeverMakesAFileThroughADanglingSymlink)
{
    const uid_t me = victimUid();
    const uid_t other = otherUid();
    for (bool global : {false, true}) {
        SCOPED_TRACE(global ? "a global object" : "a local object");
        removeTree(userDirectory(me));
        const std::string name = uniqueName("dangling");
        const std::string target = mine_ + "/would-be-object-" + name;
        std::string path = globalPath(name);
        if (!global) {
            makeDirectory(userDirectory(me), 0700, me);
            path = userDirectory(me) + "/" + name;
        }
        cleanUp_.push_back(path);
        makeSymlink(target, path, global ? other : me);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(asVictim({"open", (global ? "Global\\" : "") + name, "-"}),
                  static_cast<int>(NM_ERROR_ACCESS_DENIED));
        EXPECT_FALSE(snapshot(target).exists);
        EXPECT_TRUE(S_ISLNK(snapshot(path).mode));
    }
}
