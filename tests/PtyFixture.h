#pragma once
// A pseudo-terminal pair for tests. The master stays open for the fixture's lifetime, so the
// slave can be opened by its path; the fixture's own slave descriptor is closed at once, leaving
// the slave to whatever the test opens. Error() is 0, or the errno of openpty or ttyname_r.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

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
