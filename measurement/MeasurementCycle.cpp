#include "measurement/MeasurementCycle.h"

#include <algorithm>
#include <optional>

#include "clock/TimeStampCounter.h"
#include "measurement/ChargeWait.h"
#include "measurement/PortReopen.h"
#include "platform/Scheduling.h"
#include "rtl/Errors.h"
#include "rtl/FloatMath.h"
#include "rtl/NumberText.h"

CycleTiming SystemCycleTiming() {
  return {GetTimeStamp, SleepMilliseconds, GetTimeStamp, SteadyNanoseconds};
}

ReopenTiming SystemReopenTiming() {
  return {SteadyNanoseconds, SleepMilliseconds};
}

double TemperatureFromCharge(double chargeMicroseconds, double a, double b) {
  return StoreDouble(Add(Divide(a, Ln(chargeMicroseconds)), b));
}

namespace {

// What a pump did to the port: the loop keeps the handle it last saw only to notice this; every
// port call still reads PortHandle as it is.
enum class PortChange { kNone, kOpened, kOpenFailed };

PortChange SeePortChange(const MeasurementHost& host, THandle& seen) {
  if (host.PortHandle == seen) {
    return PortChange::kNone;
  }
  seen = host.PortHandle;
  return seen == INVALID_HANDLE_VALUE ? PortChange::kOpenFailed : PortChange::kOpened;
}

// The window's passes: query, pump, test. A pump that opened another port starts the charge
// again there, since the new device's DTR is low and its time began only now; the status read
// before it came from the old port and is dropped, and so are the old port's passes and raise
// times. The wait also ends when the run state flips or an Open in a pump failed.
class WindowWait final : public ChargeWaitHost {
 public:
  WindowWait(MeasurementHost& host, const CycleTiming& timing, THandle& seen, PortCycles& port)
      : host_(host), timing_(timing), seen_(seen), port_(port) {}

  std::uint64_t Stamp() override { return timing_.stamp(); }
  std::uint64_t Mark() override { return timing_.mark(); }
  std::int64_t SteadyNanoseconds() override { return timing_.steadyNanoseconds(); }
  // StartStamp is the window's field at once, as a loop nested in a pump shares it.
  PassStep Charging(const ChargeStamps& stamps) override {
    host_.StartStamp = stamps.start;
    return PassStep::kGoOn;
  }
  PassStep Queried() override {
    host_.ProcessMessages();
    switch (SeePortChange(host_, seen_)) {
      case PortChange::kOpenFailed:
        openFailed_ = true;
        return PassStep::kStop;
      case PortChange::kOpened:
        port_.Clear();
        return PassStep::kRestart;
      case PortChange::kNone:
        break;
    }
    return PassStep::kGoOn;
  }
  PassStep Quiet(const ChargeStamps&) override {
    return host_.RunState() == kRunCaption ? PassStep::kGoOn : PassStep::kStop;
  }
  bool OpenFailed() const { return openFailed_; }

