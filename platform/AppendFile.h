#pragma once
// A file that lines are appended to, each in one write(2) of its own, so that a program killed
// at any moment leaves only whole lines: a write that the kernel takes only in part (the disk
// fills in the middle of a line) is cut back to where it began before the error is returned.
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
  // Opens `path` for appending (O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode 0644 before the
  // umask), creating it if it is missing, and reads its first line (up to 4 KiB). Errors as
  // open(2) gives them: ENOENT (no such directory), EACCES, EISDIR, EROFS ...
  static Opened Open(const std::string& path);

  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends `line` in one write. Returns 0, or the errno of the failed write (ENOSPC, EIO, EDQUOT,
  // EFBIG ...); a short write counts as ENOSPC once its part has been cut off again.
  int Append(const std::string& line);

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_;
};

// Writes `line` whole to the standard output, going on after a partial write or a signal (a pipe
// takes up to PIPE_BUF bytes in one piece; a line is far shorter). Returns 0 or the errno: EPIPE
// once the reader has gone (with SIGPIPE ignored), EAGAIN for a non-blocking output that is full,
// ENOSPC, EIO ...
int WriteStandardOutput(const std::string& line);
