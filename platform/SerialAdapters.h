#pragma once
// The serial adapters plugged in, as udev names them under /dev/serial/by-id: a stable name for
// each (by its maker, model and serial number) and the device it points at. For messages that
// help a user choose a port.
#include <optional>
#include <string>
#include <vector>

struct SerialAdapter {
  std::string stableName;  // /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
  std::string device;      // /dev/ttyUSB0; empty when the link does not resolve
};

// The adapters under `directory`, sorted by name; none when it is missing (no adapter plugged
// in, or no udev) or cannot be read.
std::vector<SerialAdapter> ListSerialAdapters(const std::string& directory = "/dev/serial/by-id");

// The stable name under `directory` of the adapter that `device` is (a path such as /dev/ttyUSB0,
// or one of the stable names itself): the link there that leads to the same device node. None
// when `device` does not exist, when no link leads to it (a built-in port, a simulated probe),
// or when `directory` is missing or cannot be read. Where two links lead to it, the first by
// name.
std::optional<std::string> StableSerialName(const std::string& device,
                                            const std::string& directory = "/dev/serial/by-id");
