// Median: the middle of a series in any order, the mean of the two middle values for an even
// count, and NaN for an empty one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "rtl/Statistics.h"

namespace {

struct MedianRow {
  const char* name;
  std::vector<double> values;
  double median;
};
std::ostream& operator<<(std::ostream& os, const MedianRow& row) {
  return os << row.name;
}

class Medians : public testing::TestWithParam<MedianRow> {};

TEST_P(Medians, AreTheMiddleOfTheValuesInOrder) {
  EXPECT_EQ(Median(GetParam().values), GetParam().median);
}

constexpr double kLargest = std::numeric_limits<double>::max();

INSTANTIATE_TEST_SUITE_P(
    Rows, Medians,
    testing::Values(MedianRow{"OneValue", {95'831.25}, 95'831.25},
                    MedianRow{"OddCountUnordered", {7.0, -2.0, 30.0, 1.5, 4.0}, 4.0},
                    MedianRow{"EvenCountTakesTheMeanOfTheMiddleTwo", {9.0, 1.0, 4.0, 2.0}, 3.0},
                    MedianRow{"TwoValues", {21.5, 20.0}, 20.75},
                    MedianRow{"RepeatedMiddle", {5.0, 1.0, 5.0, 9.0}, 5.0},
                    MedianRow{"EvenCountNearTheLimitDoesNotOverflow",
                              {kLargest, kLargest, 0.0, kLargest},
                              kLargest}),
    [](const testing::TestParamInfo<MedianRow>& row) { return std::string(row.param.name); });

TEST(Medians, OfNoValuesIsNaN) {
  EXPECT_TRUE(std::isnan(Median({})));
}

}  // namespace
