#pragma once
// Decimal numbers as a command line or a file of points writes them: with "." whatever the
// locale, unlike StrToFloat, which follows the regional separator as the window's edits do.
#include <string>
#include <string_view>

// Reads an optional sign, digits with an optional "." and an optional exponent (1e3, 2.5E-2), and
// nothing else: no spaces, no hexadecimal, no "inf" or "nan". False for any other text and for a
// value beyond the double range; `value` is then left alone.
bool ParsePointDecimal(std::string_view text, double& value);

// `value` with exactly `decimals` (0 or more) decimals and "." whatever the locale, trailing
// zeros kept ("2707.000000" for 6), and every integer digit however large the value: any finite
// value comes out as digits, a point and the decimals. Not finite: "nan", "inf" or "-inf".
std::string PointDecimalText(double value, int decimals);
