#pragma once
// How the benchmarks print a figure taken over several runs: its median, and its ratios as
// min / median / max, since one run on a shared machine says little.

#include <string>
#include <vector>

namespace bench {

// 0 for no values.
double Median(std::vector<double> values);

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

Spread SpreadOf(const std::vector<double>& values);

// "min / median / max" with two decimals, "-" for no values.
std::string SpreadText(const std::vector<double>& values);

}  // namespace bench
