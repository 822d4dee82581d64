// How exact CalibrateClock is. The reference is the counter's rate over 10 s against the
// monotonic raw clock, read side by side with the stamps; then five calibrations are compared
// with it, and beside each the rate that dividing the same stamps by a fixed 1,000,000 µs gives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "clock/TimeStampCounter.h"

namespace {

CalibrationHost::Reading ReadNow() {
  const std::int64_t before = MonotonicRawNanoseconds();
  const std::uint64_t stamp = GetTimeStamp();
  const std::int64_t after = MonotonicRawNanoseconds();
  return {stamp, before + (after - before) / 2};
}

double Rate(const CalibrationHost::Reading& a, const CalibrationHost::Reading& b) {
  return static_cast<double>(
      static_cast<long double>(static_cast<std::int64_t>(b.stamp - a.stamp)) /
      (static_cast<long double>(b.rawNanoseconds - a.rawNanoseconds) / 1000.0L));
}

// The system's calibration steps, keeping the two readings so the fixed-divisor rate can be
// derived from the very same stamps.
class RecordingHost final : public CalibrationHost {
 public:
  ThreadPriority SavePriority() override { return CurrentThreadPriority(); }
  void RaisePriority() override { RaiseToRealtimePriority(); }
  void RestorePriority(const ThreadPriority& saved) override { RestoreThreadPriority(saved); }
  void Sleep(unsigned milliseconds) override { SleepMilliseconds(milliseconds); }
  Reading Read() override {
    readings.push_back(ReadNow());
    return readings.back();
  }
  std::vector<Reading> readings;
};

void BM_CalibrationError(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = ReadNow();
    SleepMilliseconds(10000);
    const double reference = Rate(start, ReadNow());

    std::vector<double> rates;
    double worstPpm = 0.0;
    double worstFixedPpm = 0.0;
    for (int i = 0; i < 5; ++i) {
      RecordingHost host;
      const double rate = MeasureClockMHz(host);
      const double fixed = static_cast<double>(static_cast<std::int64_t>(host.readings[1].stamp -
                                                                         host.readings[0].stamp)) /
                           1e6;
      rates.push_back(rate);
      worstPpm = std::max(worstPpm, std::fabs(rate - reference) / reference * 1e6);
      worstFixedPpm = std::max(worstFixedPpm, std::fabs(fixed - reference) / reference * 1e6);
      std::printf("calibration %d: %.4f MHz (%+.2f ppm); fixed divisor: %.4f MHz (%+.1f ppm)\n",
                  i + 1, rate, (rate - reference) / reference * 1e6, fixed,
                  (fixed - reference) / reference * 1e6);
    }
    const auto [lo, hi] = std::minmax_element(rates.begin(), rates.end());
    state.counters["reference_MHz"] = reference;
    state.counters["worst_ppm"] = worstPpm;
    state.counters["spread_MHz"] = *hi - *lo;
    state.counters["fixed_divisor_worst_ppm"] = worstFixedPpm;
  }
}
BENCHMARK(BM_CalibrationError)->Iterations(1)->Unit(benchmark::kSecond);

// The cost of one stamp, for scale.
void BM_GetTimeStamp(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetTimeStamp());
  }
}
BENCHMARK(BM_GetTimeStamp);

}  // namespace

BENCHMARK_MAIN();
