#pragma once
// The sensor port: the handle of the open port and the five operations on it. A handle is a key
// into this object's table of open devices, never a raw file descriptor, so "handle 0" (no port)
// and INVALID_HANDLE_VALUE (a failed open) can be passed to every operation safely: they fail
// without touching any descriptor. "COM1" and "COM2" name whatever devices PortNames maps them to.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/ProbeDevice.h"
#include "rtl/Errors.h"

using THandle = std::uintptr_t;
inline constexpr THandle INVALID_HANDLE_VALUE = ~THandle{0};

// A port that cannot be opened or has gone away; the message names the port, the device, the
// OS's reason and what to do.
class EPortError : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr char kOnlyPort[] = "PORT";

struct PortNames {
  std::string com1 = "/dev/ttyS0";
  std::string com2 = "/dev/ttyS1";
};

class SensorPort {
 public:
  using DeviceOpener = std::function<DeviceOpenResult(const std::string& device)>;

  // An empty `opener` opens devices as the program does (OpenProbeDevice, default options).
  explicit SensorPort(PortNames names = {}, DeviceOpener opener = {});

  // A sensor port of one device, opened by the name kOnlyPort, as the headless measurement has
  // it: its messages name the device alone ("Lost /dev/ttyUSB0: Input/output error") and point
  // at `option` ("Name the device with --port DEVICE").
  SensorPort(std::string device, std::string option, DeviceOpener opener = {});

  // Opens "COM1" or "COM2" into `handle`. A port that `handle` holds is closed first. On success
  // `handle` holds the new handle; on failure INVALID_HANDLE_VALUE, and EPortError is thrown
  // with what the user is told, e.g.
  //   "Cannot open COM1 (/dev/ttyUSB0): Permission denied. Add your user to the 'dialout' group
  //    and log in again"
  //   "COM1 (/dev/ttyUSB0) is in use by minicom (pid 4242). Close that program first"
  //   "COM2 (/dev/pts/3) is not a serial port with modem-control lines. Name a serial port or a
  //    USB serial adapter with --com2 DEVICE"
  // A name other than COM1/COM2 throws "Unknown port NAME".
  void Open(const std::string& name, THandle& handle);

  // DTR on the port behind `handle`. False when there is no such port or the device failed.
  bool RaiseDtr(THandle handle);
  bool LowerDtr(THandle handle);

  // Reads the modem inputs into `status`. On failure returns false, leaves `status` alone and
  // sets `failure` to what the user is told, e.g. "No port is open. Click Open COM1 or Open COM2
  // first" or "Lost COM1 (/dev/ttyUSB0): Input/output error".
  bool ReadStatus(THandle handle, std::uint32_t& status, std::string& failure);

  // Closes the port behind `handle`; nothing happens for 0, INVALID_HANDLE_VALUE or a handle
  // already closed. The caller's handle keeps its value.
  void Close(THandle handle);

  // The device a port name maps to ("COM1" -> PortNames::com1). Throws EPortError for a name
  // other than COM1/COM2.
  const std::string& DeviceOf(const std::string& name) const;

  // The device behind `handle` ("" for no open port), as the user named it.
  std::string DeviceOfHandle(THandle handle) const;

  // Where the adapters are listed for a device that is not there (see SerialAdapters.h); for
  // tests.
  void SetAdapterDirectory(std::string directory) { adapterDirectory_ = std::move(directory); }

  // How many devices are open (for tests: nothing is leaked).
  std::size_t OpenCount() const { return open_.size(); }

 private:
  struct OpenPort {
    std::string name;
    std::string device;
    std::unique_ptr<ProbeDevice> probe;
  };
  std::string Which(const std::string& name, const std::string& device) const;

  PortNames names_;
  DeviceOpener opener_;
  bool single_ = false;
  std::string singleDevice_;
  std::string singleOption_;
  std::string adapterDirectory_ = "/dev/serial/by-id";
  std::map<THandle, OpenPort> open_;
  THandle next_ = 1;
};
