#include "service/MeasureSummary.h"

#include <algorithm>
#include <cmath>

#include "rtl/PointDecimal.h"
#include "rtl/Statistics.h"

namespace {

double StandardDeviation(const std::vector<double>& values) {
  if (values.size() < 2) {
    return 0.0;
  }
  long double mean = 0.0L;
  for (const double value : values) {
    mean += value;
  }
  mean /= static_cast<long double>(values.size());
  long double squares = 0.0L;
  for (const double value : values) {
    squares += (value - mean) * (value - mean);
  }
  return static_cast<double>(std::sqrt(squares / static_cast<long double>(values.size() - 1)));
}

std::string MedianTemperatureText(double celsius, TemperatureUnit unit) {
  const std::string inCelsius = PointDecimalText(celsius, 4) + " °C";
  if (unit == TemperatureUnit::kCelsius) {
    return inCelsius;
  }
  return PointDecimalText(FromCelsius(celsius, unit), 4) + " " + UnitSymbol(unit) + " (" +
         inCelsius + ")";
}

}  // namespace

MeasureSummary Summarize(std::vector<double> charges, std::vector<double> temperatures,
                         std::vector<double> uncertainties) {
  MeasureSummary summary;
  summary.samples = charges.size();
  if (charges.empty()) {
    return summary;
  }
  const auto [least, greatest] = std::minmax_element(charges.begin(), charges.end());
  summary.leastChargeMicroseconds = *least;
  summary.greatestChargeMicroseconds = *greatest;
  summary.chargeStandardDeviation = StandardDeviation(charges);
  summary.medianChargeMicroseconds = Median(std::move(charges));
  summary.medianTemperatureCelsius = Median(std::move(temperatures));
  summary.medianUncertaintyMicroseconds = Median(std::move(uncertainties));
  return summary;
}

std::string SummaryText(const MeasureSummary& summary, TemperatureUnit unit) {
  if (summary.samples == 0) {
    return "summary: no sample was shown\n";
  }
  const std::string median = PointDecimalText(summary.medianChargeMicroseconds, 2);
  return "summary: " + std::to_string(summary.samples) + " samples\n" + "charge time: median " +
         median + " us, standard deviation " +
         PointDecimalText(summary.chargeStandardDeviation, 2) + " us, from " +
         PointDecimalText(summary.leastChargeMicroseconds, 2) + " to " +
         PointDecimalText(summary.greatestChargeMicroseconds, 2) + " us\n" +
         "temperature: median " + MedianTemperatureText(summary.medianTemperatureCelsius, unit) +
         "\n" + "uncertainty: median " +
         PointDecimalText(summary.medianUncertaintyMicroseconds, 2) + " us\n" +
         "for vintrel fit: REFERENCE:" + median + " (REFERENCE = the reference thermometer's °C)\n";
}

std::string CyclesText(std::uint64_t measured, std::uint64_t shown, std::uint64_t disturbed,
                       std::uint64_t edgesInSleep, std::uint64_t late) {
  return "cycles: " + std::to_string(measured) + " measured, " + std::to_string(shown) +
         " shown; measured again: " + std::to_string(disturbed) + " disturbed, " +
         std::to_string(edgesInSleep) + " ended in the sleep before the edge, " +
         std::to_string(late) + " after the polling had slowed";
}
