#include "platform/TextFile.h"

#include <cerrno>
#include <utility>

#include "platform/OsError.h"

namespace {

constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

TextFile::Opened TextFile::Open(const std::string& path, const Limits& limits) {
  Opened opened;
  ReadFile::Opened read = ReadFile::Open(path);
  if (!read.file) {
    opened.error = read.error;
    return opened;
  }
  opened.kind = read.file->GetKind();
  opened.permissions = read.file->Permissions();
  if (opened.kind == Kind::kRegular) {
    opened.size = read.file->OpenedSize();
    if (opened.size > limits.maxSize) {
      opened.error = EFBIG;
    }
  } else if (opened.kind == Kind::kDirectory) {
    opened.error = EISDIR;
  } else if (opened.kind != Kind::kStream || !limits.streams) {
    opened.error = EINVAL;
  }
  if (opened.error == 0) {
    opened.file.reset(new TextFile(std::move(read.file), limits));
  }
  return opened;
}

TextFile::TextFile(std::unique_ptr<ReadFile> file, const Limits& limits)
    : file_(std::move(file)), limits_(limits) {}

bool TextFile::Fill() {
  if (ended_) {
    return false;
  }
  buffer_.erase(0, begin_);
  begin_ = 0;
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kPiece);
  std::size_t got = 0;
  error_ = file_->Read(total_, buffer_.data() + old, kPiece, got);
  buffer_.resize(old + got);
  if (error_ != 0 || got == 0) {
    ended_ = true;
    return false;
  }
  total_ += static_cast<long long>(got);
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
      return std::string("it is ") + ReadFileKindText(opened.kind) +
             (limits.streams ? ", not a file, FIFO or pipe" : ", not a file");
    default:
      return OsErrorText(opened.error);
  }
}
