#include "rtl/NumberText.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "rtl/Errors.h"
#include "rtl/RegionalSettings.h"

namespace {

// The exact decimal expansion of a finite positive double: digits[0] is the leading non-zero
// digit and is worth 10^exponent. 800 places after the first cover the longest expansion a
// double has (767 significant digits), so the C library prints it without rounding. Only the
// digits and the exponent are read from its output, so the radix character the global locale
// chooses does not matter.
struct Expansion {
  std::string digits;
  int exponent = 0;
};

Expansion ExactExpansion(double magnitude) {
  char buffer[880];
  std::snprintf(buffer, sizeof buffer, "%.800e", magnitude);
  const std::string_view text(buffer);
  const std::size_t mark = text.rfind('e');
  Expansion expansion;
  for (const char c : text.substr(0, mark)) {
    if (c >= '0' && c <= '9') {
      expansion.digits.push_back(c);
    }
  }
  std::string_view power = text.substr(mark + 1);
  const bool negative = power.front() == '-';
  power.remove_prefix(1);
  for (const char c : power) {
    expansion.exponent = expansion.exponent * 10 + (c - '0');
  }
  if (negative) {
    expansion.exponent = -expansion.exponent;
  }
  return expansion;
}

// A finite double rounded to the place 10^last, ties away from zero: the kept significant digits
// (empty when the value rounds to zero) and the power of ten of the first of them.
struct Rounded {
  std::string digits;
  int top = 0;

  char DigitAt(int place) const {
    const int index = top - place;
    if (digits.empty() || index < 0 || index >= static_cast<int>(digits.size())) {
      return '0';
    }
    return digits[static_cast<std::size_t>(index)];
  }
};

Rounded RoundMagnitude(double magnitude, int precision, int decimals) {
  Rounded rounded;
  if (magnitude == 0) {
    return rounded;
  }
  const Expansion expansion = ExactExpansion(magnitude);
  const int last = std::max(-decimals, expansion.exponent - (precision - 1));
  const int count = expansion.exponent - last + 1;
  if (count < 0) {
    return rounded;
  }
  const auto kept = static_cast<std::size_t>(count);
  rounded.digits = expansion.digits.substr(0, kept);
  rounded.top = expansion.exponent;
  if (expansion.digits[kept] >= '5') {
    std::size_t i = kept;
    while (i > 0 && rounded.digits[i - 1] == '9') {
      rounded.digits[--i] = '0';
    }
    if (i > 0) {
      ++rounded.digits[i - 1];
    } else {
      rounded.digits.insert(rounded.digits.begin(), '1');
      ++rounded.top;
    }
  }
  return rounded;
}

// d[.ddd]E<power>: the significant digits after the first are written only up to the last
// non-zero one.
std::string ExponentForm(const Rounded& rounded, const std::string& separator) {
  std::string text(1, rounded.digits.front());
  const std::size_t end = rounded.digits.find_last_not_of('0');
  if (end != std::string::npos && end > 0) {
    text += separator;
    text.append(rounded.digits, 1, end);
  }
  return text + "E" + std::to_string(rounded.top);
}

// The integer digits (a single 0 when there are none), then the separator and exactly `decimals`
// places, or no separator when there are none; places past the kept digits are 0.
std::string FixedForm(const Rounded& rounded, int decimals, const std::string& separator) {
  std::string text;
  if (rounded.digits.empty() || rounded.top < 0) {
    text = "0";
  } else {
    for (int place = rounded.top; place >= 0; --place) {
      text.push_back(rounded.DigitAt(place));
    }
  }
  if (decimals > 0) {
    text += separator;
    for (int place = -1; place >= -decimals; --place) {
      text.push_back(rounded.DigitAt(place));
    }
  }
  return text;
}

[[noreturn]] void NotAFloat(const std::string& text) {
  throw EConvertError("'" + text + "' is not a valid floating point value");
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Exponents are saturated here; any value this far from 1 is zero or beyond the extended range
// whatever mantissa the text has.
constexpr long long kExponentLimit = 1'000'000'000'000'000LL;

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

}  // namespace

std::string FloatToStrF(double value, TFloatFormat /*format*/, int precision, int digits) {
  if (std::isnan(value)) {
    return "NAN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-INF" : "INF";
  }
  precision = std::clamp(precision, 1, 18);
  digits = std::clamp(digits, 0, 18);
  const std::string& separator = DecimalSeparator();
  const Rounded rounded = RoundMagnitude(std::fabs(value), precision, digits);
  const std::string sign = value < 0 && !rounded.digits.empty() ? "-" : "";
  if (!rounded.digits.empty() && rounded.top >= precision) {
    return sign + ExponentForm(rounded, separator);
  }
  return sign + FixedForm(rounded, digits, separator);
}

// Scans the text by the accepted grammar, then hands the C library a locale-free equivalent
// (an integer mantissa and a power of ten) for correct rounding to long double.
long double StrToFloat(const std::string& text) {
  const std::string& separator = DecimalSeparator();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size && text[i] == ' ') {
    ++i;
  }
  bool negative = false;
  if (i < size && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string mantissa;
  while (i < size && IsDigit(text[i])) {
    mantissa.push_back(text[i++]);
  }
  bool hasSeparator = false;
  long long fractionDigits = 0;
  if (!separator.empty() && text.compare(i, separator.size(), separator) == 0) {
    hasSeparator = true;
    i += separator.size();
    while (i < size && IsDigit(text[i])) {
      mantissa.push_back(text[i++]);
      ++fractionDigits;
    }
  }
  if (mantissa.empty() && !hasSeparator) {
    NotAFloat(text);
  }
  long long exponent = 0;
  if (i < size && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < size && (text[i] == '+' || text[i] == '-')) {
      negativeExponent = text[i] == '-';
      ++i;
    }
    while (i < size && IsDigit(text[i])) {
      if (exponent < kExponentLimit) {
        exponent = exponent * 10 + (text[i] - '0');
      }
      ++i;
    }
    exponent = std::min(exponent, kExponentLimit);
    if (negativeExponent) {
      exponent = -exponent;
    }
  }
  while (i < size && text[i] == ' ') {
    ++i;
  }
  if (i != size) {
    NotAFloat(text);
  }

  const std::size_t first = mantissa.find_first_not_of('0');
  if (first == std::string::npos) {
    return negative ? -0.0L : 0.0L;
  }
  const std::size_t end = mantissa.find_last_not_of('0') + 1;
  const long long scale = exponent - fractionDigits + static_cast<long long>(mantissa.size() - end);
  mantissa = mantissa.substr(first, end - first);
  const std::string plain = (negative ? "-" : "") + mantissa + "e" + std::to_string(scale);
  const locale_t c = CLocale();
  const long double value =
      c != nullptr ? strtold_l(plain.c_str(), nullptr, c) : std::strtold(plain.c_str(), nullptr);
  if (std::isinf(value)) {
    NotAFloat(text);
  }
  return value;
}

std::string IntToStr(std::int64_t value) {
  return std::to_string(value);
}
