#include "service/MeasureService.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "clock/TimeStampCounter.h"
#include "filter/FilterSink.h"
#include "measurement/ChargeWait.h"
#include "measurement/CycleBound.h"
#include "measurement/MeasurementCycle.h"
#include "measurement/PortReopen.h"
#include "model/TemperatureModel.h"
#include "platform/OsError.h"
#include "platform/RunSignals.h"
#include "record/RecordSample.h"
#include "rtl/FloatMath.h"
#include "rtl/PointDecimal.h"
#include "service/AdapterNotice.h"
#include "service/MeasureSummary.h"
#include "sink/RecordSink.h"
#include "sink/SinkFanOut.h"

namespace {

// The sleep of a wait ends before the edge that the latest shown charges predict by a margin of
// three parts:
// - a fraction of the charge, for a probe whose charge shortens between samples. It begins at a
//   twentieth (a probe that warms by about 1 °C a sample at room temperature) and shrinks by a
//   third with every cycle that slept and was shown, to a two-hundredth (about 0.1 °C a sample);
//   a charge that ends in the sleep puts it back to a twentieth;
// - twice the spread of those charges, for a probe whose charge wanders;
// - 0.5 ms and twice the latest wake-ups' lateness, for a machine that wakes a sleeper late.
// So a steady probe at 21 °C (96 ms) is polled for about 1 ms a sample, and a prediction that
// was wrong costs a cycle (measured again, polling all the way) and never a reading. A shorter
// sleep than 1 ms is not worth its wake-up.
constexpr double kFirstWakeEarlyFraction = 0.05;
constexpr double kLeastWakeEarlyFraction = 0.005;
constexpr double kWakeEarlyShrink = 2.0 / 3.0;
constexpr std::int64_t kWakeAllowanceNanoseconds = 500'000;
constexpr std::int64_t kLeastSleepNanoseconds = 1'000'000;
// The edge is predicted from the shortest of this many latest shown charges, and the allowance
// for a late wake-up from this many latest sleeps.
constexpr std::size_t kChargesPredicting = 3;
constexpr std::size_t kWakeUpsRemembered = 8;

// A wait whose probe has not answered for this long (and four of its last shown charges) is
// taken for a probe that is not connected: it is said once, and the wait polls only every 10 ms
// so as not to hold a core for nothing. A charge that then ends is not shown, since its edge is
// known only to 10 ms; that cycle is measured again polling all the way, however long it takes.
constexpr std::int64_t kPatienceNanoseconds = 60'000'000'000;
constexpr std::int64_t kSlowPollNanoseconds = 10'000'000;

// The coefficients a failed conversion names: "these A and B" for the window's formula.
std::string CoefficientsNamed(ModelKind model) {
  switch (model) {
    case ModelKind::kRatio:
      break;
    case ModelKind::kBeta:
      return "this beta law's a and b";
    case ModelKind::kSteinhartHart:
      return "this steinhart-hart law's a, b and c";
  }
  return "these A and B";
}

// Successive starts on a cached-status port fall at the middles of the tenths of the status
// period, in the order 0, 3, 6, 9, 2, 5, 8, 1, 4, 7 (3k mod 10): any 10 consecutive starts take
// each tenth once, so the lateness of the status, the same at every sample of a 1 s grid, spreads
// evenly over the period and a mean of 10 (or any multiple) is off by at most a twentieth of the
// period for it; a mean of 5 by at most a fifth. The phase is that of the steady clock modulo
// the period, which also takes out the interval's own residue; the packets run on the adapter's
// clock, so it holds as long as the two clocks agree to a small part of a period over the
// samples of one mean.
constexpr std::uint64_t kPhaseSlots = 10;
constexpr std::uint64_t kPhaseSlotStep = 3;
// A sleep wakes late, by the timer slack (50 µs) and by up to a millisecond and more on a
// virtual machine (seen here), and not by the same each time, which would scatter the phases;
// on a cached-status port the last 2 ms before a start are spent reading the counter instead,
// 0.2 % of a core at a sample a second.
constexpr std::int64_t kStartSpinNanoseconds = 2'000'000;

enum class CycleEnd { kShown, kDisturbed, kEdgeInSleep, kLate, kStopped, kLost };

struct Cycle {
  CycleEnd end = CycleEnd::kStopped;
  double chargeMicroseconds = 0.0;
  CycleReport report;
  bool slept = false;   // the wait began with a sleep before the predicted edge
  std::string failure;  // for kLost
};

// The service's steps between the passes of the one wait: a sleep until shortly before the
// predicted edge, then after each query that read nothing the stop flag and the patience; past
// the patience (said once, until the probe answers again), a 10 ms sleep between queries.
class ServiceWait final : public ChargeWaitHost {
 public:
  ServiceWait(MeasureEnvironment& env, std::int64_t sleepNanoseconds, std::uint64_t patience,
              bool& silenceReported)
      : env_(env),
        sleep_(sleepNanoseconds),
        patience_(patience),
        silenceReported_(silenceReported) {}

