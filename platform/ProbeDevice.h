#pragma once
// A probe device: whatever sits behind a sensor port name, a real serial device or a simulated
// probe. It offers only what the measurement needs: drive DTR and read the four modem-status
// inputs. Every call returns 0 on success or the errno captured right after the failing OS call
// (simulated devices return the errno a real device would give for the same fault).
// A device is closed when its object is destroyed.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/PortFamily.h"

// The modem-status inputs, as the measurement sees them. Our own bit names; the values do not
// follow any OS header.
inline constexpr std::uint32_t MS_CTS_ON = 0x0010;
inline constexpr std::uint32_t MS_DSR_ON = 0x0020;
inline constexpr std::uint32_t MS_RING_ON = 0x0040;
inline constexpr std::uint32_t MS_RLSD_ON = 0x0080;

class ProbeDevice {
 public:
  virtual ~ProbeDevice() = default;
  // Raises (high = true) or lowers DTR.
  virtual int SetDtr(bool high) = 0;
  // Fills `lines` with the MS_*_ON bits that are on. On failure `lines` is left as it was.
  virtual int ReadModemStatus(std::uint32_t& lines) = 0;
  // How the status reaches the program (see PortFamily.h), as found when the device was opened.
  virtual PortFamily Family() const { return {}; }
};

// Who holds a device that could not be had, as far as can be told.
struct PortHolder {
  int pid = 0;           // the holding process; 0 when not known
  std::string program;   // its name (as /proc/PID/comm gives it); empty when not readable
  std::string lockFile;  // set instead of pid for a lock file that names no process

  bool Known() const { return pid != 0 || !lockFile.empty(); }
};

struct DeviceOpenResult {
  DeviceOpenResult() = default;
  DeviceOpenResult(std::unique_ptr<ProbeDevice> opened, int errorNumber)
      : device(std::move(opened)), error(errorNumber) {}

  std::unique_ptr<ProbeDevice> device;  // null on failure
  int error = 0;                        // errno on failure
  PortHolder holder;                    // with EBUSY: who holds the device, when known
  bool withoutModemLines = false;       // a terminal without modem-control lines; `error` is
                                        // what its status read gave (ENOTTY, EINVAL)
};

// How a serial device is opened. The defaults are the program's; tests on pseudo-terminals,
// which have no modem lines, lift that check and keep their lock files to themselves.
struct SerialOpenOptions {
  std::string lockDirectory = "/var/lock";  // the shared UUCP lock files; empty: none taken
  bool requireModemLines = true;
  std::string sysfsRoot = "/sys";  // where a tty's driver and endpoints are read (PortFamily.h)
};

// Opens the device a sensor port name is mapped to: "sim", "sim:TEMP" or "sim:INPUT=TEMP,..."
// for a simulated probe (see SimulatedProbe.h), anything else as a serial device path (see
// SerialDevice::Open).
// Errors:
//   EINVAL  a "sim:" text that ParseSimulatedDevice refuses (a temperature that is not a number
//           above B, kDefaultCoefficientB, an unknown input or flag ...)
//   EBUSY   the device is held by this or another program (`holder` says by whom, if known)
//   others  as SerialDevice::Open gives them (ENOENT, EACCES, ENOTTY ...)
DeviceOpenResult OpenProbeDevice(const std::string& device, const SerialOpenOptions& options = {});
