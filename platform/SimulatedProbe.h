#pragma once
// Simulated probes behind the same interface as a serial device.
//
// SimulatedProbe behaves like an RC probe at a temperature T: once DTR rises, CTS comes on after
// t = exp(A / (T - B)) microseconds by the steady clock, with A and B the default coefficients
// (rtl/ProbeCoefficients.h), so they give back T; lowering DTR discharges it. T drifts slowly
// around its base (a sine of the given amplitude and period) with small noise, so the display looks
// alive. Like a real port it is exclusive: a second open of the same "sim..." name fails with EBUSY
// while the first is held.
//
// With `ntc` it is a thermistor charging a capacitor instead, whose charge times follow the
// thermistor's law and not the program's formula: t = R(T)·C·ln(1/(1 - f)), with
// R(T) = R25·exp(β·(1/T - 1/298.15 K)), the constants below, and f the fraction of DTR's swing at
// which the input comes on. Off steady, f varies from charge to charge as a comparator's threshold
// does, and T drifts as above.
//
// A USB adapter can be simulated too. `kCached`: the status word a query reads is the line as it
// was at the adapter's last status packet, one every `usbMilliseconds` at a phase drawn at open,
// and queries take microseconds (CH340/CH341, PL2303, CDC-ACM). `kQuery`: each query takes about
// `usbMilliseconds` and reads the line at its end (FTDI, CP210x). The probe knows the true edge of
// its charge (EdgeNanoseconds), so a test can compare a cycle's real error with its bound.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "platform/ProbeDevice.h"
#include "rtl/PointDecimal.h"
#include "rtl/ProbeCoefficients.h"

// The simulated thermistor: 10 kΩ at 25 °C, β = 3950 K, on 10 µF. Its threshold is the fraction
// of DTR's swing at which the default coefficients read 25 °C right (about 54.7 %), so that the
// program's formula is near the truth at room temperature and off away from it, as with a real
// probe.
inline constexpr double kThermistorOhmsAt25 = 10'000.0;
inline constexpr double kThermistorBetaKelvin = 3950.0;
inline constexpr double kThermistorFarads = 10e-6;
inline constexpr double kAbsoluteZeroCelsius = -273.15;
double ThermistorThreshold();
// The standard deviation of the threshold from charge to charge, off steady, as a fraction of the
// swing: about 0.006 °C at room temperature.
inline constexpr double kThresholdNoise = 0.0001;

// How a simulated probe's status reaches the program (see above).
enum class SimulatedUsb { kNone, kCached, kQuery };

// A sensor port's device text as the simulated probe reads it: "sim" (21 °C), "sim:TEMP", then
// any of ",steady" (neither drift nor noise: with the ratio law every charge gives TEMP back
// exactly), ",ntc" (the thermistor), ",usb=cached[:MS]" or ",usb=query[:MS]" (MS milliseconds,
// 1 when not given, at most 1000), each at most once. TEMP is a decimal number as
// ParsePointDecimal reads it, the same rule as every number of the command line (a point in every
// locale; no hexadecimal, inf or nan; nothing beyond the double range, nor a nonzero number that
// would read as 0), above B for the ratio law and above absolute zero for the thermistor;
// anything else that does not begin with "sim:" is not a simulated probe.
struct SimulatedDeviceText {
  enum class Kind { kNotSimulated, kProbe, kInvalid };
  Kind kind = Kind::kNotSimulated;
  double temperature = 0.0;  // °C, for kProbe
  bool steady = false;
  bool ntc = false;
  SimulatedUsb usb = SimulatedUsb::kNone;
  double usbMilliseconds = 1.0;
};
SimulatedDeviceText ParseSimulatedDevice(const std::string& text);

// The forms a simulated probe's text may take, for messages about a bad one.
inline const std::string kSimulatedDeviceForms =
    "sim, sim:TEMP or sim:TEMP,steady with TEMP in °C above " +
    PointDecimalText(kDefaultCoefficientB, 0) +
    " (above -273.15 with ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]";

struct SimulatedProbeSettings {
  double temperature = 21.0;    // °C, base of the drift
  double driftAmplitude = 0.5;  // °C
  double driftPeriodSeconds = 600.0;
  double noise = 0.01;  // °C, standard deviation per charge
  std::uint32_t seed = 1;
  bool ntc = false;             // the thermistor's law instead of the program's formula
  double thresholdNoise = 0.0;  // of the swing, standard deviation per charge (ntc)
  SimulatedUsb usb = SimulatedUsb::kNone;
  double usbMilliseconds = 1.0;
};

// The charge time in microseconds that a probe at `temperature` °C gives.
double SimulatedChargeMicroseconds(double temperature);
// The simulated thermistor's charge time in microseconds at `temperature` °C, to `threshold` of
// the swing; infinite at or below absolute zero.
double ThermistorChargeMicroseconds(double temperature, double threshold = ThermistorThreshold());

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
  // kCached: a cached family with the period of its packets; kQuery: an asking one; else
  // direct. The label says that the adapter is simulated.
  PortFamily Family() const override;

  // The temperature the probe stands at now (drift included, noise not).
  double TemperatureNow() const;
  // When the present charge truly began and when it truly ends, by the steady clock (0 before
  // the first rise).
  std::int64_t ChargeStartNanoseconds() const { return chargeStartNs_; }
  std::int64_t EdgeNanoseconds() const { return chargeStartNs_ + chargeNs_; }

 private:
  SimulatedProbe(std::string name, const SimulatedProbeSettings& settings);
  void DrawNextCharge();
  std::string name_;
  SimulatedProbeSettings settings_;
  std::mt19937 random_;
  bool dtr_ = false;
  std::int64_t chargeStartNs_ = 0;  // steady clock
  std::int64_t chargeNs_ = 0;       // charge time of the current charge
  std::int64_t nextChargeNs_ = 0;   // of the charge that the next rise begins
  std::int64_t usbPhaseNs_ = 0;     // kCached: when a status packet came, modulo the period
};
