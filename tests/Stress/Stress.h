// What the runs of tqstress share: the command line, the run's directory with
// its preferences and log stores, the counter file, and the fresh process
// that shows the mutex free at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "TQUtilities/TQUtilities.h"
#include "TestSupport.h"

namespace tqstress {

using tqlib::Name;
using tqlib::toName;

// `--key value` pairs after the run's word; a bare `--key` is "1".
class Options {
public:
    Options(const std::vector<std::string> &args, size_t first);
    long long number(const std::string &key, long long fallback) const;
    std::string text(const std::string &key, const std::string &fallback) const;
    bool flag(const std::string &key) const;
    // False, after saying which, when a key was given that no call asked for:
    // a misspelt option must not pass silently. Asked after reading them all.
    bool allKnown() const;

private:
    std::map<std::string, std::string> values_;
    mutable std::map<std::string, bool> asked_;
};

// The directory of one run: preferences that turn logging on (or off) for
// every worker, a store file per worker process, and whatever the run keeps.
// Removed at the end unless `--keep` asked to keep it (then it is printed).
class RunDirectory {
public:
    RunDirectory(bool keep, bool logging);
    ~RunDirectory();
    RunDirectory(const RunDirectory &) = delete;
    RunDirectory &operator=(const RunDirectory &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const;
    // The environment of a worker whose log goes to store.
    tqtest::EnvironmentChanges environmentFor(const std::string &store) const;

private:
    std::string path_;
    bool keep_;
};

// A mutex name that no other run uses (its object is removed with
// tqtest::removeNamedMutexObjects).
std::string uniqueMutexName(const std::string &stem);

// The shared counter: a fixed-width decimal number at the start of a file,
// read and written back as two separate steps so that, unguarded, two
// processes that interleave lose an increment.
void createCounter(const std::string &path);
bool readCounterFile(const std::string &path, std::uint64_t &value);
std::uint64_t readCounter(std::FILE *file);
void writeCounter(std::FILE *file, std::uint64_t value);

// What a worker's store says about its cycles.
struct StoreCounts {
    long long retained = 0;
    long long released = 0;
    long long abandoned = 0;
    long long backOffs = 0;
    long long failures = 0;     // creation, wait or ceiling lines
    long long unparsable = 0;   // lines that are not whole entries, but for a torn last one
    // The last line is cut short, without its line end: a writer killed
    // inside its write (the kernel may stop a write between pages when the
    // process gets SIGKILL). Only the last line of a killed writer may be so.
    bool tornLast = false;
};
StoreCounts countStore(const std::string &store);

// Starts a fresh process that retains name once and releases it; true when
// it came at its first wait, with neither a back-off nor an abandonment.
bool mutexIsFreeForAFreshProcess(const RunDirectory &dir, const std::string &mutexName, std::string &why);

// Seconds since startMs (of tqtest::monotonicMs), for figures.
double secondsSince(std::int64_t startMs);

// The runs, each returning the program's exit status: 0 when every check
// held. Workers are this program again, started with a word of their own.
int runCounter(const Options &options);
int counterWorker(const std::vector<std::string> &args);
int probeWorker(const std::vector<std::string> &args);
int runStorm(const Options &options);
int stormWorker(const std::vector<std::string> &args);

}  // namespace tqstress
