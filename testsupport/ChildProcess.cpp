// The environment and the argument vector are built before the fork, so that the child only
// calls async-signal-safe functions between the fork and the exec (apart from `inChild`, which
// is the caller's). The exec is reported through a close-on-exec pipe: end-of-file on it is the
// moment the new program started, an errno on it a failed exec.
#include "testsupport/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

std::string VariableName(std::string_view variable) {
  return std::string(variable.substr(0, variable.find('=')));
}

std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
  std::vector<std::string> names = options.unsetVariables;
  for (const std::string& variable : options.setVariables) {
    names.push_back(VariableName(variable));
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name = VariableName(*entry);
    bool dropped = false;
    for (const std::string& unset : names) {
      dropped = dropped || name == unset;
    }
    if (!dropped) {
      environment.emplace_back(*entry);
    }
  }
  environment.insert(environment.end(), options.setVariables.begin(), options.setVariables.end());
  return environment;
}

void CloseBoth(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
}

}  // namespace

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    return "exited with " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return "status " + std::to_string(status);
}

int ExitCode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           ChildOptions options)
    : options_(std::move(options)) {
  Start(&program, arguments, nullptr);
}

ChildProcess::ChildProcess(const std::function<int()>& body, ChildOptions options)
    : options_(std::move(options)) {
  Start(nullptr, {}, &body);
}

ChildProcess::~ChildProcess() {
  Kill();
  CloseStreams();
}

void ChildProcess::Start(const std::string* program, const std::vector<std::string>& arguments,
                         const std::function<int()>* body) {
  std::vector<std::string> environment = ChildEnvironment(options_);
  std::vector<char*> envp;
  for (std::string& variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> words;
  if (program != nullptr) {
    words.push_back(*program);
    words.insert(words.end(), arguments.begin(), arguments.end());
  }
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  using Stream = ChildOptions::Stream;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int in[2] = {-1, -1};
  int exec[2] = {-1, -1};
  const auto fail = [&](const char* what) {
    startError_ = std::string(what) + ": " + std::strerror(errno);
    CloseBoth(out);
    CloseBoth(err);
    CloseBoth(in);
    CloseBoth(exec);
  };
  if ((options_.out == Stream::kCapture && pipe2(out, O_CLOEXEC) != 0) ||
      (options_.err == Stream::kCapture && pipe2(err, O_CLOEXEC) != 0) ||
      (options_.input && pipe2(in, O_CLOEXEC) != 0) || pipe2(exec, O_CLOEXEC) != 0) {
    fail("pipe2");
    return;
  }
  if (options_.input) {
    // A child that ends before it read its input must not end this process too.
    signal(SIGPIPE, SIG_IGN);
  }
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    if (options_.input) {
      signal(SIGPIPE, SIG_DFL);
    }
    dup2(options_.input ? in[0] : null, STDIN_FILENO);
    if (options_.out != Stream::kInherit) {
      dup2(options_.out == Stream::kCapture ? out[1] : null, STDOUT_FILENO);
    }
    if (options_.err != Stream::kInherit) {
      dup2(options_.err == Stream::kCapture ? err[1] : null, STDERR_FILENO);
    }
    for (const int fd : {out[0], out[1], err[0], err[1], in[0], in[1], exec[0], null}) {
      if (fd > STDERR_FILENO) {
        close(fd);
      }
    }
    if (options_.inChild && !options_.inChild()) {
      _exit(77);
    }
    if (body != nullptr) {
      close(exec[1]);
      _exit((*body)());
    }
    if (std::strchr(argv[0], '/') != nullptr) {
      execve(argv[0], argv.data(), envp.data());
    } else {
      execvpe(argv[0], argv.data(), envp.data());
    }
    const int error = errno;
    if (write(exec[1], &error, sizeof error) < 0) {
      // Nothing more can be told; the exit status says that the exec failed.
    }
    _exit(127);
  }
  if (null >= 0) {
    close(null);
  }
  if (pid_ < 0) {
    fail("fork");
    return;
  }
  for (int* end : {&out[1], &err[1], &in[0], &exec[1]}) {
    if (*end >= 0) {
      close(*end);
      *end = -1;
    }
  }
  int error = 0;
  ssize_t got;
  do {
    got = read(exec[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  startedAt_ = ChildClock::now();
  close(exec[0]);
  fds_[0] = out[0];
  fds_[1] = err[0];
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  inputFd_ = in[1];
  if (inputFd_ >= 0) {
    fcntl(inputFd_, F_SETFL, O_NONBLOCK);
  }
  if (got > 0) {
    startError_ = "cannot run " + (program != nullptr ? *program : std::string()) + ": " +
                  std::strerror(error);
    Reap();
    if (!ended_) {
      waitpid(pid_, &status_, 0);
      ended_ = true;
      endedAt_ = ChildClock::now();
    }
  }
}

bool ChildProcess::Signal(int number) {
  return pid_ > 0 && !ended_ && kill(pid_, number) == 0;
}

bool ChildProcess::Reap() {
  if (pid_ > 0 && !ended_ && wait4(pid_, &status_, WNOHANG, &usage_) == pid_) {
    endedAt_ = ChildClock::now();
    ended_ = true;
  }
  return ended_;
}

void ChildProcess::Kill() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    wait4(pid_, &status_, 0, &usage_);
    endedAt_ = ChildClock::now();
    ended_ = true;
  }
}

void ChildProcess::CloseStreams() {
  CloseBoth(fds_);
  if (pidFd_ >= 0) {
    close(pidFd_);
    pidFd_ = -1;
  }
  if (inputFd_ >= 0) {
    close(inputFd_);
    inputFd_ = -1;
  }
}

void ChildProcess::Pump(std::chrono::milliseconds timeout) {
  pollfd streams[4];
  int which[4];
  nfds_t count = 0;
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] >= 0) {
      streams[count] = {fds_[i], POLLIN, 0};
      which[count++] = i;
    }
  }
  if (inputFd_ >= 0) {
    streams[count] = {inputFd_, POLLOUT, 0};
    which[count++] = 2;
  }
  if (pidFd_ >= 0 && !ended_) {
    streams[count] = {pidFd_, POLLIN, 0};
    which[count++] = 3;
  }
  if (count == 0) {
    if (timeout.count() > 0) {
      poll(nullptr, 0, static_cast<int>(timeout.count()));
    }
    Reap();
    return;
  }
  if (poll(streams, count, static_cast<int>(timeout.count())) <= 0) {
    Reap();
    return;
  }
  for (nfds_t k = 0; k < count; ++k) {
    if (streams[k].revents == 0) {
      continue;
    }
    if (which[k] == 3) {
      continue;  // the child ended; Reap below takes its status
    }
    if (which[k] == 2) {
      const std::string& input = *options_.input;
      const ssize_t n = write(inputFd_, input.data() + inputWritten_, input.size() - inputWritten_);
      if (n > 0) {
        inputWritten_ += static_cast<std::size_t>(n);
      }
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || inputWritten_ == input.size()) {
        close(inputFd_);
        inputFd_ = -1;
      }
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(streams[k].fd, buffer, sizeof buffer);
    if (n > 0) {
      texts_[which[k]].append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fds_[which[k]]);
      fds_[which[k]] = -1;
    }
  }
  Reap();
}

