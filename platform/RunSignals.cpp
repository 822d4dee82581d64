#include "platform/RunSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/Scheduling.h"

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the flags are set from signal handlers");

std::atomic<bool> stopFlag{false};
std::atomic<bool> hangupFlag{false};
int wakeRead = -1;
int wakeWrite = -1;

void Wake() {
  const int saved = errno;
  const char byte = 1;
  // The pipe is non-blocking: when it is full, a wake-up is already waiting.
  [[maybe_unused]] const ssize_t written = write(wakeWrite, &byte, 1);
  errno = saved;
}

extern "C" void OnStop(int) {
  stopFlag.store(true);
  Wake();
}

extern "C" void OnHangup(int) {
  hangupFlag.store(true);
  Wake();
}

void DrainWakePipe() {
  char buffer[64];
  while (read(wakeRead, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

int InstallRunSignals() {
  if (wakeRead >= 0) {
    return 0;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return errno;
  }
  wakeRead = fds[0];
  wakeWrite = fds[1];
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;
  struct sigaction hangup = stop;
  hangup.sa_handler = OnHangup;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGINT, &stop, nullptr) != 0 || sigaction(SIGTERM, &stop, nullptr) != 0 ||
      sigaction(SIGHUP, &hangup, nullptr) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    const int error = errno;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      sigaction(number, &fallback, nullptr);
    }
    close(wakeRead);
    close(wakeWrite);
    wakeRead = wakeWrite = -1;
    return error;
  }
  return 0;
}

bool StopSignalled() {
  return stopFlag.load(std::memory_order_relaxed);
}

bool TakeHangupSignal() {
  return hangupFlag.exchange(false);
}

bool SleepUntilSteady(std::int64_t deadlineNanoseconds) {
  for (;;) {
    if (StopSignalled()) {
      return false;
    }
    const std::int64_t left = deadlineNanoseconds - SteadyNanoseconds();
    if (left <= 0) {
      return true;
    }
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000),
                           static_cast<long>(left % 1'000'000'000)};
    if (wakeRead < 0) {
      // No handlers: nothing can wake the sleep early, and nothing needs to.
      nanosleep(&timeout, nullptr);
      continue;
    }
    pollfd wake{wakeRead, POLLIN, 0};
    // A stop's byte is left in the pipe, so that every thread asleep here wakes for it.
    if (ppoll(&wake, 1, &timeout, nullptr) > 0 && !StopSignalled()) {
      DrainWakePipe();
    }
  }
}

int AwaitWritable(int fd) {
  for (;;) {
    pollfd watched[2] = {{fd, POLLOUT, 0}, {wakeRead, POLLIN, 0}};
    const bool stopping = StopSignalled();
    // Once stopped, only an output that takes the write at once is written to.
    const timespec now{0, 0};
    const int ready =
        ppoll(watched, wakeRead >= 0 && !stopping ? 2 : 1, stopping ? &now : nullptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (watched[0].revents != 0) {
      return 0;
    }
    if (stopping) {
      return ECANCELED;
    }
    if (watched[1].revents != 0 && !StopSignalled()) {
      DrainWakePipe();
    }
  }
}

RunSignalsBlocked::RunSignalsBlocked() {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
}

RunSignalsBlocked::~RunSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void SignalStopForTest() {
  stopFlag.store(true);
  if (wakeWrite >= 0) {
    Wake();
  }
}

void ClearRunSignalsForTest() {
  stopFlag.store(false);
  hangupFlag.store(false);
  if (wakeRead >= 0) {
    DrainWakePipe();
  }
}
