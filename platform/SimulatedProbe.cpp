// The probe times its charge by SteadyNanoseconds() from the moment DTR rises. It draws its charge
// time once per rise, so a status read costs one clock read; its names are held in a process-wide
// registry, which is what makes a name open at most once.
#include "platform/SimulatedProbe.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Scheduling.h"
#include "rtl/PointDecimal.h"

namespace {

constexpr char kSimName[] = "sim";
constexpr char kSimPrefix[] = "sim:";
constexpr double kLongestUsbMilliseconds = 1000.0;
// About 31 years: the charge time of a probe too cold to answer, kept well inside int64.
constexpr double kLongestChargeNs = 1e18;

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::string>& Registry() {
  static std::set<std::string> names;
  return names;
}

// The number is read as every number of the command line is (ParsePointDecimal): with a point in
// every locale, no hexadecimal, "inf" or "nan", and no value beyond the double range, a nonzero
// one too small to tell from zero included.
bool ParseTemperature(const std::string& text, double lowest, double& temperature) {
  double value = 0.0;
  if (!ParsePointDecimal(text, value) || !(value > lowest)) {
    return false;
  }
  temperature = value;
  return true;
}

// "cached", "cached:MS", "query" or "query:MS" after "usb=".
bool ParseUsb(const std::string& text, SimulatedUsb& usb, double& milliseconds) {
  const std::size_t colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  if (kind == "cached") {
    usb = SimulatedUsb::kCached;
  } else if (kind == "query") {
    usb = SimulatedUsb::kQuery;
  } else {
    return false;
  }
  if (colon == std::string::npos) {
    milliseconds = 1.0;
    return true;
  }
  double value = 0.0;
  if (!ParsePointDecimal(text.substr(colon + 1), value) || !(value > 0.0) ||
      value > kLongestUsbMilliseconds) {
    return false;
  }
  milliseconds = value;
  return true;
}

// A charge time in nanoseconds for `temperature`, clamped to kLongestChargeNs; a temperature at
// or below B (reachable only through drift and noise) never answers in practice, nor does a
// thermistor at or below absolute zero.
std::int64_t ChargeNanoseconds(double temperature, bool ntc, double threshold) {
  if (!(temperature > (ntc ? kAbsoluteZeroCelsius : kDefaultCoefficientB))) {
    return static_cast<std::int64_t>(kLongestChargeNs);
  }
  const double ns = (ntc ? ThermistorChargeMicroseconds(temperature, threshold)
                         : SimulatedChargeMicroseconds(temperature)) *
                    1000.0;
  if (!(ns < kLongestChargeNs)) {
    return static_cast<std::int64_t>(kLongestChargeNs);
  }
  return static_cast<std::int64_t>(std::ceil(ns));
}

bool ValidSettings(const SimulatedProbeSettings& s) {
  return std::isfinite(s.temperature) &&
         s.temperature > (s.ntc ? kAbsoluteZeroCelsius : kDefaultCoefficientB) &&
         std::isfinite(s.driftAmplitude) && std::isfinite(s.driftPeriodSeconds) &&
         std::isfinite(s.noise) && s.noise >= 0.0 && std::isfinite(s.thresholdNoise) &&
         s.thresholdNoise >= 0.0 &&
         (s.usb == SimulatedUsb::kNone ||
          (s.usbMilliseconds > 0.0 && s.usbMilliseconds <= kLongestUsbMilliseconds));
}

}  // namespace

SimulatedDeviceText ParseSimulatedDevice(const std::string& text) {
  using Kind = SimulatedDeviceText::Kind;
  SimulatedDeviceText parsed;
  if (text == kSimName) {
    parsed.kind = Kind::kProbe;
    parsed.temperature = SimulatedProbeSettings{}.temperature;
    return parsed;
  }
  if (!text.starts_with(kSimPrefix)) {
    return parsed;
  }
  const SimulatedDeviceText invalid{Kind::kInvalid};
  std::vector<std::string> parts;
  for (std::size_t begin = sizeof(kSimPrefix) - 1;;) {
    const std::size_t comma = text.find(',', begin);
    parts.push_back(text.substr(begin, comma - begin));
    if (comma == std::string::npos) {
      break;
    }
    begin = comma + 1;
  }
  bool usbGiven = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == "steady" && !parsed.steady) {
      parsed.steady = true;
    } else if (part == "ntc" && !parsed.ntc) {
      parsed.ntc = true;
    } else if (part.starts_with("usb=") && !usbGiven &&
               ParseUsb(part.substr(4), parsed.usb, parsed.usbMilliseconds)) {
      usbGiven = true;
    } else {
      return invalid;
    }
  }
  if (!ParseTemperature(parts[0], parsed.ntc ? kAbsoluteZeroCelsius : kDefaultCoefficientB,
                        parsed.temperature)) {
    return invalid;
  }
  parsed.kind = Kind::kProbe;
  return parsed;
}

double ThermistorThreshold() {
  // The fraction at which the thermistor's charge at 25 °C lasts what the default coefficients
  // say a 25 °C charge lasts.
  static const double threshold = 1.0 - std::exp(-SimulatedChargeMicroseconds(25.0) * 1e-6 /
                                                 (kThermistorOhmsAt25 * kThermistorFarads));
  return threshold;
}