bool ChildProcess::AwaitCondition(const std::function<bool()>& done,
                                  std::chrono::milliseconds limit) {
  const ChildClock::time_point deadline = ChildClock::now() + limit;
  for (;;) {
    if (done()) {
      return true;
    }
    if (!Started() || Reap() || ChildClock::now() >= deadline) {
      return done();
    }
    Pump(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::AwaitError(std::string_view text, std::chrono::milliseconds limit) {
  return AwaitCondition([&] { return Err().find(text) != std::string::npos; }, limit);
}

bool ChildProcess::AwaitOutput(std::string_view text, std::chrono::milliseconds limit) {
  return AwaitCondition([&] { return Out().find(text) != std::string::npos; }, limit);
}

bool ChildProcess::AwaitExit(std::chrono::milliseconds limit) {
  const ChildClock::time_point deadline = ChildClock::now() + limit;
  while (pid_ > 0 && !Reap()) {
    if (ChildClock::now() >= deadline) {
      return false;
    }
    Pump(std::chrono::milliseconds(1));
  }
  for (int rounds = 0; rounds < 100 && (fds_[0] >= 0 || fds_[1] >= 0); ++rounds) {
    Pump(std::chrono::milliseconds(10));
  }
  return pid_ > 0;
}

ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& arguments,
                      ChildOptions options, std::chrono::milliseconds limit) {
  ChildProcess child(program, arguments, std::move(options));
  ChildOutcome outcome;
  outcome.started = child.Started();
  outcome.ended = child.AwaitExit(limit);
  child.Kill();
  outcome.status = child.WaitStatus();
  outcome.out = child.Out();
  outcome.err = child.Err();
  return outcome;
}

FullPipe::FullPipe() {
  if (pipe2(fds_, O_CLOEXEC) != 0) {
    return;
  }
  fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  while (write(fds_[1], block.data(), block.size()) > 0) {
  }
  while (write(fds_[1], block.data(), 1) > 0) {
  }
  ready_ = errno == EAGAIN && fcntl(fds_[1], F_SETFL, 0) == 0;
}

FullPipe::~FullPipe() {
  CloseBoth(fds_);
}

bool FullPipe::BecomeStandardOutput() const {
  return dup2(fds_[1], STDOUT_FILENO) == STDOUT_FILENO;
}

void FullPipe::CloseWriter() {
  if (fds_[1] >= 0) {
    close(fds_[1]);
    fds_[1] = -1;
  }
}

double ChildProcess::CpuSeconds() const {
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage_.ru_utime) + seconds(usage_.ru_stime);
}

double ChildProcess::PeakMegabytes() const {
  return static_cast<double>(usage_.ru_maxrss) / 1024.0;
}
