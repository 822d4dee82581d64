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
// It may instead hold a probe on each of several modem-status inputs (CTS, DSR, DCD, RI), all
// charged by the one DTR: each input comes on after its own probe's charge time, by the same law,
// and an input with no probe never comes on. The drift is one sine for all of them (each probe's
// temperature is its base plus the same offset); each charge draws each probe's noise on its own.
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
// its charge (EdgeNanoseconds), so a test can compare a cycle's real error with its bound. An
// adapter's status word carries every input alike: a cached one shows them all as they were at
// the same packet.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

// A probe pulled out of its input for a while: `line` (0: none) reads off from `fromSeconds` after
// the open until `untilSeconds` after it (infinite: never back).
struct SimulatedUnplug {
  std::uint32_t line = 0;
  double fromSeconds = 0.0;
  double untilSeconds = HUGE_VAL;
};

// A probe on one modem-status input: `line` is MS_CTS_ON, MS_DSR_ON, MS_RLSD_ON (DCD) or
// MS_RING_ON (RI).
struct SimulatedInput {
  std::uint32_t line = MS_CTS_ON;
  double temperature = 21.0;  // °C, base of the drift

  friend bool operator==(const SimulatedInput&, const SimulatedInput&) = default;
};

// A sensor port's device text as the simulated probe reads it: "sim" (21 °C), "sim:TEMP", or
// "sim:INPUT=TEMP,INPUT=TEMP,..." (a probe on each input named, INPUT one of cts, dsr, dcd and ri,
// each at most once, in any order), then any of ",steady" (neither drift nor noise: with the
// ratio law every charge gives TEMP back exactly), ",ntc" (the thermistor), ",usb=cached[:MS]" or
// ",usb=query[:MS]" (MS milliseconds, 1 when not given, at most 1000), ",unplug=INPUT:FROM[:TO]"
// (the probe on INPUT, cts for sim:TEMP, is unplugged FROM seconds after the open and, with TO,
// plugged back TO seconds after it; it charges from DTR's rise or from its plugging back,
// whichever is later), each at most once. TEMP is
// a decimal number as ParsePointDecimal reads it, the same rule as every number of the command
// line (a point in every locale; no hexadecimal, inf or nan; nothing beyond the double range, nor
// a nonzero number that would read as 0), above B for the ratio law and above absolute zero for
// the thermistor; anything else that does not begin with "sim:" is not a simulated probe. A bare
// TEMP does not mix with INPUT=TEMP, and the inputs come before the flags.
struct SimulatedDeviceText {
  enum class Kind { kNotSimulated, kProbe, kInvalid };
  Kind kind = Kind::kNotSimulated;
  double temperature = 0.0;  // °C, for kProbe: the first probe's (the one on CTS of sim:TEMP)
  // For kProbe, every probe in the order named; "sim" and "sim:TEMP" name one on CTS.
  std::vector<SimulatedInput> inputs;
  bool steady = false;
  bool ntc = false;
  SimulatedUsb usb = SimulatedUsb::kNone;
  double usbMilliseconds = 1.0;
  SimulatedUnplug unplug;
  // For kInvalid in the form with inputs: what is wrong, naming the input where one is at fault,
  // such as "dsr's temperature 'warm' is not a number above -215". Empty for the other forms,
  // whose fault kSimulatedDeviceForms explains alone.
  std::string problem;
};
SimulatedDeviceText ParseSimulatedDevice(const std::string& text);

// The forms a simulated probe's text may take, for messages about a bad one.
inline const std::string kSimulatedDeviceForms =
    "sim, sim:TEMP or sim:TEMP,steady with TEMP in °C above " +
    PointDecimalText(kDefaultCoefficientB, 0) +
    " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd and ri "
    "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]";

// The name of a modem-status input in a device text ("cts", "dsr", "dcd", "ri"), "" for a `line`
// that is not one MS_*_ON bit.
std::string SimulatedInputName(std::uint32_t line);

struct SimulatedProbeSettings {
  double temperature = 21.0;  // °C, base of the drift of the one probe on CTS
  // When not empty, a probe on each of these inputs instead of that one (each line at most once).
  std::vector<SimulatedInput> inputs;
  double driftAmplitude = 0.5;  // °C
  double driftPeriodSeconds = 600.0;
  double noise = 0.01;  // °C, standard deviation per charge
  std::uint32_t seed = 1;
  bool ntc = false;             // the thermistor's law instead of the program's formula
  double thresholdNoise = 0.0;  // of the swing, standard deviation per charge (ntc)
  SimulatedUsb usb = SimulatedUsb::kNone;
  double usbMilliseconds = 1.0;
  SimulatedUnplug unplug;  // its line must be one that has a probe
};

// The charge time in microseconds that a probe at `temperature` °C gives.
double SimulatedChargeMicroseconds(double temperature);
// The simulated thermistor's charge time in microseconds at `temperature` °C, to `threshold` of
// the swing; infinite at or below absolute zero.
double ThermistorChargeMicroseconds(double temperature, double threshold = ThermistorThreshold());

class SimulatedProbe final : public ProbeDevice {
 public:
  // Errors: EBUSY while another SimulatedProbe of the same `name` is open; EINVAL for settings
  // that cannot describe a probe (a temperature not finite or not above B, an input that is not
  // one MS_*_ON bit or is given twice, a negative or non-finite noise, a non-finite drift).
  static DeviceOpenResult Open(const std::string& name, const SimulatedProbeSettings& settings);
  ~SimulatedProbe() override;

  // Neither fails. Raising DTR while it is high does not restart the charge; with no drift and
  // no noise each input's charge lasts exactly SimulatedChargeMicroseconds of its base
  // temperature (rounded up to a whole nanosecond).
  int SetDtr(bool high) override;
  int ReadModemStatus(std::uint32_t& lines) override;
  // kCached: a cached family with the period of its packets; kQuery: an asking one; else
  // direct. The label says that the adapter is simulated.
  PortFamily Family() const override;

  // The temperature the first probe stands at now (drift included, noise not).
  double TemperatureNow() const;
  // When the present charge truly began, by the steady clock (0 before the first rise).
  std::int64_t ChargeStartNanoseconds() const { return chargeStartNs_; }
  // When the present charge truly ends on the first probe's input, by the steady clock.
  std::int64_t EdgeNanoseconds() const { return chargeStartNs_ + probes_.front().chargeNs; }
  // When the present charge truly ends on the earliest of the inputs in `lines` that has a
  // probe; INT64_MAX when none of them has one.
  std::int64_t EdgeNanoseconds(std::uint32_t lines) const;

 private:
  struct Probe {
    std::uint32_t line = 0;
    double temperature = 0.0;       // base of the drift
    std::int64_t chargeNs = 0;      // charge time of the current charge
    std::int64_t nextChargeNs = 0;  // of the charge that the next rise begins
  };

  SimulatedProbe(std::string name, const SimulatedProbeSettings& settings);
  double DriftNow() const;
  void DrawNextCharge();
  std::string name_;
  SimulatedProbeSettings settings_;
  std::vector<Probe> probes_;  // never empty; the first is the first named
  std::mt19937 random_;
  bool dtr_ = false;
  std::int64_t chargeStartNs_ = 0;  // steady clock
  std::int64_t usbPhaseNs_ = 0;     // kCached: when a status packet came, modulo the period
  std::int64_t unplugFromNs_ = 0;   // steady clock, for settings_.unplug
  std::int64_t unplugUntilNs_ = 0;
};
