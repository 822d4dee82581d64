#include "model/TemperatureModel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <system_error>
#include <utility>

#include "rtl/Errors.h"
#include "rtl/FloatMath.h"
#include "rtl/PrintableText.h"

namespace {

// The double 273.15, as the simulated thermistor and a user's T + 273.15 have it.
constexpr long double kKelvinAtZeroCelsius = 273.15;

// The shortest text that reads back as `value`, for naming a number in a message.
std::string Shortest(long double value) {
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value));
  return error == std::errc{} ? std::string(buffer, end) : std::string("?");
}

// A long double rounded to a double, or why it is none.
Result<double> Stored(long double value, const char* what) {
  const auto stored = static_cast<double>(value);
  if (!std::isfinite(stored)) {
    return Failure{std::string("the ") + what + " lies beyond the range of a double"};
  }
  return stored;
}

// 1 / (T + 273.15) of the beta and Steinhart-Hart laws at ln t = `ln`.
long double Reciprocal(const TemperatureModel& model, long double ln) {
  const long double cubic = model.kind == ModelKind::kSteinhartHart ? model.c * ln * ln * ln : 0.0L;
  return model.a + model.b * ln + cubic;
}

// d(1 / (T + 273.15)) / d ln t of the beta and Steinhart-Hart laws at ln t = `ln`.
long double ReciprocalSlope(const TemperatureModel& model, long double ln) {
  const long double cubic =
      model.kind == ModelKind::kSteinhartHart ? 3.0L * model.c * ln * ln : 0.0L;
  return model.b + cubic;
}

// ln t at which a + b L + c L^3 = y: the one real root of the cubic, or the one where the law
// rises with b's sign when there are three. Cardano's or the trigonometric form gives the
// root's neighbourhood; Newton's steps then take it to the last digit, which the closed forms
// lose when c is small beside b.
Result<long double> CubicRoot(const TemperatureModel& model, long double y) {
  const long double a = model.a;
  const long double b = model.b;
  const long double c = model.c;
  long double ln = 0.0L;
  if (c == 0.0L) {
    if (b == 0.0L) {
      return Failure{"with b = 0 and c = 0 every charge time gives the same temperature"};
    }
    return (y - a) / b;
  }
  const long double p = b / c;
  const long double q = (a - y) / c;
  const long double discriminant = q * q / 4.0L + p * p * p / 27.0L;
  if (discriminant > 0.0L) {
    const long double root = std::sqrt(discriminant);
    const long double u = std::cbrt(-q / 2.0L - (q >= 0.0L ? root : -root));
    ln = u - p / (3.0L * u);
    if (b != 0.0L) {
      // Beside a small c the beta law's root is the better start.
      const long double beta = (y - a) / b;
      if (std::abs(Reciprocal(model, beta) - y) < std::abs(Reciprocal(model, ln) - y)) {
        ln = beta;
      }
    }
  } else {
    const long double m = 2.0L * std::sqrt(-p / 3.0L);
    const long double angle = std::acos(std::clamp(3.0L * q / (p * m), -1.0L, 1.0L)) / 3.0L;
    bool found = false;
    for (int k = 0; k < 3; ++k) {
      const long double candidate =
          m * std::cos(angle - 2.0L * std::numbers::pi_v<long double> * k / 3.0L);
      if (ReciprocalSlope(model, candidate) * b > 0.0L) {
        ln = candidate;
        found = true;
      }
    }
    if (!found) {
      return Failure{"the law is not monotonic there: more than one charge time gives it"};
    }
  }
  for (int step = 0; step < 60; ++step) {
    const long double slope = ReciprocalSlope(model, ln);
    if (slope == 0.0L || !std::isfinite(slope)) {
      break;
    }
    const long double change = (Reciprocal(model, ln) - y) / slope;
    ln -= change;
    if (std::abs(change) <= std::abs(ln) * 1e-19L) {
      break;
    }
  }
  if (!std::isfinite(ln)) {
    return Failure{"the charge time lies beyond the range of a double"};
  }
  if (ReciprocalSlope(model, ln) * (b == 0.0L ? c : b) <= 0.0L) {
    return Failure{"the law is not monotonic there: more than one charge time gives it"};
  }
  return ln;
}

// ln t at which the law gives `celsius`.
Result<long double> LnOfTemperature(const TemperatureModel& model, double celsius) {
  if (!std::isfinite(celsius)) {
    return Failure{"the temperature is not a finite number"};
  }
  if (model.kind == ModelKind::kRatio) {
    const long double above = static_cast<long double>(celsius) - model.b;
    if (model.a == 0.0 || above == 0.0L) {
      return Failure{model.a == 0.0
                         ? "with A = 0 every charge time gives B"
                         : "T = B is reached by no charge time (ln t would be infinite)"};
    }
    return model.a / above;
  }
  const long double kelvin = celsius + kKelvinAtZeroCelsius;
  if (!(kelvin > 0.0L)) {
    return Failure{"the temperature " + Shortest(celsius) + " °C is not above absolute zero"};
  }
  if (model.kind == ModelKind::kBeta || model.c == 0.0) {
    if (model.b == 0.0) {
      return Failure{"with b = 0 every charge time gives the same temperature"};
    }
    return (1.0L / kelvin - model.a) / model.b;
  }
  return CubicRoot(model, 1.0L / kelvin);
}

}  // namespace

