#pragma once
// The clocks, sleeps, signals and messages of a `vintrel measure` run; the program's own is
// SystemMeasureEnvironment, tests give theirs.
#include <cstdint>
#include <memory>
#include <string>

class MeasureEnvironment {
 public:
  virtual ~MeasureEnvironment() = default;
  virtual std::uint64_t Stamp() = 0;             // the counter that ClockMHz describes
  virtual std::int64_t SteadyNanoseconds() = 0;  // CLOCK_MONOTONIC
  virtual std::int64_t UnixMilliseconds() = 0;   // the system clock, for the samples' times
  // Sleeps until the steady clock reads `deadline`; false when a stop came first.
  virtual bool SleepUntil(std::int64_t deadline) = 0;
  virtual bool StopRequested() = 0;
  virtual bool TakeReopenRequest() = 0;  // a SIGHUP since the last call
  // Measures ClockMHz; false when a stop came during it.
  virtual bool Calibrate() = 0;
  // SCHED_FIFO for the wait: 0 or the errno of the refusal; and back to what it was.
  virtual int RaisePriority() = 0;
  virtual void RestorePriority() = 0;
  virtual void Report(const std::string& line) = 0;  // one line for the standard error
};

// The environment of the real program: GetTimeStamp, the system clocks, RunSignals.h (which it
// installs) and the standard error. Its calibration is the clock's own (CalibrateClock's steps),
// with sleeps that a stop signal cuts short.
std::unique_ptr<MeasureEnvironment> SystemMeasureEnvironment();
