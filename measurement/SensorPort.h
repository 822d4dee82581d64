#pragma once
// The sensor port: the handle of the open port and the five operations on it. A handle is a key
// into this object's table of open devices, never a raw file descriptor, so "handle 0" (no port)
// and INVALID_HANDLE_VALUE (a failed open) can be passed to every operation safely: they fail
// without touching any descriptor.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/ProbeDevice.h"
#include "rtl/Errors.h"
#include "rtl/Result.h"

using THandle = std::uintptr_t;
inline constexpr THandle INVALID_HANDLE_VALUE = ~THandle{0};

// A port that cannot be opened or has gone away; the message names the port, the device, the
// OS's reason and what to do.
class EPortError : public Exception {
 public:
  using Exception::Exception;
};

// Which devices the window's "COM1" and "COM2" name.
struct PortNames {
  std::string com1 = "/dev/ttyS0";
  std::string com2 = "/dev/ttyS1";
};

// A port as its user knows it, which every message about it names: the window's "COM1
// (/dev/ttyUSB0)", or the device alone for `vintrel measure`. The caller says how another device
// is named, so that the words of the window, its settings file and the command line stay theirs.
struct PortName {
  std::string device;        // what is opened: a path or a simulated probe's text
  std::string name;          // "COM1"; empty: the device names the port itself
  std::string option;        // the option that names another device: "--com1", "--port"; or,
                             // not beginning with "--", the words that do, written whole:
                             // "device = DEVICE in probes.conf"
  std::string settingsHint;  // said after the option where the adapters here are listed, e.g.
                             // ", or once with 'com1 = DEVICE' in ~/.config/vintrel/vintrel.conf"
};

class SensorPort {
 public:
  using DeviceOpener = std::function<DeviceOpenResult(const std::string& device)>;

  // An empty `opener` opens devices as the program does (OpenProbeDevice, default options).
  // `noPortHint` follows "No port is open." in what a call on a handle of no port says, e.g.
  // "Click Open COM1 or Open COM2 first".
  explicit SensorPort(DeviceOpener opener = {}, std::string noPortHint = {});

  // Opens `port`'s device and hands out a new handle for it; or what the user is told, e.g.
  //   "Cannot open COM1 (/dev/ttyUSB0): Permission denied. Add your user to the 'dialout' group
  //    and log in again"
  //   "COM1 (/dev/ttyUSB0) is in use by minicom (pid 4242). Close that program first"
  //   "COM2 (/dev/pts/3) is not a serial port with modem-control lines. Name a serial port or a
  //    USB serial adapter with --com2 DEVICE"
  Result<THandle> Open(const PortName& port);

  // DTR on the port behind `handle`; a failure says which port and why ("Lost COM1
  // (/dev/ttyUSB0): Input/output error"), or that no port is open.
  Result<> RaiseDtr(THandle handle);
  Result<> LowerDtr(THandle handle);

  // The modem inputs that are on (MS_*_ON), or what the user is told, e.g. "No port is open.
  // Click Open COM1 or Open COM2 first" or "Lost COM1 (/dev/ttyUSB0): Input/output error".
  Result<std::uint32_t> ReadStatus(THandle handle);

  // Closes the port behind `handle`; nothing happens for 0, INVALID_HANDLE_VALUE or a handle
  // already closed. The caller's handle keeps its value.
  void Close(THandle handle);

  // The device behind `handle` ("" for no open port), as the user named it.
  std::string DeviceOfHandle(THandle handle) const;

  // The port behind `handle` as Open was given it, to open the same port again; an empty device
  // for no open port.
  PortName PortOfHandle(THandle handle) const;

  // How the status of the port behind `handle` reaches the program, as found when it was opened
  // (see PortFamily.h); a direct family for no open port.
  PortFamily FamilyOfHandle(THandle handle) const;

  // Where the adapters are listed for a device that is not there (see SerialAdapters.h); for
  // tests.
  void SetAdapterDirectory(std::string directory) { adapterDirectory_ = std::move(directory); }

  // How many devices are open (for tests: nothing is leaked).
  std::size_t OpenCount() const { return open_.size(); }

 private:
  struct OpenPort {
    PortName port;
    std::unique_ptr<ProbeDevice> probe;
    PortFamily family;
  };
  Result<> SetDtr(THandle handle, bool high);
  Failure Lost(const PortName& port, int error) const;

  DeviceOpener opener_;
  std::string noPortHint_;
  std::string adapterDirectory_ = "/dev/serial/by-id";
  std::map<THandle, OpenPort> open_;
  THandle next_ = 1;
};
