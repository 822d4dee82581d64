#pragma once
// Kernel objects for tests: a pseudo-terminal pair, a private lock directory, a process that
// holds a device, and a count of the descriptors this process holds.
//
// A pseudo-terminal has no modem-control lines, so it stands in for a port only when the open
// does not ask for them (PtyAsPort); every test keeps its lock files in a directory of its own.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/PortLock.h"
#include "platform/ProbeDevice.h"

// A pseudo-terminal pair. The master stays open for the fixture's lifetime, so the slave can be
// opened by its path; the fixture's own slave descriptor is closed at once, leaving the slave to
// whatever the test opens. Error() is 0, or the errno of openpty or ttyname_r.
class PtyFixture {
 public:
  PtyFixture() {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
      error_ = errno;
      master_ = -1;
      return;
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    char path[PATH_MAX] = {};
    error_ = ttyname_r(slave, path, sizeof path);
    close(slave);
    slavePath_ = path;
  }
  ~PtyFixture() {
    if (master_ >= 0) {
      close(master_);
    }
  }
  PtyFixture(const PtyFixture&) = delete;
  PtyFixture& operator=(const PtyFixture&) = delete;

  int Error() const { return error_; }
  int Master() const { return master_; }
  const std::string& SlavePath() const { return slavePath_; }

 private:
  int master_ = -1;
  int error_ = 0;
  std::string slavePath_;
};

// A directory of its own under /tmp, removed with what is in it.
class TempDirectory {
 public:
  TempDirectory() {
    char pattern[] = "/tmp/vintrel-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Options that let a pseudo-terminal stand in for a port, with lock files in `lockDirectory`.
inline SerialOpenOptions PtyAsPort(const std::string& lockDirectory) {
  SerialOpenOptions options;
  options.lockDirectory = lockDirectory;
  options.requireModemLines = false;
  return options;
}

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

// How many descriptors the process holds (the directory stream's own is counted every time, so
// two counts compare).
inline int OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  return count;
}
