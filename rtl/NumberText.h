#pragma once
// Number display and parsing by the program's fixed rules. Both use the regional decimal
// separator from RegionalSettings.h; neither depends on the C library's global locale.
#include <cstdint>
#include <string>

enum class TFloatFormat { ffFixed };
using TFloatFormat::ffFixed;

// Formats value in fixed notation. The value is rounded in decimal, on the exact expansion of the
// stored double, with ties away from zero, to at most `precision` significant digits and at most
// `digits` decimals, whichever is fewer; exactly `digits` decimals are written, places beyond the
// significant digits as 0. A value that rounds to zero has no minus sign. A value that, rounded to
// `precision` significant digits, is 10^precision or more is written as d[.ddd]E<exp> instead.
// NaN and infinities are written "NAN", "INF" and "-INF".
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits);

// Parses: spaces, optional sign, digits, optionally the regional separator and digits, optionally
// E/e with an optional sign and optional digits, spaces. At least one digit or the separator.
// Returns the value in extended precision, correctly rounded. A text that does not match, or
// whose value is beyond the extended range, raises EConvertError with
// "'<text>' is not a valid floating point value".
long double StrToFloat(const std::string& text);

std::string IntToStr(std::int64_t value);
