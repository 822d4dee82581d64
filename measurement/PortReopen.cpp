#include "measurement/PortReopen.h"

#include <algorithm>

std::int64_t NextRetryPause(std::int64_t pause) {
  return std::min(pause * 2, kLastRetryNanoseconds);
}

std::optional<THandle> ReopenAfterPauses(SensorPort& sensor, const PortName& port,
                                         const std::function<bool(std::int64_t)>& pauseFor) {
  for (std::int64_t pause = kFirstRetryNanoseconds;; pause = NextRetryPause(pause)) {
    if (!pauseFor(pause)) {
      return std::nullopt;
    }
    if (Result<THandle> opened = sensor.Open(port); opened) {
      return *opened;
    }
  }
}
