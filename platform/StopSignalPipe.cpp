#include "platform/StopSignalPipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

int pipeRead = -1;
int pipeWrite = -1;

extern "C" void OnStopSignal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  // The pipe is non-blocking: when it is full, a stop is already waiting.
  [[maybe_unused]] const ssize_t written = ::write(pipeWrite, &byte, 1);
  errno = saved;
}

}  // namespace

int InstallStopSignalPipe(int& readEnd) {
  if (pipeRead >= 0) {
    readEnd = pipeRead;
    return 0;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return errno;
  }
  pipeRead = fds[0];
  pipeWrite = fds[1];
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  stop.sa_flags = SA_RESTART;
  sigemptyset(&stop.sa_mask);
  struct sigaction previous {};
  if (::sigaction(SIGTERM, &stop, &previous) != 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    pipeRead = pipeWrite = -1;
    return error;
  }
  if (::sigaction(SIGINT, &stop, nullptr) != 0) {
    const int error = errno;
    ::sigaction(SIGTERM, &previous, nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
    pipeRead = pipeWrite = -1;
    return error;
  }
  readEnd = pipeRead;
  return 0;
}

int TakeStopSignal(int readEnd) {
  int last = 0;
  unsigned char bytes[64];
  ssize_t got = 0;
  while ((got = ::read(readEnd, bytes, sizeof bytes)) > 0) {
    last = bytes[got - 1];
  }
  return last;
}
