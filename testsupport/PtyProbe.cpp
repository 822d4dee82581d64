#include "testsupport/PtyProbe.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

Pty::Pty(SlaveDescriptor slave) {
  int slaveFd = -1;
  if (openpty(&master_, &slaveFd, nullptr, nullptr, nullptr) != 0) {
    error_ = errno;
    master_ = -1;
    return;
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slaveFd, F_SETFD, FD_CLOEXEC);
  char path[PATH_MAX] = {};
  error_ = ttyname_r(slaveFd, path, sizeof path);
  slavePath_ = path;
  if (slave == SlaveDescriptor::kKeep) {
    slave_ = slaveFd;
  } else {
    close(slaveFd);
  }
}

Pty::~Pty() {
  for (const int fd : {slave_, master_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

SerialOpenOptions PtyAsPort(const std::string& lockDirectory) {
  SerialOpenOptions options;
  options.lockDirectory = lockDirectory;
  options.requireModemLines = false;
  return options;
}

ChargingProbe::ChargingProbe(std::unique_ptr<ProbeDevice> device, int passes)
    : device_(std::move(device)), passes_(passes) {}

// The device's answers are read into a volatile, so that its calls are made as a real port's
// are, whatever the optimizer knows of them.
int ChargingProbe::SetDtr(bool high) {
  [[maybe_unused]] volatile int dropped = device_->SetDtr(high);
  if (high) {
    reads_ = 0;
  }
  return 0;
}

int ChargingProbe::ReadModemStatus(std::uint32_t& lines) {
  [[maybe_unused]] volatile int dropped = device_->ReadModemStatus(lines);
  ++reads_;
  lines = reads_ >= passes_ ? MS_CTS_ON : 0;
  return 0;
}

DeviceOpenResult OpenCharging(const std::string& device, int passes) {
  DeviceOpenResult opened = OpenProbeDevice(device, PtyAsPort({}));
  if (opened.device) {
    opened.device = std::make_unique<ChargingProbe>(std::move(opened.device), passes);
  }
  return opened;
}
