// The sensor port's table of open devices. Handles are keys handed out from a counter that skips
// 0 and INVALID_HANDLE_VALUE, so no handle a caller holds ever reaches a descriptor directly, and
// every message the user sees names the port, the device, the OS's reason and what to do.
#include "measurement/SensorPort.h"

#include <cctype>
#include <cerrno>
#include <utility>

#include "platform/OsError.h"
#include "platform/SerialAdapters.h"
#include "platform/SimulatedProbe.h"

namespace {

// How another device is named: "--port DEVICE" for an option, or what the caller wrote whole
// ("device = DEVICE in probes.conf").
std::string NamedWith(const std::string& option) {
  return option.starts_with("--") ? option + " DEVICE" : option;
}

// What the user can do about `error` when opening a device that `option` names; empty when
// nothing useful can be said.
std::string Hint(int error, const std::string& option, const std::string& device) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "Add your user to the 'dialout' group and log in again";
    case EBUSY:
      return "Another program is using it; close that program first";
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "Name the device with " + NamedWith(option);
    case ENOTTY:
      return "This is not a serial port; name one with " + NamedWith(option);
    case EINVAL:
      if (SimulatedDeviceText simulated = ParseSimulatedDevice(device);
          simulated.kind == SimulatedDeviceText::Kind::kInvalid) {
        std::string& problem = simulated.problem;
        if (!problem.empty()) {
          problem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(problem[0])));
          problem += ". ";
        }
        return problem + "Write " + kSimulatedDeviceForms;
      }
      return {};
    default:
      return {};
  }
}

std::string HolderText(const PortHolder& holder) {
  if (holder.pid == 0) {
    return "the lock file " + holder.lockFile;
  }
  const std::string pid = "pid " + std::to_string(holder.pid);
  return holder.program.empty() ? "the process with " + pid : holder.program + " (" + pid + ")";
}

// For a device that is not there, the adapters that are, and how to choose one.
std::string AdaptersHere(int error, const PortName& port, const std::string& directory) {
  if (error != ENOENT && error != ENODEV && error != ENXIO) {
    return {};
  }
  const std::vector<SerialAdapter> adapters = ListSerialAdapters(directory);
  if (adapters.empty()) {
    return {};
  }
  std::string text = ". The serial adapters here:";
  for (const SerialAdapter& adapter : adapters) {
    text += " " + adapter.stableName;
    if (!adapter.device.empty()) {
      text += " (" + adapter.device + ")";
    }
    text += ";";
  }
  text.back() = '.';
  return text + " Name one with " + NamedWith(port.option) + port.settingsHint;
}

// The port and its device as the user knows them.
std::string Which(const PortName& port) {
  return port.name.empty() ? port.device : port.name + " (" + port.device + ")";
}

std::string OpenFailure(const DeviceOpenResult& result, const PortName& port,
                        const std::string& adapterDirectory) {
  const std::string which = Which(port);
  const std::string& option = port.option;
  if (result.withoutModemLines) {
    return which +
           " is not a serial port with modem-control lines. Name a serial port or a USB serial "
           "adapter with " +
           option + " DEVICE";
  }
  if (result.holder.Known()) {
    std::string message = which + " is in use by " + HolderText(result.holder) + ". ";
    if (result.holder.pid == 0) {
      return message + "Remove it if no program is using the port";
    }
    if (result.holder.program == "ModemManager") {
      return message +
             "Keep ModemManager off the probe's adapter with a udev rule (see the README)";
    }
    return message + "Close that program first";
  }
  const int error = result.error != 0 ? result.error : EIO;
  std::string message = "Cannot open " + which + ": " + OsErrorText(error);
  const std::string hint = Hint(error, option, port.device);
  if (!hint.empty()) {
    message += ". " + hint;
  }
  return message + AdaptersHere(error, port, adapterDirectory);
}

}  // namespace

SensorPort::SensorPort(DeviceOpener opener, std::string noPortHint)
    : opener_(opener ? std::move(opener)
                     : [](const std::string& device) { return OpenProbeDevice(device); }),
      noPortHint_(std::move(noPortHint)) {}

Result<THandle> SensorPort::Open(const PortName& port) {
  DeviceOpenResult result = opener_(port.device);
  if (!result.device) {
    return Failure{OpenFailure(result, port, adapterDirectory_)};
  }
  while (next_ == 0 || next_ == INVALID_HANDLE_VALUE || open_.contains(next_)) {
    ++next_;
  }
  const THandle issued = next_++;
  PortFamily family = result.device->Family();
  open_.emplace(issued, OpenPort{port, std::move(result.device), std::move(family)});
  return issued;
}

Failure SensorPort::Lost(const PortName& port, int error) const {
  return {"Lost " + Which(port) + ": " + OsErrorText(error)};
}

Result<> SensorPort::SetDtr(THandle handle, bool high) {
  const auto it = open_.find(handle);
  if (it == open_.end()) {
    return Failure{"No port is open. " + noPortHint_};
  }
  if (const int error = it->second.probe->SetDtr(high); error != 0) {
    return Lost(it->second.port, error);
  }
  return {};
}

Result<> SensorPort::RaiseDtr(THandle handle) {
  return SetDtr(handle, true);
}

Result<> SensorPort::LowerDtr(THandle handle) {
  return SetDtr(handle, false);
}

Result<std::uint32_t> SensorPort::ReadStatus(THandle handle) {
  const auto it = open_.find(handle);
  if (it == open_.end()) {
    return Failure{"No port is open. " + noPortHint_};
  }
  std::uint32_t lines = 0;
  if (const int error = it->second.probe->ReadModemStatus(lines); error != 0) {
    return Lost(it->second.port, error);
  }
  return lines;
}

std::string SensorPort::DeviceOfHandle(THandle handle) const {
  const auto it = open_.find(handle);
  return it == open_.end() ? std::string() : it->second.port.device;
}

PortName SensorPort::PortOfHandle(THandle handle) const {
  const auto it = open_.find(handle);
  return it == open_.end() ? PortName{} : it->second.port;
}

PortFamily SensorPort::FamilyOfHandle(THandle handle) const {
  const auto it = open_.find(handle);
  return it == open_.end() ? PortFamily{} : it->second.family;
}

void SensorPort::Close(THandle handle) {
  open_.erase(handle);
}
