#pragma once
// A probe's law: how its charge time t in µs becomes a temperature T in °C, and back.
//
//   ratio           T = A / ln t + B            (the window's formula; a = A, b = B)
//   beta            1 / (T + 273.15) = a + b ln t
//   steinhart-hart  1 / (T + 273.15) = a + b ln t + c (ln t)^3
//
// A thermistor charging a capacitor follows the beta law exactly where its resistance follows
// R25 exp(β (1/T - 1/298.15 K)), and the Steinhart-Hart law closely over a wide range; the ratio
// law is right near the temperatures it was fitted at and drifts away from them.
//
// The ratio law is computed as the window computes it (extended precision, the run-time
// library's checked operations, rounded once to a double), so that it gives the window's value to
// the last bit and fails with the run-time library's messages ("Floating point division by zero"
// for t = 1). The other laws are computed in long double and rounded once. Nothing here
// judges whether a temperature is plausible: a law may give 5000 °C for a charge time far from
// its fit; the record's own bound (RecordHoldsTemperature) is the caller's.
#include <cstddef>
#include <string>
#include <string_view>

#include "rtl/ProbeCoefficients.h"
#include "rtl/Result.h"

enum class ModelKind { kRatio, kBeta, kSteinhartHart };

// "ratio", "beta" or "steinhart-hart".
const char* ModelKindName(ModelKind kind);

// The kind named by `text`, exactly as ModelKindName writes it; a failure naming the text and
// the three names otherwise.
Result<ModelKind> ParseModelKind(std::string_view text);

// How many coefficients the law has: 2 (a, b) or 3 (a, b, c).
std::size_t CoefficientCount(ModelKind kind);

struct TemperatureModel {
  ModelKind kind = ModelKind::kRatio;
  double a = kDefaultCoefficientA;
  double b = kDefaultCoefficientB;
  double c = 0.0;  // steinhart-hart only; the other laws leave it out
};

// Which of a law's coefficients a user gave (on the command line, in a probes file).
struct GivenCoefficients {
  bool a = false;
  bool b = false;
  bool c = false;
};

// Whether the coefficients given suit the law `kind`: the ratio law has defaults for a and b;
// beta's and Steinhart-Hart's belong to one probe and have none, so beta needs a and b, and
// steinhart-hart a, b and c; c is only steinhart-hart's. The failure names the law as
// `lawPrefix` + its name ("--model beta", "model = beta") and each coefficient as
// `coefficientPrefix` + its letter ("--a", "a"), says which are missing, and that
// vintrel fit --model gives them.
Result<> CheckGivenCoefficients(ModelKind kind, GivenCoefficients given, std::string_view lawPrefix,
                                std::string_view coefficientPrefix);

// The temperature in °C of a charge time in µs. Failures: for ratio, the run-time library's
// message of the operation that failed (t = 1 or t = 0 divides by zero, t < 0 or NaN is an
// invalid operation, a result beyond a double overflows); for beta and steinhart-hart, a charge
// time not above 0 or not finite, a law that gives 1 / (T + 273.15) not above 0 there (no
// temperature above absolute zero), or a temperature beyond the range of a double.
Result<double> TemperatureOfCharge(const TemperatureModel& model, double chargeMicroseconds);

// The charge time in µs at which the law gives `celsius`: its inverse. Failures: a law that gives
// no charge time there (ratio at T = B or with A = 0, beta with b = 0, a temperature not above
// absolute zero for beta and steinhart-hart), a charge time beyond the range of a double, and a
// steinhart-hart law that is not monotonic there (more than one charge time, or none, gives
// that temperature).
Result<double> ChargeOfTemperature(const TemperatureModel& model, double celsius);

// The law's slope at `celsius`: how many °C one more µs of charge time moves the reading, at the
// charge time that gives `celsius` (negative for a probe that charges longer when colder). What
// a timing error of d µs costs there is |slope| * d °C. Fails as ChargeOfTemperature.
Result<double> SlopeAtTemperature(const TemperatureModel& model, double celsius);
