// FloatToStrF on any double, checked against a decimal oracle written apart from rtl's code.
//
// Input: byte 0 picks the separator (bit 0: "." or ","), how the value is made (bit 1: the next
// 8 bytes are the double's bits; or the next 4 bytes are an integer k and the byte after them n,
// and the value is the double nearest k * 10^-(n % 24), which puts many values on or beside a
// rounding tie) and the format (bit 2: two more bytes pick precision 1..18 and digits 0..18;
// otherwise the window's 8 and 2). Missing bytes are 0.
//
// Properties: the text has exactly `digits` decimals (no separator when there are none) or is
// d[.ddd]E<n>; it is the text the oracle gives; and it reads back with StrToFloat as the oracle's
// rounded value. The oracle takes the exact decimal expansion from snprintf("%.800e"), rounds it
// to a place by adding half a unit there and cutting off what lies below, at the place of
// `precision` significant digits or of `digits` decimals, whichever is coarser; a value that
// rounded to `precision` significant digits is 10^precision or more takes the exponent form, and
// a value that rounds to zero has no sign.
#include <regex.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "rtl/Errors.h"
#include "rtl/NumberText.h"
#include "rtl/RegionalSettings.h"

namespace {

// A non-negative decimal: digits[0] is non-zero and worth 10^top; no digits means zero.
struct Decimal {
  std::string digits;
  int top = 0;

  bool IsZero() const { return digits.empty(); }
  int DigitAt(int place) const {
    const long index = static_cast<long>(top) - place;
    if (index < 0 || index >= static_cast<long>(digits.size())) {
      return 0;
    }
    return digits[static_cast<std::size_t>(index)] - '0';
  }
};

Decimal ExactMagnitude(double x) {
  Decimal exact;
  if (x == 0) {
    return exact;
  }
  std::vector<char> buffer(1024);
  const int length = std::snprintf(buffer.data(), buffer.size(), "%.800e", std::fabs(x));
  const std::string text(buffer.data(), static_cast<std::size_t>(length));
  const std::size_t e = text.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      exact.digits.push_back(text[i]);
    }
  }
  exact.top = std::atoi(text.c_str() + e + 1);
  exact.digits.erase(exact.digits.find_last_not_of('0') + 1);
  return exact;
}

// Rounds to a multiple of 10^place, halves away from zero: five is added at the place below and
// everything under `place` is cut off.
Decimal RoundAt(const Decimal& value, int place) {
  if (value.IsZero() || place - 1 > value.top) {
    return {};  // below a tenth of a unit: less than half of one
  }
  const int high = value.top + 1;  // room for a carry
  std::vector<int> column;         // column[i] is the digit at place high - i
  for (int q = high; q >= place - 1; --q) {
    column.push_back(value.DigitAt(q));
  }
  column.back() += 5;
  for (std::size_t i = column.size() - 1; i > 0 && column[i] >= 10; --i) {
    column[i] -= 10;
    column[i - 1] += 1;
  }
  column.pop_back();
  Decimal rounded;
  int q = high;
  std::size_t i = 0;
  while (i < column.size() && column[i] == 0) {
    ++i;
    --q;
  }
  if (i == column.size()) {
    return {};
  }
  rounded.top = q;
  for (; i < column.size(); ++i) {
    rounded.digits.push_back(static_cast<char>('0' + column[i]));
  }
  rounded.digits.erase(rounded.digits.find_last_not_of('0') + 1);
  return rounded;
}

// The text the rules give for a finite x, with `separator` as the decimal separator.
std::string Expected(double x, int precision, int digits, const std::string& separator) {
  const Decimal exact = ExactMagnitude(x);
  const std::string minus = std::signbit(x) ? "-" : "";
  if (!exact.IsZero()) {
    const Decimal significant = RoundAt(exact, exact.top - (precision - 1));
    if (significant.top >= precision) {
      std::string text = minus + significant.digits.substr(0, 1);
      if (significant.digits.size() > 1) {
        text += separator + significant.digits.substr(1);
      }
      return text + "E" + std::to_string(significant.top);
    }
  }
  const Decimal rounded =
      exact.IsZero() ? Decimal{} : RoundAt(exact, std::max(exact.top - (precision - 1), -digits));
  std::string text = rounded.IsZero() ? "" : minus;
  if (rounded.IsZero() || rounded.top < 0) {
    text += "0";
  } else {
    for (int place = rounded.top; place >= 0; --place) {
      text.push_back(static_cast<char>('0' + rounded.DigitAt(place)));
    }
  }
  if (digits > 0) {
    text += separator;
    for (int place = -1; place >= -digits; --place) {
      text.push_back(static_cast<char>('0' + rounded.DigitAt(place)));
    }
  }
  return text;
}

