#include "measurement/MeasurementCycle.h"

#include "clock/TimeStampCounter.h"
#include "platform/Scheduling.h"
#include "rtl/FloatMath.h"
#include "rtl/NumberText.h"

CycleTiming SystemCycleTiming() {
  return {GetTimeStamp, SleepMilliseconds};
}

double TemperatureFromCharge(double chargeMicroseconds, double a, double b) {
  return StoreDouble(Add(Divide(a, Ln(chargeMicroseconds)), b));
}

namespace {

enum class WaitEnd { InputOn, Stopped };

// Polls until an input comes on or the run state flips; throws EPortError when a read fails.
WaitEnd WaitForProbe(MeasurementHost& host) {
  std::uint32_t status = 0;
  for (;;) {
    std::string failure;
    if (!host.Port().ReadStatus(host.PortHandle, status, failure)) {
      host.Port().LowerDtr(host.PortHandle);
      host.SetRunState(kStoppedCaption);
      throw EPortError(failure);
    }
    host.ProcessMessages();
    if (status != 0)
      return WaitEnd::InputOn;
    if (host.RunState() != kRunCaption) {
      host.Port().LowerDtr(host.PortHandle);
      return WaitEnd::Stopped;
    }
  }
}

// Steps after the wait: conversion, DTR low, both displays. An error here ends the loop.
void ConvertAndShow(MeasurementHost& host) {
  const auto counts = static_cast<std::int64_t>(host.StopStamp - host.StartStamp);
  const double charge = StoreDouble(Divide(static_cast<long double>(counts), ClockMHz));
  host.Port().LowerDtr(host.PortHandle);
  host.ShowChargeTime(IntToStr(Round(charge)));
  const double a = StoreDouble(StrToFloat(host.CoefficientAText()));
  const double b = StoreDouble(StrToFloat(host.CoefficientBText()));
  host.LastTemp = TemperatureFromCharge(charge, a, b);
  host.ShowTemperature(FloatToStrF(host.LastTemp, ffFixed, 8, 2));
}

}  // namespace

void MeasurementLoop(MeasurementHost& host, const CycleTiming& timing) {
  host.SetRunState(host.RunState() == kStoppedCaption ? kRunCaption : kStoppedCaption);
  while (host.RunState() == kRunCaption) {
    host.Port().RaiseDtr(host.PortHandle);
    host.StartStamp = timing.stamp();
    if (WaitForProbe(host) == WaitEnd::Stopped)
      return;
    host.StopStamp = timing.stamp();
    try {
      ConvertAndShow(host);
    } catch (...) {
      host.Port().LowerDtr(host.PortHandle);
      host.SetRunState(kStoppedCaption);
      throw;
    }
    timing.sleep(500);
    host.ProcessMessages();
  }
}
