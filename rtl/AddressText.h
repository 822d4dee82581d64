#pragma once
// The written forms of a numeric IP address, as a URL or a listening address names one: checked
// by their characters only, without asking the OS, so that a command line is refused before
// anything opens. What they accept the OS may still refuse (an IPv6 address of a wrong shape).
#include <string>

// Four decimal numbers from 0 to 255 with dots between them: "127.0.0.1".
bool IsIpv4Address(const std::string& text);

// Hexadecimal digits, ':' and '.' (an IPv4 tail), at least two ':', and a zone after '%'
// ("fe80::1%eth0"): the text of an IPv6 address without its brackets.
bool IsIpv6Address(const std::string& text);
