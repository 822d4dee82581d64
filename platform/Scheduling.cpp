#include "platform/Scheduling.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>

static_assert(SCHED_OTHER == 0, "ThreadPriority's default policy is SCHED_OTHER");

ThreadPriority CurrentThreadPriority() {
  ThreadPriority saved;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &saved.policy, &param) == 0) {
    saved.priority = param.sched_priority;
  }
  return saved;
}

int RaiseToRealtimePriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

int RestoreThreadPriority(const ThreadPriority& saved) {
  sched_param param{};
  param.sched_priority = saved.priority;
  return pthread_setschedparam(pthread_self(), saved.policy, &param);
}

void SleepMilliseconds(unsigned milliseconds) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

namespace {
std::int64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}
}  // namespace

std::int64_t MonotonicRawNanoseconds() {
  return Nanoseconds(CLOCK_MONOTONIC_RAW);
}

std::int64_t SteadyNanoseconds() {
  return Nanoseconds(CLOCK_MONOTONIC);
}