double ThermistorChargeMicroseconds(double temperature, double threshold) {
  const double kelvin = temperature - kAbsoluteZeroCelsius;
  if (!(kelvin > 0.0) || !(threshold > 0.0 && threshold < 1.0)) {
    return HUGE_VAL;
  }
  const double ohms =
      kThermistorOhmsAt25 *
      std::exp(kThermistorBetaKelvin * (1.0 / kelvin - 1.0 / (25.0 - kAbsoluteZeroCelsius)));
  return ohms * kThermistorFarads * std::log(1.0 / (1.0 - threshold)) * 1e6;
}

double SimulatedChargeMicroseconds(double temperature) {
  return std::exp(kDefaultCoefficientA / (temperature - kDefaultCoefficientB));
}

DeviceOpenResult SimulatedProbe::Open(const std::string& name,
                                      const SimulatedProbeSettings& settings) {
  if (!ValidSettings(settings)) {
    return {nullptr, EINVAL};
  }
  std::lock_guard lock(RegistryMutex());
  if (!Registry().insert(name).second) {
    return {nullptr, EBUSY};
  }
  try {
    return {std::unique_ptr<ProbeDevice>(new SimulatedProbe(name, settings)), 0};
  } catch (...) {
    Registry().erase(name);
    throw;
  }
}

SimulatedProbe::SimulatedProbe(std::string name, const SimulatedProbeSettings& settings)
    : name_(std::move(name)), settings_(settings), random_(settings.seed) {
  if (settings_.usb == SimulatedUsb::kCached) {
    const double period = settings_.usbMilliseconds * 1e6;
    usbPhaseNs_ =
        static_cast<std::int64_t>(std::uniform_real_distribution<double>(0.0, period)(random_));
  }
  DrawNextCharge();
}

SimulatedProbe::~SimulatedProbe() {
  std::lock_guard lock(RegistryMutex());
  Registry().erase(name_);
}

// The next charge is drawn while DTR is low (at open and as DTR falls), so that a rise only
// takes the clock, as a real line rises within its ioctl: the drawing (the drift's sine, the
// noise, the law's exponential: several microseconds when cold after a rest) lies outside the
// interval from the program's mark before the rise to its stamp after it.
void SimulatedProbe::DrawNextCharge() {
  double temperature = TemperatureNow();
  if (settings_.noise > 0.0) {
    temperature += std::normal_distribution<double>(0.0, settings_.noise)(random_);
  }
  double threshold = ThermistorThreshold();
  if (settings_.ntc && settings_.thresholdNoise > 0.0) {
    threshold += std::normal_distribution<double>(0.0, settings_.thresholdNoise)(random_);
  }
  nextChargeNs_ = ChargeNanoseconds(temperature, settings_.ntc, threshold);
}

int SimulatedProbe::SetDtr(bool high) {
  if (high && !dtr_) {
    chargeStartNs_ = SteadyNanoseconds();
    chargeNs_ = nextChargeNs_;
  } else if (!high && dtr_) {
    DrawNextCharge();
  }
  dtr_ = high;
  return 0;
}

// A cached status is the line at the last packet before now; a query that asks the chip reads it
// at its own end. DTR is taken as it is now: the probe is discharged when DTR falls.
int SimulatedProbe::ReadModemStatus(std::uint32_t& lines) {
  std::int64_t seen = SteadyNanoseconds();
  switch (settings_.usb) {
    case SimulatedUsb::kNone:
      break;
    case SimulatedUsb::kCached: {
      const auto period = static_cast<std::int64_t>(settings_.usbMilliseconds * 1e6);
      const std::int64_t since = seen - usbPhaseNs_;
      seen -= since >= 0 ? since % period : period - (-since) % period;
      break;
    }
    case SimulatedUsb::kQuery:
      std::this_thread::sleep_for(
          std::chrono::nanoseconds(static_cast<std::int64_t>(settings_.usbMilliseconds * 1e6)));
      seen = SteadyNanoseconds();
      break;
  }
  lines = dtr_ && seen - chargeStartNs_ >= chargeNs_ ? MS_CTS_ON : 0;
  return 0;
}

PortFamily SimulatedProbe::Family() const {
  PortFamily family;
  switch (settings_.usb) {
    case SimulatedUsb::kNone:
      break;
    case SimulatedUsb::kCached:
      family.family = StatusFamily::kCached;
      family.label = "simulated cached-status adapter";
      family.statusPeriodNanoseconds = static_cast<std::int64_t>(settings_.usbMilliseconds * 1e6);
      break;
    case SimulatedUsb::kQuery:
      family.family = StatusFamily::kAsking;
      family.label = "simulated asking adapter";
      break;
  }
  return family;
}

// The drift's phase runs on the steady clock, so it is continuous across charges and probes.
double SimulatedProbe::TemperatureNow() const {
  if (settings_.driftAmplitude == 0.0 || !(settings_.driftPeriodSeconds > 0.0)) {
    return settings_.temperature;
  }
  const double seconds = static_cast<double>(SteadyNanoseconds()) * 1e-9;
  return settings_.temperature +
         settings_.driftAmplitude *
             std::sin(2.0 * std::numbers::pi * seconds / settings_.driftPeriodSeconds);
}
