#pragma once
// The service manager that started this process, as systemd's notify protocol reaches it
// (sd_notify(3) of libsystemd): a datagram of "NAME=value" lines on the socket that
// NOTIFY_SOCKET names. A process that no manager started (no NOTIFY_SOCKET) sends nothing and
// does not load libsystemd.
//
// NOTE: a datagram that was sent is not known to have been read; the manager may ignore it
// (a unit of another Type=, a NotifyAccess= that refuses it).
#include <cstdint>
#include <string>

// Whether NOTIFY_SOCKET is set: a manager listens for this process's notifications.
bool ServiceManagerListens();

// Sends `state` ("READY=1", "WATCHDOG=1\nSTATUS=...") to the manager. Returns 0 when it was
// sent or when no manager listens, or the errno of the failure: ENOENT or ECONNREFUSED when the
// socket has gone, EACCES when it may not be written, EINVAL when NOTIFY_SOCKET names no socket,
// ELIBACC when libsystemd (libsystemd.so.0) cannot be loaded.
int NotifyServiceManager(const std::string& state);

// The interval within which the manager wants "WATCHDOG=1", from WATCHDOG_USEC (and
// WATCHDOG_PID, when set, naming this process), in nanoseconds; 0 when it wants none, when no
// manager listens (the pings could reach no one), or when the variables cannot be read.
std::int64_t ServiceWatchdogNanoseconds();
