// This file contains the figures of the store's turn: 8 processes each doing
// the cycle with logging on (two store entries a cycle, each process on a name
// of its own, so that they meet only at the store), against 8 processes
// appending the same two lines by hand (open, two writes, close, no turn);
// and one process's cycle while another holds the store's lock throughout.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>


#include "Anchors.h"
#include "BenchStats.h"

namespace {

using tqbench::Json;

const int kProcesses = 8;

struct Shared {
    std::atomic<int> ready;
    std::atomic<bool> go;
    double samples[1];  // kProcesses * cycles, in nanoseconds
};

std::string storePath;
std::string firstLine;
std::string secondLine;

bool appendByHand()
{
    int fd = open(storePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, firstLine.data(), firstLine.size()) == static_cast<ssize_t>(firstLine.size()) &&
              write(fd, secondLine.data(), secondLine.size()) == static_cast<ssize_t>(secondLine.size());
    close(fd);
    return ok;
}

// Runs kProcesses processes that each time `cycles` calls of step, all
// starting together; the samples of every call, or empty when one failed.
template <class Step>
std::vector<double> inProcesses(int cycles, Step step, double *seconds)
{
    const std::size_t count = static_cast<std::size_t>(kProcesses) * static_cast<std::size_t>(cycles);
    auto *shared = static_cast<Shared *>(tqbench::sharedSegment(sizeof(Shared) + count * sizeof(double)));
    if (shared == nullptr)
        return {};
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        if (child == 0) {
            const std::u16string name = tqbench::uniqueMutexName("storeturn", p);
            if (!tqbench::cycle(name))  // the name is known and the level resolved before timing
                _exit(1);
            ++shared->ready;
            while (!shared->go.load())
                ;
            for (int i = 0; i < cycles; ++i) {
                long long started = tqbench::monotonicNs();
                if (!step(name))
                    _exit(1);
                shared->samples[static_cast<std::size_t>(p) * cycles + i] =
                    static_cast<double>(tqbench::monotonicNs() - started);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    while (shared->ready.load() < kProcesses)
        usleep(100);
    const double started = tqbench::monotonicSeconds();
    shared->go = true;
    bool ok = true;
    for (pid_t child : children) {
        int status = 0;
        ok = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    *seconds = tqbench::monotonicSeconds() - started;
    if (!ok)
        return {};
    return std::vector<double>(shared->samples, shared->samples + count);
}

// Whether every line of the store is one whole entry; empty lines counted apart.
bool everyLineWhole(long *entries, long *emptyLines)
{
    std::string text = tqbench::readText(storePath);
    *entries = 0;
    *emptyLines = 0;
    bool whole = text.empty() || text.back() == '\n';
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (line.empty()) {
            ++*emptyLines;
            continue;
        }
        ++*entries;
        whole = whole && line.rfind("{\"time\":", 0) == 0 && line.back() == '}' &&
                line.find("{\"time\":", 1) == std::string::npos;
    }
    return whole;
}

}  // namespace

int main(int argc, char **argv)
{
    int cycles = 2000;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--cycles=", 9) == 0)
            cycles = std::atoi(argv[i] + 9);

    tqbench::LibraryRun run;
    if (!tqbench::prepareLibraryRun("storeturn", true, run)) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    const std::string &dir = run.dir;
    storePath = run.storePath;

    // The lines appended by hand are the two the library writes for one cycle.
    const std::u16string probe = tqbench::uniqueMutexName("storeturn-probe", 0);
    for (int i = 0; i < 2; ++i)
        tqbench::cycle(probe);
    std::string text = tqbench::readText(storePath);
    std::size_t last = text.rfind('\n', text.size() - 2);
    std::size_t before = last == std::string::npos ? std::string::npos : text.rfind('\n', last - 1);
    if (before == std::string::npos) {
        std::fprintf(stderr, "the library wrote no entries\n");
        return 1;
    }
    firstLine = text.substr(before + 1, last - before);
    secondLine = text.substr(last + 1);
    truncate(storePath.c_str(), 0);

    double librarySeconds = 0;
    double byHandSeconds = 0;
    std::vector<double> library =
        inProcesses(cycles, [](const std::u16string &name) { return tqbench::cycle(name); }, &librarySeconds);
    long entries = 0;
    long emptyLines = 0;
    bool whole = everyLineWhole(&entries, &emptyLines);
    truncate(storePath.c_str(), 0);
    std::vector<double> byHand =
        inProcesses(cycles, [](const std::u16string &) { return appendByHand(); }, &byHandSeconds);
    truncate(storePath.c_str(), 0);

    // Another process holds the store's lock for good: each entry waits its
    // bound and is then written without the turn.
    std::vector<double> held;
    int holder = open(storePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (holder >= 0 && flock(holder, LOCK_EX) == 0) {
        for (int i = 0; i < 20; ++i) {
            long long started = tqbench::monotonicNs();
            tqbench::cycle(probe);
            held.push_back(static_cast<double>(tqbench::monotonicNs() - started));
        }
    }
    if (holder >= 0)
        close(holder);
    long heldEntries = 0;
    long heldEmpty = 0;
    bool heldWhole = everyLineWhole(&heldEntries, &heldEmpty);

    bool ok = !library.empty() && !byHand.empty() && !held.empty();
    Json figures;
    figures.field("cycleLogging8", tqbench::summarize(library))
        .field("appendByHand8", tqbench::summarize(byHand))
        .field("cycleLoggingHeld", tqbench::summarize(held))
        .field("cycleLogging8Seconds", librarySeconds)
        .field("appendByHand8Seconds", byHandSeconds);
    Json store;
    store.field("entries", entries)
        .field("expectedEntries", 2L * kProcesses * (cycles + 1))
        .field("emptyLines", emptyLines)
        .field("whole", whole)
        .field("heldEntries", heldEntries)
        .field("heldWhole", heldWhole);
    Json out;
    out.field("program", "storeturn").field("ok", ok).field("processes", kProcesses).field("cycles", cycles);
    out.field("figures", figures).field("store", store);
    std::printf("%s\n", out.str().c_str());
    tqbench::removeTree(dir);
    return ok ? 0 : 1;
}
