// The portable part of the test support: helpers, temporary directories,
// environment changes, files, the run's token; posix/ and win/ hold the
// child processes, the environment itself and the users.
#include "TestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "Names.h"
#endif

#include "TextLayer/Utf.h"

namespace fs = std::filesystem;

namespace tqtest {

// Keeps a table of helper functions by name and starts test programs with `--tq-helper NAME`, so
// that a helper runs in a process of its own, where runHelper looks the name up. The table is
// built on the first call, so it is ready even for a registration made during static
// initialization. Temporary directories and environment changes last as long as the objects that
// stand for them. runToken puts the run's token in the environment, and the named-mutex functions
// find leftovers by looking for such a marker in file names.
static std::map<std::string, HelperFunction> &helpers()
{
    static std::map<std::string, HelperFunction> table;
    return table;
}

// The constant true lets a static variable be initialized with the call, which registers the
// helper before main looks it up. A second registration under the same name replaces the first.
bool registerHelper(const char *name, HelperFunction function)
{
    helpers()[name] = std::move(function);
    return true;
}

int runHelper(const std::string &name, const std::vector<std::string> &args)
{
    auto found = helpers().find(name);
    if (found == helpers().end()) {
        std::fprintf(stderr, "no test helper named %s\n", name.c_str());
        // main returns this value, so an unknown name shows up as exit status 99.
        return 99;
    }
    return found->second(args);
}

std::u16string utf16(const std::string &text)
{
    return textlayer::utf8ToUtf16Lenient(text);
}

std::string utf8(const std::u16string &text)
{
    std::string out;
    textlayer::utf16ToUtf8(text.data(), text.size(), out, true);
    return out;
}

// Each platform's file starts program; with output paths, its standard
// output and error go to those files.
ChildProcess spawnRedirected(const std::string &program, const std::vector<std::string> &args,
                             const EnvironmentChanges &environment, const std::string *outPath,
                             const std::string *errPath);

ChildProcess spawnProgram(const std::string &program, const std::vector<std::string> &args,
                          const EnvironmentChanges &environment)
{
    return spawnRedirected(program, args, environment, nullptr, nullptr);
}

std::optional<ProgramOutput> runProgram(const std::string &program, const std::vector<std::string> &args,
                                        const EnvironmentChanges &environment, int timeoutMs)
{
    // Output goes to files, so a child that writes a lot cannot block on a full pipe while this
    // process only waits for it.
    TempDir outputs;
    std::string outPath = outputs.file("stdout");
    std::string errPath = outputs.file("stderr");
    ChildProcess child = spawnRedirected(program, args, environment, &outPath, &errPath);
    if (!child.running)
        return std::nullopt;
    std::optional<int> status = waitChild(child, timeoutMs);
    // A timeout gives nullopt, as a failed start does; a nonzero exit status still gives a
    // ProgramOutput.
    if (!status) {
        killChild(child);
        return std::nullopt;
    }
    // Both files are read while the result is built, before the destructor of outputs deletes
    // them.
    return ProgramOutput{*status, readFile(outPath), readFile(errPath)};
}

ChildProcess spawnHelperFrom(const std::string &program, const std::string &name,
                             const std::vector<std::string> &args, const EnvironmentChanges &environment)
{
    // main expects the flag first and the name second, and passes on the rest: helper "hold" with
    // {"a"} becomes `--tq-helper hold a`.
    std::vector<std::string> all{"--tq-helper", name};
    all.insert(all.end(), args.begin(), args.end());
    return spawnProgram(program, all, environment);
}

ChildProcess spawnHelper(const std::string &name, const std::vector<std::string> &args,
                         const EnvironmentChanges &environment)
{
    return spawnHelperFrom(executablePath(), name, args, environment);
}

ScopedEnvironment::ScopedEnvironment(const EnvironmentChanges &changes)
{
    for (const auto &[name, value] : changes) {
        saved_.emplace_back(name, getEnvironment(name));
        setEnvironment(name, value);
    }
}

ScopedEnvironment::~ScopedEnvironment()
{
    // Restored in reverse: if A went from 1 to 2 and then to 3, the saved values are 1 and 2, and
    // only going backwards ends at 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
        setEnvironment(it->first, it->second);
}

TempDir::TempDir()
{
    std::random_device random;
    // One draw fills the upper 32 bits and another the lower; the clock still varies the seed
    // where random_device is deterministic.
    std::mt19937_64 generator((static_cast<std::uint64_t>(random()) << 32) ^ random() ^
                              static_cast<std::uint64_t>(monotonicMs()));
    for (;;) {
        std::ostringstream name;
        name << "tqtest-" << std::hex << generator();
        fs::path candidate = fs::temp_directory_path() / name.str();
        std::error_code error;
        // create_directory returns false for a directory that already exists, so two processes
        // never share one: the loser draws another name.
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.u8string();
            return;
        }
    }
}

