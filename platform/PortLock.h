#pragma once
// How serial programs on Linux tell each other that a port is taken, besides the kernel's
// exclusive mode: the UUCP lock file, LCK..NAME in a shared directory holding the holder's pid
// in ASCII, and the plain fact that another process has the device open, seen under /proc.
//
// NOTE: neither is enforced by anyone. A program that takes no lock file is not seen by the
// first; the second sees only processes whose /proc/PID/fd this user may read (all of them for
// root, one's own otherwise). Both are a courtesy on top of flock and TIOCEXCL, not a guarantee.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/ProbeDevice.h"

// The lock file's name for a device node: "LCK.." and the node's path below /dev with each "/"
// written "_" (/dev/ttyUSB0 gives LCK..ttyUSB0, /dev/pts/3 gives LCK..pts_3); for a node
// outside /dev, its file name. `node` is the path with its symbolic links resolved, so that
// /dev/serial/by-id/... and the node it points to share one lock.
std::string LockFileName(const std::string& node);

// A lock file this process created; it is removed when the object is destroyed.
class PortLockFile {
 public:
  explicit PortLockFile(std::string path) : path_(std::move(path)) {}
  ~PortLockFile();
  PortLockFile(const PortLockFile&) = delete;
  PortLockFile& operator=(const PortLockFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct PortLockAttempt {
  std::unique_ptr<PortLockFile> lock;  // the lock taken; null when none was
  bool held = false;                   // a live process, or an unreadable lock file, holds it
  PortHolder holder;                   // who, when held
};

// Takes the lock for the device node `node` (resolved, as for LockFileName) in `directory`.
// A lock file whose process is gone is removed and the lock taken. A lock file that names this
// process counts as held: another open in this process has the port. A lock file whose content
// is not a pid is left alone and counts as held, since its owner cannot be asked. When the
// directory is missing or not writable no lock is taken and `held` is false: the device may
// still be used, as every program that finds no lock directory does.
PortLockAttempt TakePortLock(const std::string& directory, const std::string& node);

// A process other than this one that has the character device `rdev` open, as far as /proc
// shows; nothing when none is seen.
std::optional<PortHolder> FindOtherOpener(dev_t rdev);

// The name of process `pid` as /proc/PID/comm gives it (at most 15 bytes), with its control
// characters and bytes that are not UTF-8 written as \xNN (PrintableText), so that it can go
// into a message; empty when it cannot be read.
std::string ProgramName(int pid);
