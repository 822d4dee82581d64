#include "service/AdapterNotice.h"

#include <cmath>

#include "rtl/PointDecimal.h"

namespace {

std::string PeriodText(std::int64_t nanoseconds) {
  if (nanoseconds % 1'000'000 == 0) {
    return std::to_string(nanoseconds / 1'000'000) + " ms";
  }
  return PointDecimalText(static_cast<double>(nanoseconds) / 1000.0, 0) + " µs";
}

// Two figures for a tenth of a degree, fewer as the figure grows.
std::string FigureText(double value) {
  return PointDecimalText(value, value < 1.0 ? 2 : value < 10.0 ? 1 : 0);
}

}  // namespace

std::string AdapterNotice(const std::string& device, const PortFamily& family,
                          const TemperatureModel& model) {
  switch (family.family) {
    case StatusFamily::kDirect:
      return {};
    case StatusFamily::kAsking:
      return device + ": " + family.label +
             ", each status query asks the adapter; the bound includes its time";
    case StatusFamily::kCached:
      break;
  }
  const double halfPeriodMicroseconds = static_cast<double>(family.statusPeriodNanoseconds) / 2e3;
  const std::string period =
      family.periodAssumed
          ? "status period not readable, taken as " + PeriodText(family.statusPeriodNanoseconds)
          : "status every " + PeriodText(family.statusPeriodNanoseconds);
  // A law whose 21 °C lies at a charge of 1 µs or less (ratio with B above 21) has no probe's
  // figure there.
  const Result<double> charge = ChargeOfTemperature(model, kNoticeCelsius);
  const Result<double> slopeAt = SlopeAtTemperature(model, kNoticeCelsius);
  const double slope =
      charge && *charge > 1.0 && slopeAt && std::isfinite(*slopeAt) ? std::abs(*slopeAt) : NAN;
  const std::string figure =
      std::isnan(slope) ? "±" + FigureText(halfPeriodMicroseconds) + " µs of charge time a reading"
                        : "±" + FigureText(halfPeriodMicroseconds * slope) + " °C a reading at " +
                              PointDecimalText(kNoticeCelsius, 0) + " °C";
  return device + ": " + family.label + ", " + period + ": " + figure +
         "; average with --filter mean:N";
}
