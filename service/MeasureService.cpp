#include "service/MeasureService.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "clock/TimeStampCounter.h"
#include "filter/FilterSink.h"
#include "measurement/ChargeWait.h"
#include "measurement/CycleBound.h"
#include "measurement/MeasurementCycle.h"
#include "measurement/PortReopen.h"
#include "model/TemperatureModel.h"
#include "notify/StatusSink.h"
#include "platform/OsError.h"
#include "platform/RunSignals.h"
#include "platform/SerialDevice.h"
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

// How long a probe's charge is waited for before it is taken for a probe that is not connected
// (its patience): a minute until it first answers, so that the first charge of a cold probe is
// never cut, and from then on four times its latest charges, at least 100 ms, with two status
// periods of a cached port more. A probe past its patience is said once (silent); the charges of
// its neighbours no longer wait for it, and once in ten of its patiences (at least every 5 s) it
// is given a charge of its whole patience again, so that a probe plugged back is found.
//
// The minute is waited only where nothing else of the charge has come on. Beside neighbours that
// answered, a probe that has never answered (on a wrong input, or unplugged from the start) is
// waited for a try, shorter than its patience: 4 s in its first charge, so that a cold probe of
// a few seconds is found at once, and once it is silent, a try of twice the last one (up to the
// minute) ten of that last try after it ended, at least 5 s: tries of 4, 8, 16, 32 and 60 s,
// begun at about 0, 44, 132, 308 and 660 s, and then a minute every 11 minutes. So its neighbours
// lose at most a tenth of their time to it (a reading at each end of a try, none within), and a
// cold probe of up to 8 s is found within 52 s, one of up to 16 s within 148 s. A probe alone on
// its device holds nobody and keeps the minute.
//
// Far beyond its expected edge (twice its latest charges, or a second for a probe that has not
// answered yet) the wait no longer holds a core: once every probe still off is that far, it
// hands the edges it has to the run and polls only every 10 ms. A charge that then ends is not
// shown, since its edge is known only to 10 ms; that probe is measured again polling all the way,
// waited for four times that rough charge.
constexpr std::int64_t kPatienceNanoseconds = 60'000'000'000;
constexpr double kPatienceCharges = 4.0;
constexpr std::int64_t kLeastPatienceNanoseconds = 100'000'000;
constexpr double kSlowAfterCharges = 2.0;
constexpr std::int64_t kLeastSlowAfterNanoseconds = 50'000'000;
constexpr std::int64_t kFirstSlowAfterNanoseconds = 1'000'000'000;
constexpr std::int64_t kSlowPollNanoseconds = 10'000'000;
constexpr std::int64_t kRetryPatiences = 10;
constexpr std::int64_t kLeastRetryNanoseconds = 5'000'000'000;
constexpr std::int64_t kFirstTryNanoseconds = 4'000'000'000;
constexpr std::int64_t kTryGrowth = 2;

// How long after a silent probe's charge of its whole `patience` the next one comes.
std::int64_t RetryGapNanoseconds(std::int64_t patience) {
  return std::max(kLeastRetryNanoseconds,
                  std::min(kRetryPatiences, INT64_MAX / patience) * patience);
}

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

// How the wait of one charge ended for the port, and for each probe awaited on it.
enum class CycleEnd { kMeasured, kStopped, kLost };
enum class EdgeEnd {
  kShown,          // judged within its bound: to be given a temperature
  kDisturbed,      // judged outside it: measured again
  kEdgeInSleep,    // it came on while the wait slept: measured again, without the sleep
  kLate,           // it came on after the polling had slowed: measured again, polling throughout
  kOnBeforeRaise,  // its input read on while DTR was low: not a charge; skipped this interval
  kNotReached,     // not waited for any longer (silent while the others had their edges)
  kCut,            // the wait ended early to measure a neighbour again: measured again with it
};

struct Edge {
  EdgeEnd end = EdgeEnd::kNotReached;
  double chargeMicroseconds = 0.0;
  CycleReport report;
  std::uint32_t inputsOn = 0;  // of its input, those on at its edge or before the raise
  bool slept = false;          // the wait slept until shortly before the edge it predicted
};

struct Cycle {
  CycleEnd end = CycleEnd::kStopped;
  std::string failure;  // for kLost; the edges are settled within the wait
};

// "CTS", "DSR", "DCD" or "RI": the first input of `inputs` in that order.
const char* InputCaption(std::uint32_t inputs) {
  if ((inputs & MS_CTS_ON) != 0) {
    return "CTS";
  }
  if ((inputs & MS_DSR_ON) != 0) {
    return "DSR";
  }
  if ((inputs & MS_RLSD_ON) != 0) {
    return "DCD";
  }
  return "RI";
}

// One probe of a device's run: what it is, and what the run keeps of it between cycles.
struct MeasuredProbe {
  std::string name;  // empty: the probe of --port, named by its device
  std::uint32_t input = kAnyModemInput;
  TemperatureModel model;
  double offsetCelsius = 0.0;
};

struct ProbeState {
  ProbeState(MeasuredProbe measured, const std::vector<Filter>& filters, SampleSink& next)
      : probe(std::move(measured)), filtered(filters, next) {
    run.name = probe.name;
  }

  MeasuredProbe probe;
  FilterSink filtered;                // what its samples go through to the run's sinks
  std::vector<double> recentCharges;  // its latest shown charges, newest last
  double wakeEarlyFraction = kFirstWakeEarlyFraction;
  // The longest of its latest shown charges (µs), or a late edge's rough charge; 0 until it
  // first answers. Kept when the port is opened again, for its patience.
  double expectedMicroseconds = 0.0;
  bool patient = true;       // its next wait may slow down for it (not after a late edge)
  bool silent = false;       // said to give no input, until it answers
  std::int64_t retryAt = 0;  // silent: when it is given the charge of its whole patience again
  // Never answered: how long its next try is waited for beside neighbours that came on, and
  // whether the wait under way gives it one.
  std::int64_t tryNanoseconds = kFirstTryNanoseconds;
  bool trying = false;
  bool onBeforeRaiseSaid = false;  // said to be on while DTR was low, until it reads off
  bool conversionFailing = false;
  bool due = true;  // this interval's sample is still to be had
  ProbeRun run;
};

