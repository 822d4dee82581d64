#include "platform/ServiceManager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

bool ServiceManagerListens() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

int NotifyServiceManager(const std::string& state) {
  const int sent = sd_notify(0, state.c_str());
  return sent < 0 ? -sent : 0;
}

std::int64_t ServiceWatchdogNanoseconds() {
  std::uint64_t microseconds = 0;
  if (sd_watchdog_enabled(0, &microseconds) <= 0) {
    return 0;
  }
  return static_cast<std::int64_t>(microseconds) * 1000;
}
