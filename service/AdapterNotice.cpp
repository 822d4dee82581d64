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

double CelsiusPerMicrosecond(double celsius, double a, double b) {
  const double logCharge = a / (celsius - b);
  if (!std::isfinite(logCharge) || !(logCharge > 0.0)) {
    return NAN;
  }
  const double charge = std::exp(logCharge);
  const double slope = std::abs(a) / (charge * logCharge * logCharge);
  return std::isfinite(slope) ? slope : NAN;
}

std::string AdapterNotice(const std::string& device, const PortFamily& family, double a, double b) {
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
  const double slope = CelsiusPerMicrosecond(kNoticeCelsius, a, b);
  const std::string figure =
      std::isnan(slope) ? "±" + FigureText(halfPeriodMicroseconds) + " µs of charge time a reading"
                        : "±" + FigureText(halfPeriodMicroseconds * slope) + " °C a reading at " +
                              PointDecimalText(kNoticeCelsius, 0) + " °C";
  return device + ": " + family.label + ", " + period + ": " + figure +
         "; average with --filter mean:N";
}
