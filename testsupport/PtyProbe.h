#pragma once
// A pseudo-terminal to open as the program opens a serial device, and probes on it.
//
// Pty keeps its master open for its lifetime, so the slave can be opened by its path; its own
// slave descriptor is closed at once unless it is asked to keep it (Slave(), for calls on the
// terminal itself). A pseudo-terminal has no modem-control lines, so it stands in for a port
// only when the open does not ask for them (PtyAsPort). ChargingProbe gives a device the one
// thing a pty lacks: its calls go through to the device, which makes the system calls a real
// port gets, their errors (ENOTTY) are dropped, and the input comes on at the `passes`-th status
// read after DTR went up. Neither says anything about a real port's timing.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ProbeDevice.h"

class Pty {
 public:
  enum class SlaveDescriptor { kClose, kKeep };
  explicit Pty(SlaveDescriptor slave = SlaveDescriptor::kClose);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int Error() const { return error_; }  // 0, or the errno of openpty or ttyname_r
  int Master() const { return master_; }
  int Slave() const { return slave_; }  // -1 unless kept
  const std::string& SlavePath() const { return slavePath_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  int error_ = 0;
  std::string slavePath_;
};

// Options that let a pseudo-terminal stand in for a port, with lock files in `lockDirectory`
// (none when it is empty).
SerialOpenOptions PtyAsPort(const std::string& lockDirectory);

class ChargingProbe final : public ProbeDevice {
 public:
  ChargingProbe(std::unique_ptr<ProbeDevice> device, int passes);

  // Neither fails.
  int SetDtr(bool high) override;
  int ReadModemStatus(std::uint32_t& lines) override;

 private:
  std::unique_ptr<ProbeDevice> device_;
  int passes_;
  int reads_ = 0;
};

// The device opened as the program opens it, but without a lock file and without the refusal of
// a terminal that has no modem lines, as a ChargingProbe.
DeviceOpenResult OpenCharging(const std::string& device, int passes);