  std::uint64_t Stamp() override { return env_.Stamp(); }
  std::uint64_t Mark() override { return env_.Stamp(); }
  std::int64_t SteadyNanoseconds() override { return env_.SteadyNanoseconds(); }
  PassStep Charging(const ChargeStamps& stamps) override {
    if (sleep_ > 0) {
      const std::int64_t until = stamps.startNanoseconds + sleep_;
      if (!env_.SleepUntil(until)) {
        return PassStep::kStop;
      }
      wokeLate_ = std::max<std::int64_t>(0, env_.SteadyNanoseconds() - until);
    }
    return PassStep::kGoOn;
  }
  PassStep Quiet(const ChargeStamps& stamps) override {
    if (env_.StopRequested()) {
      return PassStep::kStop;
    }
    if (!slow_ && stamps.lastQuietMark - stamps.start > patience_) {
      slow_ = true;
      if (!silenceReported_) {
        silenceReported_ = true;
        env_.Report("vintrel measure: no input has come on for " +
                    std::to_string(patience_ / static_cast<std::uint64_t>(ClockMHz) / 1'000'000) +
                    " s since DTR rose; is the probe connected to DTR and CTS, DSR, RI or DCD? "
                    "Polling every 10 ms until it answers");
      }
    }
    if (slow_ && !env_.SleepUntil(env_.SteadyNanoseconds() + kSlowPollNanoseconds)) {
      return PassStep::kStop;
    }
    return PassStep::kGoOn;
  }

  bool Slept() const { return sleep_ > 0; }
  bool Slow() const { return slow_; }
  // How long after its end the sleep before the edge returned.
  std::int64_t WokeLate() const { return wokeLate_; }

 private:
  MeasureEnvironment& env_;
  std::int64_t sleep_;
  std::uint64_t patience_;
  bool& silenceReported_;
  bool slow_ = false;
  std::int64_t wokeLate_ = 0;
};

class Run {
 public:
  Run(const MeasureOptions& options, SensorPort& port, MeasureEnvironment& env,
      const SinkFactory& moreSinks)
      : options_(options),
        name_{options.port, "", "--port", ""},
        port_(port),
        env_(env),
        moreSinks_(moreSinks) {}

  MeasureRun Go();

 private:
  bool Start();
  void Cadence();
  void Finish();
  Cycle MeasureOnce(bool sleepFirst);
  Cycle Wait(bool sleepFirst);
  std::uint64_t PatienceCounts() const;
  void Show(const Cycle& cycle);
  bool Reconnect(const std::string& failure);
  std::int64_t SleepBeforeEdgeNanoseconds() const;
  std::uint64_t StatusPeriodCounts() const;
  std::int64_t PhaseShifted(std::int64_t start) const;
  bool SleepUntilStart(std::int64_t start);
  bool KeepsSamples() const {
    return options_.summary || (options_.count != 0 && options_.filters.empty());
  }
  void ReportSinks();

