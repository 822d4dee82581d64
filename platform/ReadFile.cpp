#include "platform/ReadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Each kind with the file type fstat gives for it and its name in a message.
struct KindFacts {
  ReadFile::Kind kind;
  mode_t type;
  const char* text;
};
constexpr KindFacts kKinds[] = {
    {ReadFile::Kind::kRegular, S_IFREG, "a file"},
    {ReadFile::Kind::kStream, S_IFIFO, "a FIFO or pipe"},
    {ReadFile::Kind::kDirectory, S_IFDIR, "a directory"},
    {ReadFile::Kind::kCharacterDevice, S_IFCHR, "a character device"},
    {ReadFile::Kind::kBlockDevice, S_IFBLK, "a block device"},
    {ReadFile::Kind::kSocket, S_IFSOCK, "a socket"},
};

ReadFile::Kind KindOf(mode_t mode) {
  for (const KindFacts& facts : kKinds) {
    if ((mode & S_IFMT) == facts.type) {
      return facts.kind;
    }
  }
  return ReadFile::Kind::kOther;
}

}  // namespace

const char* ReadFileKindText(ReadFile::Kind kind) {
  for (const KindFacts& facts : kKinds) {
    if (facts.kind == kind) {
      return facts.text;
    }
  }
  return "an unknown kind of file";
}

ReadFile::Opened ReadFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return {nullptr, errno};
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return {nullptr, error};
  }
  const Kind kind = KindOf(status.st_mode);
  if (kind == Kind::kStream || kind == Kind::kSocket) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int error = errno;
      ::close(fd);
      return {nullptr, error};
    }
  }
  return {std::unique_ptr<ReadFile>(new ReadFile(fd, kind,
                                                 static_cast<unsigned>(status.st_mode & 07777),
                                                 static_cast<long long>(status.st_size))),
          0};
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
