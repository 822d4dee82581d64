#include "metrics/Staleness.h"

#include <algorithm>
#include <cmath>
#include <limits>

double CycleSeconds(const SampleCadence& cadence, double longestChargeSeconds) {
  const double charge =
      std::isfinite(longestChargeSeconds) ? std::max(longestChargeSeconds, 0.0) : 0.0;
  return std::max(cadence.everySeconds, charge + kCycleRestSeconds);
}

double SampleGapSeconds(const SampleCadence& cadence, double longestChargeSeconds) {
  return LongestGapSeconds(cadence.filters, CycleSeconds(cadence, longestChargeSeconds));
}

double SilentAfterSeconds(const SampleCadence& cadence, double longestChargeSeconds) {
  return kStaleIntervals * CycleSeconds(cadence, longestChargeSeconds);
}

double StaleAfterSeconds(const SampleCadence& cadence, double longestChargeSeconds) {
  return kStaleIntervals * SampleGapSeconds(cadence, longestChargeSeconds);
}

double ReadingStaleAfterSeconds(const SampleCadence& cadence, double longestChargeSeconds) {
  if (SampleGapSeconds(cadence, longestChargeSeconds) <=
      CycleSeconds(cadence, longestChargeSeconds)) {
    return std::numeric_limits<double>::infinity();
  }
  return StaleAfterSeconds(cadence, longestChargeSeconds);
}
