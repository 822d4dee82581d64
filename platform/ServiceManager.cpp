#include "platform/ServiceManager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace {

// The address that NOTIFY_SOCKET names, and its length; 0 or the errno of a text that names
// none. A path's length counts its terminating zero; an abstract name's does not, as the
// manager bound it.
int NotifyAddress(std::string_view text, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  if (text.empty() || (text.front() != '/' && text.front() != '@')) {
    return EAFNOSUPPORT;
  }
  const bool abstract = text.front() == '@';
  if (text.size() + (abstract ? 0 : 1) > sizeof address.sun_path) {
    return ENAMETOOLONG;
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  if (abstract) {
    address.sun_path[0] = '\0';
  }
  length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
  return 0;
}

// A whole number in decimal digits alone, when it is one below `limit`.
std::optional<std::uint64_t> Digits(std::string_view text, std::uint64_t limit) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value < limit ? std::optional<std::uint64_t>(value) : std::nullopt;
}

// A variable's value as a message quotes it: at most 40 characters.
std::string Quoted(std::string_view value) {
  constexpr std::size_t kShown = 40;
  return "\"" + std::string(value.substr(0, kShown)) + (value.size() > kShown ? "...\"" : "\"");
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
  sockaddr_un address{};
  socklen_t length = 0;
  if (const int error = NotifyAddress(std::getenv("NOTIFY_SOCKET"), address, length); error != 0) {
    return error;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return errno;
  }
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  const int error = sent < 0 ? errno : 0;
  ::close(fd);
  return error == EWOULDBLOCK ? EAGAIN : error;
}

ServiceWatchdog ReadServiceWatchdog() {
  if (!ServiceManagerListens()) {
    return {};
  }
  return ParseServiceWatchdog(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
                              static_cast<long>(::getpid()));
}

ServiceWatchdog ParseServiceWatchdog(const char* microseconds, const char* pid, long ownPid) {
  ServiceWatchdog watchdog;
  if (microseconds == nullptr) {
    return watchdog;
  }
  if (pid != nullptr) {
    const std::optional<std::uint64_t> process =
        Digits(pid, static_cast<std::uint64_t>(std::numeric_limits<long>::max()));
    if (!process || *process == 0) {
      watchdog.kind = ServiceWatchdog::Kind::kUnreadable;
      watchdog.problem = "WATCHDOG_PID=" + Quoted(pid) + " is not a process id";
      return watchdog;
    }
    if (static_cast<long>(*process) != ownPid) {
      return watchdog;  // the variables were meant for another process, which passed them on
    }
  }
  const std::optional<std::uint64_t> interval =
      Digits(microseconds, std::numeric_limits<std::uint64_t>::max());
  if (!interval || *interval == 0) {
    watchdog.kind = ServiceWatchdog::Kind::kUnreadable;
    watchdog.problem = "WATCHDOG_USEC=" + Quoted(microseconds) +
                       " is not a watchdog interval (a whole number of microseconds, 1 or more, "
                       "as systemd sets it from WatchdogSec=)";
    return watchdog;
  }
  constexpr std::uint64_t kLongest =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  watchdog.kind = ServiceWatchdog::Kind::kInterval;
  watchdog.nanoseconds = *interval > kLongest ? std::numeric_limits<std::int64_t>::max()
                                              : static_cast<std::int64_t>(*interval) * 1000;
  return watchdog;
}
