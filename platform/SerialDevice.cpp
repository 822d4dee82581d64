// A serial device held exclusively for as long as the object lives. Only the modem-control
// ioctls are used: the line settings are never changed and no byte is read or written. Every
// errno returned is the one captured right after the failing call, before anything else runs.
#include "platform/SerialDevice.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// Closes `fd` and returns `error`, so that close(2) cannot change what the caller reports.
int CloseAndReturn(int fd, int error) {
  ::close(fd);
  return error;
}

}  // namespace

// Errors:
//   open(2):        ENOENT, EACCES, ENXIO/ENODEV (no hardware behind the node), EISDIR, EBUSY
//                   (TIOCEXCL held by another open, for a caller without CAP_SYS_ADMIN) ...
//   TIOCEXCL:       ENOTTY, the path is not a terminal.
//   flock(2):       EBUSY, another open description holds the lock (EWOULDBLOCK is mapped to it;
//                   this is what stops root, whom TIOCEXCL lets through); others as flock gives.
// Lowering DTR afterwards may fail (ENOTTY/EINVAL without modem lines); that is not an error.
DeviceOpenResult SerialDevice::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return {nullptr, errno};
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    return {nullptr, CloseAndReturn(fd, errno)};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    return {nullptr, CloseAndReturn(fd, error == EWOULDBLOCK ? EBUSY : error)};
  }
  int dtr = TIOCM_DTR;
  static_cast<void>(::ioctl(fd, TIOCMBIC, &dtr));
  return {std::unique_ptr<ProbeDevice>(new SerialDevice(fd)), 0};
}

// Gives up the exclusive mode before closing, so the node can be opened again by anyone once the
// last descriptor is gone (a pseudo-terminal keeps its flags while its master lives). The flock
// goes with the close.
SerialDevice::~SerialDevice() {
  static_cast<void>(::ioctl(fd_, TIOCNXCL));
  ::close(fd_);
}

// Errors: EIO the device is gone; ENOTTY/EINVAL the device has no modem lines.
int SerialDevice::SetDtr(bool high) {
  int dtr = TIOCM_DTR;
  if (::ioctl(fd_, high ? TIOCMBIS : TIOCMBIC, &dtr) != 0) {
    return errno;
  }
  return 0;
}

// Errors: EIO the device is gone; ENOTTY/EINVAL the device has no modem lines. `lines` is only
// written on success.
int SerialDevice::ReadModemStatus(std::uint32_t& lines) {
  int bits = 0;
  if (::ioctl(fd_, TIOCMGET, &bits) != 0) {
    return errno;
  }
  static constexpr std::pair<int, std::uint32_t> kMap[] = {
      {TIOCM_CTS, MS_CTS_ON},
      {TIOCM_DSR, MS_DSR_ON},
      {TIOCM_RNG, MS_RING_ON},
      {TIOCM_CAR, MS_RLSD_ON},
  };
  std::uint32_t result = 0;
  for (const auto& [tiocm, ms] : kMap) {
    if ((bits & tiocm) != 0) {
      result |= ms;
    }
  }
  lines = result;
  return 0;
}
