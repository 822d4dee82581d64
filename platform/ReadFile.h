#pragma once
// A file opened for reading in pieces, and what kind of file it is, so that a reader can take a
// regular file from any offset, read a pipe or a FIFO once to its end, and refuse a directory or
// a device before it reads from it. Opening never waits: a FIFO with no writer opens at once
// (O_NONBLOCK), and its reads then wait for data as a pipe's do.
//
// NOTE: a file's size is what fstat says when asked; a file in /proc says 0 and still has text,
// so a reader goes on until a read gives nothing.
#include <cstddef>
#include <memory>
#include <string>

class ReadFile {
 public:
  enum class Kind { kRegular, kStream, kDirectory, kDevice, kOther };

  struct Opened {
    std::unique_ptr<ReadFile> file;  // null on failure
    int error = 0;                   // errno on failure
  };
  // Opens `path` read-only (O_RDONLY | O_CLOEXEC | O_NONBLOCK; a FIFO or a pipe is then made
  // blocking again). Errors as open(2) and fstat(2) give them: ENOENT, EACCES, ELOOP, ENXIO (a
  // socket), EMFILE ...
  static Opened Open(const std::string& path);

  ~ReadFile();
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  Kind GetKind() const { return kind_; }
  // The size fstat gives now, in `size`. Returns 0 or the errno of fstat (EIO, EOVERFLOW).
  int Size(long long& size) const;
  // Reads up to `length` bytes at `offset` (pread for a regular file; a stream ignores the
  // offset and reads what comes next, waiting for it). `got` is 0 at the end. A signal is gone
  // past. Returns 0 or the errno of the read: EIO, EISDIR, EINVAL ...
  int Read(long long offset, char* buffer, std::size_t length, std::size_t& got);
  // The first offset at or after `offset` that holds data, past a hole of a sparse file
  // (lseek SEEK_DATA); `offset` itself where the file system cannot tell, and the end (in
  // `next`) when only a hole follows. Returns 0 or the errno of lseek other than ENXIO.
  int NextData(long long offset, long long& next) const;

 private:
  ReadFile(int fd, Kind kind) : fd_(fd), kind_(kind) {}
  int fd_;
  Kind kind_;
};
