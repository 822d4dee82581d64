#pragma once
// A file that lines are appended to, each in one write(2) of its own, so that a program killed
// at any moment leaves only whole lines: a write that the kernel takes only in part (the disk
// fills in the middle of a line) is cut back to where it began before the error is returned.
// When even the cut fails, the part stays at the end of the file, and every later Append tries
// the cut again before it writes: no line is ever written after a part of one. A file that was
// opened ending in a part of a line (a cut that never worked, another program's last line) has a
// line break written before its first line.
//
// The path is opened once, never through a symbolic link, and only a regular file is kept; its
// first line is read through the same descriptor, so the file that was checked is the one that
// is written. A symbolic link among the path's folders is still followed: those are the
// folders' owners' to guard. Nothing here is safe against another program that cuts or
// rewrites the file while it is appended to.
#include <memory>
#include <string>

class AppendFile {
 public:
  struct Opened {
    std::unique_ptr<AppendFile> file;  // null on failure
    int error = 0;                     // errno on failure
    std::string firstLine;             // the file's first line without its break
    long long size = 0;                // the file's size when opened; 0 for a new file
  };
  // Opens `path` for appending (O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode 0644
  // before the umask; O_NONBLOCK during the open, so that a FIFO cannot block it), creating it
  // if it is missing, and reads its first line (up to 4 KiB) with pread. Errors as open(2) gives
  // them: ENOENT (no such directory), EACCES, EISDIR, EROFS ...; and ELOOP when `path` is a
  // symbolic link, ENODEV when it is no regular file (a FIFO, a device, a socket). Nothing is
  // written to a path that is refused.
  static Opened Open(const std::string& path);

  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends `line` in one write. Returns 0, or the errno of the failed write (ENOSPC, EIO, EDQUOT,
  // EFBIG ...); a short write counts as ENOSPC, its part cut off again or, when that fails, left
  // for the next call to cut. While the part cannot be cut off, nothing is written and the errno
  // of ftruncate comes back (EPERM for an append-only file, EIO ...).
  int Append(const std::string& line);

 private:
  AppendFile(int fd, bool breakFirst) : fd_(fd), breakFirst_(breakFirst) {}
  int fd_;
  bool breakFirst_;       // the file ends in a part of a line: a break goes before the next one
  long long cutTo_ = -1;  // the size to cut the file back to before the next write; -1: none
};

// Writes `line` whole to the standard output, going on after a partial write or a signal (a pipe
// takes up to PIPE_BUF bytes in one piece; a line is far shorter). It waits for the output to
// take the line with AwaitWritable (RunSignals.h), so a stop signal ends a write that blocks.
// Returns 0 or the errno: ECANCELED when a stop signal came while the output took nothing (with
// a line longer than PIPE_BUF, a part of it may then have gone out), EPIPE once the reader has
// gone (with SIGPIPE ignored), EAGAIN for a non-blocking output that is full, ENOSPC, EIO ...
int WriteStandardOutput(const std::string& line);

// The same for the standard error, for the run's messages.
int WriteStandardError(const std::string& line);
