#pragma once
// The service manager that started this process, as systemd's notify protocol reaches it: a
// datagram of "NAME=value" lines on the AF_UNIX datagram socket that NOTIFY_SOCKET names (a
// path, or '@' and a name in the abstract namespace), and the watchdog interval that
// WATCHDOG_USEC and WATCHDOG_PID give. A process that no manager started (no NOTIFY_SOCKET)
// sends nothing.
//
// A notification never waits: a manager that does not read its socket (its queue full) makes the
// send fail with EAGAIN at once, and the datagram is not sent. That is why the datagram is sent
// here rather than by libsystemd's sd_notify(3), whose send waits for room in the queue and
// cannot be told not to; nothing else of libsystemd is needed, so it is not loaded at all.
//
// NOTE: a datagram that was sent is not known to have been read; the manager may ignore it
// (a unit of another Type=, a NotifyAccess= that refuses it).
#include <cstdint>
#include <string>

// Whether NOTIFY_SOCKET is set: a manager listens for this process's notifications.
bool ServiceManagerListens();

// Sends `state` ("READY=1", "WATCHDOG=1\nSTATUS=...") to the manager, without waiting. Returns 0
// when it was sent or when no manager listens, or the errno of the failure: EAGAIN when the
// socket's queue is full (its reader does not read), ENOENT or ECONNREFUSED when the socket has
// gone, EACCES when it may not be written, EAFNOSUPPORT when NOTIFY_SOCKET is neither a path
// nor '@' and a name, ENAMETOOLONG when it is too long for an AF_UNIX address.
int NotifyServiceManager(const std::string& state);

// What WATCHDOG_USEC and WATCHDOG_PID ask of this process.
struct ServiceWatchdog {
  enum class Kind {
    kNone,        // no pings wanted: no WATCHDOG_USEC, or a WATCHDOG_PID of another process
    kInterval,    // pings within `nanoseconds`
    kUnreadable,  // the variables are set but cannot be read: `problem` says which and why
  };
  Kind kind = Kind::kNone;
  std::int64_t nanoseconds = 0;  // kInterval: WATCHDOG_USEC, at most INT64_MAX nanoseconds
  std::string problem;  // kUnreadable: "WATCHDOG_USEC=\"abc\" is not ...", the value shortened
};

// The watchdog of this process's environment; kNone when no manager listens.
ServiceWatchdog ReadServiceWatchdog();

// The watchdog of the variables' values (nullptr: unset) for the process `ownPid`. WATCHDOG_USEC
// is a whole number of microseconds, 1 or more and less than 2^64 - 1 (which systemd keeps
// for "infinite" and never sets), in decimal digits alone; WATCHDOG_PID, when set, a process id
// in decimal digits.
ServiceWatchdog ParseServiceWatchdog(const char* microseconds, const char* pid, long ownPid);
