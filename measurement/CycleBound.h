#pragma once
// How far one cycle's charge time can be off, and the limit past which the cycle is taken as
// disturbed and measured again instead of shown.
//
// The charge began between a mark taken just before DTR was raised and the start stamp, and it
// ended between a mark taken just before the last status query that still read no input and the
// stop stamp. The bound is the sum of those two intervals, in counts of the same counter. An
// undisturbed cycle's bound is about one pass of the wait (query, pump, test); a cycle whose
// edge fell into a pause (the OS took the processor away, a handler ran in the final pump) has
// a bound as long as the pause. A long pass in the middle of the charge does not count: the edge
// is still seen within one pass.
//
// The limit adapts to the port. It is the largest of 10 µs; three median passes of that wait,
// for a port whose query is slow (a USB adapter that asks its chip takes about a millisecond a
// query); and twice the least bound of the cycles on that port since the loop began or the
// port was opened, for what this machine's undisturbed cycle costs on it even where one pass is
// short: raising DTR with cold caches after the display work takes some microseconds, and
// before the first calibration the 10 µs are counted at the assumed 500 MHz, a fraction of a
// faster counter's microseconds. Pauses, the disturbances measured again, last from tens of
// microseconds to seconds.
#include <array>
#include <cstdint>

inline constexpr double kLeastBoundLimitMicroseconds = 10.0;
inline constexpr std::uint64_t kMedianPassesInLimit = 3;
inline constexpr std::uint64_t kLeastBoundsInLimit = 2;
inline constexpr std::uint64_t kNoBoundYet = UINT64_MAX;

// The passes of one wait, in counts, kept as a histogram of quarter octaves, so that adding a
// pass costs a few instructions and the median is known to within a quarter octave (it is read
// at the bucket's upper edge, so it errs on the side of a longer pass).
class PassHistogram {
 public:
  void Clear();
  void Add(std::uint64_t counts);
  // The upper edge of the bucket that holds the median pass; 0 when no pass was added.
  std::uint64_t MedianCounts() const;
  std::uint32_t Passes() const { return passes_; }

 private:
  static constexpr int kBuckets = 256;
  std::array<std::uint32_t, kBuckets> buckets_{};
  std::uint32_t passes_ = 0;
};

// The largest bound, in counts, that a cycle may have and still be shown; `leastBoundCounts` is
// kNoBoundYet for the first cycle on a port.
std::uint64_t BoundLimitCounts(std::uint64_t medianPassCounts, std::uint64_t leastBoundCounts,
                               double clockMHz);

// What the last cycle's bound was and whether it was shown, for tests and the benchmarks.
struct CycleReport {
  double boundMicroseconds = 0.0;
  double limitMicroseconds = 0.0;
  bool shown = false;
};
