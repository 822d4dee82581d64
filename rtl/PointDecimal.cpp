#include "rtl/PointDecimal.h"

#include <charconv>
#include <cmath>
#include <system_error>

bool ParsePointDecimal(std::string_view text, double& value) {
  if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string_view::npos) {
    return false;
  }
  // from_chars takes "-" but not "+"; a second sign after the first is still refused by it.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') {
      return false;
    }
  }
  double parsed = 0.0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), parsed, std::chars_format::general);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(parsed)) {
    return false;
  }
  value = parsed;
  return true;
}

std::string PointDecimalText(double value, int decimals) {
  if (!std::isfinite(value)) {
    return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  }
  // Every double with up to 80 decimals fits the buffer (309 integer digits at most); more
  // decimals take a string of their size.
  char buffer[400];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (error == std::errc{}) {
    return {buffer, end};
  }
  std::string text(static_cast<std::size_t>(decimals) + 320, '\0');
  const auto [longEnd, longError] = std::to_chars(text.data(), text.data() + text.size(), value,
                                                  std::chars_format::fixed, decimals);
  text.resize(longError == std::errc{} ? static_cast<std::size_t>(longEnd - text.data()) : 0);
  return text;
}