// The service's steps between the passes of the one wait. Each awaited probe may have a sleep:
// how long after the start its latest shown charges allow the wait not to look at it. The wait
// sleeps until the earliest end of the sleeps of the probes still off: at the start (before the
// first query) and again after an edge, so that probes far apart in temperature cost a short
// polling each, not the span between them. Before each sleep after an edge it hands the edges
// seen so far to the run (`handOver`), so that a probe's reading is written when it is measured
// and not when its slowest neighbour is; the work lies within the sleep, which the bound rule
// sees (an edge that came meanwhile is measured again without the sleep). Where the probes still
// off have never answered, it hands the edges over at once: their first edge may be a minute
// away or never come, and one that comes during the handing over is judged by its own bound.
//
// After each query that left an awaited input off come the stop flag, the slowing and the
// patience of each probe still off (its `besidePatience` once another probe of the charge has
// its edge). Once every probe still off is past its `slowAfter`, the wait hands over what it has
// and polls every 10 ms from there; an edge after that is late. When every probe still off is
// past its patience, those are said once (`overdue` is called for each), and then the wait gives
// up on them when another probe of the charge has its edge already; where nothing else is left
// to wait for it polls every 10 ms until one answers (`slowWhenOverdue`: the probe of --port, or
// named probes without a count) or gives up.
class ServiceWait final : public ChargeWaitHost {
 public:
  struct Awaited {
    std::size_t probe = 0;  // its index in the run
    std::uint32_t mask = 0;
    std::uint64_t patience = 0;         // counts after the start stamp
    std::uint64_t besidePatience = 0;   // the same, once another probe of the charge came on
    std::uint64_t slowAfter = 0;        // counts after the start stamp
    std::int64_t sleepNanoseconds = 0;  // after the start; 0: polled from the start
    bool unforeseen = false;            // it has not answered yet: no edge of it is expected
  };
  using Overdue = std::function<void(std::size_t probe, std::uint64_t patience, bool slowing)>;
  // Settles the edges reached so far; true when one of them left its probe to be measured again.
  using HandOver = std::function<bool(const ChargeEdgesEnd& sofar)>;

  // `thread` is the number under which the wait's thread says Alive (EnlistThread).
  ServiceWait(MeasureEnvironment& env, std::size_t thread, std::vector<Awaited> awaited,
              Overdue overdue, HandOver handOver, bool slowWhenOverdue)
      : env_(env),
        thread_(thread),
        awaited_(std::move(awaited)),
        overdue_(std::move(overdue)),
        handOver_(std::move(handOver)),
        slowWhenOverdue_(slowWhenOverdue) {
    for (const Awaited& input : awaited_) {
      all_ |= input.mask;
    }
    if (const std::int64_t every = env_.AliveEveryNanoseconds(); every > 0) {
      aliveCounts_ = std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(static_cast<double>(every) / 1000.0 * ClockMHz));
    }
  }

  std::uint64_t Stamp() override { return env_.Stamp(); }
  std::uint64_t Mark() override { return env_.Stamp(); }
  std::int64_t SteadyNanoseconds() override { return env_.SteadyNanoseconds(); }
  PassStep Charging(const ChargeStamps& stamps) override {
    startNanoseconds_ = stamps.startNanoseconds;
    lastAlive_ = stamps.start;
    const std::int64_t sleep = SleepOf(all_);
    if (sleep >= kLeastSleepNanoseconds) {
      sleptFirst_ = true;
      if (!SleepUntil(startNanoseconds_ + sleep)) {
        return PassStep::kStop;
      }
    }
    return PassStep::kGoOn;
  }
  AwaitStep AwaitingWith(const ChargeStamps& stamps, std::uint32_t stillAwaited,
                         const ChargeEdgesEnd& sofar) override {
    sofar_ = &sofar;
    if (env_.StopRequested()) {
      return AwaitStep::kStop;
    }
    // A long charge, or a probe that is not there, is waited for alive.
    if (aliveCounts_ != 0 && stamps.lastQuietMark - lastAlive_ >= aliveCounts_) {
      lastAlive_ = stamps.lastQuietMark;
      env_.Alive(thread_);
    }
    const std::uint64_t elapsed = stamps.lastQuietMark - stamps.start;
    const bool someReached = stillAwaited != all_;
    const auto patience = someReached ? &Awaited::besidePatience : &Awaited::patience;
    if (!overdueSaid_ && AllPast(elapsed, stillAwaited, patience)) {
      overdueSaid_ = true;
      for (const Awaited& input : awaited_) {
        if ((input.mask & stillAwaited) != 0) {
          overdue_(input.probe, input.*patience, !someReached && slowWhenOverdue_);
        }
      }
    }
    if (overdueSaid_ && (someReached || !slowWhenOverdue_)) {
      return AwaitStep::kGiveUp;
    }
    if (!slow_ && (overdueSaid_ || AllPast(elapsed, stillAwaited, &Awaited::slowAfter))) {
      static_cast<void>(handOver_(sofar));  // the edges to be measured again wait for the end
      slow_ = true;
    }
    if (slow_) {
      static_cast<void>(handOver_(sofar));  // a late edge, measured again
      if (!env_.SleepUntil(env_.SteadyNanoseconds() + kSlowPollNanoseconds)) {
        return AwaitStep::kStop;
      }
      return AwaitStep::kGoOn;
    }
    // The probes still off may take a minute or never come on: what the others have is handed
    // over at once, and one of them to be measured again ends the wait (the others still off
    // are waited for in full at the next charge, not said to be overdue).
    if (someReached && AllUnforeseen(stillAwaited) && handOver_(sofar)) {
      cut_ = true;
      return AwaitStep::kGiveUp;
    }
    if (someReached) {
      const std::int64_t until = startNanoseconds_ + SleepOf(stillAwaited);
      if (until - env_.SteadyNanoseconds() >= kLeastSleepNanoseconds && !SleepUntil(until)) {
        return AwaitStep::kStop;
      }
    }
    return AwaitStep::kGoOn;
  }

  bool SleptFirst() const { return sleptFirst_; }
  // Whether the wait ended early, its probes still off neither overdue nor waited for in full.
  bool Cut() const { return cut_; }
  // Whether the wait has slowed down: every edge it hands over from then on is late.
  bool Slow() const { return slow_; }
  bool AnySleep() const { return !sleeps_.empty(); }
  // The most that a sleep of the wait returned late after its end.
  std::int64_t WokeLate() const { return wokeLate_; }
  // Whether the edge between `lastQuietMark` and `stop` spans one of the wait's sleeps: an edge
  // that came while the wait slept, of which no query saw the beginning.
  bool EdgeInSleep(std::uint64_t lastQuietMark, std::uint64_t stop) const {
    return std::any_of(sleeps_.begin(), sleeps_.end(), [&](const auto& sleep) {
      return lastQuietMark <= sleep.first && sleep.second <= stop;
    });
  }

 private:
  // The earliest end of the sleeps of the probes in `inputs` (0 when one has none).
  std::int64_t SleepOf(std::uint32_t inputs) const {
    std::int64_t sleep = INT64_MAX;
    for (const Awaited& input : awaited_) {
      if ((input.mask & inputs) != 0) {
        sleep = std::min(sleep, input.sleepNanoseconds);
      }
    }
    return sleep == INT64_MAX ? 0 : sleep;
  }
  // One sleep of the wait, said Alive in steps as DeviceRun::SleepAlive does; the edges seen so
  // far are handed over within it.
  bool SleepUntil(std::int64_t until) {
    const std::uint64_t before = env_.Stamp();
    if (sofar_ != nullptr) {
      static_cast<void>(handOver_(*sofar_));  // those to be measured again wait for the end
    }
    const std::int64_t every = env_.AliveEveryNanoseconds();
    for (bool last = every <= 0; !last;) {
      const std::int64_t now = env_.SteadyNanoseconds();
      last = until - now <= every;
      if (!env_.SleepUntil(last ? until : now + every)) {
        return false;
      }
      env_.Alive(thread_);
    }
    if (every <= 0 && !env_.SleepUntil(until)) {
      return false;
    }
    wokeLate_ = std::max<std::int64_t>(wokeLate_, env_.SteadyNanoseconds() - until);
    sleeps_.emplace_back(before, env_.Stamp());
    return true;
  }
  // Whether no probe still off has answered before.
  bool AllUnforeseen(std::uint32_t stillAwaited) const {
    return std::all_of(awaited_.begin(), awaited_.end(), [stillAwaited](const Awaited& input) {
      return (input.mask & stillAwaited) == 0 || input.unforeseen;
    });
  }
  // Whether every probe still off has been waited for longer than its `limit` (patience or
  // slowAfter).
  bool AllPast(std::uint64_t elapsed, std::uint32_t stillAwaited,
               std::uint64_t Awaited::*limit) const {
    for (const Awaited& input : awaited_) {
      if ((input.mask & stillAwaited) != 0 && elapsed <= input.*limit) {
        return false;
      }
    }
    return true;
  }

  MeasureEnvironment& env_;
  const std::size_t thread_;
  std::vector<Awaited> awaited_;
  Overdue overdue_;
  HandOver handOver_;
  const bool slowWhenOverdue_;
  const ChargeEdgesEnd* sofar_ = nullptr;  // the wait's state, from its first step after a query
  std::uint32_t all_ = 0;
  std::uint64_t aliveCounts_ = 0;  // counts between two Alive; 0: never
  std::uint64_t lastAlive_ = 0;
  std::int64_t startNanoseconds_ = 0;
  bool sleptFirst_ = false;
  bool slow_ = false;
  bool cut_ = false;
  bool overdueSaid_ = false;
  std::int64_t wokeLate_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sleeps_;  // stamps around each sleep
};

