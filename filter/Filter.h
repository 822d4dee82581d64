#pragma once
// What `vintrel measure --filter` names: one stage of the chain that a probe's samples pass
// before any output, as ESPHome's sensor filters are known (FilterChain.h says what each does).
//
//   median:N  mean:N     one value for every N samples, 1 <= N <= 10000
//   ema:ALPHA            an exponential moving average, 0 < ALPHA <= 1
//   throttle:SECONDS     at most one value per SECONDS, 0 <= SECONDS <= 604800
//   delta:CELSIUS        a value only when it moved by CELSIUS or more, CELSIUS >= 0
//   heartbeat:SECONDS    the latest value again after SECONDS without one, 0 < SECONDS <= 604800
//
// Numbers are written with "." in every locale, as every number of the command line.
#include <cstddef>
#include <string>
#include <vector>

#include "rtl/Result.h"

struct Filter {
  enum class Kind { kMedian, kMean, kEma, kThrottle, kDelta, kHeartbeat };
  Kind kind = Kind::kMedian;
  double value = 1.0;  // N, ALPHA, seconds or °C, as the kind takes

  bool operator==(const Filter&) const = default;
};

inline constexpr std::size_t kLargestFilterWindow = 10'000;
inline constexpr double kLongestFilterSeconds = 604'800.0;  // a week

// "median:5" and the others above, or a failure that says what is wrong with `text` and what to
// write instead.
Result<Filter> ParseFilter(const std::string& text);

// The filter as ParseFilter reads it ("median:5", "ema:0.25").
std::string FilterText(const Filter& filter);

// The longest time between two values out of `filters`, in seconds, when samples come in every
// `everySeconds`: for the expiry that Home Assistant is told. Infinite after a delta that no
// heartbeat follows, since a steady probe then passes nothing for as long as it stays steady.
double LongestGapSeconds(const std::vector<Filter>& filters, double everySeconds);
