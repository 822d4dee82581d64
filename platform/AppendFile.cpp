// The size before each write is taken with fstat, so a short write can be cut back with
// ftruncate; O_APPEND keeps every write at the end, also when another program appends too.
#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/RunSignals.h"

namespace {

// The first line of the file open at `fd`, read from its start; empty when it cannot be read.
std::string FirstLine(int fd) {
  char text[4096];
  ssize_t length = -1;
  do {
    length = ::pread(fd, text, sizeof text, 0);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) {
    return {};
  }
  const std::string head(text, static_cast<std::size_t>(length));
  return head.substr(0, head.find('\n'));
}

// Whether the last byte of the file open at `fd`, of `size` bytes, is anything but a line break.
bool EndsInPartOfALine(int fd, long long size) {
  char last = '\n';
  return size > 0 && ::pread(fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n';
}

int CutTo(int fd, long long size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

int WriteWhole(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    if (const int error = AwaitWritable(fd); error != 0) {
      return error;
    }
    const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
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

}  // namespace

AppendFile::Opened AppendFile::Open(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return {nullptr, errno, {}, 0};
  }
  struct stat file {};
  int error = 0;
  if (::fstat(fd, &file) != 0) {
    error = errno;
  } else if (!S_ISREG(file.st_mode)) {
    error = ENODEV;
  } else if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    return {nullptr, error, {}, 0};
  }
  const auto size = static_cast<long long>(file.st_size);
  const bool breakFirst = EndsInPartOfALine(fd, size);
  return {std::unique_ptr<AppendFile>(new AppendFile(fd, breakFirst)), 0, FirstLine(fd), size};
}

AppendFile::~AppendFile() {
  if (cutTo_ >= 0) {
    static_cast<void>(CutTo(fd_, cutTo_));
  }
  ::close(fd_);
}

int AppendFile::Append(const std::string& line) {
  if (cutTo_ >= 0) {
    if (const int error = CutTo(fd_, cutTo_); error != 0) {
      return error;
    }
    cutTo_ = -1;
  }
  struct stat before {};
  if (::fstat(fd_, &before) != 0) {
    // Without the size, a short write could not be cut back.
    return errno;
  }
  const std::string broken = breakFirst_ ? "\n" + line : std::string();
  const std::string& text = breakFirst_ ? broken : line;
  ssize_t written = -1;
  do {
    written = ::write(fd_, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(text.size())) {
    breakFirst_ = false;
    return 0;
  }
  if (written < 0) {
    return errno;
  }
  if (written > 0 && CutTo(fd_, before.st_size) != 0) {
    cutTo_ = before.st_size;
  }
  return ENOSPC;
}

int WriteStandardOutput(const std::string& line) {
  return WriteWhole(STDOUT_FILENO, line);
}

int WriteStandardError(const std::string& line) {
  return WriteWhole(STDERR_FILENO, line);
}
