#include "rtl/Statistics.h"

#include <algorithm>
#include <cstddef>
#include <limits>

double Median(std::vector<double> values) {
  if (values.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const std::size_t half = values.size() / 2;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(half);
  std::nth_element(values.begin(), middle, values.end());
  const double upper = *middle;
  if (values.size() % 2 != 0) {
    return upper;
  }
  const double lower = *std::max_element(values.begin(), middle);
  // Halving the difference, not the sum, so that two values near the double's limit cannot
  // overflow.
  return lower + (upper - lower) / 2.0;
}
