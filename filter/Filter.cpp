#include "filter/Filter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "rtl/PointDecimal.h"

namespace {

struct KindName {
  Filter::Kind kind;
  const char* name;
  const char* form;  // what follows the colon, as the user is told it
};

constexpr std::array<KindName, 6> kKinds{{
    {Filter::Kind::kMedian, "median", "N"},
    {Filter::Kind::kMean, "mean", "N"},
    {Filter::Kind::kEma, "ema", "ALPHA"},
    {Filter::Kind::kThrottle, "throttle", "SECONDS"},
    {Filter::Kind::kDelta, "delta", "CELSIUS"},
    {Filter::Kind::kHeartbeat, "heartbeat", "SECONDS"},
}};

constexpr char kFilterForms[] =
    "write median:N, mean:N, ema:ALPHA, throttle:SECONDS, delta:CELSIUS or heartbeat:SECONDS";

const KindName& NameOf(Filter::Kind kind) {
  return *std::find_if(kKinds.begin(), kKinds.end(),
                       [kind](const KindName& each) { return each.kind == kind; });
}

// What the number of `kind` must be, as the user is told it when it is not.
std::string RangeText(Filter::Kind kind) {
  switch (kind) {
    case Filter::Kind::kMedian:
    case Filter::Kind::kMean:
      return "a whole number from 1 to " + std::to_string(kLargestFilterWindow);
    case Filter::Kind::kEma:
      return "a number above 0 and at most 1";
    case Filter::Kind::kThrottle:
      return "a number of seconds from 0 to " + PointDecimalText(kLongestFilterSeconds, 0);
    case Filter::Kind::kDelta:
      return "a number of degrees, 0 or more";
    case Filter::Kind::kHeartbeat:
      return "a number of seconds above 0 and up to " + PointDecimalText(kLongestFilterSeconds, 0);
  }
  return {};
}

bool InRange(Filter::Kind kind, std::string_view text, double value) {
  switch (kind) {
    case Filter::Kind::kMedian:
    case Filter::Kind::kMean:
      return text.find_first_not_of("0123456789") == std::string_view::npos && value >= 1.0 &&
             value <= static_cast<double>(kLargestFilterWindow);
    case Filter::Kind::kEma:
      return value > 0.0 && value <= 1.0;
    case Filter::Kind::kThrottle:
      return value >= 0.0 && value <= kLongestFilterSeconds;
    case Filter::Kind::kDelta:
      return value >= 0.0;
    case Filter::Kind::kHeartbeat:
      return value > 0.0 && value <= kLongestFilterSeconds;
  }
  return false;
}

}  // namespace

Result<Filter> ParseFilter(const std::string& text) {
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const auto kind = std::find_if(kKinds.begin(), kKinds.end(),
                                 [&name](const KindName& each) { return name == each.name; });
  if (kind == kKinds.end()) {
    return Failure{"'" + text + "' is not a filter: " + kFilterForms};
  }
  const std::string form = std::string(kind->name) + ":" + kind->form;
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return Failure{"'" + text + "' needs its " + kind->form + ": write " + form + " with " +
                   kind->form + " " + RangeText(kind->kind)};
  }
  const std::string_view number = std::string_view(text).substr(colon + 1);
  double value = 0.0;
  if (!ParsePointDecimal(number, value)) {
    return Failure{"'" + text + "': " + kind->form + " '" + std::string(number) +
                   "' is not a number (write it with a '.' as the decimal point)"};
  }
  if (!InRange(kind->kind, number, value)) {
    return Failure{"'" + text + "': " + kind->form + " must be " + RangeText(kind->kind)};
  }
  return Filter{kind->kind, value};
}

std::string FilterText(const Filter& filter) {
  std::array<char, 32> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), filter.value);
  return std::string(NameOf(filter.kind).name) + ":" + std::string(digits.data(), written.ptr);
}

double LongestGapSeconds(const std::vector<Filter>& filters, double everySeconds) {
  double gap = everySeconds;
  for (const Filter& filter : filters) {
    switch (filter.kind) {
      case Filter::Kind::kMedian:
      case Filter::Kind::kMean:
        gap *= filter.value;
        break;
      case Filter::Kind::kEma:
        break;
      case Filter::Kind::kThrottle:
        // The first value at least SECONDS after the last one passed, which may come a gap later.
        gap += filter.value;
        break;
      case Filter::Kind::kDelta:
        gap = std::numeric_limits<double>::infinity();
        break;
      case Filter::Kind::kHeartbeat:
        // Its repeats come with the samples that reach the chain, every `everySeconds`.
        gap = std::min(gap, filter.value + everySeconds);
        break;
    }
  }
  return gap;
}
