#pragma once
// Every reading that a real window shows, judged against a steady simulated probe: the window's
// test (WindowTest.cpp) and the soak driver (soak/SoakDriver.cpp) share it.
//
// A shown reading is good when its temperature lies within its own bound of the probe's, and
// when that bound is worth at most 0.01 °C at the probe's slope or, where the wait cannot do so
// well, at most what an undisturbed cycle of the wait can do: its DTR raise and its last two
// passes (query, pump, test) of the window's own loop, measured here beside the run, with room
// for the median's rounding and the machine's jitter. A cycle whose edge the window's own work
// (the log's tick, a repaint, the chart) held up has a bound of that work's length, far more.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "clock/TimeStampCounter.h"
#include "platform/Scheduling.h"
#include "platform/SimulatedProbe.h"
#include "rtl/ProbeCoefficients.h"
#include "sink/SampleSink.h"
#include "window/temperature.h"

// |dT/dt| of T = A / ln t + B at t µs, in °C a µs.
inline double ProbeSlope(double chargeMicroseconds, double a = kDefaultCoefficientA) {
  const double ln = std::log(chargeMicroseconds);
  return std::fabs(a) / (chargeMicroseconds * ln * ln);
}

// The counter's rate against the steady clock, which the simulated probe's charge follows, over
// `milliseconds`: ClockMHz for a test that needs true microseconds without a second's Calibrate.
// Each end is the steady clock between two stamps, the closest pair of a few, so that a slow
// first call (a sanitizer's) or a preemption does not enter the rate.
inline double SteadyCountsPerMicrosecond(unsigned milliseconds = 100) {
  const auto reading = [] {
    double bestStamp = 0.0;
    std::int64_t bestNs = 0;
    std::uint64_t bestSpan = UINT64_MAX;
    for (int i = 0; i < 9; ++i) {
      const std::uint64_t before = GetTimeStamp();
      const std::int64_t ns = SteadyNanoseconds();
      const std::uint64_t after = GetTimeStamp();
      if (after - before < bestSpan) {
        bestSpan = after - before;
        bestStamp = static_cast<double>(before) + static_cast<double>(after - before) / 2.0;
        bestNs = ns;
      }
    }
    return std::pair{bestStamp, bestNs};
  };
  const auto [stamp0, ns0] = reading();
  SleepMilliseconds(milliseconds);
  const auto [stamp1, ns1] = reading();
  return (stamp1 - stamp0) * 1000.0 / static_cast<double>(ns1 - ns0);
}

// The median of `passes` passes of the window's wait as its loop makes them (a status query, the
// pump, the test of the run state), with nothing due: what one undisturbed pass costs, in µs of
// ClockMHz. The port must be open.
inline double UndisturbedPassMicroseconds(TForm1& form, int passes = 2001) {
  std::vector<std::uint64_t> counts;
  counts.reserve(static_cast<std::size_t>(passes));
  std::uint64_t mark = GetTimeStamp();
  for (int i = 0; i < passes; ++i) {
    static_cast<void>(form.Port().ReadStatus(form.PortHandle));
    form.ProcessMessages();
    static_cast<void>(form.RunState() == kRunCaption);
    const std::uint64_t next = GetTimeStamp();
    counts.push_back(next - mark);
    mark = next;
  }
  std::nth_element(counts.begin(), counts.begin() + passes / 2, counts.end());
  return static_cast<double>(counts[static_cast<std::size_t>(passes / 2)]) / ClockMHz;
}

// What the wait can do, in µs, from an undisturbed pass: the limit's three median passes, read
// up to a quarter octave high, and as much again for a machine whose passes slow down a little
// during the run (other work on its cores), plus a DTR raise's few microseconds.
inline double WaitCanDoMicroseconds(double passMicroseconds) {
  return 6.0 * passMicroseconds + 3.0;
}

// The judgement of every reading a window shows, gathered as a sink of it sees them (after the
// record and the chart, when those are sinks too), with no growth a reading.
class ShownReadings final : public SampleSink {
 public:
  // `temperature` is the steady probe's; `waitCanDo` in µs (WaitCanDoMicroseconds).
  ShownReadings(const TForm1& form, double temperature, double waitCanDo)
      : form_(form),
        temperature_(temperature),
        charge_(SimulatedChargeMicroseconds(temperature)),
        slope_(ProbeSlope(charge_)),
        waitCanDo_(waitCanDo) {}

  void Take(const RecordSample& sample) override {
    ++shown_;
    const double bound = sample.uncertaintyMicroseconds;
    const double error = std::fabs(sample.temperatureCelsius - temperature_);
    // The counter's rate is known to some parts in a million; the shown time carries that too.
    const double allowed = slope_ * (bound + charge_ * 1e-5) + 1e-9;
    const double boundDegrees = slope_ * bound;
    const double boundAllowed = std::max(0.01 * 1.05, slope_ * waitCanDo_);
    least_ = std::min(least_, sample.temperatureCelsius);
    most_ = std::max(most_, sample.temperatureCelsius);
    worstError_ = std::max(worstError_, error);
    widestBound_ = std::max(widestBound_, bound);
    widestLimit_ = std::max(widestLimit_, form_.LastCycle.limitMicroseconds);
    if (error > allowed || boundDegrees > boundAllowed) {
      ++bad_;
      if (firstBad_.empty()) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "%.4f °C shown (%.4f °C off) with a bound of %.2f µs (%.4f °C), limit %.2f "
                      "µs; allowed %.4f °C off and a bound of %.4f °C",
                      sample.temperatureCelsius, error, bound, boundDegrees,
                      form_.LastCycle.limitMicroseconds, allowed, boundAllowed);
        firstBad_ = text;
      }
    }
  }
  std::vector<SinkReport> TakeReports() override { return {}; }

  std::uint64_t Shown() const { return shown_; }
  std::uint64_t Bad() const { return bad_; }
  const std::string& FirstBad() const { return firstBad_; }
  double BoundAllowedDegrees() const { return std::max(0.01 * 1.05, slope_ * waitCanDo_); }
  double Slope() const { return slope_; }

  // One line: the shown range, the worst error and the widest bound and limit.
  std::string Summary() const {
    char text[320];
    std::snprintf(text, sizeof text,
                  "%llu shown of the probe at %.2f °C: %.4f..%.4f °C, worst %.4f °C off; widest "
                  "bound %.2f µs (%.4f °C), widest limit %.2f µs; the wait can do %.2f µs "
                  "(%.4f °C); %llu outside",
                  static_cast<unsigned long long>(shown_), temperature_, least_, most_, worstError_,
                  widestBound_, slope_ * widestBound_, widestLimit_, waitCanDo_,
                  slope_ * waitCanDo_, static_cast<unsigned long long>(bad_));
    return text;
  }

 private:
  const TForm1& form_;
  double temperature_;
  double charge_;
  double slope_;
  double waitCanDo_;
  std::uint64_t shown_ = 0;
  std::uint64_t bad_ = 0;
  double least_ = 1e300;
  double most_ = -1e300;
  double worstError_ = 0.0;
  double widestBound_ = 0.0;
  double widestLimit_ = 0.0;
  std::string firstBad_;
};

// A sink that hands every sample to one that its caller keeps (the window owns its sinks).
class SinkOf final : public SampleSink {
 public:
  explicit SinkOf(SampleSink& sink) : sink_(sink) {}
  void Take(const RecordSample& sample) override { sink_.Take(sample); }
  std::vector<SinkReport> TakeReports() override { return sink_.TakeReports(); }

 private:
  SampleSink& sink_;
};
