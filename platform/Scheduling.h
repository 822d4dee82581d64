#pragma once
// The scheduler and the system clocks, as the calibration and the measurement use them. The OS's
// own headers stay behind this one.
#include <cstdint>

// A thread's scheduling policy and priority, as pthread_getschedparam reports them. The default
// is the time-sharing policy (SCHED_OTHER, 0 on Linux) at priority 0.
struct ThreadPriority {
  int policy = 0;
  int priority = 0;
};

// The calling thread's policy and priority. Cannot fail for the calling thread.
ThreadPriority CurrentThreadPriority();

// Moves the calling thread to SCHED_FIFO at the highest priority. Returns 0, or the errno of
// pthread_setschedparam: EPERM without CAP_SYS_NICE or an RLIMIT_RTPRIO that allows it.
int RaiseToRealtimePriority();

// Sets the calling thread's policy and priority back. Returns 0 or the errno (EPERM, EINVAL).
int RestoreThreadPriority(const ThreadPriority& saved);

// Sleeps at least `milliseconds`, resuming after signals (clock_nanosleep on CLOCK_MONOTONIC
// with an absolute deadline, so an interruption does not lengthen or shorten the sleep).
void SleepMilliseconds(unsigned milliseconds);

// CLOCK_MONOTONIC_RAW in nanoseconds: the hardware clock without NTP's slewing.
std::int64_t MonotonicRawNanoseconds();

// CLOCK_MONOTONIC in nanoseconds, the steady clock that simulated probes charge by.
std::int64_t SteadyNanoseconds();
