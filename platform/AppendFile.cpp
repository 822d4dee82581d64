// The size before each write is taken with fstat, so a short write can be cut back with
// ftruncate; O_APPEND keeps every write at the end, also when another program appends too.
#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

std::string FirstLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return {};
  }
  char text[4096];
  const ssize_t length = ::read(fd, text, sizeof text);
  ::close(fd);
  if (length <= 0) {
    return {};
  }
  const std::string head(text, static_cast<std::size_t>(length));
  return head.substr(0, head.find('\n'));
}

}  // namespace

AppendFile::Opened AppendFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return {nullptr, errno, {}, 0};
  }
  struct stat file {};
  const long long size = ::fstat(fd, &file) == 0 ? static_cast<long long>(file.st_size) : 0;
  return {std::unique_ptr<AppendFile>(new AppendFile(fd)), 0, FirstLine(path), size};
}

AppendFile::~AppendFile() {
  ::close(fd_);
}

int AppendFile::Append(const std::string& line) {
  struct stat before {};
  const bool sized = ::fstat(fd_, &before) == 0;
  const ssize_t written = ::write(fd_, line.data(), line.size());
  if (written == static_cast<ssize_t>(line.size())) {
    return 0;
  }
  const int error = written < 0 ? errno : ENOSPC;
  if (written > 0 && sized) {
    static_cast<void>(::ftruncate(fd_, before.st_size));
  }
  return error;
}

int WriteStandardOutput(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    done += static_cast<std::size_t>(written);
  }
  return 0;
}