// The measurement of the probes of one device: its port, its cadence, its probes' states.
class DeviceRun {
 public:
  DeviceRun(const MeasureOptions& options, PortName name, OnBeforeRaise onBeforeRaise,
            const std::vector<MeasuredProbe>& probes, SensorPort& port, MeasureEnvironment& env,
            SampleSink& sinks)
      : options_(options),
        name_(std::move(name)),
        onBeforeRaise_(onBeforeRaise),
        port_(port),
        env_(env),
        sinks_(sinks),
        thread_(env.EnlistThread()) {
    for (const MeasuredProbe& probe : probes) {
      probes_.emplace_back(probe, options.filters, sinks);
    }
  }

  // Opens the port and says what its status family costs; false with the reason said.
  bool Open();
  // The cycles until every probe's count is reached, a stop, or the sinks' reader has gone;
  // the thread that runs them is enlisted with the environment from the making of the run (one
  // thread a run) until they end.
  void Cadence();
  // The thread enlisted for the run leaves without measuring.
  void Leave() { env_.LeaveThread(thread_); }
  // DTR low, the port closed.
  void Close();

  // The device's figures, its probes' among them (in its order).
  MeasureRun Figures() const;
  std::vector<ProbeRun> ProbeFigures() const;
  // The family of the open port.
  const PortFamily& Family() const { return family_; }
  const std::string& Device() const { return name_.device; }

 private:
  void Cycles();
  bool SleepAlive(std::int64_t deadline);
  Cycle MeasureOnce(bool sleepFirst);
  Cycle Wait(bool sleepFirst);
  std::int64_t ChargesNanoseconds(const ProbeState& probe, double charges,
                                  std::int64_t least) const;
  std::int64_t PatienceNanoseconds(const ProbeState& probe) const;
  std::int64_t SlowAfterNanoseconds(const ProbeState& probe) const;
  Edge Judged(const InputEdge& input, const PassHistogram& passes, const ServiceWait& steps,
              bool slept, bool& judged) const;
  void Settle(std::size_t index, const Edge& edge);
  void Overdue(std::size_t index, std::uint64_t patience, bool slowing);
  bool Done();
  void SayCountNotReached();
  void OnBeforeRaiseSeen(ProbeState& probe, std::uint32_t inputsOn);
  void Show(ProbeState& probe, const Edge& edge);
  bool Reconnect(const std::string& failure);
  std::int64_t SleepBeforeEdgeNanoseconds(const ProbeState& probe) const;
  std::uint64_t StatusPeriodCounts() const;
  std::int64_t PhaseShifted(std::int64_t start) const;
  bool SleepUntilStart(std::int64_t start);
  bool KeepsSamples() const {
    return options_.summary || (options_.count != 0 && options_.filters.empty());
  }
  void ReportSinks();
  std::string ProbeCalled(const ProbeState& probe) const;

  const MeasureOptions& options_;
  const PortName name_;
  const OnBeforeRaise onBeforeRaise_;
  SensorPort& port_;
  MeasureEnvironment& env_;
  SampleSink& sinks_;
  const std::size_t thread_;       // its number for the environment's Alive
  std::deque<ProbeState> probes_;  // a FilterSink each, which may not move
  THandle handle_ = 0;
  PortFamily family_;  // of the port behind handle_
  PassHistogram raises_;
  std::vector<std::int64_t> wakeUps_;  // the latest sleeps' lateness, newest last
  std::uint64_t intervals_ = 0;        // intervals in which a sample was shown
  bool cycleShown_ = false;            // a sample was shown in this cycle
  bool sleepFirst_ = true;             // the next wait may sleep before the edges it predicts
  bool countNotReached_ = false;       // ended with silent probes short of the count
  std::uint64_t slept_ = 0;
  std::uint64_t reconnects_ = 0;
  bool realtimeRefused_ = false;
};

// What a message says of a probe: "greenhouse (DSR of /dev/ttyUSB0)"; the device for --port's.
std::string DeviceRun::ProbeCalled(const ProbeState& probe) const {
  if (probe.probe.name.empty()) {
    return name_.device;
  }
  return probe.probe.name + " (" +
         (probe.probe.input == kAnyModemInput ? std::string("an input")
                                              : std::string(InputCaption(probe.probe.input))) +
         " of " + name_.device + ")";
}

// How long after the start `probe`'s latest shown charges allow the wait not to look at it; 0
// (polled from the start) when it has none yet, or when that is less than a sleep is worth.
std::int64_t DeviceRun::SleepBeforeEdgeNanoseconds(const ProbeState& probe) const {
  if (probe.recentCharges.empty()) {
    return 0;
  }
  const auto [shortest, longest] =
      std::minmax_element(probe.recentCharges.begin(), probe.recentCharges.end());
  const double predicted = *shortest * 1000.0;
  const std::int64_t latest =
      wakeUps_.empty() ? 0 : *std::max_element(wakeUps_.begin(), wakeUps_.end());
  const double early = predicted * probe.wakeEarlyFraction + 2.0 * (*longest - *shortest) * 1000.0 +
                       static_cast<double>(kWakeAllowanceNanoseconds + 2 * latest);
  const double sleep = predicted - early;
  return sleep >= kLeastSleepNanoseconds ? static_cast<std::int64_t>(sleep) : 0;
}

// The status period of a cached-status port in counts of ClockMHz; 0 for any other port.
std::uint64_t DeviceRun::StatusPeriodCounts() const {
  if (family_.family != StatusFamily::kCached) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::llround(static_cast<double>(family_.statusPeriodNanoseconds) / 1000.0 * ClockMHz));
}