 private:
  MeasurementHost& host_;
  const CycleTiming& timing_;
  THandle& seen_;
  PortCycles& port_;
  bool openFailed_ = false;
};

// How fast the shown temperature changes with the charge time, by the A that the user has typed
// now: 0 (not known) for a text that is no number, whose parse below then fails as it would.
double SlopeAtCharge(const MeasurementHost& host, double chargeMicroseconds) {
  try {
    return DegreesPerMicrosecond(StoreDouble(StrToFloat(host.CoefficientAText())),
                                 chargeMicroseconds);
  } catch (const Exception&) {
    return 0.0;
  }
}

// Steps after the wait: the conversion, and both displays unless the cycle's bound is over its
// limit, which holds its error in degrees (JudgeChargeInDegrees).
void ConvertAndShow(MeasurementHost& host, const ChargeWaitEnd& end, PortCycles& port) {
  const double charge = ChargeMicroseconds(end.stamps, ClockMHz);
  host.LastCycle =
      JudgeChargeInDegrees(end.stamps, end.passes, port, ClockMHz, SlopeAtCharge(host, charge));
  ++host.CyclesMeasured;
  if (!host.LastCycle.shown) {
    return;
  }
  ++host.CyclesShown;
  host.ShowChargeTime(IntToStr(Round(charge)));
  const double a = StoreDouble(StrToFloat(host.CoefficientAText()));
  const double b = StoreDouble(StrToFloat(host.CoefficientBText()));
  host.LastTemp = TemperatureFromCharge(charge, a, b);
  host.ShowTemperature(FloatToStrF(host.LastTemp, ffFixed, 8, 2));
  host.CycleShown(charge);
}

// The longest nap between two pumps of a reopen's pause: a Stop waits no longer than this.
constexpr unsigned kReopenNapMilliseconds = 20;

// "1 s" for a whole number of seconds in nanoseconds.
std::string SecondsText(std::int64_t nanoseconds) {
  return std::to_string(nanoseconds / 1'000'000'000) + " s";
}

// A lost port opened again, as MeasurementCycle.h tells: true when the cycles go on (on the
// reopened port, or on one that an Open in a pump opened), false when they end. `told` is
// whether the notice was shown since the last measured cycle.
bool ReopenLostPort(MeasurementHost& host, const ReopenTiming& timing, THandle& seen,
                    PortCycles& cycles, const std::string& failure, bool& told) {
  const PortName port = host.Port().PortOfHandle(host.PortHandle);
  if (port.device.empty()) {
    throw EPortError(failure);
  }
  if (!told) {
    told = true;
    host.ShowNotice(failure + ". Trying to open it again after " +
                    SecondsText(kFirstRetryNanoseconds) + ", then ever less often, up to every " +
                    SecondsText(kLastRetryNanoseconds) +
                    "; the measurement goes on by itself once it is back. Click Stop to give up");
  }
  host.Port().Close(host.PortHandle);
  host.PortHandle = 0;
  seen = 0;
  cycles.Clear();
  PortChange change = PortChange::kNone;
  const auto pauseFor = [&](std::int64_t pause) {
    const std::int64_t until = timing.steadyNanoseconds() + pause;
    for (;;) {
      host.ProcessMessages();
      change = SeePortChange(host, seen);
      if (change != PortChange::kNone || host.RunState() != kRunCaption) {
        return false;
      }
      const std::int64_t left = until - timing.steadyNanoseconds();
      if (left <= 0) {
        return true;
      }
      const std::int64_t milliseconds = (left + 999'999) / 1'000'000;
      timing.nap(
          static_cast<unsigned>(std::min<std::int64_t>(milliseconds, kReopenNapMilliseconds)));
    }
  };
  if (const std::optional<THandle> reopened = ReopenAfterPauses(host.Port(), port, pauseFor)) {
    host.PortHandle = *reopened;
    seen = *reopened;
    return true;
  }
  switch (change) {
    case PortChange::kOpened:
      return true;
    case PortChange::kOpenFailed:
      host.SetRunState(kStoppedCaption);
      return false;
    case PortChange::kNone:
      break;
  }
  return false;
}

// The cycles until the run state flips. A failed Open in one of the loop's pumps ends them like
// a Stop: that Open's box has told the user why, and a "No port is open" box after it would only
// repeat the cause. A port that fails ends them with its error, for the handler guard, unless
// `reopen` is given.
void RunCycles(MeasurementHost& host, const CycleTiming& timing, const ReopenTiming* reopen) {
  THandle seen = host.PortHandle;
  PortCycles cycles;
  bool lossTold = false;
  while (host.RunState() == kRunCaption) {
    WindowWait wait(host, timing, seen, cycles);
    const ChargeWaitEnd end = WaitForCharge(host.Port(), host.PortHandle, kAnyModemInput, wait);
    switch (end.why) {
      case ChargeWaitEnd::Why::kLost:
        if (reopen == nullptr) {
          throw EPortError(end.failure);
        }
        if (!ReopenLostPort(host, *reopen, seen, cycles, end.failure, lossTold)) {
          return;
        }
        continue;
      case ChargeWaitEnd::Why::kStopped:
        if (wait.OpenFailed()) {
          host.SetRunState(kStoppedCaption);
        }
        return;
      case ChargeWaitEnd::Why::kInputOn:
        break;
    }
    lossTold = false;
    host.StopStamp = end.stamps.stop;
    ConvertAndShow(host, end, cycles);
    timing.sleep(500);
    host.ProcessMessages();
    switch (SeePortChange(host, seen)) {
      case PortChange::kOpenFailed:
        host.SetRunState(kStoppedCaption);
        return;
      case PortChange::kOpened:
        cycles.Clear();
        break;
      case PortChange::kNone:
        break;
    }
  }
}

}  // namespace

void OpenPortInto(SensorPort& sensor, const PortName& port, THandle& handle) {
  sensor.Close(handle);
  handle = INVALID_HANDLE_VALUE;
  Result<THandle> opened = sensor.Open(port);
  if (!opened) {
    throw EPortError(opened.Message());
  }
  handle = *opened;
}

// The one way out on an error: DTR low, the caption back to "Start", and the error on to the
// handler guard.
void MeasurementLoop(MeasurementHost& host, const CycleTiming& timing, const ReopenTiming* reopen) {
  host.SetRunState(host.RunState() == kStoppedCaption ? kRunCaption : kStoppedCaption);
  try {
    RunCycles(host, timing, reopen);
  } catch (...) {
    // The error is what the user is told; a port that cannot lower DTR either adds nothing to it.
    static_cast<void>(host.Port().LowerDtr(host.PortHandle));
    host.SetRunState(kStoppedCaption);
    throw;
  }
}
