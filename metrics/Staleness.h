#pragma once
// When a probe counts as answering and when its reading is stale: the one rule that the metrics,
// the latest samples' JSON (and the live page that reads it), the textfile and Home Assistant's
// expiry share.
//
// A probe's cycles come one real interval apart: the larger of --every and a charge with the
// 500 ms rest after it. The probes of one device share one DTR, and its cycle lasts until every
// due probe has its edge, so the charge that counts is the longest latest one of the device's
// probes, not the probe's own. The filters then space what they pass further (LongestGapSeconds
// over that real interval, not over --every).
//
// On a loaded machine a cycle measured again for one probe delays its neighbours' next edges;
// ProbeStatus::SilentAfter takes the pace its latest edges kept as its real interval where that
// is longer.
//
// A probe whose edges stop for three real intervals has stopped answering; every edge counts,
// a cycle measured again after a disturbance too, since the probe answered. Its reading is stale
// as soon as it has stopped answering, and, where the filters space their values beyond the
// cycle, once it is older than three of their gaps. Three, so that a late cycle or two never make
// a probe silent for a moment. A reader that sees only the readings (Home Assistant) calls one
// stale three of the filters' gaps after it, which is three cycles without filters.
//
// NOTE: the charge is the latest one known. A probe whose charge grows threefold from one sample
// to the next (a cold probe cooling faster than any thermal mass lets it) could be called silent
// for a moment; before any sample of a device is known its charge counts as nothing.
#include <vector>

#include "filter/Filter.h"

inline constexpr double kStaleIntervals = 3.0;
inline constexpr double kCycleRestSeconds = 0.5;  // the rest after every charge

// How a run's samples come: the interval asked for (--every) and the filters they pass.
struct SampleCadence {
  double everySeconds = 1.0;
  std::vector<Filter> filters;
};

// The real interval of a device's cycles, in seconds, when the longest latest charge of its
// probes is `longestChargeSeconds`: max(--every, charge + rest). A charge that is not finite or
// below zero counts as nothing.
double CycleSeconds(const SampleCadence& cadence, double longestChargeSeconds);

// The longest time between two samples that the filters pass, at that real interval (infinite
// after a delta without a heartbeat after it).
double SampleGapSeconds(const SampleCadence& cadence, double longestChargeSeconds);

// After how long without an edge the probe has stopped answering: three cycles.
double SilentAfterSeconds(const SampleCadence& cadence, double longestChargeSeconds);

// After how long a reader of the readings alone calls one stale: three of the filters' gaps
// (infinite where the gap is).
double StaleAfterSeconds(const SampleCadence& cadence, double longestChargeSeconds);

// After how long a reading is stale even while its probe answers: StaleAfterSeconds where the
// filters space their values beyond the cycle, and never otherwise (its probe's silence then
// says it).
double ReadingStaleAfterSeconds(const SampleCadence& cadence, double longestChargeSeconds);
