// The probe times its charge by SteadyNanoseconds() from the moment DTR rises. It draws each
// input's charge time once per rise, so a status read costs one clock read; its names are held in
// a process-wide registry, which is what makes a name open at most once.
#include "platform/SimulatedProbe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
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

struct InputName {
  const char* name;
  std::uint32_t line;
};
constexpr InputName kInputNames[] = {
    {"cts", MS_CTS_ON}, {"dsr", MS_DSR_ON}, {"dcd", MS_RLSD_ON}, {"ri", MS_RING_ON}};

// The MS_*_ON bit of an input's name, 0 for a name that is none.
std::uint32_t InputLine(const std::string& name) {
  for (const InputName& input : kInputNames) {
    if (name == input.name) {
      return input.line;
    }
  }
  return 0;
}

// The name before the "=" of "NAME=TEMP", or the whole part without one.
std::string InputPartName(const std::string& part) {
  return part.substr(0, part.find('='));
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

// "INPUT:FROM" or "INPUT:FROM:TO" after "unplug=".
bool ParseUnplug(const std::string& text, SimulatedUnplug& unplug) {
  const std::size_t first = text.find(':');
  if (first == std::string::npos) {
    return false;
  }
  const std::uint32_t line = InputLine(text.substr(0, first));
  const std::size_t second = text.find(':', first + 1);
  double from = 0.0;
  double until = HUGE_VAL;
  if (line == 0 || !ParsePointDecimal(text.substr(first + 1, second - first - 1), from) ||
      !(from >= 0.0) ||
      (second != std::string::npos &&
       (!ParsePointDecimal(text.substr(second + 1), until) || !(until > from)))) {
    return false;
  }
  unplug = {line, from, until};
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

// Takes `part` as a flag into `parsed`; what is wrong with it otherwise, "" when nothing.
std::string TakeFlag(const std::string& part, SimulatedDeviceText& parsed, bool& usbGiven) {
  if (part == "steady" || part == "ntc") {
    bool& flag = part == "steady" ? parsed.steady : parsed.ntc;
    if (flag) {
      return "the flag " + part + " is given twice";
    }
    flag = true;
    return {};
  }
  if (part.starts_with("unplug=")) {
    if (parsed.unplug.line != 0) {
      return "the flag unplug= is given twice";
    }
    if (!ParseUnplug(part.substr(7), parsed.unplug)) {
      return "the flag '" + part +
             "' is not unplug=INPUT:FROM[:TO] with INPUT one of cts, dsr, dcd and ri and the "
             "seconds FROM at least 0 and TO above FROM";
    }
    return {};
  }
  if (part.starts_with("usb=")) {
    if (usbGiven) {
      return "the flag usb= is given twice";
    }
    if (!ParseUsb(part.substr(4), parsed.usb, parsed.usbMilliseconds)) {
      return "the flag '" + part +
             "' is not usb=cached[:MS] or usb=query[:MS] with MS above 0 and at most 1000";
    }
    usbGiven = true;
    return {};
  }
  return "the flag '" + part +
         "' is not one of steady, ntc, usb=cached[:MS], usb=query[:MS] and unplug=INPUT:FROM[:TO]";
}

// The parts after "sim:" of the form with inputs ("cts=TEMP", ... then the flags), read into
// `parsed`; what is wrong with them otherwise, "" when nothing.
std::string ParseInputs(const std::vector<std::string>& parts, SimulatedDeviceText& parsed) {
  std::vector<std::string> temperatures;
  std::uint32_t named = 0;
  std::size_t i = 0;
  for (; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const std::string name = InputPartName(part);
    if (part.starts_with("usb=") || part.starts_with("unplug=") ||
        (name == part && InputLine(name) == 0)) {
      break;
    }
    const std::uint32_t line = InputLine(name);
    if (line == 0) {
      return "the input '" + name + "' is not one of cts, dsr, dcd and ri";
    }
    if ((named & line) != 0) {
      return "the input " + name + " is named twice";
    }
    if (name == part || part.size() == name.size() + 1) {
      return "the input " + name + " has no temperature (write " + name + "=TEMP)";
    }
    named |= line;
    parsed.inputs.push_back({line, 0.0});
    temperatures.push_back(part.substr(name.size() + 1));
  }
  bool usbGiven = false;
  for (; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (std::string problem = TakeFlag(part, parsed, usbGiven); !problem.empty()) {
      double number = 0.0;
      if (InputLine(InputPartName(part)) != 0) {
        return "the input " + InputPartName(part) + " comes after a flag (name the inputs first)";
      }
      if (ParsePointDecimal(part, number)) {
        return "the bare temperature '" + part + "' does not mix with INPUT=TEMP";
      }
      return problem;
    }
  }
  if (parsed.unplug.line != 0 && (named & parsed.unplug.line) == 0) {
    return "the flag unplug= names " + SimulatedInputName(parsed.unplug.line) +
           ", which has no probe";
  }
  const double lowest = parsed.ntc ? kAbsoluteZeroCelsius : kDefaultCoefficientB;
  for (std::size_t input = 0; input < parsed.inputs.size(); ++input) {
    if (!ParseTemperature(temperatures[input], lowest, parsed.inputs[input].temperature)) {
      return "the temperature of " + SimulatedInputName(parsed.inputs[input].line) + ", '" +
             temperatures[input] + "', is not a number above " +
             (parsed.ntc ? "-273.15" : PointDecimalText(kDefaultCoefficientB, 0));
    }
  }
  return {};
}

// A refused text; `problem` as SimulatedDeviceText says.
SimulatedDeviceText Invalid(std::string problem = {}) {
  SimulatedDeviceText invalid;
  invalid.kind = SimulatedDeviceText::Kind::kInvalid;
  invalid.problem = std::move(problem);
  return invalid;
}

bool ValidTemperature(double temperature, bool ntc) {
  return std::isfinite(temperature) &&
         temperature > (ntc ? kAbsoluteZeroCelsius : kDefaultCoefficientB);
}

bool ValidInputs(const SimulatedProbeSettings& s) {
  if (s.inputs.empty()) {
    return ValidTemperature(s.temperature, s.ntc);
  }
  std::uint32_t named = 0;
  for (const SimulatedInput& input : s.inputs) {
    if (SimulatedInputName(input.line).empty() || (named & input.line) != 0 ||
        !ValidTemperature(input.temperature, s.ntc)) {
      return false;
    }
    named |= input.line;
  }
  return true;
}

bool ValidUnplug(const SimulatedProbeSettings& s) {
  const SimulatedUnplug& u = s.unplug;
  if (u.line == 0) {
    return true;
  }
  bool probed = s.inputs.empty() && u.line == MS_CTS_ON;
  for (const SimulatedInput& input : s.inputs) {
    probed = probed || input.line == u.line;
  }
  return probed && std::isfinite(u.fromSeconds) && u.fromSeconds >= 0.0 &&
         u.untilSeconds > u.fromSeconds;
}

bool ValidSettings(const SimulatedProbeSettings& s) {
  return ValidInputs(s) && ValidUnplug(s) && std::isfinite(s.driftAmplitude) &&
         std::isfinite(s.driftPeriodSeconds) && std::isfinite(s.noise) && s.noise >= 0.0 &&
         std::isfinite(s.thresholdNoise) && s.thresholdNoise >= 0.0 &&
         (s.usb == SimulatedUsb::kNone ||
          (s.usbMilliseconds > 0.0 && s.usbMilliseconds <= kLongestUsbMilliseconds));
}

}  // namespace

std::string SimulatedInputName(std::uint32_t line) {
  for (const InputName& input : kInputNames) {
    if (line == input.line) {
      return input.name;
    }
  }
  return {};
}

SimulatedDeviceText ParseSimulatedDevice(const std::string& text) {
  using Kind = SimulatedDeviceText::Kind;
  SimulatedDeviceText parsed;
  if (text == kSimName) {
    parsed.kind = Kind::kProbe;
    parsed.temperature = SimulatedProbeSettings{}.temperature;
    parsed.inputs = {{MS_CTS_ON, parsed.temperature}};
    return parsed;
  }
  if (!text.starts_with(kSimPrefix)) {
    return parsed;
  }
  std::vector<std::string> parts;
  for (std::size_t begin = sizeof(kSimPrefix) - 1;;) {
    const std::size_t comma = text.find(',', begin);
    parts.push_back(text.substr(begin, comma - begin));
    if (comma == std::string::npos) {
      break;
    }
    begin = comma + 1;
  }
  const std::string& first = parts[0];
  if (!first.starts_with("usb=") &&
      (first.find('=') != std::string::npos || InputLine(first) != 0)) {
    if (std::string problem = ParseInputs(parts, parsed); !problem.empty()) {
      return Invalid(std::move(problem));
    }
    parsed.kind = Kind::kProbe;
    parsed.temperature = parsed.inputs.front().temperature;
    return parsed;
  }
  bool usbGiven = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!TakeFlag(parts[i], parsed, usbGiven).empty()) {
      double number = 0.0;
      if (InputLine(InputPartName(parts[i])) == 0 || !ParsePointDecimal(first, number)) {
        return Invalid();
      }
      return Invalid("the bare temperature '" + first + "' does not mix with INPUT=TEMP");
    }
  }
  if (!ParseTemperature(first, parsed.ntc ? kAbsoluteZeroCelsius : kDefaultCoefficientB,
                        parsed.temperature)) {
    return Invalid();
  }
  if (parsed.unplug.line != 0 && parsed.unplug.line != MS_CTS_ON) {
    return Invalid("the flag unplug= names " + SimulatedInputName(parsed.unplug.line) +
                   ", which has no probe (sim:TEMP is a probe on cts)");
  }
  parsed.kind = Kind::kProbe;
  parsed.inputs = {{MS_CTS_ON, parsed.temperature}};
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
  if (settings_.inputs.empty()) {
    probes_.push_back({MS_CTS_ON, settings_.temperature});
  }
  for (const SimulatedInput& input : settings_.inputs) {
    probes_.push_back({input.line, input.temperature});
  }
  if (settings_.unplug.line != 0) {
    const std::int64_t opened = SteadyNanoseconds();
    const auto at = [opened](double seconds) {
      return seconds * 1e9 < 9e18 - static_cast<double>(opened)
                 ? opened + static_cast<std::int64_t>(seconds * 1e9)
                 : std::numeric_limits<std::int64_t>::max();
    };
    unplugFromNs_ = at(settings_.unplug.fromSeconds);
    unplugUntilNs_ = at(settings_.unplug.untilSeconds);
  }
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
  const double drift = DriftNow();
  for (Probe& probe : probes_) {
    double temperature = probe.temperature + drift;
    if (settings_.noise > 0.0) {
      temperature += std::normal_distribution<double>(0.0, settings_.noise)(random_);
    }
    double threshold = ThermistorThreshold();
    if (settings_.ntc && settings_.thresholdNoise > 0.0) {
      threshold += std::normal_distribution<double>(0.0, settings_.thresholdNoise)(random_);
    }
    probe.nextChargeNs = ChargeNanoseconds(temperature, settings_.ntc, threshold);
  }
}

