#pragma once
// A text file that a user names (the settings file, the MQTT password file, the points of
// `vintrel fit --from`) read line by line in bounded pieces, so that whatever the path turns out
// to be, reading it can neither fill the memory nor block without end. It is opened as a
// ReadFile (never waiting, never making a terminal the controlling one); only a regular file is
// read, and a FIFO or pipe as well where the caller takes a stream; a line is at most `maxLine`
// bytes, and the whole at most `maxSize`.
//
// NOTE: a stream is read in blocking mode once it is open, so a writer that is slow makes the
// reader wait for it (a signal still ends the program); a FIFO that no one has open for writing
// when it is opened reads as empty. A file is read as bytes: no encoding is checked here.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/ReadFile.h"

class TextFile {
 public:
  using Kind = ReadFile::Kind;

  struct Limits {
    long long maxSize = 1 << 20;  // bytes in the whole file; a larger regular file is refused
    std::size_t maxLine = 4096;   // bytes in one line, without its break
    bool streams = false;         // a FIFO or pipe is read too, in pieces
  };

  struct Opened {
    std::unique_ptr<TextFile> file;  // null on failure
    // 0, or: an errno of ReadFile::Open (ENOENT, EACCES, ELOOP, ENAMETOOLONG, ENOTDIR, ENXIO
    // ...); EISDIR for a directory; EINVAL for a device, a socket, or a stream that was not
    // taken (`kind` says which); EFBIG for a regular file larger than maxSize.
    int error = 0;
    Kind kind = Kind::kRegular;  // what the path names, when fstat told it
    unsigned permissions = 0;    // its mode bits (st_mode & 07777), when fstat told them
    long long size = 0;          // a regular file's size when opened
  };

  static Opened Open(const std::string& path, const Limits& limits);

  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  enum class Read {
    kLine,      // `line` holds the next line, without its '\n'
    kEnd,       // there is none left
    kTooLong,   // the next line is longer than maxLine; `line` holds its first maxLine bytes
    kTooLarge,  // more than maxSize bytes have come (a file that grew, a stream)
    kFailed,    // the read failed; Error() is the errno of ReadFile::Read (EIO, EISDIR ...)
  };
  // After anything but kLine, every later call gives the same again.
  Read Next(std::string& line);
  int Error() const { return error_; }

 private:
  TextFile(std::unique_ptr<ReadFile> file, const Limits& limits);
  bool Fill();  // reads the next piece; false at the end or on failure (`error_`)

  std::unique_ptr<ReadFile> file_;
  Limits limits_;
  std::string buffer_;
  std::size_t begin_ = 0;  // the unread part of buffer_ starts here
  long long total_ = 0;    // bytes read so far
  bool ended_ = false;
  int error_ = 0;
  Read stopped_ = Read::kLine;  // kLine while reading goes on
};

// Why `opened` failed, as the end of a message ("cannot read X: " + this): the OS's reason
// ("No such file or directory", "Permission denied"), "it is a directory", "it is a character
// device, not a file", "it is larger than 1 MiB" ...
std::string TextFileOpenProblem(const TextFile::Opened& opened, const TextFile::Limits& limits);

// A byte count as a message says it: "1 MiB", "64 KiB", "4096 bytes".
std::string ByteCountText(long long bytes);
