#pragma once
// The processor time a process has used, from /proc: for the smoke test's driver and the window
// benchmark, which tell a measurement loop polling the probe (nearly a whole processor) from a
// window waiting for input (next to none). On a loaded machine a polling thread gets less than a
// whole processor but is still never asleep: its time on a processor plus its time waiting in a
// run queue for one is nearly all the time, which BusySeconds gives.
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace proc {

// User plus system time of all the threads of `pid`, in seconds; false when the process is gone
// or its stat cannot be read.
inline bool ProcessorSeconds(pid_t pid, double& seconds) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it are plain.
  const std::size_t name = text.rfind(')');
  if (name == std::string::npos || name + 2 > text.size()) {
    return false;
  }
  std::istringstream fields(text.substr(name + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  bool complete = false;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) {
      user = std::stoull(field);
    }
    if (i == 15) {
      system = std::stoull(field);
      complete = true;
      break;
    }
  }
  if (!complete) {
    return false;
  }
  seconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

// The time the main thread of `pid` (the first, the one a Qt program's window runs on) has spent
// on a processor and waiting in a run queue for one, in seconds, from /proc/PID/schedstat; false
// when the process is gone or the kernel keeps no such figures.
inline bool BusySeconds(pid_t pid, double& seconds) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long runningNs = 0;
  unsigned long long waitingNs = 0;
  if (!(stat >> runningNs >> waitingNs)) {
    return false;
  }
  seconds = static_cast<double>(runningNs + waitingNs) / 1e9;
  return true;
}

}  // namespace proc
