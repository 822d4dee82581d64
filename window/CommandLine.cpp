#include "window/CommandLine.h"

#include "platform/SimulatedProbe.h"

namespace {

std::string CheckDevice(const std::string& option, const std::string& device) {
  if (device.empty()) {
    return "option " + option + " needs a DEVICE (a path, sim or sim:TEMP)";
  }
  if (ParseSimulatedDevice(device).kind == SimulatedDeviceText::Kind::kInvalid) {
    return "bad simulated probe '" + device + "' for " + option + ": write " +
           kSimulatedDeviceForms;
  }
  return {};
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  for (std::size_t i = 0; i < arguments.size() && line.error.empty(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      line.help = true;
      continue;
    }
    if (argument == "--version") {
      line.version = true;
      continue;
    }
    std::string option = argument;
    std::string value;
    bool hasValue = false;
    if (const std::size_t eq = argument.find('='); eq != std::string::npos) {
      option = argument.substr(0, eq);
      value = argument.substr(eq + 1);
      hasValue = true;
    }
    const bool record = option == "--record";
    if (option != "--com1" && option != "--com2" && !record) {
      line.error = "unknown option '" + argument + "'";
      break;
    }
    const std::string missing =
        record ? "option --record needs a FILE"
               : "option " + option + " needs a DEVICE (a path, sim or sim:TEMP)";
    if (!hasValue) {
      // An option in the value's place means the value was left out ("--com1 --com2 sim").
      if (i + 1 >= arguments.size() || arguments[i + 1].starts_with("-")) {
        line.error = missing;
        break;
      }
      value = arguments[++i];
    }
    if (record) {
      line.error = value.empty() ? missing : "";
      line.record = value;
      continue;
    }
    line.error = CheckDevice(option, value);
    (option == "--com1" ? line.ports.com1 : line.ports.com2) = value;
  }
  return line;
}

std::string UsageText() {
  return "Usage: vintrel [--com1 DEVICE] [--com2 DEVICE] [--record FILE] [--help] [--version]\n"
         "A thermometer on a serial port's control lines: it raises DTR and times how long a\n"
         "probe takes to bring a modem-status input (CTS, DSR, RI or DCD) on.\n"
         "\n"
         "  --com1 DEVICE  the device that Open COM1 opens (default /dev/ttyS0)\n"
         "  --com2 DEVICE  the device that Open COM2 opens (default /dev/ttyS1)\n"
         "  --record FILE  append every shown reading to FILE as CSV (time, device, charge time,\n"
         "                 temperature, uncertainty); the header is written to a new file\n"
         "  --help         show this text and exit\n"
         "  --version      show the version and exit\n"
         "\n"
         "DEVICE is a serial device such as /dev/ttyUSB0, or sim (a simulated probe at 21 °C)\n"
         "or sim:TEMP (a simulated probe at TEMP °C), or sim:TEMP,steady (one at exactly TEMP °C,\n"
         "with neither drift nor noise).\n";
}
