#include "http/ListenAddress.h"

#include <cstddef>

#include "rtl/AddressText.h"

namespace {

constexpr char kForms[] = "write PORT, IPV4:PORT or [IPV6]:PORT, such as 9101 or 0.0.0.0:9101";

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// 1 to 65535; 0 for anything else.
int PortOf(const std::string& text) {
  if (!AllDigits(text) || text.size() > 5) {
    return 0;
  }
  const int port = std::stoi(text);
  return port <= 65535 ? port : 0;
}

}  // namespace

std::string ListenAddress::Text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<ListenAddress> ParseListenAddress(const std::string& text) {
  ListenAddress address;
  std::string port = text;
  if (text.starts_with("[")) {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) {
      return Failure{"'" + text + "' is not an address and a port; " + kForms};
    }
    address.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (!IsIpv6Address(address.host)) {
      return Failure{"'" + address.host + "' is not an IPv6 address; " + kForms};
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!IsIpv4Address(address.host)) {
      return Failure{"'" + address.host +
                     "' is not an IPv4 address (four numbers from 0 to 255); " + kForms};
    }
  }
  address.port = PortOf(port);
  if (address.port == 0) {
    return Failure{"'" + port + "' is not a port (a number from 1 to 65535); " + kForms};
  }
  return address;
}
