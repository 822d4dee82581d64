// Maps a sensor port's device text to a probe device. "sim" and "sim:TEMP" give a simulated
// probe, everything else is taken as a serial device path. The temperature is read in the C
// locale whatever the program's locale is, so "sim:-20.5" means the same under a comma locale.
#include "platform/ProbeDevice.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/SerialDevice.h"
#include "platform/SimulatedProbe.h"

namespace {

constexpr char kSimName[] = "sim";
constexpr char kSimPrefix[] = "sim:";
constexpr double kLowestTemperature = -215.0;

// The C locale, made once. Null when newlocale fails (out of memory); callers then reject the
// text rather than read it in the wrong locale.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

// True when `text` is a whole, finite decimal number above the lowest temperature. Only signs,
// digits, the point and an exponent letter may appear, so the C library's hexadecimal and
// "inf"/"nan" forms are refused before it reads the text.
bool ParseTemperature(const std::string& text, double& temperature) {
  const locale_t c = CLocale();
  if (text.empty() || c == locale_t{} ||
      text.find_first_not_of("+-.0123456789eE") != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, c);
  if (end != text.c_str() + text.size() || !std::isfinite(value) || !(value > kLowestTemperature)) {
    return false;
  }
  temperature = value;
  return true;
}

}  // namespace

// Returns true only for "sim" and a "sim:" text with a good temperature; `temperature` is set
// only then. `valid` is false only for a "sim:" text whose temperature is bad.
bool ParseSimulatedDevice(const std::string& text, double& temperature, bool& valid) {
  valid = true;
  if (text == kSimName) {
    temperature = SimulatedProbeSettings{}.temperature;
    return true;
  }
  if (!text.starts_with(kSimPrefix)) {
    return false;
  }
  if (!ParseTemperature(text.substr(sizeof(kSimPrefix) - 1), temperature)) {
    valid = false;
    return false;
  }
  return true;
}

// Errors: EINVAL for a "sim:" text with a bad temperature; EBUSY when the simulated probe of the
// same text is already open; for a path, whatever SerialDevice::Open gives.
DeviceOpenResult OpenProbeDevice(const std::string& text) {
  double temperature = 0.0;
  bool valid = true;
  if (ParseSimulatedDevice(text, temperature, valid)) {
    SimulatedProbeSettings settings;
    settings.temperature = temperature;
    return SimulatedProbe::Open(text, settings);
  }
  if (!valid) {
    return {nullptr, EINVAL};
  }
  return SerialDevice::Open(text);
}
