// tqstress: the lock under load and under a storm of killed processes. One
// program is the driver of a run and, started again with a worker's word, each
// of its workers.
#include <cstdio>
#include <string>
#include <vector>

#include "Stress.h"

namespace {

const char kUsage[] =
    "usage: tqstress counter [--processes N] [--cycles M] [--unlocked] [--log yes|no] [--deadline S] [--keep]\n"
    "       tqstress storm [--processes N] [--kills K] [--max-gap-us G] [--seed X] [--deadline S]\n"
    "                      [--stop-bound-ms B] [--keep]\n"
    "Runs one driver; prints its figures as \"key: value\" lines and exits 0 when every check held,\n"
    "1 when one failed, 2 on a usage error.\n";

int runDriver(const std::string &word, const tqstress::Options &options)
{
    if (word == "counter")
        return tqstress::runCounter(options);
    if (word == "storm")
        return tqstress::runStorm(options);
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    // Every argument is ASCII (numbers, generated names and temporary paths),
    // so the narrow argv serves on Windows too.
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string &word = args[1];
    std::vector<std::string> rest(args.begin() + 2, args.end());
    if (word == "counter-worker")
        return tqstress::counterWorker(rest);
    if (word == "storm-worker")
        return tqstress::stormWorker(rest);
    if (word == "probe")
        return tqstress::probeWorker(rest);
    if (word == "-h" || word == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return runDriver(word, tqstress::Options(args, 2));
}
