#include "platform/TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/OsError.h"

namespace {

constexpr std::size_t kPiece = 64 * 1024;

TextFile::Kind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return TextFile::Kind::kDirectory;
  }
  if (S_ISFIFO(mode)) {
    return TextFile::Kind::kStream;
  }
  if (S_ISCHR(mode)) {
    return TextFile::Kind::kCharacterDevice;
  }
  if (S_ISBLK(mode)) {
    return TextFile::Kind::kBlockDevice;
  }
  if (S_ISSOCK(mode)) {
    return TextFile::Kind::kSocket;
  }
  return TextFile::Kind::kRegular;
}

}  // namespace

const char* TextFileKindText(TextFile::Kind kind) {
  switch (kind) {
    case TextFile::Kind::kRegular:
      return "a file";
    case TextFile::Kind::kStream:
      return "a FIFO or pipe";
    case TextFile::Kind::kDirectory:
      return "a directory";
    case TextFile::Kind::kCharacterDevice:
      return "a character device";
    case TextFile::Kind::kBlockDevice:
      return "a block device";
    case TextFile::Kind::kSocket:
      return "a socket";
  }
  return "not a file";
}

TextFile::Opened TextFile::Open(const std::string& path, const Limits& limits) {
  Opened opened;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    opened.error = errno;
    return opened;
  }
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    opened.error = errno;
    ::close(fd);
    return opened;
  }
  opened.kind = KindOf(facts.st_mode);
  opened.permissions = static_cast<unsigned>(facts.st_mode & 07777);
  if (opened.kind == Kind::kRegular) {
    opened.size = static_cast<long long>(facts.st_size);
    if (opened.size > limits.maxSize) {
      opened.error = EFBIG;
    }
  } else if (opened.kind == Kind::kDirectory) {
    opened.error = EISDIR;
  } else if (opened.kind != Kind::kStream || !limits.streams) {
    opened.error = EINVAL;
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      opened.error = errno;
    }
  }
  if (opened.error != 0) {
    ::close(fd);
    return opened;
  }
  opened.file.reset(new TextFile(fd, limits));
  return opened;
}

TextFile::TextFile(int fd, const Limits& limits) : fd_(fd), limits_(limits) {}

TextFile::~TextFile() {
  ::close(fd_);
}

bool TextFile::Fill() {
  if (ended_) {
    return false;
  }
  buffer_.erase(0, begin_);
  begin_ = 0;
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kPiece);
  ssize_t got = 0;
  do {
    got = ::read(fd_, buffer_.data() + old, kPiece);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    error_ = got < 0 ? errno : 0;
    buffer_.resize(old);
    ended_ = true;
    return false;
  }
  buffer_.resize(old + static_cast<std::size_t>(got));
  total_ += got;
  return true;
}

TextFile::Read TextFile::Next(std::string& line) {
  if (stopped_ != Read::kLine) {
    return stopped_;
  }
  std::size_t searched = begin_;
  for (;;) {
    const std::size_t end = buffer_.find('\n', searched);
    const std::size_t found = (end == std::string::npos ? buffer_.size() : end) - begin_;
    if (found > limits_.maxLine) {
      line.assign(buffer_, begin_, limits_.maxLine);
      return stopped_ = Read::kTooLong;
    }
    if (end != std::string::npos) {
      line.assign(buffer_, begin_, end - begin_);
      begin_ = end + 1;
      return Read::kLine;
    }
    if (total_ > limits_.maxSize) {
      return stopped_ = Read::kTooLarge;
    }
    searched = buffer_.size() - begin_;
    if (!Fill()) {
      if (error_ != 0) {
        return stopped_ = Read::kFailed;
      }
      if (begin_ == buffer_.size()) {
        return stopped_ = Read::kEnd;
      }
      line.assign(buffer_, begin_, std::string::npos);
      begin_ = buffer_.size();
      return Read::kLine;
    }
  }
}

std::string ByteCountText(long long bytes) {
  if (bytes > 0 && bytes % (1 << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes > 0 && bytes % (1 << 10) == 0) {
    return std::to_string(bytes >> 10) + " KiB";
  }
  return std::to_string(bytes) + " bytes";
}

std::string TextFileOpenProblem(const TextFile::Opened& opened, const TextFile::Limits& limits) {
  switch (opened.error) {
    case 0:
      return {};
    case EISDIR:
      return "it is a directory";
    case EFBIG:
      return "it is larger than " + ByteCountText(limits.maxSize);
    case EINVAL:
      return std::string("it is ") + TextFileKindText(opened.kind) +
             (limits.streams ? ", not a file, FIFO or pipe" : ", not a file");
    default:
      return OsErrorText(opened.error);
  }
}
