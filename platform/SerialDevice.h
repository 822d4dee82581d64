#pragma once
// A real serial device driven through POSIX termios ioctls. No line settings are made and no
// data is read or written: only DTR (TIOCMBIS/TIOCMBIC) and the modem inputs (TIOCMGET).
#include <cstdint>
#include <memory>
#include <string>

#include "platform/PortLock.h"
#include "platform/ProbeDevice.h"

// The MS_*_ON bits for a TIOCMGET word: CTS, DSR, RI (TIOCM_RNG) and DCD (TIOCM_CAR); every
// other bit of the word is dropped.
std::uint32_t ModemLinesFromTiocm(int bits);

// The node behind `path` with its symbolic links resolved (a /dev/serial/by-id link's tty);
// `path` itself when that fails.
std::string ResolvedNode(const std::string& path);

class SerialDevice final : public ProbeDevice {
 public:
  // Opens `path` and holds it for this program alone, in this order:
  //   1. open(2) read-write with O_NOCTTY | O_NONBLOCK | O_CLOEXEC; the path must be a terminal;
  //   2. the UUCP lock file in options.lockDirectory (see PortLock.h), when that is not empty;
  //   3. no other process may have the device open, as far as /proc shows;
  //   4. flock(LOCK_EX | LOCK_NB), which stops another open of this program, root's included;
  //   5. the kernel's exclusive mode (TIOCEXCL), which stops every later open but root's; a
  //      device already in exclusive mode is held by someone and refused, root or not;
  //   6. a status read (TIOCMGET), unless options.requireModemLines is false: a terminal
  //      without modem-control lines (a pseudo-terminal, a console) has nothing to measure;
  //   7. DTR lowered, so that the probe starts discharged (Linux raises DTR on open);
  //   8. its family read from options.sysfsRoot (DetectPortFamily for the node's name, links
  //      resolved), which cannot fail.
  // Any step that fails undoes the ones before it: no lock file, no exclusive mode and no
  // descriptor is left behind. Errors:
  //   ENOENT no such device; EACCES no permission; ENXIO/ENODEV no hardware behind the node;
  //   ENOTTY the path is not a terminal; EBUSY held elsewhere (`holder` names the process when
  //   a lock file or /proc tells it); with `withoutModemLines`, the status read's errno
  //   (ENOTTY, EINVAL); others as open(2) gives them.
  static DeviceOpenResult Open(const std::string& path, const SerialOpenOptions& options = {});

  ~SerialDevice() override;
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Errors: EIO the device is gone (a USB adapter pulled); ENOTTY/EINVAL no modem lines.
  int SetDtr(bool high) override;
  // Errors as SetDtr; `lines` is only written on success.
  int ReadModemStatus(std::uint32_t& lines) override;
  PortFamily Family() const override { return family_; }

 private:
  SerialDevice(int fd, std::unique_ptr<PortLockFile> lock, PortFamily family)
      : fd_(fd), lock_(std::move(lock)), family_(std::move(family)) {}
  int fd_;
  std::unique_ptr<PortLockFile> lock_;
  PortFamily family_;
};
