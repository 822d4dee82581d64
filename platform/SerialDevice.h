#pragma once
// A real serial device driven through POSIX termios ioctls. No line settings are made and no
// data is read or written: only DTR (TIOCMBIS/TIOCMBIC) and the modem inputs (TIOCMGET).
#include <string>

#include "platform/ProbeDevice.h"

class SerialDevice final : public ProbeDevice {
 public:
  // Opens `path` read-write with O_NOCTTY | O_NONBLOCK | O_CLOEXEC, then takes it exclusively
  // with TIOCEXCL and flock(LOCK_EX | LOCK_NB) (the first does not stop root, the second does),
  // then lowers DTR so that the probe starts discharged (Linux raises DTR on open; a device that
  // has no modem lines, such as a pseudo-terminal, still opens). Errors:
  //   ENOENT no such device; EACCES no permission; EBUSY held by another open (flock or
  //   TIOCEXCL); ENOTTY the path is not a terminal; others as open(2) gives them.
  static DeviceOpenResult Open(const std::string& path);

  ~SerialDevice() override;
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Errors: EIO the device is gone (a USB adapter pulled); ENOTTY/EINVAL no modem lines.
  int SetDtr(bool high) override;
  int ReadModemStatus(std::uint32_t& lines) override;

 private:
  explicit SerialDevice(int fd) : fd_(fd) {}
  int fd_;
};
