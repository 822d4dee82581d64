#pragma once
// Where `vintrel measure --http [ADDR:]PORT` listens: a port alone is on the loopback address
// 127.0.0.1, so that nothing beyond the machine sees the metrics unless the user names a wider
// address (0.0.0.0, an interface's own, or an IPv6 one in brackets).
#include <string>

#include "rtl/Result.h"

struct ListenAddress {
  std::string host = "127.0.0.1";  // an IPv4 address, or an IPv6 one without its brackets
  int port = 0;                    // 1 to 65535

  // "127.0.0.1:9101", "[::1]:9101".
  std::string Text() const;
};

// Reads "PORT", "IPV4:PORT" or "[IPV6]:PORT". An IPv4 address is four numbers from 0 to 255
// with dots; an IPv6 one holds hexadecimal digits and at least two colons (and the dots of an
// IPv4 tail, a zone after '%'), its form checked no further here (the bind refuses one that is
// not). A host name is refused:
// what it names may change, and with it who can read the metrics.
Result<ListenAddress> ParseListenAddress(const std::string& text);
