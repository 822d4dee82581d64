#pragma once
// What the wait benchmarks share: a pseudo-terminal to open as the program opens a serial device,
// and a probe on it with the one thing a pty lacks, modem lines. The probe's calls go through to
// the device, which makes the system calls a real port gets; their errors (ENOTTY) are dropped, so
// that the loop goes on as it would on a real port; the input comes on at the `passes`-th status
// read after DTR went up.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ProbeDevice.h"

namespace bench {

struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
};

// A new pseudo-terminal; the benchmark `who` ends with a message if there is none.
inline Pty OpenPty(const char* who) {
  Pty pty;
  if (openpty(&pty.master, &pty.slave, nullptr, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "%s: openpty: %s\n", who, std::strerror(errno));
    std::exit(1);
  }
  char path[PATH_MAX] = {};
  if (ttyname_r(pty.slave, path, sizeof path) != 0) {
    std::fprintf(stderr, "%s: ttyname_r failed\n", who);
    std::exit(1);
  }
  pty.path = path;
  return pty;
}

class ChargingProbe final : public ProbeDevice {
 public:
  ChargingProbe(std::unique_ptr<ProbeDevice> device, int passes)
      : device_(std::move(device)), passes_(passes) {}

  int SetDtr(bool high) override {
    benchmark::DoNotOptimize(device_->SetDtr(high));
    if (high) {
      reads_ = 0;
    }
    return 0;
  }

  int ReadModemStatus(std::uint32_t& lines) override {
    benchmark::DoNotOptimize(device_->ReadModemStatus(lines));
    ++reads_;
    lines = reads_ >= passes_ ? MS_CTS_ON : 0;
    return 0;
  }

 private:
  std::unique_ptr<ProbeDevice> device_;
  int passes_;
  int reads_ = 0;
};

// The device opened as the program opens it, but without a lock file of the machine's and
// without the refusal of a terminal that has no modem lines, as a ChargingProbe.
inline DeviceOpenResult OpenCharging(const std::string& device, int passes) {
  SerialOpenOptions options;
  options.lockDirectory.clear();
  options.requireModemLines = false;
  DeviceOpenResult opened = OpenProbeDevice(device, options);
  if (opened.device) {
    opened.device = std::make_unique<ChargingProbe>(std::move(opened.device), passes);
  }
  return opened;
}

}  // namespace bench