// `start` moved later by less than one status period (the most a cycle is shifted: 1 ms for a
// 1 ms adapter) to the next steady time whose phase in the period is the middle of the next
// tenth of the order above; `start` itself on any other port.
std::int64_t DeviceRun::PhaseShifted(std::int64_t start) const {
  const std::int64_t period = family_.statusPeriodNanoseconds;
  if (family_.family != StatusFamily::kCached || period <= 0) {
    return start;
  }
  // The slot of the next interval to be shown: a cycle measured again keeps it.
  const std::uint64_t slot = (intervals_ * kPhaseSlotStep) % kPhaseSlots;
  const auto wanted =
      static_cast<std::int64_t>((static_cast<double>(slot) + 0.5) /
                                static_cast<double>(kPhaseSlots) * static_cast<double>(period));
  const std::int64_t residue = ((start % period) + period) % period;
  return start + ((wanted - residue) % period + period) % period;
}

// False when a stop came first. On a cached-status port, a start missed by more than half a
// tenth of the period (a late wake-up, a pause in the spin) waits on to the same phase of a later
// period, so the phase is kept at the cost of a period or so.
bool DeviceRun::SleepUntilStart(std::int64_t start) {
  const std::int64_t period = family_.statusPeriodNanoseconds;
  if (family_.family != StatusFamily::kCached || period <= 0) {
    return SleepAlive(start);
  }
  const std::int64_t onTime = period / static_cast<std::int64_t>(2 * kPhaseSlots);
  for (;;) {
    if (!SleepAlive(start - kStartSpinNanoseconds)) {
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

// `charges` times the charge that `probe` is expected to take, at least `least`, with two status
// periods of a cached port more: the span in which its edge can still come.
std::int64_t DeviceRun::ChargesNanoseconds(const ProbeState& probe, double charges,
                                           std::int64_t least) const {
  const double span = charges * probe.expectedMicroseconds * 1000.0;
  return std::max(least, static_cast<std::int64_t>(std::min(span, 9e18 / 4.0))) +
         2 * (family_.family == StatusFamily::kCached ? family_.statusPeriodNanoseconds : 0);
}

// A probe's patience as said above kPatienceNanoseconds.
std::int64_t DeviceRun::PatienceNanoseconds(const ProbeState& probe) const {
  if (probe.expectedMicroseconds <= 0.0) {
    return kPatienceNanoseconds;
  }
  return ChargesNanoseconds(probe, kPatienceCharges, kLeastPatienceNanoseconds);
}

// How long after the start the wait may slow down for `probe`: far beyond its expected edge, or
// never (INT64_MAX) after a late edge, when its charge is polled all the way.
std::int64_t DeviceRun::SlowAfterNanoseconds(const ProbeState& probe) const {
  if (!probe.patient) {
    return INT64_MAX;
  }
  if (probe.expectedMicroseconds <= 0.0) {
    return kFirstSlowAfterNanoseconds;
  }
  return ChargesNanoseconds(probe, kSlowAfterCharges, kLeastSlowAfterNanoseconds);
}

void DeviceRun::Overdue(std::size_t index, std::uint64_t patience, bool slowing) {
  ProbeState& probe = probes_[index];
  probe.patient = true;  // a probe gone after a late edge is not polled all the way for ever
  if (probe.trying) {
    // A try of a probe that never answered has passed: the next is longer and comes later.
    probe.trying = false;
    probe.retryAt = env_.SteadyNanoseconds() + RetryGapNanoseconds(probe.tryNanoseconds);
    probe.tryNanoseconds = std::min(kPatienceNanoseconds, kTryGrowth * probe.tryNanoseconds);
  }
  if (probe.silent) {
    return;
  }
  probe.silent = true;
  if (probe.expectedMicroseconds > 0.0) {
    probe.retryAt = env_.SteadyNanoseconds() + RetryGapNanoseconds(PatienceNanoseconds(probe));
  }
  const double elapsed = static_cast<double>(patience) / ClockMHz / 1e6;
  const std::string seconds =
      elapsed >= 10.0 ? PointDecimalText(std::round(elapsed), 0) : PointDecimalText(elapsed, 2);
  if (probe.probe.name.empty()) {
    env_.Report("vintrel measure: no input has come on for " + seconds +
                " s since DTR rose; is the probe connected to DTR and CTS, DSR, RI or DCD? "
                "Polling every 10 ms until it answers");
    return;
  }
  const std::string input = probe.probe.input == kAnyModemInput
                                ? std::string("CTS, DSR, RI or DCD")
                                : std::string(InputCaption(probe.probe.input));
  env_.Report("vintrel measure: " + ProbeCalled(probe) + " has not come on for " + seconds +
              " s since DTR rose; is the probe connected to DTR and " + input + "? " +
              (slowing ? "Polling every 10 ms until it answers"
                       : "Measuring the other probes of " + name_.device +
                             " without waiting for it until it answers"));
}

// The wiring check: an input on while DTR is low is not a probe's charge.
void DeviceRun::OnBeforeRaiseSeen(ProbeState& probe, std::uint32_t inputsOn) {
  ++probe.run.skipped;
  if (probe.onBeforeRaiseSaid) {
    return;
  }
  probe.onBeforeRaiseSaid = true;
  const std::string input = InputCaption(inputsOn != 0 ? inputsOn : probe.probe.input);
  env_.Report("vintrel measure: " + input + " of " + name_.device +
              " is on while DTR is low: is the probe wired between DTR and " + input + "? " +
              "Skipping " + probe.probe.name + " until it reads off");
}

// The edge of one awaited input of a wait, judged by the bound rule with the passes until it was
// handed over; `judged` is set for an edge that the rule judged (and so the charge's raise counts).
Edge DeviceRun::Judged(const InputEdge& input, const PassHistogram& passes,
                       const ServiceWait& steps, bool slept, bool& judged) const {
  Edge edge;
  edge.inputsOn = input.inputsOn;
  switch (input.reached) {
    case InputEdge::Reached::kOnBeforeRaise:
      edge.end = EdgeEnd::kOnBeforeRaise;
      return edge;
    case InputEdge::Reached::kNotReached:
      edge.end = steps.Cut() ? EdgeEnd::kCut : EdgeEnd::kNotReached;
      return edge;
    case InputEdge::Reached::kOn:
      break;
  }
  const std::uint64_t period = StatusPeriodCounts();
  if (steps.Slow()) {
    edge.end = EdgeEnd::kLate;
    edge.chargeMicroseconds = ChargeMicroseconds(input.stamps, ClockMHz, period);
    return edge;
  }
  edge.slept = slept;
  if (steps.EdgeInSleep(input.stamps.lastQuietMark, input.stamps.stop)) {
    edge.end = EdgeEnd::kEdgeInSleep;
    return edge;
  }
  edge.chargeMicroseconds = ChargeMicroseconds(input.stamps, ClockMHz, period);
  edge.report = JudgeEdge(input.stamps, passes, raises_, ClockMHz, period);
  edge.end = edge.report.shown ? EdgeEnd::kShown : EdgeEnd::kDisturbed;
  judged = true;
  return edge;
}

// A wait's probes: each due probe with its patience, slowing and sleep; a silent one is not
// waited for beyond the others, but for its whole patience once its retry is due. The edges are
// settled (shown, or measured again) as the wait hands them over and at its end.
Cycle DeviceRun::Wait(bool sleepFirst) {
  std::vector<std::uint32_t> inputs;
  std::vector<std::size_t> awaitedProbes;
  std::vector<ServiceWait::Awaited> awaited;
  const std::int64_t now = env_.SteadyNanoseconds();
  const auto counts = [](std::int64_t nanoseconds) {
    return nanoseconds == INT64_MAX
               ? UINT64_MAX
               : static_cast<std::uint64_t>(static_cast<double>(nanoseconds) / 1000.0 * ClockMHz);
  };
  for (std::size_t i = 0; i < probes_.size(); ++i) {
    ProbeState& probe = probes_[i];
    if (!probe.due) {
      continue;
    }
    std::int64_t patience = PatienceNanoseconds(probe);
    std::int64_t slowAfter = SlowAfterNanoseconds(probe);
    std::int64_t beside = patience;
    const bool unanswered = probe.expectedMicroseconds <= 0.0;
    probe.trying = false;
    if (probe.silent && now < probe.retryAt) {
      patience = 0;
      slowAfter = 0;
      beside = 0;
    } else if (unanswered) {
      probe.trying = true;  // its retry is set when the try ends (Overdue)
      beside = std::min(patience, probe.tryNanoseconds);
    } else if (probe.silent) {
      probe.retryAt = now + RetryGapNanoseconds(patience);
    }
    awaited.push_back({i, probe.probe.input, counts(patience), counts(beside), counts(slowAfter),
                       sleepFirst ? SleepBeforeEdgeNanoseconds(probe) : 0, unanswered});
    inputs.push_back(probe.probe.input);
    awaitedProbes.push_back(i);
  }
  std::vector<bool> sleepsFor(probes_.size(), false);
  for (const ServiceWait::Awaited& input : awaited) {
    sleepsFor[input.probe] = input.sleepNanoseconds > 0;
  }
  std::vector<bool> settled(awaitedProbes.size(), false);
  bool judged = false;
  const ServiceWait* waiting = nullptr;
  const auto settle = [&](const ChargeEdgesEnd& sofar, bool whole) {
    bool again = false;
    for (std::size_t k = 0; k < awaitedProbes.size(); ++k) {
      if (settled[k] || (!whole && sofar.inputs[k].reached != InputEdge::Reached::kOn)) {
        continue;
      }
      settled[k] = true;
      Settle(awaitedProbes[k],
             Judged(sofar.inputs[k], sofar.passes, *waiting, sleepsFor[awaitedProbes[k]], judged));
      again = again || probes_[awaitedProbes[k]].due;
    }
    return again;
  };
  const bool unnamed = probes_.front().probe.name.empty();
  ServiceWait steps(
      env_, thread_, std::move(awaited),
      [this](std::size_t probe, std::uint64_t patience, bool slowing) {
        Overdue(probe, patience, slowing);
      },
      [&settle](const ChargeEdgesEnd& sofar) { return settle(sofar, false); },
      unnamed || options_.count == 0);
  waiting = &steps;
  const ChargeEdgesEnd end = WaitForCharges(port_, handle_, inputs, steps, onBeforeRaise_);
  if (steps.SleptFirst()) {
    ++slept_;
  }
  if (steps.AnySleep() && end.why != ChargeEdgesEnd::Why::kStopped) {
    wakeUps_.push_back(steps.WokeLate());
    if (wakeUps_.size() > kWakeUpsRemembered) {
      wakeUps_.erase(wakeUps_.begin());
    }
  }
  Cycle cycle;
  switch (end.why) {
    case ChargeEdgesEnd::Why::kStopped:
      return cycle;
    case ChargeEdgesEnd::Why::kLost:
      cycle.end = CycleEnd::kLost;
      cycle.failure = end.failure;
      return cycle;
    case ChargeEdgesEnd::Why::kEveryInputOn:
    case ChargeEdgesEnd::Why::kGaveUp:
      break;
  }
  cycle.end = CycleEnd::kMeasured;
  static_cast<void>(settle(end, true));  // the cycles measure again what is still due
  if (judged) {
    for (std::size_t k = 0; k < awaitedProbes.size(); ++k) {
      if (end.inputs[k].reached == InputEdge::Reached::kOn) {
        AddRaise(end.inputs[k].stamps, raises_);  // the charge's one raise, whichever edge
        break;
      }
    }
  }
  return cycle;
}

Cycle DeviceRun::MeasureOnce(bool sleepFirst) {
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

void DeviceRun::ReportSinks() {
  for (const SinkReport& report : sinks_.TakeReports()) {
    env_.Report("vintrel measure: " + report.text);
  }
}

void DeviceRun::Show(ProbeState& probe, const Edge& edge) {
  probe.patient = true;
  if (probe.silent) {
    probe.silent = false;
    env_.Report(probe.probe.name.empty()
                    ? std::string("vintrel measure: the probe answers again")
                    : "vintrel measure: " + ProbeCalled(probe) + " answers again");
  }
  probe.recentCharges.push_back(edge.chargeMicroseconds);
  if (probe.recentCharges.size() > kChargesPredicting) {
    probe.recentCharges.erase(probe.recentCharges.begin());
  }
  probe.expectedMicroseconds =
      *std::max_element(probe.recentCharges.begin(), probe.recentCharges.end());
  if (edge.slept) {
    probe.wakeEarlyFraction =
        std::max(kLeastWakeEarlyFraction, probe.wakeEarlyFraction * kWakeEarlyShrink);
  }
  // A formula that fails and a temperature that no record holds are one failure, said once.
  const auto failed = [this, &probe, &edge](const std::string& why) {
    if (!probe.conversionFailing) {
      env_.Report(
          "vintrel measure: the charge time " + PointDecimalText(edge.chargeMicroseconds, 2) +
          " us" + (probe.probe.name.empty() ? std::string() : " of " + probe.probe.name) +
          " gives no temperature with " + CoefficientsNamed(probe.probe.model.kind) + ": " + why);
      probe.conversionFailing = true;
    }
  };
  const Result<double> converted = TemperatureOfCharge(probe.probe.model, edge.chargeMicroseconds);
  if (!converted) {
    failed(converted.Message());
    return;
  }
  double temperature = 0.0;
  try {
    temperature = StoreDouble(Add(*converted, probe.probe.offsetCelsius));
  } catch (const Exception& error) {
    failed(error.Message());
    return;
  }
  if (!RecordHoldsTemperature(temperature)) {
    failed(std::string("the result lies beyond ±") + PointDecimalText(kRecordTemperatureLimit, 0) +
           " °C");
    return;
  }
  probe.conversionFailing = false;
  ++probe.run.shown;
  probe.filtered.Take({env_.UnixMilliseconds(), name_.device, edge.chargeMicroseconds, temperature,
                       edge.report.boundMicroseconds, probe.probe.name});
  probe.run.written = probe.filtered.Passed();
  ReportSinks();
  if (KeepsSamples()) {
    probe.run.charges.push_back(edge.chargeMicroseconds);
    probe.run.temperatures.push_back(temperature);
    probe.run.bounds.push_back(edge.report.boundMicroseconds);
  }
}

// Tries the same device again, each time after a longer pause; false when a stop came first.
bool DeviceRun::Reconnect(const std::string& failure) {
  env_.Report("vintrel measure: " + failure + ". Trying to open it again");
  port_.Close(handle_);
  handle_ = 0;
  raises_.Clear();
  for (ProbeState& probe : probes_) {
    probe.recentCharges.clear();
    probe.wakeEarlyFraction = kFirstWakeEarlyFraction;
  }
  const std::optional<THandle> reopened = ReopenAfterPauses(
      port_, name_,
      [this](std::int64_t pause) { return SleepAlive(env_.SteadyNanoseconds() + pause); });
  if (!reopened) {
    return false;
  }
  handle_ = *reopened;
  family_ = port_.FamilyOfHandle(handle_);
  ++reconnects_;
  env_.Report("vintrel measure: " + port_.DeviceOfHandle(handle_) + " is back; measuring again");
  return true;
}

bool DeviceRun::Open() {
  Result<THandle> opened = port_.Open(name_);
  if (!opened) {
    env_.Report("vintrel measure: " + opened.Message());
    return false;
  }
  handle_ = *opened;
  family_ = port_.FamilyOfHandle(handle_);
  return true;
}

// Whether every probe has written its count; or, with named probes, whether those short of it
// are all silent: a count that they would never reach ends the device's run (exit 1).
bool DeviceRun::Done() {
  if (options_.count == 0) {
    return false;
  }
  bool silentShort = false;
  for (const ProbeState& probe : probes_) {
    if (probe.run.written >= options_.count) {
      continue;
    }
    if (probe.probe.name.empty() || !probe.silent) {
      return false;
    }
    silentShort = true;
  }
  countNotReached_ = silentShort;
  return true;
}

// Names the silent probes that end the run short of the count.
void DeviceRun::SayCountNotReached() {
  std::string named;
  for (const ProbeState& probe : probes_) {
    if (probe.run.written < options_.count) {
      named += (named.empty() ? "" : ", ") + ProbeCalled(probe) + " (" +
               std::to_string(probe.run.written) + " written)";
    }
  }
  env_.Report("vintrel measure: --count " + std::to_string(options_.count) +
              " cannot be reached on " + name_.device + ": " + named +
              (named.find(", ") == std::string::npos ? " gives" : " give") +
              " no input; ending its measurement with exit 1");
}

// Sleeps until `deadline` in steps of at most AliveEveryNanoseconds(), after each of which (the
// last too) the thread says Alive, when the environment asks for that; false when a stop came
// first.
bool DeviceRun::SleepAlive(std::int64_t deadline) {
  const std::int64_t every = env_.AliveEveryNanoseconds();
  if (every <= 0) {
    return env_.SleepUntil(deadline);
  }
  for (;;) {
    const std::int64_t now = env_.SteadyNanoseconds();
    const bool last = deadline - now <= every;
    if (!env_.SleepUntil(last ? deadline : now + every)) {
      return false;
    }
    env_.Alive(thread_);
    if (last) {
      return true;
    }
  }
}

void DeviceRun::Cadence() {
  Cycles();
  env_.LeaveThread(thread_);
}

// What one judged edge does to its probe: counted, shown, or left due to be measured again.
void DeviceRun::Settle(std::size_t index, const Edge& edge) {
  ProbeState& probe = probes_[index];
  if (edge.end != EdgeEnd::kOnBeforeRaise && probe.onBeforeRaiseSaid) {
    probe.onBeforeRaiseSaid = false;
    const std::string input = InputCaption(probe.probe.input);
    env_.Report("vintrel measure: " + input + " of " + name_.device +
                " is off while DTR is low again; measuring " + probe.probe.name);
  }
  switch (edge.end) {
    case EdgeEnd::kOnBeforeRaise:
      OnBeforeRaiseSeen(probe, edge.inputsOn);
      probe.due = false;
      break;
    case EdgeEnd::kNotReached:
      ++probe.run.skipped;
      probe.due = false;
      break;
    case EdgeEnd::kCut:
      break;
    case EdgeEnd::kEdgeInSleep:
      probe.filtered.Counted(name_.device, probe.probe.name, CycleResult::kEdgeInSleep);
      ++probe.run.edgesInSleep;
      probe.wakeEarlyFraction = kFirstWakeEarlyFraction;
      sleepFirst_ = false;
      break;
    case EdgeEnd::kLate:
      probe.filtered.Counted(name_.device, probe.probe.name, CycleResult::kLate);
      ++probe.run.late;
      probe.patient = false;
      probe.retryAt = 0;  // a silent probe that came on is waited for in full
      if (probe.recentCharges.empty()) {
        probe.expectedMicroseconds = std::max(probe.expectedMicroseconds, edge.chargeMicroseconds);
      }
      sleepFirst_ = false;
      break;
    case EdgeEnd::kDisturbed:
      probe.filtered.Counted(name_.device, probe.probe.name, CycleResult::kDisturbed);
      ++probe.run.cycles;
      ++probe.run.disturbed;
      break;
    case EdgeEnd::kShown: {
      probe.filtered.Counted(name_.device, probe.probe.name, CycleResult::kShown);
      ++probe.run.cycles;
      const std::uint64_t before = probe.run.shown;
      Show(probe, edge);
      cycleShown_ = cycleShown_ || probe.run.shown != before;
      probe.due = false;
      break;
    }
  }
}

void DeviceRun::Cycles() {
  const auto every = static_cast<std::int64_t>(std::llround(options_.everySeconds * 1e9));
  std::int64_t due = env_.SteadyNanoseconds();  // when the next interval's cycle is to start
  std::int64_t rested = due;                    // when the probes have discharged
  sleepFirst_ = true;
  while (!Done()) {
    if (!SleepUntilStart(PhaseShifted(std::max(due, rested))) || sinks_.Gone()) {
      return;
    }
    if (env_.TakeReopenRequest()) {
      sinks_.Reopen();
      ReportSinks();
    }
    cycleShown_ = false;
    const bool sleepFirst = std::exchange(sleepFirst_, true);
    const Cycle cycle = MeasureOnce(sleepFirst);
    rested = env_.SteadyNanoseconds() + kRestNanoseconds;
    ReportSinks();
    env_.Alive(thread_);
    if (cycle.end == CycleEnd::kStopped) {
      return;
    }
    if (cycle.end == CycleEnd::kLost) {
      if (!Reconnect(cycle.failure)) {
        return;
      }
      rested = env_.SteadyNanoseconds() + kRestNanoseconds;
      due = rested;
      continue;
    }
    if (cycleShown_) {
      ++intervals_;
    }
    if (std::any_of(probes_.begin(), probes_.end(),
                    [](const ProbeState& probe) { return probe.due; })) {
      continue;  // measured again after the rest, for the probes still due
    }
    for (ProbeState& probe : probes_) {
      // A probe that has written its count rests while the others make theirs.
      probe.due = options_.count == 0 || probe.run.written < options_.count;
    }
    // The samples keep to their grid: one measured again comes late, the next on time again.
    // A run that fell behind by more than an interval (a charge longer than the interval)
    // goes on from now, without a burst of samples to catch up.
    due += every;
    if (due + every < rested) {
      due = rested;
    }
  }
  if (countNotReached_) {
    SayCountNotReached();
  }
}

void DeviceRun::Close() {
  static_cast<void>(port_.LowerDtr(handle_));  // already low after every wait; the port may be gone
  port_.Close(handle_);
}

std::vector<ProbeRun> DeviceRun::ProbeFigures() const {
  std::vector<ProbeRun> figures;
  for (const ProbeState& probe : probes_) {
    figures.push_back(probe.run);
  }
  return figures;
}

MeasureRun DeviceRun::Figures() const {
  MeasureRun figures;
  for (const ProbeState& probe : probes_) {
    figures.cycles += probe.run.cycles;
    figures.shown += probe.run.shown;
    figures.disturbed += probe.run.disturbed;
    figures.edgesInSleep += probe.run.edgesInSleep;
    figures.late += probe.run.late;
    figures.written += probe.run.written;
  }
  figures.slept = slept_;
  figures.reconnects = reconnects_;
  figures.exitCode = countNotReached_ ? 1 : 0;
  return figures;
}

void AddFigures(MeasureRun& total, const MeasureRun& part) {
  total.exitCode = std::max(total.exitCode, part.exitCode);
  total.cycles += part.cycles;
  total.shown += part.shown;
  total.disturbed += part.disturbed;
  total.edgesInSleep += part.edgesInSleep;
  total.late += part.late;
  total.slept += part.slept;
  total.reconnects += part.reconnects;
  total.written += part.written;
}

// The record and the other sinks into `sinks`; false, with the reason said, when the record
// cannot be opened.
bool OpenRecord(const MeasureOptions& options, RecordProbes probes, MeasureEnvironment& env,
                SinkFanOut& sinks) {
  Result<std::unique_ptr<RecordSink>> record =
      RecordSink::Open(options.output, options.format, probes);
  if (!record) {
    env.Report("vintrel measure: " + record.Message());
    return false;
  }
  sinks.Add(std::move(*record));
  return true;
}

void SayNotice(const std::string& device, const PortFamily& family, const TemperatureModel& model,
               MeasureEnvironment& env) {
  if (const std::string notice = AdapterNotice(device, family, model); !notice.empty()) {
    env.Report("vintrel measure: " + notice);
  }
}

bool Calibrate(const std::string& measured, MeasureEnvironment& env) {
  env.Report("vintrel measure: calibrating the clock (about a second)");
  if (!env.Calibrate()) {
    return false;
  }
  env.Report("vintrel measure: the counter runs at " + PointDecimalText(ClockMHz, 3) +
             " MHz; measuring " + measured);
  return true;
}

// The line of the latest readings for the environment's Status, after every other sink.
void AddStatus(const MeasureOptions& options, MeasureEnvironment& env, SinkFanOut& sinks) {
  sinks.Add(std::make_unique<StatusSink>(options.unit,
                                         [&env](const std::string& line) { env.Status(line); }));
}

// Every sink stopped (what waits written or sent), their last reports, and exit 1 for readings
// never written.
void StopSinks(SinkFanOut& sinks, MeasureEnvironment& env, MeasureRun& result) {
  sinks.Stop();
  for (const SinkReport& report : sinks.TakeReports()) {
    env.Report("vintrel measure: " + report.text);
  }
  if (sinks.Undelivered() != 0) {
    result.exitCode = 1;
  }
}

// The sinks of several devices' threads, taken one call at a time.
class LockedSink final : public SampleSink {
 public:
  explicit LockedSink(SampleSink& sink) : sink_(sink) {}
  void Take(const RecordSample& sample) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    sink_.Take(sample);
  }
  void Reopen() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    sink_.Reopen();
  }
  void Stop() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    sink_.Stop();
  }
  std::vector<SinkReport> TakeReports() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sink_.TakeReports();
  }
  void Counted(const std::string& device, const std::string& probe, CycleResult result) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    sink_.Counted(device, probe, result);
  }
  std::uint64_t Undelivered() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sink_.Undelivered();
  }
  bool Gone() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sink_.Gone();
  }

 private:
  SampleSink& sink_;
  mutable std::mutex mutex_;
};

