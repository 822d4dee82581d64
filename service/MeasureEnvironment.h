#pragma once
// The clocks, sleeps, signals and messages of a `vintrel measure` run; the program's own is
// SystemMeasureEnvironment, tests give theirs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "rtl/Result.h"

class MeasureEnvironment {
 public:
  virtual ~MeasureEnvironment() = default;
  virtual std::uint64_t Stamp() = 0;             // the counter that ClockMHz describes
  virtual std::int64_t SteadyNanoseconds() = 0;  // CLOCK_MONOTONIC
  virtual std::int64_t UnixMilliseconds() = 0;   // the system clock, for the samples' times
  // Sleeps until the steady clock reads `deadline`; false when a stop came first.
  virtual bool SleepUntil(std::int64_t deadline) = 0;
  virtual bool StopRequested() = 0;
  virtual bool TakeReopenRequest() = 0;  // a SIGHUP since the last call
  // Measures ClockMHz; false when a stop came during it.
  virtual bool Calibrate() = 0;
  // SCHED_FIFO for the wait: 0 or the errno of the refusal; and back to what it was.
  virtual int RaisePriority() = 0;
  virtual void RestorePriority() = 0;
  virtual void Report(const std::string& line) = 0;  // one line for the standard error
  // Starts `work` on a thread of its own; a failure says why none could be started (the limit of
  // the user's or the service's tasks reached, say). Tests give a starter that fails.
  virtual Result<std::thread> StartThread(std::function<void()> work);

  // What the service manager that started the run is told (systemd's notify protocol). Nothing
  // unless an environment says otherwise: the tests' environments keep these, and the program's
  // sends nothing when no manager started it.
  //
  // The run measures: its ports are open and the clock is calibrated.
  virtual void Ready() {}
  // A measuring thread whose liveness the watchdog's pings stand for: its number for Alive and
  // LeaveThread. Every enlisted thread must say Alive between two pings.
  virtual std::size_t EnlistThread() { return 0; }
  // The thread `thread` is alive: after each cycle, and every AliveEveryNanoseconds() in a long
  // wait or sleep. The environment limits how often that reaches the manager.
  virtual void Alive(std::size_t /*thread*/) {}
  // The thread `thread` has stopped measuring, and is no longer waited for.
  virtual void LeaveThread(std::size_t /*thread*/) {}
  // How long a measuring thread may wait or sleep without saying Alive; 0: as long as it likes.
  virtual std::int64_t AliveEveryNanoseconds() { return 0; }
  // The run's latest readings in one line (StatusSink.h), for the manager to show; the
  // environment limits how often it is sent and sends the latest.
  virtual void Status(const std::string& /*line*/) {}
  // The run stops measuring: no cycle follows.
  virtual void Stopping() {}
};

// The environment of the real program: GetTimeStamp, the system clocks, RunSignals.h (which it
// installs) and the standard error. Its calibration is the clock's own (CalibrateClock's steps),
// with sleeps that a stop signal cuts short.
//
// Started by a service manager (NOTIFY_SOCKET set), it sends READY=1, STOPPING=1, STATUS= (at
// most once a second: the latest line, sent at the next Status or Alive a second after the one
// before) and, when the manager wants them (WATCHDOG_USEC), WATCHDOG=1 pings. A ping stands for
// every enlisted thread (notify/LivenessGate.h): it goes only once each of them has said Alive
// since the last, at most once a second and at least four chances an interval (no more often
// than a quarter of WATCHDOG_USEC apart, and never more often than every 0.1 s: an interval under
// 0.4 s is said once), and the threads say Alive at least every half of that, so that a ping is
// never more than about half the interval late while every thread lives. Watchdog variables that
// cannot be read are said once, and pinged every second. A notification never waits: one that
// the socket's full queue refuses is dropped (READY=1 and STOPPING=1 of it go with the next, if
// one follows; its status is sent again), which is said once; one that cannot be sent for another
// reason is said once on the standard error. Without NOTIFY_SOCKET it sends nothing and says
// nothing.
std::unique_ptr<MeasureEnvironment> SystemMeasureEnvironment();
