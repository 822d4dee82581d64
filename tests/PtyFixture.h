#pragma once
// Kernel objects for the tests: a process that holds a device, a pid that no process has, and
// this process as a port's holder is named. The pseudo-terminal, the temporary directory and the
// descriptor count are the test-support library's; every test keeps its lock files in a
// directory of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/PortLock.h"
#include "platform/ProbeDevice.h"
#include "testsupport/Descriptors.h"
#include "testsupport/PtyProbe.h"
#include "testsupport/TemporaryDirectory.h"

// Another program: a child process named `name` (as /proc/PID/comm shows it) that opens `path`
// plainly, as a terminal program does, when a path is given, and waits until it is destroyed.
// Pid() is 0 when the child could not be started or could not open the path.
class HolderProcess {
 public:
  explicit HolderProcess(const char* name, const std::string& path = {}) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      // Only async-signal-safe calls between fork and _exit.
      prctl(PR_SET_NAME, name);
      const bool held = path.empty() || open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0;
      const char reply = held ? '1' : '0';
      if (write(ready[1], &reply, 1) != 1 || !held) {
        _exit(1);
      }
      for (;;) {
        pause();
      }
    }
    close(ready[1]);
    char reply = '0';
    const bool answered = child > 0 && read(ready[0], &reply, 1) == 1;
    close(ready[0]);
    if (child > 0 && !(answered && reply == '1')) {
      Stop(child);
      return;
    }
    pid_ = child > 0 ? child : 0;
  }
  ~HolderProcess() {
    if (pid_ > 0) {
      Stop(pid_);
    }
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  int Pid() const { return pid_; }

 private:
  static void Stop(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  int pid_ = 0;
};

// A pid that no process has: a child that has exited and been reaped.
inline int DeadPid() {
  const pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  if (child > 0) {
    waitpid(child, nullptr, 0);
  }
  return child;
}

// This process as an Open's message names it when it holds the port: "NAME (pid PID)".
inline std::string SelfAsHolder() {
  return ProgramName(getpid()) + " (pid " + std::to_string(getpid()) + ")";
}
