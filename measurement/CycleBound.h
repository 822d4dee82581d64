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
// The limit adapts to the port and the machine. JudgeCharge's (and JudgeEdge's, which
// `vintrel measure` uses) is the largest of 20 µs; three median passes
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
  // Adds every pass of `other`. A histogram that would hold more than 2^30 passes first halves
  // its own counts (the older passes weigh less), so one that takes every pass of a port's
  // cycles for days neither overflows nor forgets the newest.
  void Add(const PassHistogram& other);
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

// ---- The window's judgement: its limit in degrees ----
//
// At a short charge the 20 µs are many degrees: T = A / ln t + B changes by
// |dT| = |A| / (t ln² t) · dt, 0.0002 °C a µs at 21 °C (a 96 ms charge) but 0.03 °C a µs at
// 150 °C (1.66 ms) and 0.51 °C a µs at 300 °C (192 µs), where 20 µs are 10 °C. The window's
// limit is therefore the µs worth 0.01 °C at the charge's own slope, never more than the
// 20 µs; and no less than what an undisturbed cycle on the port can do, where that is more (at a
// short charge it is: the raise and the last two passes, some microseconds).
//
// What an undisturbed cycle can do is learnt from the passes of every cycle on the port, this
// one's included: three times their median, once they are 16 or more; and from the raises as
// above. A wait's own median is no such figure when the wait is short: a charge of 192 µs has a
// few dozen passes, and one held up by the window's own work (a tick of the log and its
// repaint, a redraw of the chart, the repaint after Start) has one or two, each as long as that
// work, which would widen its own limit to three times the disturbance. Among the passes of
// all cycles such work is rare, and the median stays the undisturbed pass's.
inline constexpr double kLeastBoundLimitDegrees = 0.01;
inline constexpr std::uint32_t kPassesBeforeTheirMedianCounts = 16;

// |dT/dt| of T = A / ln t + B at a charge of t µs, in °C a µs: |A| / (t ln² t). Infinite at a
// charge of 1 µs and of none or less; 0 for an A that is not finite (no slope is known).
double DegreesPerMicrosecond(double a, double chargeMicroseconds);

// The passes and the raises of the cycles on one port, which its limit learns from; cleared
// when another port is opened.
struct PortCycles {
  PassHistogram passes;
  PassHistogram raises;
  void Clear() {
    passes.Clear();
    raises.Clear();
  }
};

// The charge's bound against the window's limit (above), in µs of `clockMHz`, for a charge
// whose temperature changes by `degreesPerMicrosecond` a µs of `clockMHz` (0 when that is not
// known: the limit is then the 20 µs, as JudgeCharge's); then adds the wait's passes and the
// charge's raise to `port`.
CycleReport JudgeChargeInDegrees(const ChargeStamps& charge, const PassHistogram& passes,
                                 PortCycles& port, double clockMHz, double degreesPerMicrosecond);