// The environment of several devices' threads: one message at a time.
class LockedEnvironment final : public MeasureEnvironment {
 public:
  explicit LockedEnvironment(MeasureEnvironment& env) : env_(env) {}
  std::uint64_t Stamp() override { return env_.Stamp(); }
  std::int64_t SteadyNanoseconds() override { return env_.SteadyNanoseconds(); }
  std::int64_t UnixMilliseconds() override { return env_.UnixMilliseconds(); }
  bool SleepUntil(std::int64_t deadline) override { return env_.SleepUntil(deadline); }
  bool StopRequested() override { return env_.StopRequested(); }
  bool TakeReopenRequest() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return env_.TakeReopenRequest();
  }
  bool Calibrate() override { return env_.Calibrate(); }
  int RaisePriority() override { return env_.RaisePriority(); }
  void RestorePriority() override { env_.RestorePriority(); }
  void Report(const std::string& line) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    env_.Report(line);
  }
  Result<std::thread> StartThread(std::function<void()> work) override {
    return env_.StartThread(std::move(work));
  }
  // The environment's own notifications are safe from several threads.
  void Ready() override { env_.Ready(); }
  std::size_t EnlistThread() override { return env_.EnlistThread(); }
  void Alive(std::size_t thread) override { env_.Alive(thread); }
  void LeaveThread(std::size_t thread) override { env_.LeaveThread(thread); }
  std::int64_t AliveEveryNanoseconds() override { return env_.AliveEveryNanoseconds(); }
  void Status(const std::string& line) override { env_.Status(line); }
  void Stopping() override { env_.Stopping(); }

 private:
  MeasureEnvironment& env_;
  std::mutex mutex_;
};

