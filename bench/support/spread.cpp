/*
 * Reduces a series of figures to minimum, median and maximum, and prints the three as one text.
 */
#include "bench/support/spread.h"

#include <algorithm>
#include <cstdio>

namespace bench {

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5; 5, 1, 3 gives 3.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Spread SpreadOf(const std::vector<double>& values) {
    if (values.empty())
        return {};
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {*low, Median(values), *high};
}

std::string SpreadText(const std::vector<double>& values) {
    if (values.empty())
        return "-";
    const Spread s = SpreadOf(values);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", s.min, s.median, s.max);
    return text;
}

}  // namespace bench
