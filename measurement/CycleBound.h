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
// The limit adapts to the port and the machine. It is the largest of 20 µs; three median passes
// of that wait, for a port whose query is slow (a USB adapter that asks its chip takes about a
// millisecond a query); and, once three cycles have run on the port, three times the median
// time its DTR raise took (from the mark before it to the start stamp), since the raise after
// the 500 ms rest and the display work runs with cold caches: 5 to 15 µs in the window here,
// several times that in a sanitizer build. A median of three or more is not moved by one
// disturbed raise. The OS's pauses, the disturbances to catch, last from tens of microseconds
// to milliseconds; 20 µs of charge time are 0.004 °C at 21 °C with the default coefficients.
// The 20 µs are counted at the counter's true rate, measured over the wait against the steady
// clock, not at ClockMHz: before the first calibration ClockMHz is an assumed 500 MHz, a fifth
// of a 2.6 GHz counter's rate.
#include <array>
#include <cstdint>

inline constexpr double kLeastBoundLimitMicroseconds = 20.0;
inline constexpr std::uint64_t kMedianPassesInLimit = 3;
inline constexpr std::uint64_t kMedianRaisesInLimit = 3;
inline constexpr std::uint32_t kRaisesBeforeTheirMedianCounts = 3;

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

// The largest bound, in counts, that a cycle may have and still be shown, for a counter that
// makes `countsPerMicrosecond`; `raises` holds the earlier cycles' raise times on the port.
std::uint64_t BoundLimitCounts(std::uint64_t medianPassCounts, const PassHistogram& raises,
                               double countsPerMicrosecond);

// The counter's rate over an interval that the steady clock saw as `nanoseconds`; `fallback`
// where the interval is too short to tell (under 100 µs) or not increasing.
double CountsPerMicrosecond(std::int64_t counts, std::int64_t nanoseconds, double fallback);

// What the last cycle's bound was and whether it was shown, for tests and the benchmarks.
struct CycleReport {
  double boundMicroseconds = 0.0;
  double limitMicroseconds = 0.0;
  bool shown = false;
};

// The readings of one charge: the mark before DTR rose, the start stamp, the mark before the last
// status query that read no input (the raise mark when none did), the stop stamp, all in counts,
// and the steady clock read right after each of the two stamps.
struct ChargeStamps {
  std::uint64_t raiseMark = 0;
  std::uint64_t start = 0;
  std::uint64_t lastQuietMark = 0;
  std::uint64_t stop = 0;
  std::int64_t startNanoseconds = 0;
  std::int64_t stopNanoseconds = 0;
};

// The charge's bound against its limit, in microseconds of `clockMHz`, given the passes of its
// wait and the raise times of the port's earlier cycles; then adds this charge's raise time to
// `raises`. Every measuring loop judges its cycles by this one rule.
//
// `statusPeriodCounts` is the status period of a port whose queries answer from a cached copy
// (PortFamily.h's kCached), in counts; 0 for any other port. Such a query may report the line as
// it was up to a period earlier, so the edge lies between a period before the last quiet mark
// and the stop stamp: the charge is taken at the middle of that span (ChargeMicroseconds with
// the period, a half period before the stop stamp), and half a period is added both to the bound
// and to the limit, so that the cycle is shown or measured again by its timing part alone, as
// any other, while its bound says all it may be off.
CycleReport JudgeCharge(const ChargeStamps& charge, const PassHistogram& passes,
                        PassHistogram& raises, double clockMHz,
                        std::uint64_t statusPeriodCounts = 0);

// JudgeCharge without adding the raise to `raises`: for the edges of several inputs on one
// charge, each judged by this rule against the raises of the port's earlier cycles, before the
// charge's one raise is added (AddRaise), so that a charge counts once among them however many
// probes share it.
CycleReport JudgeEdge(const ChargeStamps& charge, const PassHistogram& passes,
                      const PassHistogram& raises, double clockMHz,
                      std::uint64_t statusPeriodCounts = 0);
void AddRaise(const ChargeStamps& charge, PassHistogram& raises);
