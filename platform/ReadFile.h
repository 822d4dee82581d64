#pragma once
// A file that a user names, opened for reading in pieces, and what kind of file it is, so that a
// reader can take a regular file from any offset, read a pipe or a FIFO once to its end, and
// refuse a directory or a device before it reads from it. Opening never waits: a FIFO with no
// writer opens at once (O_NONBLOCK), and its reads then wait for data as a pipe's do; a terminal
// opens without waiting for a carrier and never becomes the controlling one (O_NOCTTY). The
// kind, the mode bits and the size are those fstat gave on the descriptor that was opened, so
// the file that was looked at is the one that is read.
//
// NOTE: a file's size is what fstat says when asked; a file in /proc says 0 and still has text,
// so a reader goes on until a read gives nothing. Nothing here refuses a kind: which it takes is
// the reader's to decide. Only a FIFO, pipe or socket is made blocking again; a device stays
// non-blocking, so its reads may give EAGAIN.
#include <cstddef>
#include <memory>
#include <string>

class ReadFile {
 public:
  enum class Kind {
    kRegular,
    kStream,  // a FIFO or pipe
    kDirectory,
    kCharacterDevice,
    kBlockDevice,
    kSocket,
    kOther,  // a type fstat gives that none of these is
  };

  struct Opened {
    std::unique_ptr<ReadFile> file;  // null on failure
    int error = 0;                   // errno on failure
  };
  // Opens `path` read-only (O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY; a FIFO, a pipe or a
  // socket is then made blocking again). Errors as open(2), fstat(2) and fcntl(2) give them:
  // ENOENT, EACCES, ELOOP, ENAMETOOLONG, ENOTDIR, ENXIO (a socket), EMFILE ...
  static Opened Open(const std::string& path);

  ~ReadFile();
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  Kind GetKind() const { return kind_; }
  // The mode bits (st_mode & 07777) when it was opened.
  unsigned Permissions() const { return permissions_; }
  // The size (st_size) when it was opened; for a regular file its length then.
  long long OpenedSize() const { return openedSize_; }
  // The size fstat gives now, in `size`. Returns 0 or the errno of fstat (EIO, EOVERFLOW).
  int Size(long long& size) const;
  // Reads up to `length` bytes at `offset` (pread for a regular file; any other kind ignores the
  // offset and reads what comes next, waiting for it). `got` is 0 at the end. A signal is gone
  // past. Returns 0 or the errno of the read: EIO, EISDIR, EINVAL ...
  int Read(long long offset, char* buffer, std::size_t length, std::size_t& got);
  // The first offset at or after `offset` that holds data, past a hole of a sparse file
  // (lseek SEEK_DATA); `offset` itself where the file system cannot tell, and the end (in
  // `next`) when only a hole follows. Returns 0 or the errno of lseek other than ENXIO.
  int NextData(long long offset, long long& next) const;

 private:
  ReadFile(int fd, Kind kind, unsigned permissions, long long openedSize)
      : fd_(fd), kind_(kind), permissions_(permissions), openedSize_(openedSize) {}
  int fd_;
  Kind kind_;
  unsigned permissions_;
  long long openedSize_;
};

// "a file", "a FIFO or pipe", "a directory", "a character device" ..., for a message.
const char* ReadFileKindText(ReadFile::Kind kind);
