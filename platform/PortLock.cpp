// The lock file follows the convention serial programs share: created with O_EXCL, so two
// programs cannot both take it, and holding "%10d\n" of the pid. It is made readable to all
// whatever the umask, since every program that meets it must read the pid to judge it.
#include "platform/PortLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "rtl/PrintableText.h"

namespace {

constexpr char kDevPrefix[] = "/dev/";

// What the lock file at `path` says of its holder: its pid; 0 when the content is not one (or
// the file cannot be read, a symbolic link among them); -1 when the file is gone.
int ReadLockPid(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return errno == ENOENT ? -1 : 0;
  }
  char text[64] = {};
  const ssize_t length = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (length <= 0) {
    return 0;
  }
  const auto n = static_cast<std::size_t>(length);
  std::size_t i = 0;
  while (i < n && text[i] == ' ') {
    ++i;
  }
  const std::size_t first = i;
  long pid = 0;
  while (i < n && i - first < 9 && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
    pid = pid * 10 + (text[i++] - '0');
  }
  if (i == first) {
    return 0;
  }
  while (i < n && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
    ++i;
  }
  if (i != n) {
    return 0;
  }
  return static_cast<int>(pid);
}

// True unless the kernel says that no process `pid` exists (EPERM: it exists, as another user).
bool ProcessAlive(int pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

PortHolder HolderOf(int pid) {
  return {pid, ProgramName(pid), {}};
}

enum class Create { kCreated, kExists, kUnavailable };

Create CreateLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return errno == EEXIST ? Create::kExists : Create::kUnavailable;
  }
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
  const bool written = ::fchmod(fd, 0644) == 0 && length > 0 &&
                       ::write(fd, text, static_cast<std::size_t>(length)) == length;
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return Create::kUnavailable;
  }
  return Create::kCreated;
}

}  // namespace

std::string LockFileName(const std::string& node) {
  std::string name;
  if (node.starts_with(kDevPrefix)) {
    name = node.substr(sizeof(kDevPrefix) - 1);
    for (char& c : name) {
      if (c == '/') {
        c = '_';
      }
    }
  } else {
    name = node.substr(node.find_last_of('/') + 1);
  }
  return "LCK.." + name;
}

PortLockFile::~PortLockFile() {
  ::unlink(path_.c_str());
}

// A stale lock is removed once and the creation tried again; a second failure is taken as the
// other program having won the race, and its lock is then judged like any other.
PortLockAttempt TakePortLock(const std::string& directory, const std::string& node) {
  PortLockAttempt attempt;
  const std::string path = directory + "/" + LockFileName(node);
  for (int tries = 0; tries < 2; ++tries) {
    switch (CreateLockFile(path)) {
      case Create::kCreated:
        attempt.lock = std::make_unique<PortLockFile>(path);
        return attempt;
      case Create::kUnavailable:
        return attempt;
      case Create::kExists:
        break;
    }
    const int pid = ReadLockPid(path);
    if (pid < 0) {
      continue;
    }
    if (pid == 0) {
      attempt.held = true;
      attempt.holder.lockFile = path;
      return attempt;
    }
    if (ProcessAlive(pid)) {
      attempt.held = true;
      attempt.holder = HolderOf(pid);
      return attempt;
    }
    ::unlink(path.c_str());
  }
  attempt.held = true;
  attempt.holder.lockFile = path;
  return attempt;
}

// Every process's descriptors are looked at through stat(2) of /proc/PID/fd/N, which follows the
// link to the node without opening it; those this user may not read are passed over.
std::optional<PortHolder> FindOtherOpener(dev_t rdev) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) {
    return std::nullopt;
  }
  const std::string self = std::to_string(::getpid());
  std::optional<PortHolder> found;
  while (!found) {
    const dirent* process = ::readdir(processes);
    if (process == nullptr) {
      break;
    }
    const std::string pid = process->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
      continue;
    }
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* descriptors = ::opendir(fds.c_str());
    if (descriptors == nullptr) {
      continue;
    }
    while (const dirent* descriptor = ::readdir(descriptors)) {
      struct stat node {};
      const std::string link = fds + "/" + descriptor->d_name;
      if (descriptor->d_name[0] != '.' && ::stat(link.c_str(), &node) == 0 &&
          S_ISCHR(node.st_mode) && node.st_rdev == rdev) {
        found = HolderOf(std::stoi(pid));
        break;
      }
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  return found;
}

// Any user may name a process anything (prctl PR_SET_NAME, or the file it runs), escape
// sequences among it: the name is made printable before anyone shows it.
std::string ProgramName(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return PrintableText(name);
}
