#pragma once
// What `vintrel measure` is told on its command line.
#include <cstdint>
#include <string>
#include <vector>

#include "filter/Filter.h"
#include "model/TemperatureModel.h"
#include "model/TemperatureUnit.h"
#include "record/RecordSample.h"
#include "rtl/ProbeCoefficients.h"

struct MeasureOptions {
  std::string port;  // the device text: a path, sim, or sim:TEMP with its flags
  double a = kDefaultCoefficientA;
  double b = kDefaultCoefficientB;
  // The law that a, b (and c) are the coefficients of; ratio is the window's T = A / ln t + B.
  ModelKind model = ModelKind::kRatio;
  double c = 0.0;  // steinhart-hart only
  // What the outputs other than the record add beside °C (MQTT, the summary); the record keeps °C.
  TemperatureUnit unit = TemperatureUnit::kCelsius;
  double offsetCelsius = 0.0;  // added to every temperature: a probe trimmed at one point
  double everySeconds = 1.0;
  std::uint64_t count = 0;  // samples written before the run ends; 0: until stopped
  RecordFormat format = RecordFormat::kCsv;
  std::string output;  // a record file to append to; empty: the standard output
  bool summary = false;
  bool realtime = false;
  std::vector<Filter> filters;  // in the order given, before every sink (each probe its own chain)
  std::string probesFile;       // --probes: the named probes to measure instead of --port
};