// The shapes a formatted finite value may have, for `digits` decimals; compiled once for each
// separator and number of decimals.
struct CompiledShape {
  regex_t regex{};
  CompiledShape() = default;
  CompiledShape(const CompiledShape&) = delete;
  CompiledShape& operator=(const CompiledShape&) = delete;
  ~CompiledShape() { regfree(&regex); }
};

const regex_t& Shape(int digits, const std::string& separator) {
  static std::map<std::pair<int, std::string>, CompiledShape> shapes;
  const auto key = std::make_pair(digits, separator);
  if (const auto found = shapes.find(key); found != shapes.end()) {
    return found->second.regex;
  }
  const std::string sep = separator == "." ? "\\." : separator;
  const std::string fixed =
      "-?(0|[1-9][0-9]*)" + (digits > 0 ? sep + "[0-9]{" + std::to_string(digits) + "}" : "");
  const std::string exponent = "-?[1-9](" + sep + "[0-9]*[1-9])?E[1-9][0-9]*";
  const std::string pattern = "^(" + fixed + "|" + exponent + ")$";
  regex_t& shape = shapes[key].regex;
  if (regcomp(&shape, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    fuzz::Fail("the shape does not compile: " + pattern);
  }
  return shape;
}

bool HasShape(const std::string& text, int digits, const std::string& separator) {
  return regexec(&Shape(digits, separator), text.c_str(), 0, nullptr, 0) == 0;
}

std::string Replaced(std::string text, const std::string& from, char to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) {
    text.replace(at, from.size(), 1, to);
  }
  return text;
}

struct Input {
  double value = 0;
  int precision = 8;
  int digits = 2;
  const char* separator = ".";
};

Input Decode(const std::uint8_t* data, std::size_t size) {
  std::uint8_t bytes[16] = {};
  std::memcpy(bytes, data, std::min(size, sizeof bytes));
  Input input;
  input.separator = fuzz::SeparatorFor(bytes[0]);
  std::size_t next = 1;
  if ((bytes[0] & 2) == 0) {
    std::memcpy(&input.value, bytes + next, sizeof input.value);
    next += 8;
  } else {
    std::int32_t k = 0;
    std::memcpy(&k, bytes + next, sizeof k);
    const int n = bytes[next + 4] % 24;
    next += 5;
    char text[48];
    std::snprintf(text, sizeof text, "%de-%d", k, n);
    input.value = strtod_l(text, nullptr, fuzz::CLocale());
  }
  if ((bytes[0] & 4) != 0) {
    input.precision = 1 + bytes[next] % 18;
    input.digits = bytes[next + 1] % 19;
  }
  return input;
}

std::string Shown(double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g (%a)", x, x);
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in = Decode(data, size);
  SetDecimalSeparator(in.separator);
  const std::string text = FloatToStrF(in.value, ffFixed, in.precision, in.digits);
  const std::string where = "FloatToStrF(" + Shown(in.value) + ", " + std::to_string(in.precision) +
                            ", " + std::to_string(in.digits) + ") with '" + in.separator +
                            "' gave " + fuzz::Quoted(text);
  if (std::isnan(in.value) || std::isinf(in.value)) {
    const char* expected = std::isnan(in.value) ? "NAN" : in.value < 0 ? "-INF" : "INF";
    if (text != expected) {
      fuzz::Fail(where + ", not " + expected);
    }
    return 0;
  }
  if (!HasShape(text, in.digits, in.separator)) {
    fuzz::Fail(where + ": neither " + std::to_string(in.digits) + " decimals nor d[.ddd]E<n>");
  }
  const std::string expected = Expected(in.value, in.precision, in.digits, in.separator);
  if (text != expected) {
    fuzz::Fail(where + ", the rules give " + fuzz::Quoted(expected));
  }
  long double read = 0;
  try {
    read = StrToFloat(text);
  } catch (const EConvertError& error) {
    fuzz::Fail(where + ", which does not read back: " + error.Message());
  }
  const std::string plain = Replaced(expected, in.separator, '.');
  const long double rounded = strtold_l(plain.c_str(), nullptr, fuzz::CLocale());
  if (read != rounded) {
    fuzz::Fail(where + ", which reads back as another value than " + fuzz::Quoted(plain));
  }
  return 0;
}
