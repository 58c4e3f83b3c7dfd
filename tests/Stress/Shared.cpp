// The pieces both runs of tqstress use: options, the run's directory, the
// counter file, reading a worker's store and the closing probe.
#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "LogStore.h"
#include "Stress.h"

namespace tqstress {

// Turns the command line into a map and gives the runs their shared tools. Each lookup in Options
// also notes the key it asked for, and allKnown compares those notes with what was given.
// RunDirectory writes the preferences and hands out the paths and environment through which a
// child finds them and its own store. After the workers end, countStore sorts a store's lines into
// counts, and the closing probe starts one more child whose log must match exactly.
Options::Options(const std::vector<std::string> &args, size_t first)
{
    for (size_t i = first; i < args.size(); ++i) {
        std::string key = args[i];
        if (key.rfind("--", 0) == 0)
            key = key.substr(2);
        // A word starting with two dashes is never taken as a value: --cycles 500 --keep gives
        // cycles 500 and keep 1, while -5 would pass as a value. Given twice, a key keeps its last
        // value.
        if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0)
            values_[key] = args[++i];
        else
            values_[key] = "1";
    }
}

long long Options::number(const std::string &key, long long fallback) const
{
    asked_[key] = true;
    auto found = values_.find(key);
    if (found == values_.end())
        return fallback;
    char *end = nullptr;
    long long value = std::strtoll(found->second.c_str(), &end, 10);
    // The number must use up the whole text: 20x stops at the x and falls back, and so does empty
    // text.
    if (end == found->second.c_str() || *end != 0) {
        std::fprintf(stderr, "tqstress: --%s wants a number, not \"%s\"; using %lld\n", key.c_str(),
                     found->second.c_str(), fallback);
        return fallback;
    }
    return value;
}

std::string Options::text(const std::string &key, const std::string &fallback) const
{
    asked_[key] = true;
    auto found = values_.find(key);
    return found == values_.end() ? fallback : found->second;
}

bool Options::flag(const std::string &key) const
{
    asked_[key] = true;
    // Presence alone decides; the value is not looked at.
    return values_.count(key) != 0;
}

bool Options::allKnown() const
{
    bool known = true;
    for (const auto &[key, value] : values_)
        if (!asked_.count(key)) {
            std::fprintf(stderr, "tqstress: unknown option --%s\n", key.c_str());
            known = false;
        }
    return known;
}

RunDirectory::RunDirectory(bool keep, bool logging) : keep_(keep)
{
    tqtest::TempDir made;  // only for a fresh, unique name: the directory is made again below
    path_ = made.path() + "-stress";
    std::filesystem::create_directories(std::filesystem::u8path(path_));
    // Workers are this program: its name is the preference domain they read.
    std::string program = std::filesystem::path(tqtest::executablePath()).stem().string();
    tqtest::writeFile(file(program + ".json"), logging ? "{\"ShouldLog\": \"yes\"}" : "{\"ShouldLog\": \"no\"}");
    // The closing probe always logs: its lines are what it reports.
    std::filesystem::create_directories(std::filesystem::u8path(file("probe")));
    tqtest::writeFile(file("probe/" + program + ".json"), "{\"ShouldLog\": \"yes\"}");
}

RunDirectory::~RunDirectory()
{
    if (keep_) {
        std::printf("run directory: %s\n", path_.c_str());
        return;
    }
    // Taking an error_code keeps a failed removal from throwing out of the destructor, which would
    // end the program.
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::u8path(path_), error);
}

std::string RunDirectory::file(const std::string &name) const
{
    return (std::filesystem::u8path(path_) / std::filesystem::u8path(name)).u8string();
}

tqtest::EnvironmentChanges RunDirectory::environmentFor(const std::string &store) const
{
    // Workers share the preferences but each logs to the store named here, which is what lets
    // countStore judge one worker at a time.
    return {{"ULVAKIT_PREFERENCES_DIR", path_}, {"KESTRUM_STORE", store}};
}

std::string uniqueMutexName(const std::string &stem)
{
    return "tqstress-" + stem + "-" + tqtest::runToken() + "-" + std::to_string(tqtest::currentProcessId());
}

// Twenty digits hold any 64-bit count, so every write covers the last one.
const int kCounterWidth = 20;

void createCounter(const std::string &path)
{
    tqtest::writeFile(path, std::string(kCounterWidth, '0'));
}

