#include "metrics/Staleness.h"

#include <algorithm>
#include <cmath>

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
