// Test support shared by every test executable: child processes made by
// re-running the test binary as a helper, temporary directories, environment
// and file helpers. Works the same natively and under Wine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tqtest {

// Whether the tests are built for Windows (and run under Wine).
constexpr bool kWindows =
#if defined(_WIN32)
    true;
#else
    false;
#endif

// A helper is a named function of the test binary that a child process runs
// instead of the tests: `testbinary --tq-helper NAME ARG...`. Its result is
// the child's exit status.
using HelperFunction = std::function<int(const std::vector<std::string> &args)>;
bool registerHelper(const char *name, HelperFunction function);

#define TQ_TEST_HELPER(name)                                                                   \
    static int tqHelper_##name(const std::vector<std::string> &args);                         \
    static const bool tqHelperRegistered_##name = ::tqtest::registerHelper(#name, tqHelper_##name); \
    static int tqHelper_##name([[maybe_unused]] const std::vector<std::string> &args)

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildProcess {
    std::intptr_t handle = 0;  // pid on Linux, process HANDLE on Windows
    std::uint32_t pid = 0;
    bool running = false;
};

// The path of the running executable.
std::string executablePath();
// This process's id.
std::uint32_t currentProcessId();
// The calling thread's id: the kernel's thread id on Linux, the thread id on Windows.
std::uint32_t currentThreadId();
// Copies the running executable into dir (on Windows with the DLLs beside it,
// so that the copy runs there) and returns the copy's path.
std::string copyExecutableTo(const std::string &dir);
// Starts the test binary again running helper `name` with `args`.
ChildProcess spawnHelper(const std::string &name, const std::vector<std::string> &args = {},
                         const EnvironmentChanges &environment = {});
// Starts `program` (a copy of the test binary) running helper `name`.
ChildProcess spawnHelperFrom(const std::string &program, const std::string &name,
                             const std::vector<std::string> &args = {}, const EnvironmentChanges &environment = {});
// Starts any program (no shell, no PATH search: `program` is a path).
ChildProcess spawnProgram(const std::string &program, const std::vector<std::string> &args,
                          const EnvironmentChanges &environment = {});
// Runs any program to its end with its standard output and error captured;
// nullopt when it could not start or had not ended after timeoutMs (then it is killed).
struct ProgramOutput {
    int status = -1;
    std::string out;
    std::string err;
};
std::optional<ProgramOutput> runProgram(const std::string &program, const std::vector<std::string> &args,
                                        const EnvironmentChanges &environment = {}, int timeoutMs = 60000);
// Waits for the child to end and returns its exit status (128 + N after signal
// N on Linux); nullopt when timeoutMs passed first (the child keeps running).
std::optional<int> waitChild(ChildProcess &child, int timeoutMs = 60000);
// Ends the child at once, without letting it clean up (SIGKILL / TerminateProcess).
void killChild(ChildProcess &child);

// A fresh directory under the system's temporary directory, removed by its destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

// Sets (value) or removes (nullopt) a variable of this process's environment.
void setEnvironment(const std::string &name, const std::optional<std::string> &value);
// Sets variables for the lifetime of the object and restores them afterwards.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const EnvironmentChanges &changes);
    ~ScopedEnvironment();

private:
    EnvironmentChanges saved_;
};
std::optional<std::string> getEnvironment(const std::string &name);

bool fileExists(const std::string &path);
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &contents);
// The file's lines without their line ends; none when it does not exist.
std::vector<std::string> readLines(const std::string &path);
// Polls (every few milliseconds) until the file exists; false after timeoutMs.
bool waitForFile(const std::string &path, int timeoutMs = 30000);
void sleepMs(int milliseconds);
// Monotonic milliseconds since an arbitrary start.
std::int64_t monotonicMs();
// The step of the coarse clock that the library and tqlock time their waits
// by, in whole milliseconds: a wait they measure may differ from the same
// wait measured with monotonicMs by up to this much, either way.
std::int64_t coarseTickMs();

// A token for this run of the tests, the same in every helper it starts
// (TQTEST_RUN in the environment): names made with it can be found afterwards.
std::string runToken();
// The named-mutex objects, local and global, whose file names contain marker
// (a run's token, or a name of its own), of every user whose objects this
// process can see: users made up for a test make them too, and theirs would
// otherwise stay, seen by everyone when global. Linux keeps objects in
// /dev/shm until removed; Windows destroys them with their last handle, so
// there are none to find there.
std::vector<std::string> namedMutexObjectsMarked(const std::string &marker);
// Removes those objects (as root, other users' too).
void removeNamedMutexObjects(const std::string &marker);
// Removes them when it goes, however the test that made them ends: for a test
// that makes objects as a user made up for it.
class NamedMutexObjectsRemoval {
public:
    explicit NamedMutexObjectsRemoval(std::string marker) : marker_(std::move(marker)) {}
    ~NamedMutexObjectsRemoval() { removeNamedMutexObjects(marker_); }
    NamedMutexObjectsRemoval(const NamedMutexObjectsRemoval &) = delete;
    NamedMutexObjectsRemoval &operator=(const NamedMutexObjectsRemoval &) = delete;

private:
    std::string marker_;
};
// The log client's doorbell file of the user uid (Linux: it lives in
// /dev/shm, one per user that has logged, until removed), and its removal,
// for tests that log as users made up for the test.
std::string doorbellFileOf(unsigned uid);
void removeDoorbellFileOf(unsigned uid);

// Makes this process the user and group id for good, with no other group
// (Linux, as root): true when it is that user now. It stays dumpable, so that
// it can still read its own /proc entries (its executable, and so its
// bundle) and a sanitizer's leak checker can inspect it. False on Windows.
bool becomeUser(unsigned id);

// UTF-8 and UTF-16 conversions for test data (no validation beyond what they need).
std::u16string utf16(const std::string &utf8);
std::string utf8(const std::u16string &utf16);

}  // namespace tqtest
