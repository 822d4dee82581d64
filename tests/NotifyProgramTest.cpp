// The real `vintrel measure` started as a service manager starts it: NOTIFY_SOCKET names a
// datagram socket of the test's own (in a temporary directory) and WATCHDOG_USEC asks for pings,
// as systemd's notify protocol has them. The datagrams are read as they come, each with the time
// the kernel took it (SO_TIMESTAMPNS, the system clock that the samples' times are of).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "record/RecordReader.h"
#include "record/RecordSample.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

using std::chrono::milliseconds;

struct Datagram {
  std::vector<std::string> fields;  // its lines, "READY=1", "STATUS=..."
  std::int64_t unixMilliseconds = 0;
  std::string errBefore;  // what the program had said on its standard error by then
};

// A socket like the manager's: AF_UNIX, SOCK_DGRAM, bound to a path.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int on = 1;
    ready_ = fd_ >= 0 && path.size() < sizeof address.sun_path &&
             ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    if (ready_) {
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      ready_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Ready() const { return ready_; }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // The next datagram, when one waits.
  bool Receive(Datagram& datagram) {
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec io{text, sizeof text};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_, &message, 0);
    if (got < 0) {
      return false;
    }
    datagram = {};
    std::istringstream lines(std::string(text, static_cast<std::size_t>(got)));
    for (std::string line; std::getline(lines, line);) {
      datagram.fields.push_back(line);
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at{};
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        datagram.unixMilliseconds = std::int64_t{at.tv_sec} * 1000 + at.tv_nsec / 1'000'000;
      }
    }
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ready_ = false;
};

struct NotifiedRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::vector<Datagram> datagrams;
};

