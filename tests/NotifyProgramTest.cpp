// The real `vintrel measure` started as a service manager starts it: NOTIFY_SOCKET names a
// datagram socket of the test's own (in a temporary directory) and WATCHDOG_USEC asks for pings,
// as systemd's notify protocol has them. The datagrams are read as they come, each with the time
// the kernel took it (SO_TIMESTAMPNS, the system clock that the samples' times are of); or not
// read at all, as a manager that has stopped reading leaves them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "record/RecordReader.h"
#include "record/RecordSample.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/NotifySocket.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

using std::chrono::milliseconds;

struct NotifiedRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::vector<Datagram> datagrams;
};

// One run of the program: NOTIFY_SOCKET at `socket`, and `variables` ("WATCHDOG_USEC=...") set;
// WATCHDOG_PID is unset unless they set it.
struct NotifiedStart {
  NotifySocket* socket;
  std::vector<std::string> arguments;
  std::vector<std::string> variables;
};

// Runs the programs at once, each to its end, reading their datagrams as they come.
std::vector<NotifiedRun> RunAllNotified(const std::vector<NotifiedStart>& starts) {
  std::vector<std::unique_ptr<ChildProcess>> children;
  std::vector<NotifiedRun> runs(starts.size());
  for (const NotifiedStart& start : starts) {
    ChildOptions options;
    options.setVariables = start.variables;
    options.setVariables.push_back("NOTIFY_SOCKET=" + start.socket->Path());
    bool pid = false;
    for (const std::string& variable : start.variables) {
      pid = pid || variable.rfind("WATCHDOG_PID=", 0) == 0;
    }
    if (!pid) {
      options.unsetVariables = {"WATCHDOG_PID"};
    }
    children.push_back(std::make_unique<ChildProcess>(VINTREL_BINARY, start.arguments, options));
    if (!children.back()->Started()) {
      ADD_FAILURE() << children.back()->StartError();
      return runs;
    }
  }
  const auto drain = [&](std::size_t i) {
    for (Datagram datagram; starts[i].socket->Receive(datagram);) {
      children[i]->Pump(milliseconds(0));  // what it wrote before sending this is in the pipe
      datagram.errBefore = children[i]->Err();
      runs[i].datagrams.push_back(std::move(datagram));
    }
  };
  const auto running = [&] {
    for (const auto& child : children) {
      if (!child->Ended()) {
        return true;
      }
    }
    return false;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (running() && std::chrono::steady_clock::now() < limit) {
    std::vector<pollfd> ready;
    for (const NotifiedStart& start : starts) {
      ready.push_back({start.socket->Fd(), POLLIN, 0});
    }
    static_cast<void>(::poll(ready.data(), ready.size(), 5));
    for (std::size_t i = 0; i < children.size(); ++i) {
      drain(i);
      children[i]->Pump(milliseconds(0));
    }
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    EXPECT_TRUE(children[i]->AwaitExit(milliseconds(10'000))) << children[i]->Err();
    drain(i);
    runs[i].exitCode = children[i]->ExitCode();
    runs[i].out = children[i]->Out();
    runs[i].err = children[i]->Err();
  }
  return runs;
}

// Runs the program to its end with NOTIFY_SOCKET at `socket`, reading the datagrams as they come.
NotifiedRun RunNotified(NotifySocket& socket, const std::vector<std::string>& arguments,
                        const std::string& watchdogMicroseconds) {
  return RunAllNotified({{&socket, arguments, {"WATCHDOG_USEC=" + watchdogMicroseconds}}}).front();
}

// How often `text` is in `in`.
std::size_t Count(const std::string& in, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) {
    ++count;
  }
  return count;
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

// A manager that has stopped reading (its socket's queue full) holds neither the samples nor the
// stop: each notification is dropped rather than waited for, which is said once. READY=1, which
// the full queue refused, comes with the next notification once the manager reads again; and
// with the queue full again SIGTERM ends the run.
TEST(ServiceNotify, AFullSocketHoldsNeitherTheSamplesNorTheStop) {
  TemporaryDirectory directory;
  NotifySocket socket(directory.File("notify"));
  ASSERT_TRUE(socket.Ready()) << std::strerror(errno);
  ASSERT_GT(socket.Fill(), 0) << std::strerror(errno);
  ChildOptions options;
  options.setVariables = {"NOTIFY_SOCKET=" + socket.Path(), "WATCHDOG_USEC=400000"};
  options.unsetVariables = {"WATCHDOG_PID"};
  ChildProcess child(VINTREL_BINARY, {"measure", "--port", "sim:21,steady", "--every", "0.1"},
                     options);
  ASSERT_TRUE(child.Started()) << child.StartError();
  const auto samples = [&child] { return Samples(child.Out(), CsvLayout::kWithoutProbe).size(); };
  ASSERT_TRUE(child.AwaitCondition([&] { return samples() >= 2; }, milliseconds(15'000)))
      << child.Out() << child.Err();
  const std::string said = "the service manager does not read NOTIFY_SOCKET (its queue is full)";
  EXPECT_EQ(Count(child.Err(), said), 1u) << child.Err();

  for (const Datagram& filler : socket.Drain()) {
    ASSERT_EQ(filler.fields, std::vector<std::string>{"x"});  // none of the program's got in
  }
  Datagram next;
  ASSERT_TRUE(child.AwaitCondition([&] { return socket.Receive(next); }, milliseconds(10'000)))
      << child.Err();
  EXPECT_EQ(next.fields.front(), "READY=1") << next.fields.size();

  ASSERT_GT(socket.Fill(), 0) << std::strerror(errno);
  const std::size_t before = samples();
  ASSERT_TRUE(child.AwaitCondition([&] { return samples() > before; }, milliseconds(10'000)))
      << child.Err();
  ASSERT_TRUE(child.Signal(SIGTERM));
  ASSERT_TRUE(child.AwaitExit(milliseconds(10'000))) << child.Err();
  EXPECT_EQ(child.ExitCode(), 0) << child.Err();
  EXPECT_EQ(Count(child.Err(), said), 1u) << child.Err();
  EXPECT_EQ(Count(child.Err(), "cannot notify"), 0u) << child.Err();
}

// What the watchdog's variables ask for, each row a run of its own, all at once (the values that
// cannot be read, one by one, are ParseServiceWatchdog's in NotifyTest.cpp): a value that cannot
// be read is said once (and pinged every second); an interval under 0.4 s is said once,
// and its pings are still at least 0.1 s apart; an interval too long for nanoseconds is pinged;
// a WATCHDOG_PID of another process gets no pings; an abstract socket is reached.
struct VariablesCase {
  const char* what;
  std::vector<std::string> variables;
  const char* said;  // what the standard error says once; nullptr: nothing of the watchdog
  bool pings;
  bool abstract = false;
};

TEST(ServiceNotify, TheWatchdogsVariablesAreReadOrSaidOnceAndPingsAreATenthOfASecondApart) {
  const char* const notInterval =
      " is not a watchdog interval (a whole number of microseconds, 1 or more, as systemd sets "
      "it from WatchdogSec=); the watchdog is pinged every second";
  const std::string abc = std::string("WATCHDOG_USEC=\"abc\"") + notInterval;
  const std::vector<VariablesCase> cases = {
      {"letters", {"WATCHDOG_USEC=abc"}, abc.c_str(), true},
      {"1 ms",
       {"WATCHDOG_USEC=1000"},
       "the watchdog's interval (WATCHDOG_USEC=1000 microseconds) is under 0.4 s, and its pings "
       "are at least 0.1 s apart: a cycle that is late may have the service manager stop the "
       "run. Set WatchdogSec= to a second or more",
       true},
      {"317 years, beyond nanoseconds", {"WATCHDOG_USEC=10000000000000000"}, nullptr, true},
      {"a pid that is not one",
       {"WATCHDOG_USEC=400000", "WATCHDOG_PID=12x"},
       "WATCHDOG_PID=\"12x\" is not a process id; the watchdog is pinged every second",
       true},
      {"the pid of another process", {"WATCHDOG_USEC=400000", "WATCHDOG_PID=1"}, nullptr, false},
      {"an abstract socket", {"WATCHDOG_USEC=400000"}, nullptr, true, true},
  };
  TemporaryDirectory directory;
  std::vector<std::unique_ptr<NotifySocket>> sockets;
  std::vector<NotifiedStart> starts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = directory.File("notify" + std::to_string(i));
    sockets.push_back(std::make_unique<NotifySocket>(path, cases[i].abstract));
    ASSERT_TRUE(sockets.back()->Ready()) << path << ": " << std::strerror(errno);
    starts.push_back({sockets.back().get(),
                      {"measure", "--port", "sim:21,steady", "--every", "0.2", "--count", "3"},
                      cases[i].variables});
  }
  const std::vector<NotifiedRun> runs = RunAllNotified(starts);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const VariablesCase& c = cases[i];
    const NotifiedRun& run = runs[i];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Samples(run.out, CsvLayout::kWithoutProbe).size(), 3u) << run.out;
    if (c.said != nullptr) {
      EXPECT_EQ(Count(run.err, c.said), 1u) << run.err;
      EXPECT_EQ(Count(run.err, "WATCHDOG_"), 1u) << run.err;
    } else {
      EXPECT_EQ(Count(run.err, "WATCHDOG"), 0u) << run.err;
    }
    EXPECT_EQ(Count(run.err, "cannot notify"), 0u) << run.err;
    ASSERT_GE(run.datagrams.size(), 2u) << run.err;
    EXPECT_EQ(run.datagrams.front().fields, std::vector<std::string>{"READY=1"});
    EXPECT_EQ(run.datagrams.back().fields, std::vector<std::string>{"STOPPING=1"});
    std::size_t pings = 0;
    for (const Datagram& datagram : run.datagrams) {
      for (const std::string& field : datagram.fields) {
        pings += field == "WATCHDOG=1" ? 1 : 0;
      }
    }
    const std::int64_t measured =
        run.datagrams.back().unixMilliseconds - run.datagrams.front().unixMilliseconds;
    EXPECT_EQ(pings > 0, c.pings) << pings;
    EXPECT_LE(static_cast<std::int64_t>(pings), measured / 100 + 2) << "in " << measured << " ms";
  }
}

}  // namespace