TempDir::~TempDir()
{
    // With an error code, remove_all reports a failure without throwing out of the destructor.
    std::error_code error;
    fs::remove_all(fs::u8path(path_), error);
}

std::string TempDir::file(const std::string &name) const
{
    return (fs::u8path(path_) / fs::u8path(name)).u8string();
}

std::string runToken()
{
    // Worked out once per process: pid 4242 at 91500 ms gives "r4242x91500". Call it before
    // starting children that should share the token, since they can only find it in an environment
    // that already holds it. An empty variable counts as unset.
    static const std::string token = [] {
        std::optional<std::string> inherited = getEnvironment("TQTEST_RUN");
        if (inherited && !inherited->empty())
            return *inherited;
        std::string made = "r" + std::to_string(currentProcessId()) + "x" + std::to_string(monotonicMs());
        setEnvironment("TQTEST_RUN", made);
        return made;
    }();
    return token;
}

std::string doorbellFileOf(unsigned uid)
{
    return "/dev/shm/kestrum-" + std::to_string(uid) + ".doorbells";
}

std::vector<std::string> namedMutexObjectsMarked(const std::string &marker)
{
    std::vector<std::string> found;
#if defined(_WIN32)
    (void)marker;
#else
    std::error_code error;
    // The prefix must start the file name, while the marker may stand anywhere in it. A directory
    // that cannot be opened yields no entries.
    auto collect = [&](const fs::path &dir, const std::string &prefix) {
        std::error_code unreadable;  // another user's directory, when this is not root
        for (const auto &entry : fs::directory_iterator(dir, unreadable)) {
            const std::string file = entry.path().filename().string();
            if (file.compare(0, prefix.size(), prefix) == 0 && file.find(marker) != std::string::npos)
                found.push_back(entry.path().string());
        }
    };
    // Every user's directory, where the named-mutex module keeps that user's
    // objects (Names.h): the directories beside this user's that are the
    // module's directory of the user who owns them.
    const fs::path users = fs::path(namedmutex::scopeDirectory(namedmutex::Scope::Local, geteuid())).parent_path();
    for (const auto &entry : fs::directory_iterator(users, error)) {
        struct stat status;
        // lstat does not follow symbolic links, so a link to a directory is passed over.
        if (lstat(entry.path().c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
            entry.path() == fs::path(namedmutex::scopeDirectory(namedmutex::Scope::Local, status.st_uid)))
            collect(entry.path(), "");
    }
    // Global objects sit beside the per-user directories, owned by whoever made them.
    collect(namedmutex::scopeDirectory(namedmutex::Scope::Global, 0), namedmutex::kGlobalFilePrefix);
#endif
    return found;
}

void removeNamedMutexObjects(const std::string &marker)
{
    // The list is complete before the first removal, so no directory is being iterated while its
    // files go.
    for (const std::string &path : namedMutexObjectsMarked(marker))
        std::remove(path.c_str());
}

bool fileExists(const std::string &path)
{
    std::error_code error;
    return fs::exists(fs::u8path(path), error);
}

// A missing file reads as an empty string, just as an empty one does.
std::string readFile(const std::string &path)
{
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void writeFile(const std::string &path, const std::string &contents)
{
    std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
    out << contents;
}

std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // getline strips only the newline, and binary mode keeps the carriage return: "a\r\nb"
        // gives "a" and "b". Blank lines are kept.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool waitForFile(const std::string &path, int timeoutMs)
{
    std::int64_t deadline = monotonicMs() + timeoutMs;
    // The file is looked for before the deadline is, so a timeout of 0 still checks once. Its
    // writer may not have finished when this returns true.
    while (!fileExists(path)) {
        if (monotonicMs() >= deadline)
            return false;
        sleepMs(5);
    }
    return true;
}

void sleepMs(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::int64_t monotonicMs()
{
    // Good only for differences and deadlines: steady_clock has no fixed epoch, but wall-clock
    // changes do not move it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t coarseTickMs()
{
#if defined(_WIN32)
    // The tick count's step: the system timer's, about 16 ms.
    return 16;
#else
    struct timespec step {};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &step) != 0)
        return 10;
    // Rounds up to whole milliseconds: 4000000 ns gives 4, and 3333333 ns also gives 4.
    const std::int64_t ms = (static_cast<std::int64_t>(step.tv_sec) * 1000000000 + step.tv_nsec + 999999) / 1000000;
    return ms > 0 ? ms : 1;
#endif
}

}  // namespace tqtest
