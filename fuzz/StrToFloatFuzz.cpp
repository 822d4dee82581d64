// StrToFloat on any text. The first byte picks the separator ("." or ","), the rest is the text.
//
// Properties:
//  - a text is accepted exactly when it matches the grammar: spaces, an optional sign, digits,
//    the separator, digits, optionally E/e with an optional sign and optional digits, spaces,
//    with at least a digit or the separator in the mantissa;
//  - an accepted text gives the value the C library gives (strtold_l in the "C" locale) for the
//    same text with the separator written as '.', a 0 put before a leading separator and an
//    exponent letter without digits left out; when the C library overflows, the text is rejected;
//  - a rejected text raises EConvertError whose message is exactly
//    "'<whole text>' is not a valid floating point value".
// The grammar is checked here with a POSIX regular expression, independently of rtl's scanner.
#include <regex.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "FuzzCheck.h"
#include "rtl/Errors.h"
#include "rtl/NumberText.h"
#include "rtl/RegionalSettings.h"

namespace {

// Groups: 1 sign, 2 mantissa, 3 the exponent part, 4 its letter, 5 its sign, 6 its digits.
regex_t Compile(const char* separator) {
  const std::string pattern =
      std::string("^ *([+-]?)([0-9]+|[0-9]*") + separator + "[0-9]*)(([eE])([+-]?)([0-9]*))? *$";
  regex_t grammar;
  if (regcomp(&grammar, pattern.c_str(), REG_EXTENDED) != 0) {
    fuzz::Fail("the grammar does not compile: " + pattern);
  }
  return grammar;
}

const regex_t& Grammar(char separator) {
  static const regex_t dot = Compile("\\.");
  static const regex_t comma = Compile(",");
  return separator == ',' ? comma : dot;
}

// The C library's text for an accepted `text`, or nothing when the grammar rejects it.
std::optional<std::string> CText(const std::string& text, char separator) {
  if (text.find('\0') != std::string::npos) {
    return std::nullopt;  // regexec stops at a NUL; the grammar has none
  }
  regmatch_t groups[7];
  if (regexec(&Grammar(separator), text.c_str(), 7, groups, 0) != 0) {
    return std::nullopt;
  }
  const auto group = [&](int n) {
    const regmatch_t& g = groups[n];
    return g.rm_so < 0 ? std::string()
                       : text.substr(static_cast<std::size_t>(g.rm_so),
                                     static_cast<std::size_t>(g.rm_eo - g.rm_so));
  };
  std::string mantissa = group(2);
  if (mantissa.front() == separator) {
    mantissa.insert(0, "0");
  }
  for (char& c : mantissa) {
    if (c == separator) {
      c = '.';
    }
  }
  std::string plain = group(1) + mantissa;
  if (!group(6).empty()) {
    plain += "e" + group(5) + group(6);
  }
  return plain;
}

bool SameValue(long double a, long double b) {
  return a == b && std::signbit(a) == std::signbit(b);
}

std::string Shown(long double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.21Lg", value);
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const char* separator = fuzz::SeparatorFor(data[0]);
  SetDecimalSeparator(separator);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  bool accepted = false;
  long double value = 0;
  std::string message;
  try {
    value = StrToFloat(text);
    accepted = true;
  } catch (const EConvertError& error) {
    message = error.Message();
  }

  const std::optional<std::string> plain = CText(text, *separator);
  bool expectAccepted = plain.has_value();
  long double expected = 0;
  if (plain) {
    char* end = nullptr;
    expected = strtold_l(plain->c_str(), &end, fuzz::CLocale());
    if (end != plain->c_str() + plain->size()) {
      fuzz::Fail("the C library stopped early on " + fuzz::Quoted(*plain));
    }
    expectAccepted = !std::isinf(expected);
  }

  const std::string where = fuzz::Quoted(text) + " with '" + separator + "'";
  if (expectAccepted && !accepted) {
    fuzz::Fail(where + " matches the grammar (C text " + fuzz::Quoted(*plain) +
               ") but was rejected: " + fuzz::Quoted(message));
  }
  if (!expectAccepted && accepted) {
    fuzz::Fail(where + (plain ? " is beyond the extended range" : " does not match the grammar") +
               " but read as " + Shown(value));
  }
  if (accepted && !SameValue(value, expected)) {
    fuzz::Fail(where + " read as " + Shown(value) + ", the C library reads " +
               fuzz::Quoted(*plain) + " as " + Shown(expected));
  }
  if (!accepted && message != "'" + text + "' is not a valid floating point value") {
    fuzz::Fail(where + " was rejected with the message " + fuzz::Quoted(message));
  }
  return 0;
}