  const MeasureOptions& options_;
  const PortName name_;
  SensorPort& port_;
  MeasureEnvironment& env_;
  const SinkFactory& moreSinks_;
  SinkFanOut sinks_;
  FilterSink filtered_{options_.filters, sinks_};  // what Show hands the samples to
  THandle handle_ = 0;
  PortFamily family_;  // of the port behind handle_
  PassHistogram raises_;
  std::vector<double> recentCharges_;  // the latest shown charges, newest last
  double wakeEarlyFraction_ = kFirstWakeEarlyFraction;
  std::vector<std::int64_t> wakeUps_;  // the latest sleeps' lateness, newest last
  bool realtimeRefused_ = false;
  bool patient_ = true;  // the next wait may give up polling at full speed
  bool silenceReported_ = false;
  bool conversionFailing_ = false;
  MeasureRun result_;
};

std::int64_t Run::SleepBeforeEdgeNanoseconds() const {
  if (recentCharges_.empty()) {
    return 0;
  }
  const auto [shortest, longest] =
      std::minmax_element(recentCharges_.begin(), recentCharges_.end());
  const double predicted = *shortest * 1000.0;
  const std::int64_t latest =
      wakeUps_.empty() ? 0 : *std::max_element(wakeUps_.begin(), wakeUps_.end());
  const double early = predicted * wakeEarlyFraction_ + 2.0 * (*longest - *shortest) * 1000.0 +
                       static_cast<double>(kWakeAllowanceNanoseconds + 2 * latest);
  const double sleep = predicted - early;
  return sleep >= kLeastSleepNanoseconds ? static_cast<std::int64_t>(sleep) : 0;
}

// The status period of a cached-status port in counts of ClockMHz; 0 for any other port.
std::uint64_t Run::StatusPeriodCounts() const {
  if (family_.family != StatusFamily::kCached) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::llround(static_cast<double>(family_.statusPeriodNanoseconds) / 1000.0 * ClockMHz));
}

// `start` moved later by less than one status period (the most a cycle is shifted: 1 ms for a
// 1 ms adapter) to the next steady time whose phase in the period is the middle of the next
// tenth of the order above; `start` itself on any other port.
std::int64_t Run::PhaseShifted(std::int64_t start) const {
  const std::int64_t period = family_.statusPeriodNanoseconds;
  if (family_.family != StatusFamily::kCached || period <= 0) {
    return start;
  }
  // The slot of the next sample to be written: a cycle measured again keeps it.
  const std::uint64_t slot = (result_.shown * kPhaseSlotStep) % kPhaseSlots;
  const auto wanted =
      static_cast<std::int64_t>((static_cast<double>(slot) + 0.5) /
                                static_cast<double>(kPhaseSlots) * static_cast<double>(period));
  const std::int64_t residue = ((start % period) + period) % period;
  return start + ((wanted - residue) % period + period) % period;
}

// False when a stop came first. On a cached-status port, a start missed by more than half a
// tenth of the period (a late wake-up, a pause in the spin) waits on to the same phase of a later
// period, so the phase is kept at the cost of a period or so.
bool Run::SleepUntilStart(std::int64_t start) {
  const std::int64_t period = family_.statusPeriodNanoseconds;
  if (family_.family != StatusFamily::kCached || period <= 0) {
    return env_.SleepUntil(start);
  }
  const std::int64_t onTime = period / static_cast<std::int64_t>(2 * kPhaseSlots);
  for (;;) {
    if (!env_.SleepUntil(start - kStartSpinNanoseconds)) {
      return false;
    }
    std::int64_t late = env_.SteadyNanoseconds() - start;
    while (late < 0) {
      static_cast<void>(env_.Stamp());
      late = env_.SteadyNanoseconds() - start;
    }
    if (late <= onTime) {
      return true;
    }
    start += (late / period + 1) * period;  // slept again, not spun, until shortly before it
  }
}

std::uint64_t Run::PatienceCounts() const {
  if (!patient_) {
    return UINT64_MAX;
  }
  double nanoseconds = static_cast<double>(kPatienceNanoseconds);
  for (const double charge : recentCharges_) {
    nanoseconds = std::max(nanoseconds, 4.0 * charge * 1000.0);
  }
  return static_cast<std::uint64_t>(nanoseconds / 1000.0 * ClockMHz);
}

Cycle Run::Wait(bool sleepFirst) {
  ServiceWait steps(env_, sleepFirst ? SleepBeforeEdgeNanoseconds() : 0, PatienceCounts(),
                    silenceReported_);
  if (steps.Slept()) {
    ++result_.slept;
  }
  const ChargeWaitEnd end = WaitForCharge(port_, handle_, kAnyModemInput, steps);
  if (steps.Slept() && end.why != ChargeWaitEnd::Why::kStopped) {
    wakeUps_.push_back(steps.WokeLate());
    if (wakeUps_.size() > kWakeUpsRemembered) {
      wakeUps_.erase(wakeUps_.begin());
    }
  }
  Cycle cycle;
  cycle.slept = steps.Slept();
  switch (end.why) {
    case ChargeWaitEnd::Why::kStopped:
      return cycle;
    case ChargeWaitEnd::Why::kLost:
      cycle.end = CycleEnd::kLost;
      cycle.failure = end.failure;
      return cycle;
    case ChargeWaitEnd::Why::kInputOn:
      break;
  }
  if (steps.Slow()) {
    cycle.end = CycleEnd::kLate;
    return cycle;
  }
  if (steps.Slept() && end.quietQueries == 0) {
    cycle.end = CycleEnd::kEdgeInSleep;
    return cycle;
  }
  cycle.end = CycleEnd::kShown;
  const std::uint64_t period = StatusPeriodCounts();
  cycle.chargeMicroseconds = ChargeMicroseconds(end.stamps, ClockMHz, period);
  cycle.report = JudgeCharge(end.stamps, end.passes, raises_, ClockMHz, period);
  ++result_.cycles;
  if (!cycle.report.shown) {
    ++result_.disturbed;
    cycle.end = CycleEnd::kDisturbed;
  }
  return cycle;
}

