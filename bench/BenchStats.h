// This file declares what every benchmark program shares: the summary of a set
// of samples, the loop that samples until the median settles, and the JSON
// the programs print for the report.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// A JSON object built field by field (nlohmann-json, in the order the
// fields are given); the programs print one each.
struct Json {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    template <class Value>
    Json &field(const std::string &key, const Value &v)
    {
        value[key] = v;
        return *this;
    }
    Json &field(const std::string &key, const Json &object)
    {
        value[key] = object.value;
        return *this;
    }
    Json &field(const std::string &key, const Summary &summary);
    // Not-a-number and infinities are written as null, text that is not
    // UTF-8 with replacement characters.
    std::string str() const { return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }
};

}  // namespace tqbench
