// The probe times its charge by SteadyNanoseconds() from the moment DTR rises. It draws its charge
// time once per rise, so a status read costs one clock read; its names are held in a process-wide
// registry, which is what makes a name open at most once.
#include "platform/SimulatedProbe.h"

#include <cmath>
#include <mutex>
#include <numbers>
#include <set>
#include <utility>

#include "platform/Scheduling.h"
#include "rtl/PointDecimal.h"

namespace {

constexpr char kSimName[] = "sim";
constexpr char kSimPrefix[] = "sim:";
constexpr char kSteadySuffix[] = ",steady";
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
bool ParseTemperature(const std::string& text, double& temperature) {
  double value = 0.0;
  if (!ParsePointDecimal(text, value) || !(value > kDefaultCoefficientB)) {
    return false;
  }
  temperature = value;
  return true;
}

// A charge time in nanoseconds for `temperature`, clamped to kLongestChargeNs; a temperature at
// or below B (reachable only through drift and noise) never answers in practice.
std::int64_t ChargeNanoseconds(double temperature) {
  if (!(temperature > kDefaultCoefficientB)) {
    return static_cast<std::int64_t>(kLongestChargeNs);
  }
  const double ns = SimulatedChargeMicroseconds(temperature) * 1000.0;
  if (!(ns < kLongestChargeNs)) {
    return static_cast<std::int64_t>(kLongestChargeNs);
  }
  return static_cast<std::int64_t>(std::ceil(ns));
}

bool ValidSettings(const SimulatedProbeSettings& s) {
  return std::isfinite(s.temperature) && s.temperature > kDefaultCoefficientB &&
         std::isfinite(s.driftAmplitude) && std::isfinite(s.driftPeriodSeconds) &&
         std::isfinite(s.noise) && s.noise >= 0.0;
}

}  // namespace

SimulatedDeviceText ParseSimulatedDevice(const std::string& text) {
  using Kind = SimulatedDeviceText::Kind;
  if (text == kSimName) {
    return {Kind::kProbe, SimulatedProbeSettings{}.temperature, false};
  }
  if (!text.starts_with(kSimPrefix)) {
    return {};
  }
  std::string number = text.substr(sizeof(kSimPrefix) - 1);
  const bool steady = number.ends_with(kSteadySuffix);
  if (steady) {
    number.resize(number.size() - (sizeof(kSteadySuffix) - 1));
  }
  double temperature = 0.0;
  if (!ParseTemperature(number, temperature)) {
    return {Kind::kInvalid, 0.0, false};
  }
  return {Kind::kProbe, temperature, steady};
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
    : name_(std::move(name)), settings_(settings), random_(settings.seed) {}

SimulatedProbe::~SimulatedProbe() {
  std::lock_guard lock(RegistryMutex());
  Registry().erase(name_);
}

int SimulatedProbe::SetDtr(bool high) {
  if (high && !dtr_) {
    double temperature = TemperatureNow();
    if (settings_.noise > 0.0) {
      temperature += std::normal_distribution<double>(0.0, settings_.noise)(random_);
    }
    chargeNs_ = ChargeNanoseconds(temperature);
    // The charge begins as the call ends, as a real line rises inside its ioctl: the work above
    // (cold after a rest, several microseconds) is not part of it.
    chargeStartNs_ = SteadyNanoseconds();
  }
  dtr_ = high;
  return 0;
}

int SimulatedProbe::ReadModemStatus(std::uint32_t& lines) {
  lines = dtr_ && SteadyNanoseconds() - chargeStartNs_ >= chargeNs_ ? MS_CTS_ON : 0;
  return 0;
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
