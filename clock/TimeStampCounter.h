#pragma once
// The time base. GetTimeStamp reads the processor's time-stamp counter (RDTSC on x86-64; the
// monotonic raw clock in nanoseconds on other processors); ClockMHz holds how many counts the
// counter makes in a microsecond. It is 500.0 until the first CalibrateClock.
//
// NOTE: the counter is only a time base where it runs at a constant rate (an "invariant TSC").
// Where it does not, ClockMHz is the rate seen during the last calibration and nothing more.
#include <cstdint>
#include <functional>

#include "platform/Scheduling.h"

extern double ClockMHz;

std::uint64_t GetTimeStamp();

// Measures the counter's rate and stores it in ClockMHz. In order: saves the thread's policy
// and priority, raises it to the highest real-time priority (a refusal is silent; the steps
// still run), sleeps 10 ms, takes the first stamp, sleeps 1000 ms, takes the second stamp,
// restores the saved priority. The rate is the count difference divided by the microseconds
// that truly passed between the stamps, read from the monotonic raw clock beside each stamp, so
// an overrun of the sleep does not enter the rate. Blocks its caller for a little over 1 s.
void CalibrateClock();

// The platform seams of a calibration, so that its order and arithmetic can be tested.
class CalibrationHost {
 public:
  struct Reading {
    std::uint64_t stamp;
    std::int64_t rawNanoseconds;  // the monotonic raw clock at the moment of the stamp
  };
  virtual ~CalibrationHost() = default;
  virtual ThreadPriority SavePriority() = 0;
  virtual void RaisePriority() = 0;
  virtual void RestorePriority(const ThreadPriority& saved) = 0;
  virtual void Sleep(unsigned milliseconds) = 0;
  virtual Reading Read() = 0;
};

// The steps of CalibrateClock on `host`; returns the rate in counts per microsecond.
double MeasureClockMHz(CalibrationHost& host);

// The steps of CalibrateClock on this machine's counter, clocks and priority, reading each stamp
// as CalibrateClock does, with `sleep` in the place of its sleeps (one that a stop signal cuts
// short, say); returns the rate without storing it.
double MeasureSystemClockMHz(const std::function<void(unsigned milliseconds)>& sleep);
