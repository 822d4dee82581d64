#pragma once
// The units a temperature is shown in besides °C. The records keep °C whatever the unit; a unit
// only adds a value to what is shown or published.
#include <string_view>

#include "rtl/Result.h"

enum class TemperatureUnit { kCelsius, kFahrenheit, kKelvin };

// "C", "F" or "K" (also in lower case); a failure naming the text otherwise.
Result<TemperatureUnit> ParseTemperatureUnit(std::string_view text);

// "°C", "°F" or "K".
const char* UnitSymbol(TemperatureUnit unit);

// The JSON key of a value in the unit: "temperature_c", "temperature_f" or "temperature_k".
const char* UnitKey(TemperatureUnit unit);

// `celsius` in `unit`: F = C * 9 / 5 + 32, K = C + 273.15, in doubles (-40 °C is -40 °F and
// -273.15 °C is 0 K exactly).
double FromCelsius(double celsius, TemperatureUnit unit);