int SimulatedProbe::SetDtr(bool high) {
  if (high && !dtr_) {
    chargeStartNs_ = SteadyNanoseconds();
    for (Probe& probe : probes_) {
      probe.chargeNs = probe.nextChargeNs;
    }
  } else if (!high && dtr_) {
    DrawNextCharge();
  }
  dtr_ = high;
  return 0;
}

// A cached status is the line at the last packet before now; a query that asks the chip reads it
// at its own end. DTR is taken as it is now: the probes are discharged when DTR falls.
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
  std::uint32_t on = 0;
  if (dtr_) {
    for (const Probe& probe : probes_) {
      std::int64_t charging = chargeStartNs_;
      if (probe.line == settings_.unplug.line && seen >= unplugFromNs_) {
        if (seen < unplugUntilNs_) {
          continue;  // pulled out: its input reads off
        }
        charging = std::max(charging, unplugUntilNs_);  // charging since it was plugged back
      }
      if (seen - charging >= probe.chargeNs) {
        on |= probe.line;
      }
    }
  }
  lines = on;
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

std::int64_t SimulatedProbe::EdgeNanoseconds(std::uint32_t lines) const {
  std::int64_t edge = std::numeric_limits<std::int64_t>::max();
  for (const Probe& probe : probes_) {
    if ((lines & probe.line) != 0) {
      edge = std::min(edge, chargeStartNs_ + probe.chargeNs);
    }
  }
  return edge;
}

// The drift's phase runs on the steady clock, so it is continuous across charges and probes.
double SimulatedProbe::DriftNow() const {
  if (settings_.driftAmplitude == 0.0 || !(settings_.driftPeriodSeconds > 0.0)) {
    return 0.0;
  }
  const double seconds = static_cast<double>(SteadyNanoseconds()) * 1e-9;
  return settings_.driftAmplitude *
         std::sin(2.0 * std::numbers::pi * seconds / settings_.driftPeriodSeconds);
}

double SimulatedProbe::TemperatureNow() const {
  return probes_.front().temperature + DriftNow();
}
