#pragma once
// The program's command line: which devices "COM1" and "COM2" name, --help and --version.
// Pure C++, so every option and error is testable without a window.
#include <string>
#include <vector>

#include "measurement/SensorPort.h"

struct CommandLine {
  PortNames ports;
  std::string record;  // --record FILE: where every shown cycle is appended as CSV; empty: none
  bool help = false;
  bool version = false;
  std::string error;  // empty when the line is good; otherwise what the user is told
};

// Options: --com1 DEVICE, --com2 DEVICE, --record FILE (also --com1=DEVICE ...), --help,
// --version. A DEVICE is a path, "sim", "sim:TEMP" or "sim:TEMP,steady"; a value written as the
// next argument must not begin with "-" (that is the next option, and the value is missing).
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

std::string UsageText();
