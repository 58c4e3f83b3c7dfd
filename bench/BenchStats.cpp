// This file contains the statistics and the JSON shared by the benchmark
// programs of both platforms.
#include "BenchStats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tqbench {

// Reduces timing samples to medians, percentiles and extremes, and repeats a measurement until its
// median settles. sampleUntilStable collects the samples of all rounds in one vector, compares the
// median after each round with the one before, and hands the whole set to summarize. Json then
// turns the summary into a nested object.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Ten values at 0.99 give rank 10 and index 9, the largest. A fraction of 0 gives the first
    // value, and one above 1 is held to the last.
    double rank = std::ceil(fraction * static_cast<double>(values.size()));
    std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

double median(const std::vector<double> &values)
{
    if (values.empty())
        return 0;
    std::vector<double> sorted(values);
    std::sort(sorted.begin(), sorted.end());
    std::size_t middle = sorted.size() / 2;
    // An even count averages the two middle values: 1, 2, 4, 10 gives 3.
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

Summary summarize(const std::vector<double> &values)
{
    Summary summary;
    summary.count = values.size();
    if (values.empty())
        return summary;
    summary.median = median(values);
    summary.p99 = percentile(values, 0.99);
    summary.min = *std::min_element(values.begin(), values.end());
    summary.max = *std::max_element(values.begin(), values.end());
    return summary;
}

double monotonicSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Summary sampleUntilStable(const std::function<void(std::vector<double> &)> &round, const StabilityRule &rule)
{
    std::vector<double> samples;
    double start = monotonicSeconds();
    // The negative start keeps the first round from counting as settled, as there is nothing to
    // compare it with.
    double previous = -1;
    int settled = 0;
    int rounds = 0;
    bool stable = false;
    for (;;) {
        round(samples);
        ++rounds;
        double current = median(samples);
        if (previous > 0 && std::fabs(current - previous) <= rule.tolerance * previous)
            ++settled;
        else
            settled = 0;
        previous = current;
        // With the default rule, rounds 2 and 3 can be the two settled ones, so three rounds are
        // the least.
        if (rounds >= rule.minRounds && settled >= rule.settledRounds) {
            stable = true;
            break;
        }
        // Checked only after a round, so at least one runs and a slow one may overrun the bound.
        if (monotonicSeconds() - start >= rule.maxSeconds)
            break;
    }
    Summary summary = summarize(samples);
    summary.rounds = rounds;
    summary.stable = stable;
    summary.seconds = monotonicSeconds() - start;
    return summary;
}

Json &Json::field(const std::string &key, const Summary &summary)
{
    Json object;
    object.field("median", summary.median)
        .field("p99", summary.p99)
        .field("min", summary.min)
        .field("max", summary.max)
        .field("count", summary.count)
        .field("rounds", summary.rounds)
        .field("stable", summary.stable)
        .field("seconds", summary.seconds);
    return field(key, object);
}

}  // namespace tqbench
