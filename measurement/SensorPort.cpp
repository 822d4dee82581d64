// The sensor port's table of open devices. Handles are keys handed out from a counter that skips
// 0 and INVALID_HANDLE_VALUE, so no handle a caller holds ever reaches a descriptor directly, and
// every message the user sees names the port, the device, the OS's reason and what to do.
#include "measurement/SensorPort.h"

#include <cerrno>
#include <utility>

#include "platform/OsError.h"
#include "platform/SerialAdapters.h"
#include "platform/SimulatedProbe.h"

namespace {

constexpr char kCom1[] = "COM1";
constexpr char kCom2[] = "COM2";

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
      return "Name the device with " + option + " DEVICE";
    case ENOTTY:
      return "This is not a serial port; name one with " + option + " DEVICE";
    case EINVAL:
      if (ParseSimulatedDevice(device).kind == SimulatedDeviceText::Kind::kInvalid) {
        return std::string("Write ") + kSimulatedDeviceForms;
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

// For a device that is not there, the adapters that are, and how to choose one: on the command
// line, or for the window's ports once and for all in the settings file.
std::string AdaptersHere(int error, const std::string& option, const std::string& directory) {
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
  text += " Name one with " + option + " DEVICE";
  if (option != "--port") {
    text += ", or once with '" + option.substr(2) + " = DEVICE' in ~/.config/vintrel/vintrel.conf";
  }
  return text;
}

// `which` names the port and its device as the user knows them; `option` is how to name another.
std::string OpenFailure(const DeviceOpenResult& result, const std::string& which,
                        const std::string& option, const std::string& device,
                        const std::string& adapterDirectory) {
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
  const std::string hint = Hint(error, option, device);
  if (!hint.empty()) {
    message += ". " + hint;
  }
  return message + AdaptersHere(error, option, adapterDirectory);
}

}  // namespace

SensorPort::SensorPort(PortNames names, DeviceOpener opener)
    : names_(std::move(names)), opener_(opener ? std::move(opener) : [](const std::string& device) {
        return OpenProbeDevice(device);
      }) {}

SensorPort::SensorPort(std::string device, std::string option, DeviceOpener opener)
    : SensorPort(PortNames{}, std::move(opener)) {
  single_ = true;
  singleDevice_ = std::move(device);
  singleOption_ = std::move(option);
}

std::string SensorPort::Which(const std::string& name, const std::string& device) const {
  return single_ ? device : name + " (" + device + ")";
}

void SensorPort::Open(const std::string& name, THandle& handle) {
  Close(handle);
  handle = INVALID_HANDLE_VALUE;
  const std::string& device = DeviceOf(name);
  DeviceOpenResult result = opener_(device);
  if (!result.device) {
    const std::string option = single_ ? singleOption_ : name == kCom2 ? "--com2" : "--com1";
    throw EPortError(OpenFailure(result, Which(name, device), option, device, adapterDirectory_));
  }
  while (next_ == 0 || next_ == INVALID_HANDLE_VALUE || open_.contains(next_)) {
    ++next_;
  }
  const THandle issued = next_++;
  open_.emplace(issued, OpenPort{name, device, std::move(result.device)});
  handle = issued;
}

bool SensorPort::RaiseDtr(THandle handle) {
  const auto it = open_.find(handle);
  return it != open_.end() && it->second.probe->SetDtr(true) == 0;
}

bool SensorPort::LowerDtr(THandle handle) {
  const auto it = open_.find(handle);
  return it != open_.end() && it->second.probe->SetDtr(false) == 0;
}

bool SensorPort::ReadStatus(THandle handle, std::uint32_t& status, std::string& failure) {
  const auto it = open_.find(handle);
  if (it == open_.end()) {
    failure = "No port is open. Click Open COM1 or Open COM2 first";
    return false;
  }
  std::uint32_t lines = status;
  if (const int error = it->second.probe->ReadModemStatus(lines); error != 0) {
    failure = "Lost " + Which(it->second.name, it->second.device) + ": " + OsErrorText(error);
    return false;
  }
  status = lines;
  return true;
}

std::string SensorPort::DeviceOfHandle(THandle handle) const {
  const auto it = open_.find(handle);
  return it == open_.end() ? std::string() : it->second.device;
}

void SensorPort::Close(THandle handle) {
  open_.erase(handle);
}

const std::string& SensorPort::DeviceOf(const std::string& name) const {
  if (single_) {
    if (name == kOnlyPort) {
      return singleDevice_;
    }
    throw EPortError("Unknown port " + name);
  }
  if (name == kCom1) {
    return names_.com1;
  }
  if (name == kCom2) {
    return names_.com2;
  }
  throw EPortError("Unknown port " + name);
}