Cycle Run::MeasureOnce(bool sleepFirst) {
  const bool raised = options_.realtime && !realtimeRefused_;
  if (raised) {
    if (const int error = env_.RaisePriority(); error != 0) {
      realtimeRefused_ = true;
      env_.Report("vintrel measure: --realtime: SCHED_FIFO was refused (" + OsErrorText(error) +
                  "); measuring at the normal priority");
    }
  }
  Cycle cycle = Wait(sleepFirst);
  if (raised && !realtimeRefused_) {
    env_.RestorePriority();
  }
  return cycle;
}

void Run::ReportSinks() {
  for (const SinkReport& report : sinks_.TakeReports()) {
    env_.Report("vintrel measure: " + report.text);
  }
}

void Run::Show(const Cycle& cycle) {
  patient_ = true;
  if (silenceReported_) {
    silenceReported_ = false;
    env_.Report("vintrel measure: the probe answers again");
  }
  recentCharges_.push_back(cycle.chargeMicroseconds);
  if (recentCharges_.size() > kChargesPredicting) {
    recentCharges_.erase(recentCharges_.begin());
  }
  if (cycle.slept) {
    wakeEarlyFraction_ = std::max(kLeastWakeEarlyFraction, wakeEarlyFraction_ * kWakeEarlyShrink);
  }
  // A formula that fails and a temperature that no record holds are one failure, said once.
  const auto failed = [this, &cycle](const std::string& why) {
    if (!conversionFailing_) {
      env_.Report("vintrel measure: the charge time " +
                  PointDecimalText(cycle.chargeMicroseconds, 2) + " us gives no temperature with " +
                  CoefficientsNamed(options_.model) + ": " + why);
      conversionFailing_ = true;
    }
  };
  const Result<double> converted = TemperatureOfCharge(
      {options_.model, options_.a, options_.b, options_.c}, cycle.chargeMicroseconds);
  if (!converted) {
    failed(converted.Message());
    return;
  }
  double temperature = 0.0;
  try {
    temperature = StoreDouble(Add(*converted, options_.offsetCelsius));
  } catch (const Exception& error) {
    failed(error.Message());
    return;
  }
  if (!RecordHoldsTemperature(temperature)) {
    failed(std::string("the result lies beyond ±") + PointDecimalText(kRecordTemperatureLimit, 0) +
           " °C");
    return;
  }
  conversionFailing_ = false;
  ++result_.shown;
  filtered_.Take({env_.UnixMilliseconds(), options_.port, cycle.chargeMicroseconds, temperature,
                  cycle.report.boundMicroseconds});
  result_.written = filtered_.Passed();
  ReportSinks();
  if (KeepsSamples()) {
    result_.charges.push_back(cycle.chargeMicroseconds);
    result_.temperatures.push_back(temperature);
    result_.bounds.push_back(cycle.report.boundMicroseconds);
  }
}

// Tries the same device again, each time after a longer pause; false when a stop came first.
bool Run::Reconnect(const std::string& failure) {
  env_.Report("vintrel measure: " + failure + ". Trying to open it again");
  port_.Close(handle_);
  handle_ = 0;
  raises_.Clear();
  recentCharges_.clear();
  wakeEarlyFraction_ = kFirstWakeEarlyFraction;
  const std::optional<THandle> reopened = ReopenAfterPauses(
      port_, name_,
      [this](std::int64_t pause) { return env_.SleepUntil(env_.SteadyNanoseconds() + pause); });
  if (!reopened) {
    return false;
  }
  handle_ = *reopened;
  family_ = port_.FamilyOfHandle(handle_);
  ++result_.reconnects;
  env_.Report("vintrel measure: " + port_.DeviceOfHandle(handle_) + " is back; measuring again");
  return true;
}