bool readCounterFile(const std::string &path, std::uint64_t &value)
{
    std::string text = tqtest::readFile(path);
    // Stricter than readCounter: the file must be exactly 20 characters long and the parse must
    // reach the last one, so leftovers or stray letters fail.
    if (text.size() != static_cast<size_t>(kCounterWidth))
        return false;
    char *end = nullptr;
    value = std::strtoull(text.c_str(), &end, 10);
    return end == text.c_str() + kCounterWidth;
}

std::uint64_t readCounter(std::FILE *file)
{
    char text[kCounterWidth + 1] = {};
    std::rewind(file);
    // The largest value stands for a short read, which callers must test before adding one: it
    // would wrap to 0.
    if (std::fread(text, 1, kCounterWidth, file) != static_cast<size_t>(kCounterWidth))
        return UINT64_MAX;
    return std::strtoull(text, nullptr, 10);
}

void writeCounter(std::FILE *file, std::uint64_t value)
{
    // An update stream needs a reposition between reading and writing; this one also puts the new
    // digits over the old.
    std::rewind(file);
    // Padding keeps the width: 42 becomes eighteen zeros and 42.
    std::fprintf(file, "%020" PRIu64, value);
    std::fflush(file);
}

StoreCounts countStore(const std::string &store)
{
    StoreCounts counts;
    std::vector<tqtest::LogEntry> entries = tqtest::readLogStore(store);
    // The raw text is read as well because it shows whether the last line has its line end.
    std::string text = tqtest::readFile(store);
    if (!text.empty() && text.back() != '\n' && !entries.empty() &&
        entries.back().message.rfind("<unparsable> ", 0) == 0) {
        // Taken out of the entries so that the loop does not also count it as unparsable.
        counts.tornLast = true;
        entries.pop_back();
    }
    // Lines starting with "defaults key" are ignored and whatever else matches nothing is a
    // failure, so a new log message in the library would count as one until it is named here.
    for (const tqtest::LogEntry &entry : entries) {
        const std::string &line = entry.message;
        if (line.rfind(tqlib::retainedLine(""), 0) == 0)
            ++counts.retained;
        else if (line == tqlib::kReleasedLine)
            ++counts.released;
        else if (line == tqlib::kAbandonedLine)
            ++counts.abandoned;
        else if (line.rfind("Could not acquire  mutex, backing off for ", 0) == 0)
            ++counts.backOffs;
        else if (line.rfind("<unparsable> ", 0) == 0)
            ++counts.unparsable;
        else if (line.rfind("defaults key ", 0) != 0)
            ++counts.failures;
    }
    return counts;
}

// probe NAME: retains NAME once and gives it back.
int probeWorker(const std::vector<std::string> &args)
{
    if (args.size() != 1)
        return 2;
    Name name = toName(args[0]);
    TQMutexHandle handle = nullptr;
    if (!TQLocalDatabaseRetain(name.c_str(), &handle))
        return 3;
    TQLocalDatabaseRelease(handle);
    return 0;
}

bool mutexIsFreeForAFreshProcess(const RunDirectory &dir, const std::string &mutexName, std::string &why)
{
    std::string store = dir.file("probe.jsonl");
    tqtest::ChildProcess probe = tqtest::spawnProgram(
        tqtest::executablePath(), {"probe", mutexName},
        {{"ULVAKIT_PREFERENCES_DIR", dir.file("probe")}, {"KESTRUM_STORE", store}});
    std::optional<int> status = tqtest::waitChild(probe, 60000);
    if (!status) {
        tqtest::killChild(probe);
        why = "the probe had not retained the mutex after a minute";
        return false;
    }
    if (*status != 0) {
        why = "the probe ended with status " + std::to_string(*status);
        return false;
    }
    std::vector<std::string> lines;
    for (const std::string &line : tqtest::readLogMessages(store))
        if (line.rfind("defaults key ", 0) != 0)
            lines.push_back(line);
    // Exit status 0 is not enough: a probe that backed off first or took over an abandoned mutex
    // could also end with 0, and its lines tell the difference.
    std::vector<std::string> expected{tqlib::retainedLine(mutexName), tqlib::kReleasedLine};
    if (lines != expected) {
        why = "the probe did not retain at its first wait; its lines:";
        for (const std::string &line : lines)
            why += "\n  " + line;
        return false;
    }
    return true;
}

double secondsSince(std::int64_t startMs)
{
    return static_cast<double>(tqtest::monotonicMs() - startMs) / 1000.0;
}

}  // namespace tqstress
