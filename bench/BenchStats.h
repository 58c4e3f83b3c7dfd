// This file declares what every benchmark program shares: the summary of a set
// of samples, the loop that samples until the median settles, and the JSON
// text the programs print for the report.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace tqbench {

// Samples in nanoseconds unless a measurement says otherwise.
struct Summary {
    double median = 0;
    double p99 = 0;
    double min = 0;
    double max = 0;
    std::size_t count = 0;
    int rounds = 0;          // rounds of sampling it took
    bool stable = false;     // the median settled before the time bound
    double seconds = 0;      // time spent sampling
};

// Nearest-rank percentile (fraction 0..1) of the values; 0 when there are none.
double percentile(std::vector<double> values, double fraction);
double median(const std::vector<double> &values);
Summary summarize(const std::vector<double> &values);

struct StabilityRule {
    double maxSeconds = 4.0;   // the bound: sampling stops here whatever the median does
    double tolerance = 0.01;   // relative movement of the median that counts as settled
    int minRounds = 3;
    int settledRounds = 2;     // consecutive settled rounds needed
};

// Calls round, which appends new samples, until the median of all samples
// moved less than the tolerance over the last settledRounds rounds, or the
// time bound passed.
Summary sampleUntilStable(const std::function<void(std::vector<double> &)> &round, const StabilityRule &rule = {});

// Seconds on the monotonic clock since an arbitrary start.
double monotonicSeconds();

// A JSON object built field by field; the programs print one each.
struct Json {
    std::string text;
    Json &field(const std::string &key, double value);
    Json &field(const std::string &key, long long value);
    template <class Integer, std::enable_if_t<std::is_integral_v<Integer>, int> = 0>
    Json &field(const std::string &key, Integer value)
    {
        return field(key, static_cast<long long>(value));
    }
    Json &field(const std::string &key, bool value);
    Json &field(const std::string &key, const std::string &value);
    Json &field(const std::string &key, const char *value) { return field(key, std::string(value)); }
    Json &field(const std::string &key, const std::vector<double> &values);
    Json &field(const std::string &key, const std::vector<std::string> &values);
    Json &field(const std::string &key, const Json &object);
    Json &field(const std::string &key, const Summary &summary);
    Json &raw(const std::string &key, const std::string &jsonText);
    std::string str() const { return "{" + text + "}"; }
};

std::string jsonQuote(const std::string &text);

}  // namespace tqbench
