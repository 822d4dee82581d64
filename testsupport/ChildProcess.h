#pragma once
// ChildProcess runs a program (or a function) in a child process: its standard input fed from a
// string or /dev/null, its standard output and standard error captured, thrown away or shared
// with this process, its environment this one's with variables removed or set. Its waits are
// bounded by the time they are given; a child still running when the object goes is killed and
// reaped, so no test leaves one behind. The moment it started is taken when the exec succeeded;
// the moment it ended is taken as the kernel tells of the exit (a pidfd) while a wait polls,
// within a millisecond of it where there is no pidfd.
//
// NOTE: a child that keeps a stream open after its exit (a grandchild holding it) makes
// AwaitExit read that stream for up to another second before it returns.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using ChildClock = std::chrono::steady_clock;

struct ChildOptions {
  enum class Stream { kCapture, kDiscard, kInherit };
  Stream out = Stream::kCapture;
  Stream err = Stream::kCapture;
  // Written to the child's standard input, which is then closed; without it the input is
  // /dev/null.
  std::optional<std::string> input;
  std::vector<std::string> unsetVariables;  // names ("DISPLAY") left out of the environment
  std::vector<std::string> setVariables;    // "NAME=value", replacing any NAME
  // Runs in the child once its streams are set, just before the exec (to change its limits or
  // its streams); when it returns false the child exits 77.
  std::function<bool()> inChild;
};

// Options for a child whose output no one reads: both streams on /dev/null.
inline ChildOptions QuietOptions() {
  ChildOptions options;
  options.out = ChildOptions::Stream::kDiscard;
  options.err = ChildOptions::Stream::kDiscard;
  return options;
}

// A wait status as a failure message should show it: "exited with 2", "killed by signal 9 ...".
std::string DescribeWaitStatus(int status);

// A wait status as a shell shows it: the exit code, or 128 + the signal that ended the process.
int ExitCode(int status);

class ChildProcess {
 public:
  // Runs `program` (a path, or a name looked up in PATH) with `arguments` after argv[0] =
  // program. A failed pipe, fork or exec shows as !Started(), with the reason in StartError();
  // after a failed exec the child has ended with 127.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               ChildOptions options = {});
  // Runs `body` in a forked child, without an exec; the child exits with what it returns.
  ChildProcess(const std::function<int()>& body, ChildOptions options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool Started() const { return pid_ > 0 && startError_.empty(); }
  const std::string& StartError() const { return startError_; }
  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return texts_[0]; }
  const std::string& Err() const { return texts_[1]; }
  bool Ended() const { return ended_; }
  int WaitStatus() const { return status_; }  // a wait status, once Ended(); -1 before
  int ExitCode() const { return ::ExitCode(status_); }
  const rusage& Usage() const { return usage_; }  // its own and its children's, once Ended()
  // From Usage(): the processor time, user and system, and the peak resident set in MB.
  double CpuSeconds() const;
  double PeakMegabytes() const;
  ChildClock::time_point StartedAt() const { return startedAt_; }
  ChildClock::time_point EndedAt() const { return endedAt_; }

  // Sends `number`; false (with errno) when it cannot be sent.
  bool Signal(int number);

  // Waits, reading the captured streams and feeding the input, until `done()` holds; false when
  // `limit` passes or the child ends first with `done()` still false.
  bool AwaitCondition(const std::function<bool()>& done, std::chrono::milliseconds limit);
  bool AwaitError(std::string_view text, std::chrono::milliseconds limit);
  bool AwaitOutput(std::string_view text, std::chrono::milliseconds limit);

  // Waits up to `limit` for the child to end, then reads its captured streams to their ends;
  // false when it is still running.
  bool AwaitExit(std::chrono::milliseconds limit);

  // Kills the child with SIGKILL, if it still runs, and reaps it.
  void Kill();

  // Reads what has come on the captured streams and feeds the input, waiting up to `timeout`
  // for something to happen; then notes whether the child has ended (Ended()).
  void Pump(std::chrono::milliseconds timeout);

 private:
  void Start(const std::string* program, const std::vector<std::string>& arguments,
             const std::function<int()>* body);
  bool Reap();
  void CloseStreams();

  ChildOptions options_;
  pid_t pid_ = -1;
  std::string startError_;
  int fds_[2] = {-1, -1};  // the read ends of the captured standard output and error
  int inputFd_ = -1;       // the write end of the standard input
  int pidFd_ = -1;         // readable once the child ended; -1 where the kernel has none
  std::size_t inputWritten_ = 0;
  std::string texts_[2];
  bool ended_ = false;
  int status_ = -1;
  rusage usage_{};
  ChildClock::time_point startedAt_;
  ChildClock::time_point endedAt_;
};

// What a program that ends by itself did.
struct ChildOutcome {
  bool started = false;
  bool ended = false;  // false: still running at the limit, and then killed
  int status = -1;     // a wait status
  std::string out;
  std::string err;
  int ExitCode() const { return ::ExitCode(status); }
};

// Runs `program` to its end, for up to `limit`; one still running then is killed.
ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& arguments,
                      ChildOptions options = {},
                      std::chrono::milliseconds limit = std::chrono::milliseconds(30'000));

// A pipe filled to the brim whose reader never reads: a child with it as its standard output
// blocks on its first write, as on a terminal that stopped reading. Ready() is false when it
// could not be made or filled.
class FullPipe {
 public:
  FullPipe();
  ~FullPipe();
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

  bool Ready() const { return ready_; }
  // In the child (ChildOptions::inChild): the full pipe as its standard output.
  bool BecomeStandardOutput() const;
  // In the parent, once the child has it: only the reader that never reads is left here.
  void CloseWriter();

 private:
  int fds_[2] = {-1, -1};
  bool ready_ = false;
};
