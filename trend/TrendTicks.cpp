#include "trend/TrendTicks.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// The first multiple of `step` at or after `value`, for any sign of `value`.
std::int64_t CeilMultiple(std::int64_t value, std::int64_t step) {
  const std::int64_t quotient = value / step;
  const std::int64_t down = quotient * step;
  return down < value ? down + step : down;
}

}  // namespace

// The ticks are counted as integer multiples of the step (k * step), never summed, so that a
// label of 0.3 is not 0.30000000000000004 and the count is exact at the range's ends.
ValueTicks RoundValueTicks(double least, double greatest, int most) {
  ValueTicks ticks;
  most = std::max(most, 2);
  if (!std::isfinite(least) || !std::isfinite(greatest) || greatest < least) {
    return ticks;
  }
  const double range = std::max(greatest - least, 1e-9);
  int power = static_cast<int>(std::floor(std::log10(range / most)));
  for (;; ++power) {
    for (const int mantissa : {1, 2, 5}) {
      const double step = mantissa * std::pow(10.0, power);
      const double firstIndex = std::ceil(least / step - 1e-9);
      const double lastIndex = std::floor(greatest / step + 1e-9);
      const double count = lastIndex - firstIndex + 1;
      if (count <= most) {
        ticks.step = step;
        ticks.first = firstIndex * step;
        ticks.count = static_cast<int>(std::max(0.0, count));
        ticks.decimals = std::max(0, -power);
        return ticks;
      }
    }
  }
}

TimeTicks RoundTimeTicks(std::int64_t from, std::int64_t to, int most,
                         std::int64_t utcOffsetMilliseconds) {
  static constexpr std::int64_t kSteps[] = {
      kSecond,  2 * kSecond, 5 * kSecond, 10 * kSecond, 15 * kSecond, 30 * kSecond,
      kMinute,  2 * kMinute, 5 * kMinute, 10 * kMinute, 15 * kMinute, 30 * kMinute,
      kHour,    2 * kHour,   3 * kHour,   6 * kHour,    12 * kHour,   kDay,
      2 * kDay, 7 * kDay,    14 * kDay,   28 * kDay};
  TimeTicks ticks;
  most = std::max(most, 2);
  if (to < from) {
    return ticks;
  }
  const std::int64_t localFrom = from + utcOffsetMilliseconds;
  const std::int64_t localTo = to + utcOffsetMilliseconds;
  for (const std::int64_t step : kSteps) {
    // Weeks begin on a Monday: 1970-01-01 was a Thursday, so Mondays are 4 days after a multiple
    // of 7 days. Every shorter step is a whole multiple of itself since midnight, 1970.
    const std::int64_t shift = step % (7 * kDay) == 0 ? 4 * kDay : 0;
    const std::int64_t first = CeilMultiple(localFrom - shift, step) + shift;
    const std::int64_t count = first > localTo ? 0 : (localTo - first) / step + 1;
    if (count <= most || step == kSteps[std::size(kSteps) - 1]) {
      ticks.step = step;
      for (std::int64_t i = 0; i < count; ++i) {
        ticks.at.push_back(first + i * step - utcOffsetMilliseconds);
      }
      break;
    }
  }
  if (ticks.step >= kDay) {
    ticks.label = TimeLabel::kDay;
  } else if (to - from >= kDay) {
    ticks.label = TimeLabel::kDayAndMinutes;
  } else {
    ticks.label = ticks.step < kMinute ? TimeLabel::kSeconds : TimeLabel::kMinutes;
  }
  return ticks;
}