// Whether `path` names a CDC-ACM device by the kernel's name for one (ttyACM0, ...).
bool IsCdcAcmName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, 6, "ttyACM") == 0;
}

// Why a probe on CTS of a CDC-ACM device cannot be measured: the kernel reports CTS on there
// whatever the line does. A probe on any input would be timed by CTS too (the first to read on).
std::string CdcAcmRefusal(const ProbeEntry& probe) {
  return "probe " + probe.name + " (line " + std::to_string(probe.line) + "): " + probe.device +
         " is a CDC-ACM device, which reports CTS as always on, so no charge can be timed on " +
         (probe.input == MS_CTS_ON ? "it" : "CTS, the first of 'input = any'") +
         "; wire the probe to DSR, DCD or RI and write that input";
}

}  // namespace

MeasureRun RunMeasure(const MeasureOptions& options, SensorPort& port, MeasureEnvironment& env,
                      const SinkFactory& moreSinks) {
  MeasureRun result;
  SinkFanOut sinks;
  const TemperatureModel model{options.model, options.a, options.b, options.c};
  DeviceRun run(options, {options.port, "", "--port", ""}, OnBeforeRaise::kAwaited,
                {{"", kAnyModemInput, model, options.offsetCelsius}}, port, env, sinks);
  if (!run.Open()) {
    result.exitCode = 1;
    return result;
  }
  if (!OpenRecord(options, RecordProbes::kUnnamed, env, sinks)) {
    run.Close();
    result.exitCode = 1;
    return result;
  }
  if (moreSinks) {
    // The sinks' threads leave the stop signals to this one, whose blocked write they end.
    const RunSignalsBlocked blocked;
    sinks.Add(moreSinks());
  }
  AddStatus(options, env, sinks);
  SayNotice(options.port, run.Family(), model, env);
  if (Calibrate(options.port, env)) {
    env.Ready();
    run.Cadence();
  }
  env.Stopping();
  run.Close();
  result = run.Figures();
  StopSinks(sinks, env, result);
  ProbeRun probe = std::move(run.ProbeFigures().front());
  result.charges = std::move(probe.charges);
  result.temperatures = std::move(probe.temperatures);
  result.bounds = std::move(probe.bounds);
  if (options.summary) {
    env.Report(
        SummaryText(Summarize(result.charges, result.temperatures, result.bounds), options.unit) +
        CyclesText(result.cycles + result.edgesInSleep + result.late, result.shown,
                   result.disturbed, result.edgesInSleep, result.late));
  }
  return result;
}

