#include "measurement/MeasurementCycle.h"

#include "clock/TimeStampCounter.h"
#include "platform/Scheduling.h"
#include "rtl/FloatMath.h"
#include "rtl/NumberText.h"

CycleTiming SystemCycleTiming() {
  return {GetTimeStamp, SleepMilliseconds, GetTimeStamp, SteadyNanoseconds};
}

double TemperatureFromCharge(double chargeMicroseconds, double a, double b) {
  return StoreDouble(Add(Divide(a, Ln(chargeMicroseconds)), b));
}

namespace {

enum class WaitEnd { kInputOn, kStopped, kOpenFailed };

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

// The marks around a charge's two edges (see CycleBound.h), the passes of its wait, the steady
// clock beside its two stamps, and the raise times of the earlier cycles on this port.
struct ChargeEdges {
  std::uint64_t raiseMark = 0;
  std::uint64_t lastQuietMark = 0;  // before the last query that read no input
  PassHistogram passes;
  PassHistogram raises;
  std::int64_t startNanoseconds = 0;
  std::int64_t stopNanoseconds = 0;
};

void BeginCharge(MeasurementHost& host, const CycleTiming& timing, ChargeEdges& edges) {
  edges.raiseMark = timing.mark();
  host.Port().RaiseDtr(host.PortHandle);
  host.StartStamp = timing.stamp();
  edges.startNanoseconds = timing.steadyNanoseconds();
  edges.lastQuietMark = edges.raiseMark;
  edges.passes.Clear();
}

// Charges the probe and polls until an input comes on (query, pump, test). A pump that opened
// another port starts the charge again there, since the new device's DTR is low and its time
// began only now; the status read before it came from the old port and is dropped, and so are
// the old port's passes. The wait also ends when the run state flips or an Open in a pump
// failed; a failed read throws.
WaitEnd WaitForProbe(MeasurementHost& host, const CycleTiming& timing, THandle& seen,
                     ChargeEdges& edges) {
  BeginCharge(host, timing, edges);
  std::uint32_t status = 0;
  bool firstPass = true;
  for (;;) {
    const std::uint64_t queryMark = timing.mark();
    if (!firstPass) {
      edges.passes.Add(queryMark - edges.lastQuietMark);
    }
    std::string failure;
    if (!host.Port().ReadStatus(host.PortHandle, status, failure)) {
      throw EPortError(failure);
    }
    host.ProcessMessages();
    switch (SeePortChange(host, seen)) {
      case PortChange::kOpenFailed:
        return WaitEnd::kOpenFailed;
      case PortChange::kOpened:
        edges.raises.Clear();
        BeginCharge(host, timing, edges);
        status = 0;
        firstPass = true;
        continue;
      case PortChange::kNone:
        break;
    }
    if (status != 0) {
      return WaitEnd::kInputOn;
    }
    edges.lastQuietMark = queryMark;
    firstPass = false;
    if (host.RunState() != kRunCaption) {
      host.Port().LowerDtr(host.PortHandle);
      return WaitEnd::kStopped;
    }
  }
}

// Steps after the wait: conversion, DTR low, and both displays unless the cycle's bound is over
// its limit.
void ConvertAndShow(MeasurementHost& host, ChargeEdges& edges) {
  const auto counts = static_cast<std::int64_t>(host.StopStamp - host.StartStamp);
  const double charge = StoreDouble(Divide(static_cast<long double>(counts), ClockMHz));
  host.Port().LowerDtr(host.PortHandle);
  const ChargeStamps stamps{edges.raiseMark, host.StartStamp,        edges.lastQuietMark,
                            host.StopStamp,  edges.startNanoseconds, edges.stopNanoseconds};
  host.LastCycle = JudgeCharge(stamps, edges.passes, edges.raises, ClockMHz);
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

// The cycles until the run state flips. A failed Open in one of the loop's pumps ends them like
// a Stop: that Open's box has told the user why, and a "No port is open" box after it would only
// repeat the cause.
void RunCycles(MeasurementHost& host, const CycleTiming& timing) {
  THandle seen = host.PortHandle;
  ChargeEdges edges;
  while (host.RunState() == kRunCaption) {
    switch (WaitForProbe(host, timing, seen, edges)) {
      case WaitEnd::kStopped:
        return;
      case WaitEnd::kOpenFailed:
        host.SetRunState(kStoppedCaption);
        return;
      case WaitEnd::kInputOn:
        break;
    }
    host.StopStamp = timing.stamp();
    edges.stopNanoseconds = timing.steadyNanoseconds();
    ConvertAndShow(host, edges);
    timing.sleep(500);
    host.ProcessMessages();
    switch (SeePortChange(host, seen)) {
      case PortChange::kOpenFailed:
        host.SetRunState(kStoppedCaption);
        return;
      case PortChange::kOpened:
        edges.raises.Clear();
        break;
      case PortChange::kNone:
        break;
    }
  }
}

}  // namespace

// The one way out on an error: DTR low, the caption back to "Start", and the error on to the
// handler guard.
void MeasurementLoop(MeasurementHost& host, const CycleTiming& timing) {
  host.SetRunState(host.RunState() == kStoppedCaption ? kRunCaption : kStoppedCaption);
  try {
    RunCycles(host, timing);
  } catch (...) {
    host.Port().LowerDtr(host.PortHandle);
    host.SetRunState(kStoppedCaption);
    throw;
  }
}
