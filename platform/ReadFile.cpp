#include "platform/ReadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

ReadFile::Opened ReadFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return {nullptr, errno};
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return {nullptr, error};
  }
  Kind kind = Kind::kOther;
  if (S_ISREG(status.st_mode)) {
    kind = Kind::kRegular;
  } else if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
    kind = Kind::kStream;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int error = errno;
      ::close(fd);
      return {nullptr, error};
    }
  } else if (S_ISDIR(status.st_mode)) {
    kind = Kind::kDirectory;
  } else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
    kind = Kind::kDevice;
  }
  return {std::unique_ptr<ReadFile>(new ReadFile(fd, kind)), 0};
}

ReadFile::~ReadFile() {
  ::close(fd_);
}

int ReadFile::Size(long long& size) const {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    return errno;
  }
  size = static_cast<long long>(status.st_size);
  return 0;
}

int ReadFile::Read(long long offset, char* buffer, std::size_t length, std::size_t& got) {
  for (;;) {
    const ssize_t done = kind_ == Kind::kRegular
                             ? ::pread(fd_, buffer, length, static_cast<off_t>(offset))
                             : ::read(fd_, buffer, length);
    if (done >= 0) {
      got = static_cast<std::size_t>(done);
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

int ReadFile::NextData(long long offset, long long& next) const {
  next = offset;
  if (kind_ != Kind::kRegular) {
    return 0;
  }
  const off_t data = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
  if (data >= 0) {
    next = static_cast<long long>(data);
    return 0;
  }
  if (errno == ENXIO) {
    return Size(next);
  }
  return errno == EINVAL ? 0 : errno;
}
