#include "measurement/CycleBound.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace {

// Four buckets an octave: the octave of the leading bit and the two bits after it. Values under
// 4 have a bucket each.
int BucketOf(std::uint64_t counts) {
  if (counts < 4) {
    return static_cast<int>(counts);
  }
  const int octave = static_cast<int>(std::bit_width(counts)) - 1;
  return 4 * octave + static_cast<int>((counts >> (octave - 2)) & 3);
}

std::uint64_t UpperEdgeOf(int bucket) {
  if (bucket < 4) {
    return static_cast<std::uint64_t>(bucket);
  }
  const int octave = bucket / 4;
  const std::uint64_t step = std::uint64_t{1} << (octave - 2);
  const std::uint64_t lower = (std::uint64_t{4} + static_cast<std::uint64_t>(bucket % 4)) * step;
  return lower + (step - 1);
}

}  // namespace

void PassHistogram::Clear() {
  buckets_.fill(0);
  passes_ = 0;
}

void PassHistogram::Add(std::uint64_t counts) {
  ++buckets_[static_cast<std::size_t>(BucketOf(counts))];
  ++passes_;
}

void PassHistogram::Add(const PassHistogram& other) {
  constexpr std::uint32_t kMost = 1U << 30;
  if (other.passes_ > kMost - std::min(passes_, kMost)) {
    passes_ = 0;
    for (std::uint32_t& bucket : buckets_) {
      bucket /= 2;
      passes_ += bucket;
    }
  }
  for (std::size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
    buckets_[bucket] += other.buckets_[bucket];
  }
  passes_ += other.passes_;
}

std::uint64_t PassHistogram::MedianCounts() const {
  if (passes_ == 0) {
    return 0;
  }
  const std::uint32_t half = (passes_ + 1) / 2;
  std::uint32_t seen = 0;
  for (int bucket = 0; bucket < kBuckets; ++bucket) {
    seen += buckets_[static_cast<std::size_t>(bucket)];
    if (seen >= half) {
      return UpperEdgeOf(bucket);
    }
  }
  return UpperEdgeOf(kBuckets - 1);
}

namespace {

std::uint64_t Times(std::uint64_t counts, std::uint64_t factor) {
  return counts > UINT64_MAX / factor ? UINT64_MAX : counts * factor;
}

}  // namespace

std::uint64_t BoundLimitCounts(std::uint64_t medianPassCounts, const PassHistogram& raises,
                               double countsPerMicrosecond) {
  const double floor =
      std::ceil(kLeastBoundLimitMicroseconds * std::max(countsPerMicrosecond, 0.0));
  const std::uint64_t passes = Times(medianPassCounts, kMedianPassesInLimit);
  const std::uint64_t raise = raises.Passes() >= kRaisesBeforeTheirMedianCounts
                                  ? Times(raises.MedianCounts(), kMedianRaisesInLimit)
                                  : 0;
  return std::max({static_cast<std::uint64_t>(floor), passes, raise});
}

double CountsPerMicrosecond(std::int64_t counts, std::int64_t nanoseconds, double fallback) {
  if (nanoseconds < 100'000 || counts <= 0) {
    return fallback;
  }
  return static_cast<double>(counts) * 1000.0 / static_cast<double>(nanoseconds);
}

CycleReport JudgeEdge(const ChargeStamps& charge, const PassHistogram& passes,
                      const PassHistogram& raises, double clockMHz,
                      std::uint64_t statusPeriodCounts) {
  const auto counts = static_cast<std::int64_t>(charge.stop - charge.start);
  const std::uint64_t raise = charge.start - charge.raiseMark;
  const std::uint64_t bound = raise + (charge.stop - charge.lastQuietMark);
  const double rate =
      CountsPerMicrosecond(counts, charge.stopNanoseconds - charge.startNanoseconds, clockMHz);
  const std::uint64_t limit = BoundLimitCounts(passes.MedianCounts(), raises, rate);
  const double halfPeriod = static_cast<double>(statusPeriodCounts) / 2.0;
  return {(static_cast<double>(bound) + halfPeriod) / clockMHz,
          (static_cast<double>(limit) + halfPeriod) / clockMHz, bound <= limit};
}

void AddRaise(const ChargeStamps& charge, PassHistogram& raises) {
  raises.Add(charge.start - charge.raiseMark);
}

CycleReport JudgeCharge(const ChargeStamps& charge, const PassHistogram& passes,
                        PassHistogram& raises, double clockMHz, std::uint64_t statusPeriodCounts) {
  const CycleReport report = JudgeEdge(charge, passes, raises, clockMHz, statusPeriodCounts);
  AddRaise(charge, raises);
  return report;
}

double DegreesPerMicrosecond(double a, double chargeMicroseconds) {
  if (!std::isfinite(a)) {
    return 0.0;
  }
  if (!(chargeMicroseconds > 0.0)) {
    return HUGE_VAL;
  }
  const double ln = std::log(chargeMicroseconds);
  const double slope = std::fabs(a) / (chargeMicroseconds * ln * ln);
  return std::isnan(slope) ? HUGE_VAL : slope;
}

CycleReport JudgeChargeInDegrees(const ChargeStamps& charge, const PassHistogram& passes,
                                 PortCycles& port, double clockMHz, double degreesPerMicrosecond) {
  port.passes.Add(passes);
  const auto counts = static_cast<std::int64_t>(charge.stop - charge.start);
  const std::uint64_t bound =
      (charge.start - charge.raiseMark) + (charge.stop - charge.lastQuietMark);
  const double rate =
      CountsPerMicrosecond(counts, charge.stopNanoseconds - charge.startNanoseconds, clockMHz);
  double least = kLeastBoundLimitMicroseconds * std::max(rate, 0.0);
  if (degreesPerMicrosecond > 0.0) {
    least = std::min(least, kLeastBoundLimitDegrees / degreesPerMicrosecond * clockMHz);
  }
  const std::uint64_t passPart = port.passes.Passes() >= kPassesBeforeTheirMedianCounts
                                     ? Times(port.passes.MedianCounts(), kMedianPassesInLimit)
                                     : 0;
  const std::uint64_t raisePart = port.raises.Passes() >= kRaisesBeforeTheirMedianCounts
                                      ? Times(port.raises.MedianCounts(), kMedianRaisesInLimit)
                                      : 0;
  const std::uint64_t limit =
      std::max({static_cast<std::uint64_t>(std::ceil(least)), passPart, raisePart});
  AddRaise(charge, port.raises);
  return {static_cast<double>(bound) / clockMHz, static_cast<double>(limit) / clockMHz,
          bound <= limit};
}
