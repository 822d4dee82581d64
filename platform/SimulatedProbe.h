#pragma once
// Simulated probes behind the same interface as a serial device.
//
// SimulatedProbe behaves like an RC probe at a temperature T: once DTR rises, CTS comes on after
// t = exp(A / (T - B)) microseconds by the steady clock, with A and B the default coefficients
// (rtl/ProbeCoefficients.h), so they give back T; lowering DTR discharges it. T drifts slowly
// around its base (a sine of the given amplitude and period) with small noise, so the display looks
// alive. Like a real port it is exclusive: a second open of the same "sim..." name fails with EBUSY
// while the first is held.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "platform/ProbeDevice.h"
#include "rtl/PointDecimal.h"
#include "rtl/ProbeCoefficients.h"

// A sensor port's device text as the simulated probe reads it: "sim" (21 °C), "sim:TEMP", or
// "sim:TEMP,steady" for a probe with neither drift nor noise, whose every charge gives TEMP back
// exactly. TEMP is a decimal number above B as ParsePointDecimal reads it, the same rule as every
// number of the command line (a point in every locale; no hexadecimal, inf or nan; nothing beyond
// the double range, nor a nonzero number that would read as 0); anything else that does not
// begin with "sim:" is not a simulated probe.
struct SimulatedDeviceText {
  enum class Kind { kNotSimulated, kProbe, kInvalid };
  Kind kind = Kind::kNotSimulated;
  double temperature = 0.0;  // °C, for kProbe
  bool steady = false;
};
SimulatedDeviceText ParseSimulatedDevice(const std::string& text);

// The forms a simulated probe's text may take, for messages about a bad one.
inline const std::string kSimulatedDeviceForms =
    "sim, sim:TEMP or sim:TEMP,steady with TEMP in °C above " +
    PointDecimalText(kDefaultCoefficientB, 0);

struct SimulatedProbeSettings {
  double temperature = 21.0;    // °C, base of the drift
  double driftAmplitude = 0.5;  // °C
  double driftPeriodSeconds = 600.0;
  double noise = 0.01;  // °C, standard deviation per charge
  std::uint32_t seed = 1;
};

// The charge time in microseconds that a probe at `temperature` °C gives.
double SimulatedChargeMicroseconds(double temperature);

class SimulatedProbe final : public ProbeDevice {
 public:
  // Errors: EBUSY while another SimulatedProbe of the same `name` is open; EINVAL for settings
  // that cannot describe a probe (a temperature not finite or not above B, a negative or
  // non-finite noise, a non-finite drift).
  static DeviceOpenResult Open(const std::string& name, const SimulatedProbeSettings& settings);
  ~SimulatedProbe() override;

  // Neither fails. Raising DTR while it is high does not restart the charge; with no drift and
  // no noise the charge lasts exactly SimulatedChargeMicroseconds of the base temperature.
  int SetDtr(bool high) override;
  int ReadModemStatus(std::uint32_t& lines) override;

  // The temperature the probe stands at now (drift included, noise not).
  double TemperatureNow() const;

 private:
  SimulatedProbe(std::string name, const SimulatedProbeSettings& settings);
  std::string name_;
  SimulatedProbeSettings settings_;
  std::mt19937 random_;
  bool dtr_ = false;
  std::int64_t chargeStartNs_ = 0;  // steady clock
  std::int64_t chargeNs_ = 0;       // charge time of the current charge
};
