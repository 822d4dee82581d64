#pragma once
// A probe device: whatever sits behind a sensor port name, a real serial device or a simulated
// probe. It offers only what the measurement needs: drive DTR and read the four modem-status
// inputs. Every call returns 0 on success or the errno captured right after the failing OS call
// (simulated devices return the errno a real device would give for the same fault).
// A device is closed when its object is destroyed.
#include <cstdint>
#include <memory>
#include <string>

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
};

struct DeviceOpenResult {
  std::unique_ptr<ProbeDevice> device;  // null on failure
  int error = 0;                        // errno on failure
};

// Opens the device a sensor port name is mapped to: "sim" or "sim:TEMP" for a simulated probe,
// anything else as a serial device path. Errors:
//   EINVAL  a "sim:" text whose temperature is not a number above -215 °C
//   EBUSY   the device is held by this or another program
//   others  as open(2), ioctl(2) and flock(2) give them (ENOENT, EACCES, ENOTTY ...)
DeviceOpenResult OpenProbeDevice(const std::string& device);

// True when `device` names the simulated probe; then `temperature` is its °C (21.0 for "sim").
// False with `valid` false for a "sim:" text with a bad temperature.
bool ParseSimulatedDevice(const std::string& device, double& temperature, bool& valid);
