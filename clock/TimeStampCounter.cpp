#include "clock/TimeStampCounter.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

double ClockMHz = 500.0;

std::uint64_t GetTimeStamp() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(MonotonicRawNanoseconds());
#endif
}

namespace {

// The raw clock is read on both sides of the stamp and the midpoint taken, so the reading pairs
// the stamp with the moment it was taken to within half a clock_gettime call (tens of ns).
CalibrationHost::Reading ReadSideBySide() {
  const std::int64_t before = MonotonicRawNanoseconds();
  const std::uint64_t stamp = GetTimeStamp();
  const std::int64_t after = MonotonicRawNanoseconds();
  return {stamp, before + (after - before) / 2};
}

class SystemCalibrationHost final : public CalibrationHost {
 public:
  explicit SystemCalibrationHost(const std::function<void(unsigned)>& sleep) : sleep_(sleep) {}
  ThreadPriority SavePriority() override { return CurrentThreadPriority(); }
  void RaisePriority() override { RaiseToRealtimePriority(); }
  void RestorePriority(const ThreadPriority& saved) override { RestoreThreadPriority(saved); }
  void Sleep(unsigned milliseconds) override { sleep_(milliseconds); }
  Reading Read() override { return ReadSideBySide(); }

 private:
  const std::function<void(unsigned)>& sleep_;
};

}  // namespace

double MeasureClockMHz(CalibrationHost& host) {
  const ThreadPriority saved = host.SavePriority();
  host.RaisePriority();
  host.Sleep(10);
  const CalibrationHost::Reading first = host.Read();
  host.Sleep(1000);
  const CalibrationHost::Reading second = host.Read();
  host.RestorePriority(saved);

  const auto counts = static_cast<std::int64_t>(second.stamp - first.stamp);
  const long double microseconds =
      static_cast<long double>(second.rawNanoseconds - first.rawNanoseconds) / 1000.0L;
  return static_cast<double>(static_cast<long double>(counts) / microseconds);
}

double MeasureSystemClockMHz(const std::function<void(unsigned milliseconds)>& sleep) {
  SystemCalibrationHost host(sleep);
  return MeasureClockMHz(host);
}

void CalibrateClock() {
  ClockMHz = MeasureSystemClockMHz(SleepMilliseconds);
}