MeasureRun RunMeasureProbes(const MeasureOptions& options, const std::vector<ProbeEntry>& probes,
                            const PortFactory& ports, MeasureEnvironment& env,
                            const ProbeSinkFactory& moreSinks, const SinkFactory& runSinks) {
  MeasureRun result;
  for (const ProbeEntry& probe : probes) {
    if ((probe.input & MS_CTS_ON) != 0 &&
        (IsCdcAcmName(probe.device) || IsCdcAcmName(ResolvedNode(probe.device)))) {
      env.Report("vintrel measure: " + CdcAcmRefusal(probe));
      result.exitCode = 2;
      return result;
    }
  }
  // The devices in the file's order, each with its probes in theirs.
  std::vector<std::string> devices;
  std::vector<std::vector<MeasuredProbe>> measured;
  std::vector<std::vector<std::size_t>> entries;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const ProbeEntry& probe = probes[i];
    auto at = std::find(devices.begin(), devices.end(), probe.device);
    if (at == devices.end()) {
      devices.push_back(probe.device);
      measured.emplace_back();
      entries.emplace_back();
      at = devices.end() - 1;
    }
    const auto device = static_cast<std::size_t>(at - devices.begin());
    measured[device].push_back({probe.name, probe.input, probe.model, options.offsetCelsius});
    entries[device].push_back(i);
  }
  SinkFanOut sinks;
  LockedSink locked(sinks);
  LockedEnvironment shared(env);
  std::vector<std::unique_ptr<SensorPort>> openers;
  std::deque<DeviceRun> runs;
  // Another device is named in the file, not by an option.
  const std::string naming =
      "device = DEVICE in " +
      (options.probesFile.empty() ? std::string("the probes file") : options.probesFile);
  const auto closeAll = [&runs] {
    for (DeviceRun& run : runs) {
      run.Close();
    }
  };
  for (std::size_t d = 0; d < devices.size(); ++d) {
    openers.push_back(ports());
    runs.emplace_back(options, PortName{devices[d], "", naming, ""}, OnBeforeRaise::kSkipped,
                      measured[d], *openers.back(), shared, locked);
    if (!runs.back().Open()) {
      runs.pop_back();
      closeAll();
      result.exitCode = 1;
      return result;
    }
    for (const std::size_t entry : entries[d]) {
      if ((probes[entry].input & MS_CTS_ON) != 0 && runs.back().Family().driver == "cdc_acm") {
        env.Report("vintrel measure: " + CdcAcmRefusal(probes[entry]));
        closeAll();
        result.exitCode = 2;
        return result;
      }
    }
  }
  if (!OpenRecord(options, RecordProbes::kNamed, env, sinks)) {
    closeAll();
    result.exitCode = 1;
    return result;
  }
  if (moreSinks || runSinks) {
    // The sinks' threads leave the stop signals to the measuring threads.
    const RunSignalsBlocked blocked;
    if (moreSinks) {
      for (const ProbeEntry& probe : probes) {
        sinks.Add(moreSinks(probe));
      }
    }
    if (runSinks) {
      sinks.Add(runSinks());
    }
  }
  AddStatus(options, env, sinks);
  for (std::size_t d = 0; d < devices.size(); ++d) {
    // A device's notice is of its first probe's law.
    SayNotice(devices[d], runs[d].Family(), measured[d].front().model, env);
  }
  const std::string measuring =
      std::to_string(probes.size()) + (probes.size() == 1 ? " probe on " : " probes on ") +
      std::to_string(devices.size()) + (devices.size() == 1 ? " device" : " devices");
  if (Calibrate(measuring, env)) {
    // Every device's thread is started before any of them measures: one that cannot be started
    // ends the run (exit 1) before a charge, and the others end without one.
    std::mutex gate;
    std::condition_variable opened;
    bool decided = false;
    bool measure = false;
    std::vector<std::thread> threads;
    std::string failed;
    {
      // The stop signals land on this thread, whose sleeps and writes they end; the others see
      // the flag and the wake-up pipe.
      const RunSignalsBlocked blocked;
      for (std::size_t d = 1; d < runs.size(); ++d) {
        Result<std::thread> started = env.StartThread([&, d] {
          std::unique_lock<std::mutex> lock(gate);
          opened.wait(lock, [&decided] { return decided; });
          const bool go = measure;
          lock.unlock();
          if (go) {
            runs[d].Cadence();
          } else {
            runs[d].Leave();
          }
        });
        if (!started) {
          failed = "vintrel measure: cannot start the thread that measures " + devices[d] +
                   " (device " + std::to_string(d + 1) + " of " + std::to_string(devices.size()) +
                   "): " + started.Message() +
                   "; the limit of tasks is reached (ulimit -u, or the service's TasksMax=): "
                   "raise it, or measure fewer devices in one run";
          for (std::size_t rest = d; rest < runs.size(); ++rest) {
            runs[rest].Leave();
          }
          break;
        }
        threads.push_back(std::move(*started));
      }
    }
    {
      const std::lock_guard<std::mutex> lock(gate);
      decided = true;
      measure = failed.empty();
    }
    opened.notify_all();
    if (failed.empty()) {
      env.Ready();
      runs.front().Cadence();
    } else {
      env.Report(failed);
      runs.front().Leave();
      result.exitCode = 1;
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  env.Stopping();
  closeAll();
  result.probes.resize(probes.size());
  for (std::size_t d = 0; d < runs.size(); ++d) {
    AddFigures(result, runs[d].Figures());
    std::vector<ProbeRun> figures = runs[d].ProbeFigures();
    for (std::size_t k = 0; k < figures.size(); ++k) {
      result.probes[entries[d][k]] = std::move(figures[k]);
    }
  }
  StopSinks(sinks, env, result);
  if (options.summary) {
    std::string text;
    for (const ProbeRun& probe : result.probes) {
      text +=
          "probe " + probe.name + ":\n" +
          SummaryText(Summarize(probe.charges, probe.temperatures, probe.bounds), options.unit) +
          CyclesText(probe.cycles + probe.edgesInSleep + probe.late, probe.shown, probe.disturbed,
                     probe.edgesInSleep, probe.late) +
          "\n";
    }
    text.pop_back();
    env.Report(text);
  }
  return result;
}