// Runs the program to its end with NOTIFY_SOCKET at `socket`, reading the datagrams as they come.
NotifiedRun RunNotified(NotifySocket& socket, const std::vector<std::string>& arguments,
                        const std::string& watchdogMicroseconds) {
  ChildOptions options;
  options.setVariables = {"NOTIFY_SOCKET=" + socket.Path(),
                          "WATCHDOG_USEC=" + watchdogMicroseconds};
  options.unsetVariables = {"WATCHDOG_PID"};
  ChildProcess child(VINTREL_BINARY, arguments, options);
  NotifiedRun run;
  if (!child.Started()) {
    ADD_FAILURE() << child.StartError();
    return run;
  }
  const auto drain = [&] {
    for (Datagram datagram; socket.Receive(datagram);) {
      child.Pump(milliseconds(0));  // what it wrote before sending this is in the pipe
      datagram.errBefore = child.Err();
      run.datagrams.push_back(std::move(datagram));
    }
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!child.Ended() && std::chrono::steady_clock::now() < limit) {
    pollfd ready{socket.Fd(), POLLIN, 0};
    static_cast<void>(::poll(&ready, 1, 5));
    drain();
    child.Pump(milliseconds(5));
  }
  EXPECT_TRUE(child.AwaitExit(milliseconds(10'000))) << child.Err();
  drain();
  run.exitCode = child.ExitCode();
  run.out = child.Out();
  run.err = child.Err();
  return run;
}

std::vector<RecordSample> Samples(const std::string& text, CsvLayout layout) {
  std::vector<RecordSample> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    RecordSample sample;
    if (ParseCsvSample(line, layout, sample)) {
      samples.push_back(sample);
    }
  }
  return samples;
}

// The order that the protocol asks for: READY=1 first (once the "measuring" message was said and
// no later than the first sample's time), STOPPING=1 last, and between them WATCHDOG=1 pings and
// STATUS= lines; returns the statuses.
std::vector<std::string> CheckDatagrams(const NotifiedRun& run, const std::string& measuring,
                                        const std::vector<RecordSample>& samples) {
  std::vector<std::string> statuses;
  EXPECT_FALSE(run.datagrams.empty()) << run.err;
  if (run.datagrams.empty() || samples.empty()) {
    ADD_FAILURE() << "no datagrams or no samples: " << run.err;
    return statuses;
  }
  const Datagram& ready = run.datagrams.front();
  EXPECT_EQ(ready.fields, std::vector<std::string>{"READY=1"});
  EXPECT_NE(ready.errBefore.find(measuring), std::string::npos) << ready.errBefore;
  EXPECT_LE(ready.unixMilliseconds, samples.front().unixMilliseconds);
  EXPECT_EQ(run.datagrams.back().fields, std::vector<std::string>{"STOPPING=1"});
  int pings = 0;
  for (std::size_t i = 1; i + 1 < run.datagrams.size(); ++i) {
    for (const std::string& field : run.datagrams[i].fields) {
      if (field == "WATCHDOG=1") {
        ++pings;
      } else if (field.rfind("STATUS=", 0) == 0) {
        statuses.push_back(field.substr(7));
      } else {
        ADD_FAILURE() << "datagram " << i << " holds " << field;
      }
    }
  }
  EXPECT_GE(pings, 1);
  return statuses;
}

TEST(ServiceNotify, OneProbeSaysReadyPingsShowsItsReadingAndStopping) {
  TemporaryDirectory directory;
  NotifySocket socket(directory.Path() + "/notify");
  ASSERT_TRUE(socket.Ready()) << std::strerror(errno);
  const NotifiedRun run = RunNotified(
      socket, {"measure", "--port", "sim:21,steady", "--every", "0.2", "--count", "3"}, "400000");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<RecordSample> samples = Samples(run.out, CsvLayout::kWithoutProbe);
  ASSERT_EQ(samples.size(), 3u) << run.out;
  const std::vector<std::string> statuses = CheckDatagrams(run, "measuring sim:21,steady", samples);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "sim:21,steady 21.00 °C");
  EXPECT_EQ(run.err.find("service manager"), std::string::npos) << run.err;
}

// Two probes on two devices, each on a thread of its own: the pings stand for both threads, and
// the status holds both readings once a second has passed since the first.
TEST(ServiceNotify, TwoProbesOnTwoThreadsPingAndShowBothReadings) {
  TemporaryDirectory directory;
  NotifySocket socket(directory.Path() + "/notify");
  ASSERT_TRUE(socket.Ready()) << std::strerror(errno);
  const std::string file = directory.Path() + "/probes.conf";
  {
    std::ofstream probes(file);
    probes << "[greenhouse]\ndevice = sim:21,steady\ninput = any\n\n"
           << "[cold-frame]\ndevice = sim:5,steady\ninput = any\n";
  }
  const NotifiedRun run = RunNotified(
      socket, {"measure", "--probes", file, "--every", "0.2", "--count", "4"}, "400000");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<RecordSample> samples = Samples(run.out, CsvLayout::kWithProbe);
  ASSERT_EQ(samples.size(), 8u) << run.out;
  const std::vector<std::string> statuses =
      CheckDatagrams(run, "measuring 2 probes on 2 devices", samples);
  ASSERT_FALSE(statuses.empty());
  const std::string& last = statuses.back();
  EXPECT_NE(last.find("greenhouse 21.00 °C"), std::string::npos) << last;
  EXPECT_NE(last.find("cold-frame 5.00 °C"), std::string::npos) << last;
  EXPECT_NE(last.find(", "), std::string::npos) << last;
}

// A socket that is not there (the manager has gone) is said once, and the run measures on; a
// run without NOTIFY_SOCKET says nothing of a manager.
TEST(ServiceNotify, AMissingSocketIsSaidOnceAndNoSocketNothing) {
  TemporaryDirectory directory;
  ChildOptions options;
  options.setVariables = {"NOTIFY_SOCKET=" + directory.Path() + "/gone", "WATCHDOG_USEC=400000"};
  options.unsetVariables = {"WATCHDOG_PID"};
  const std::vector<std::string> arguments = {
      "measure", "--port", "sim:21,steady", "--every", "0.2", "--count", "3"};
  const ChildOutcome missing = RunChild(VINTREL_BINARY, arguments, options);
  ASSERT_EQ(missing.ExitCode(), 0) << missing.err;
  EXPECT_EQ(Samples(missing.out, CsvLayout::kWithoutProbe).size(), 3u);
  const std::string said = "cannot notify the service manager at NOTIFY_SOCKET: ";
  const std::size_t at = missing.err.find(said);
  ASSERT_NE(at, std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.find(said, at + 1), std::string::npos) << missing.err;

  ChildOptions plain;
  plain.unsetVariables = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
  const ChildOutcome terminal =
      RunChild(VINTREL_BINARY, {"measure", "--port", "sim:21,steady", "--count", "1"}, plain);
  ASSERT_EQ(terminal.ExitCode(), 0) << terminal.err;
  EXPECT_EQ(terminal.err.find("service manager"), std::string::npos) << terminal.err;
}

}  // namespace
