#include "model/TemperatureUnit.h"

#include <string>
#include <utility>

#include "rtl/PrintableText.h"

Result<TemperatureUnit> ParseTemperatureUnit(std::string_view text) {
  if (text == "C" || text == "c") {
    return TemperatureUnit::kCelsius;
  }
  if (text == "F" || text == "f") {
    return TemperatureUnit::kFahrenheit;
  }
  if (text == "K" || text == "k") {
    return TemperatureUnit::kKelvin;
  }
  // Built by appending: GCC 12 at -O3 warns (-Wrestrict, falsely) on "'" + std::string.
  std::string message = "'";
  message += PrintableText(text, 80);
  message += "' is not one of C, F, K";
  return Failure{std::move(message)};
}

const char* UnitSymbol(TemperatureUnit unit) {
  switch (unit) {
    case TemperatureUnit::kCelsius:
      return "°C";
    case TemperatureUnit::kFahrenheit:
      return "°F";
    case TemperatureUnit::kKelvin:
      return "K";
  }
  return "°C";
}

const char* UnitKey(TemperatureUnit unit) {
  switch (unit) {
    case TemperatureUnit::kCelsius:
      return "temperature_c";
    case TemperatureUnit::kFahrenheit:
      return "temperature_f";
    case TemperatureUnit::kKelvin:
      return "temperature_k";
  }
  return "temperature_c";
}

double FromCelsius(double celsius, TemperatureUnit unit) {
  switch (unit) {
    case TemperatureUnit::kCelsius:
      return celsius;
    case TemperatureUnit::kFahrenheit:
      return celsius * 9.0 / 5.0 + 32.0;
    case TemperatureUnit::kKelvin:
      return celsius + 273.15;
  }
  return celsius;
}