const char* ModelKindName(ModelKind kind) {
  switch (kind) {
    case ModelKind::kRatio:
      return "ratio";
    case ModelKind::kBeta:
      return "beta";
    case ModelKind::kSteinhartHart:
      return "steinhart-hart";
  }
  return "ratio";
}

Result<ModelKind> ParseModelKind(std::string_view text) {
  for (const ModelKind kind : {ModelKind::kRatio, ModelKind::kBeta, ModelKind::kSteinhartHart}) {
    if (text == ModelKindName(kind)) {
      return kind;
    }
  }
  // Built by appending: GCC 12 at -O3 warns (-Wrestrict, falsely) on "'" + std::string.
  std::string message = "'";
  message += PrintableText(text, 80);
  message += "' is not one of ratio, beta, steinhart-hart";
  return Failure{std::move(message)};
}

Result<> CheckGivenCoefficients(ModelKind kind, GivenCoefficients given, std::string_view lawPrefix,
                                std::string_view coefficientPrefix) {
  // Built by appending, as ParseModelKind's refusal is.
  const auto named = [coefficientPrefix](char letter) {
    std::string name(coefficientPrefix);
    name += letter;
    return name;
  };
  std::string message;
  if (given.c && kind != ModelKind::kSteinhartHart) {
    message = named('c');
    message += " is the coefficient of ";
    message += lawPrefix;
    message += ModelKindName(ModelKind::kSteinhartHart);
    message += ", not of ";
    message += ModelKindName(kind);
    return Failure{std::move(message)};
  }
  if (kind == ModelKind::kRatio) {
    return {};
  }
  const std::size_t count = CoefficientCount(kind);
  const std::pair<char, bool> coefficients[] = {{'a', given.a}, {'b', given.b}, {'c', given.c}};
  std::string missing;
  for (std::size_t index = 0; index < count; ++index) {
    if (!coefficients[index].second) {
      missing += missing.empty() ? "" : ", ";
      missing += named(coefficients[index].first);
    }
  }
  if (missing.empty()) {
    return {};
  }
  message = lawPrefix;
  message += ModelKindName(kind);
  message += " needs ";
  for (std::size_t index = 0; index < count; ++index) {
    message += index == 0 ? "" : (index + 1 == count ? " and " : ", ");
    message += named(coefficients[index].first);
  }
  message += " (its coefficients have no defaults; vintrel fit --model ";
  message += ModelKindName(kind);
  message += " gives them), missing ";
  message += missing;
  return Failure{std::move(message)};
}

std::size_t CoefficientCount(ModelKind kind) {
  return kind == ModelKind::kSteinhartHart ? 3 : 2;
}

Result<double> TemperatureOfCharge(const TemperatureModel& model, double chargeMicroseconds) {
  if (model.kind == ModelKind::kRatio) {
    try {
      return StoreDouble(Add(Divide(model.a, Ln(chargeMicroseconds)), model.b));
    } catch (const Exception& error) {
      return Failure{error.Message()};
    }
  }
  if (!(chargeMicroseconds > 0.0) || !std::isfinite(chargeMicroseconds)) {
    return Failure{"the charge time " + Shortest(chargeMicroseconds) +
                   " µs is not a finite number above 0 (ln t must exist)"};
  }
  const long double y = Reciprocal(model, std::log(static_cast<long double>(chargeMicroseconds)));
  if (!(y > 0.0L) || !std::isfinite(y)) {
    return Failure{"the law gives 1 / (T + 273.15) = " + Shortest(y) +
                   " per kelvin, which is no temperature above absolute zero"};
  }
  return Stored(1.0L / y - kKelvinAtZeroCelsius, "temperature");
}

Result<double> ChargeOfTemperature(const TemperatureModel& model, double celsius) {
  const Result<long double> ln = LnOfTemperature(model, celsius);
  if (!ln) {
    return Failure{ln.Message()};
  }
  return Stored(std::exp(*ln), "charge time");
}

Result<double> SlopeAtTemperature(const TemperatureModel& model, double celsius) {
  const Result<long double> ln = LnOfTemperature(model, celsius);
  if (!ln) {
    return Failure{ln.Message()};
  }
  const long double charge = std::exp(*ln);
  if (!std::isfinite(static_cast<double>(charge))) {
    return Failure{"the charge time lies beyond the range of a double"};
  }
  if (model.kind == ModelKind::kRatio) {
    // T = A / L + B: dT/dt = -A / (t L^2).
    return Stored(-static_cast<long double>(model.a) / (charge * *ln * *ln), "slope");
  }
  // T + 273.15 = 1 / y: dT/dt = -(T + 273.15)^2 y'(L) / t.
  const long double kelvin = celsius + kKelvinAtZeroCelsius;
  return Stored(-kelvin * kelvin * ReciprocalSlope(model, *ln) / charge, "slope");
}
