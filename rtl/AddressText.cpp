#include "rtl/AddressText.h"

#include <algorithm>
#include <cstddef>

namespace {

bool AllOf(const std::string& text, const char* characters) {
  return text.find_first_not_of(characters) == std::string::npos;
}

}  // namespace

bool IsIpv4Address(const std::string& text) {
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string::npos) {
      return false;
    }
    const std::string number = text.substr(start, end - start);
    if (number.empty() || number.size() > 3 || !AllOf(number, "0123456789") ||
        std::stoi(number) > 255) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool IsIpv6Address(const std::string& text) {
  const std::string address = text.substr(0, text.find('%'));
  const std::size_t colons =
      static_cast<std::size_t>(std::count(address.begin(), address.end(), ':'));
  const bool zoneGood =
      address.size() == text.size() ||
      (text.size() > address.size() + 1 &&
       AllOf(text.substr(address.size() + 1),
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_."));
  return colons >= 2 && AllOf(address, "0123456789abcdefABCDEF:.") && zoneGood;
}
