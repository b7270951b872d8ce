#pragma once
// Figures the benchmarks print: milliseconds of a steady-clock span, and the
// median and 95th percentile of a list of them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace kavio::bench {

using Steady = std::chrono::steady_clock;

inline double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
    double median = 0, p95 = 0;
};

inline Stats stats(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    size_t p = static_cast<size_t>(std::ceil(0.95 * v.size())) - 1;
    return {v[v.size() / 2], v[std::min(p, v.size() - 1)]};
}

}  // namespace kavio::bench
