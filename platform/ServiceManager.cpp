#include "platform/ServiceManager.h"

#include <dlfcn.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>

namespace {

// libsystemd's two calls, loaded on the first notification of a process that a manager started,
// so that a run without one never maps libsystemd and what it pulls in (gcrypt, the
// compressors). Never unloaded.
struct Systemd {
  decltype(&sd_notify) notify = nullptr;
  decltype(&sd_watchdog_enabled) watchdogEnabled = nullptr;
};

const Systemd& LoadedSystemd() {
  static const Systemd loaded = [] {
    Systemd calls;
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      return calls;
    }
    calls.notify = reinterpret_cast<decltype(&sd_notify)>(dlsym(library, "sd_notify"));
    calls.watchdogEnabled =
        reinterpret_cast<decltype(&sd_watchdog_enabled)>(dlsym(library, "sd_watchdog_enabled"));
    if (calls.notify == nullptr || calls.watchdogEnabled == nullptr) {
      return Systemd{};
    }
    return calls;
  }();
  return loaded;
}

}  // namespace

bool ServiceManagerListens() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

int NotifyServiceManager(const std::string& state) {
  if (!ServiceManagerListens()) {
    return 0;
  }
  const Systemd& systemd = LoadedSystemd();
  if (systemd.notify == nullptr) {
    return ELIBACC;
  }
  const int sent = systemd.notify(0, state.c_str());
  return sent < 0 ? -sent : 0;
}

std::int64_t ServiceWatchdogNanoseconds() {
  if (!ServiceManagerListens()) {
    return 0;
  }
  const Systemd& systemd = LoadedSystemd();
  std::uint64_t microseconds = 0;
  if (systemd.watchdogEnabled == nullptr || systemd.watchdogEnabled(0, &microseconds) <= 0) {
    return 0;
  }
  return static_cast<std::int64_t>(microseconds) * 1000;
}
