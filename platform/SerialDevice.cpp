// A serial device held exclusively for as long as the object lives. Every errno returned is the
// one captured right after the failing call, before anything else runs.
//
// The device is opened before its lock file is looked at, so that a path that is no terminal
// (/dev/null) never leaves a lock file behind, even for a moment. Opening a port that another
// program holds changes none of its lines: the kernel raises DTR only on the first open.
#include "platform/SerialDevice.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace {

// The descriptor of an open that is not finished yet: closed, and out of exclusive mode if it
// was put there, unless Release() hands it on.
class PendingOpen {
 public:
  explicit PendingOpen(int fd) : fd_(fd) {}
  ~PendingOpen() {
    if (fd_ < 0) {
      return;
    }
    if (exclusive_) {
      static_cast<void>(::ioctl(fd_, TIOCNXCL));
    }
    ::close(fd_);
  }
  PendingOpen(const PendingOpen&) = delete;
  PendingOpen& operator=(const PendingOpen&) = delete;

  int Fd() const { return fd_; }
  void MarkExclusive() { exclusive_ = true; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  bool exclusive_ = false;
};

DeviceOpenResult Failure(int error, PortHolder holder = {}) {
  DeviceOpenResult result;
  result.error = error;
  result.holder = std::move(holder);
  return result;
}

// Who has the device at `path` open, for an open(2) that the kernel refused with EBUSY.
PortHolder HolderOfBusyPath(const std::string& path) {
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) {
    return {};
  }
  return FindOtherOpener(node.st_rdev).value_or(PortHolder{});
}

}  // namespace

std::string ResolvedNode(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return path;
  }
  return resolved;
}

std::uint32_t ModemLinesFromTiocm(int bits) {
  static constexpr std::pair<int, std::uint32_t> kMap[] = {
      {TIOCM_CTS, MS_CTS_ON},
      {TIOCM_DSR, MS_DSR_ON},
      {TIOCM_RNG, MS_RING_ON},
      {TIOCM_CAR, MS_RLSD_ON},
  };
  std::uint32_t lines = 0;
  for (const auto& [tiocm, ms] : kMap) {
    if ((bits & tiocm) != 0) {
      lines |= ms;
    }
  }
  return lines;
}

// flock's EWOULDBLOCK is reported as EBUSY, like the kernel's refusal under exclusive mode. The
// exclusive mode is read before it is set (TIOCGEXCL), because root passes it: without that
// check root would take, and later clear, the mode that another program had set.
DeviceOpenResult SerialDevice::Open(const std::string& path, const SerialOpenOptions& options) {
  const int opened = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) {
    const int error = errno;
    return Failure(error, error == EBUSY ? HolderOfBusyPath(path) : PortHolder{});
  }
  PendingOpen pending(opened);
  const int fd = pending.Fd();
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) {
    return Failure(errno);
  }

  std::unique_ptr<PortLockFile> lock;
  if (!options.lockDirectory.empty()) {
    PortLockAttempt attempt = TakePortLock(options.lockDirectory, ResolvedNode(path));
    if (attempt.held) {
      return Failure(EBUSY, std::move(attempt.holder));
    }
    lock = std::move(attempt.lock);
  }
  struct stat node {};
  if (::fstat(fd, &node) == 0 && S_ISCHR(node.st_mode)) {
    if (std::optional<PortHolder> other = FindOtherOpener(node.st_rdev)) {
      return Failure(EBUSY, std::move(*other));
    }
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    return Failure(error == EWOULDBLOCK ? EBUSY : error);
  }
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    return Failure(EBUSY);
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    return Failure(errno);
  }
  pending.MarkExclusive();
  if (options.requireModemLines) {
    int bits = 0;
    if (::ioctl(fd, TIOCMGET, &bits) != 0) {
      DeviceOpenResult result = Failure(errno);
      result.withoutModemLines = true;
      return result;
    }
  }
  int dtr = TIOCM_DTR;
  static_cast<void>(::ioctl(fd, TIOCMBIC, &dtr));
  PortFamily family =
      DetectPortFamily(std::filesystem::path(ResolvedNode(path)).filename(), options.sysfsRoot);
  return {std::unique_ptr<ProbeDevice>(
              new SerialDevice(pending.Release(), std::move(lock), std::move(family))),
          0};
}

// Gives up the exclusive mode before closing, so the node can be opened again by anyone once the
// last descriptor is gone (a pseudo-terminal keeps its flags while its master lives). The flock
// goes with the close, the lock file after it.
SerialDevice::~SerialDevice() {
  static_cast<void>(::ioctl(fd_, TIOCNXCL));
  ::close(fd_);
}

int SerialDevice::SetDtr(bool high) {
  int dtr = TIOCM_DTR;
  if (::ioctl(fd_, high ? TIOCMBIS : TIOCMBIC, &dtr) != 0) {
    return errno;
  }
  return 0;
}

int SerialDevice::ReadModemStatus(std::uint32_t& lines) {
  int bits = 0;
  if (::ioctl(fd_, TIOCMGET, &bits) != 0) {
    return errno;
  }
  lines = ModemLinesFromTiocm(bits);
  return 0;
}
