#pragma once
// What `vintrel measure --summary` says at the end of a run: the median charge time, its spread
// and the median temperature of the shown samples, which is what a calibration point is made of.
#include <cstdint>
#include <string>
#include <vector>

#include "model/TemperatureUnit.h"

struct MeasureSummary {
  std::size_t samples = 0;
  double medianChargeMicroseconds = 0.0;
  double chargeStandardDeviation = 0.0;  // µs, of the samples (n - 1)
  double leastChargeMicroseconds = 0.0;
  double greatestChargeMicroseconds = 0.0;
  double medianTemperatureCelsius = 0.0;
  double medianUncertaintyMicroseconds = 0.0;
};

// The summary of the samples' charge times, temperatures and bounds (three lists of the same
// length); samples == 0 for none.
MeasureSummary Summarize(std::vector<double> charges, std::vector<double> temperatures,
                         std::vector<double> uncertainties);

// The lines printed, "." in every locale; the last one is the point ready for `vintrel fit`:
//   summary: 30 samples
//   charge time: median 95831.25 us, standard deviation 3.10 us, from 95825.00 to 95840.00 us
//   temperature: median 21.0003 °C
//   uncertainty: median 6.10 us
//   for vintrel fit: REFERENCE:95831.25 (REFERENCE = the reference thermometer's °C)
// With a unit other than °C the temperature line gives the median in it first, and in °C after
// it: "temperature: median 69.8005 °F (21.0003 °C)"; the point for the fit stays as it is.
std::string SummaryText(const MeasureSummary& summary,
                        TemperatureUnit unit = TemperatureUnit::kCelsius);

// The run's cycles, the last line of the summary:
//   cycles: 32 measured, 30 shown; measured again: 1 disturbed, 1 ended in the sleep before the
//   edge, 0 after the polling had slowed
std::string CyclesText(std::uint64_t measured, std::uint64_t shown, std::uint64_t disturbed,
                       std::uint64_t edgesInSleep, std::uint64_t late);