// The port, the record and the other sinks; false, with exit 1 and the reason said, when the port
// or the record cannot be had.
bool Run::Start() {
  Result<THandle> opened = port_.Open(name_);
  if (!opened) {
    env_.Report("vintrel measure: " + opened.Message());
    result_.exitCode = 1;
    return false;
  }
  handle_ = *opened;
  Result<std::unique_ptr<RecordSink>> record = RecordSink::Open(options_.output, options_.format);
  if (!record) {
    port_.Close(handle_);
    env_.Report("vintrel measure: " + record.Message());
    result_.exitCode = 1;
    return false;
  }
  sinks_.Add(std::move(*record));
  if (moreSinks_) {
    // The sinks' threads leave the stop signals to this one, whose blocked write they end.
    const RunSignalsBlocked blocked;
    sinks_.Add(moreSinks_());
  }
  family_ = port_.FamilyOfHandle(handle_);
  if (const std::string notice = AdapterNotice(
          options_.port, family_, {options_.model, options_.a, options_.b, options_.c});
      !notice.empty()) {
    env_.Report("vintrel measure: " + notice);
  }
  return true;
}

// The cycles until the count is reached, a stop, or the standard output's reader has gone.
void Run::Cadence() {
  const auto every = static_cast<std::int64_t>(std::llround(options_.everySeconds * 1e9));
  std::int64_t due = env_.SteadyNanoseconds();  // when the next sample's cycle is to start
  std::int64_t rested = due;                    // when the probe has discharged
  bool sleepFirst = true;
  while (options_.count == 0 || result_.written < options_.count) {
    if (!SleepUntilStart(PhaseShifted(std::max(due, rested))) || sinks_.Gone()) {
      return;
    }
    if (env_.TakeReopenRequest()) {
      sinks_.Reopen();
      ReportSinks();
    }
    const Cycle cycle = MeasureOnce(sleepFirst);
    rested = env_.SteadyNanoseconds() + kRestNanoseconds;
    ReportSinks();
    sleepFirst = true;
    switch (cycle.end) {
      case CycleEnd::kStopped:
        return;
      case CycleEnd::kLost:
        if (!Reconnect(cycle.failure)) {
          return;
        }
        rested = env_.SteadyNanoseconds() + kRestNanoseconds;
        due = rested;
        break;
      case CycleEnd::kEdgeInSleep:
        ++result_.edgesInSleep;
        wakeEarlyFraction_ = kFirstWakeEarlyFraction;
        sleepFirst = false;
        break;
      case CycleEnd::kLate:
        ++result_.late;
        patient_ = false;
        sleepFirst = false;
        break;
      case CycleEnd::kDisturbed:
        break;
      case CycleEnd::kShown:
        Show(cycle);
        // The samples keep to their grid: one measured again comes late, the next on time again.
        // A run that fell behind by more than an interval (a charge longer than the interval)
        // goes on from now, without a burst of samples to catch up.
        due += every;
        if (due + every < rested) {
          due = rested;
        }
        break;
    }
  }
}

// DTR low, the port closed, every sink stopped (what waits written or sent), exit 1 for readings
// never written, and the summary.
void Run::Finish() {
  static_cast<void>(port_.LowerDtr(handle_));  // already low after every wait; the port may be gone
  port_.Close(handle_);
  sinks_.Stop();
  ReportSinks();
  if (sinks_.Undelivered() != 0) {
    result_.exitCode = 1;
  }
  if (options_.summary) {
    env_.Report(SummaryText(Summarize(result_.charges, result_.temperatures, result_.bounds),
                            options_.unit) +
                CyclesText(result_.cycles + result_.edgesInSleep + result_.late, result_.shown,
                           result_.disturbed, result_.edgesInSleep, result_.late));
  }
}

MeasureRun Run::Go() {
  if (!Start()) {
    return result_;
  }
  env_.Report("vintrel measure: calibrating the clock (about a second)");
  if (env_.Calibrate()) {
    env_.Report("vintrel measure: the counter runs at " + PointDecimalText(ClockMHz, 3) +
                " MHz; measuring " + options_.port);
    Cadence();
  }
  Finish();
  return result_;
}

}  // namespace

MeasureRun RunMeasure(const MeasureOptions& options, SensorPort& port, MeasureEnvironment& env,
                      const SinkFactory& moreSinks) {
  return Run(options, port, env, moreSinks).Go();
}
