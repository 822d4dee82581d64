// The logic of what a service manager is told of a run: when a watchdog ping stands for every
// measuring thread (LivenessGate, on an injected clock, from one thread and from several), and
// the status line of the latest readings (StatusSink), and what a watchdog's variables ask for:
// their reading (ParseServiceWatchdog) and the least time between two pings (WatchdogPingGap);
// and the send of a notification (NotifyServiceManager) to the addresses that NOTIFY_SOCKET may
// name, to a socket of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "notify/LivenessGate.h"
#include "notify/StatusSink.h"
#include "platform/ServiceManager.h"
#include "record/RecordSample.h"
#include "testsupport/NotifySocket.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

constexpr std::int64_t kGap = 1'000'000'000;

// One call of the gate: a thread says it is alive (or leaves) at a time, and whether a ping is
// then due.
struct Call {
  std::size_t thread;
  std::int64_t at;
  bool ping;
  bool leaves = false;
};

struct GateCase {
  const char* what;
  std::size_t threads;
  std::vector<Call> calls;
};

TEST(LivenessGate, PingsOnlyWhenEveryEnlistedThreadHasSaidSoSinceTheLastAndTheGapHasPassed) {
  const std::vector<GateCase> cases = {
      {"one thread: at once, then not before the gap",
       1,
       {{0, 0, true},
        {0, kGap / 2, false},
        {0, kGap - 1, false},
        {0, kGap, true},
        {0, 5 * kGap, true}}},
      {"two threads: the silent one holds the ping back, however long",
       2,
       {{0, 0, false}, {0, kGap, false}, {0, 9 * kGap, false}, {1, 9 * kGap, true}}},
      {"two threads: each must say so again after a ping",
       2,
       {{0, 0, false},
        {1, 0, true},
        {0, 2 * kGap, false},
        {0, 3 * kGap, false},
        {1, 3 * kGap, true},
        {1, 5 * kGap, false},
        {0, 5 * kGap, true}}},
      {"two threads: both alive within the gap wait for the gap, and the next call after it pings",
       2,
       {{0, 0, false}, {1, 0, true}, {0, kGap / 4, false}, {1, kGap / 2, false}, {1, kGap, true}}},
      {"three threads: one that left is not waited for",
       3,
       {{0, 0, false},
        {2, 0, true, true},
        {1, 0, true},
        {0, kGap, false},
        {1, kGap, true},
        {2, 2 * kGap, false}}},
      {"every thread gone: no ping",
       2,
       {{0, 0, false, true}, {1, 0, false, true}, {0, kGap, false}, {1, kGap, false}}},
      {"a number never enlisted pings nothing and holds nothing back",
       1,
       {{7, 0, false}, {0, 0, true}, {7, kGap, false}, {0, kGap, true}}},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.what);
    LivenessGate gate(kGap);
    for (std::size_t i = 0; i < c.threads; ++i) {
      EXPECT_EQ(gate.Enlist(), i);
    }
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      SCOPED_TRACE("call " + std::to_string(i));
      if (call.leaves) {
        gate.Leave(call.thread);
        continue;
      }
      EXPECT_EQ(gate.Alive(call.thread, call.at), call.ping);
    }
  }
}

TEST(LivenessGate, NoEnlistedThreadNeverPings) {
  LivenessGate gate(kGap);
  EXPECT_FALSE(gate.Alive(0, 0));
  EXPECT_FALSE(gate.Alive(0, 10 * kGap));
}

// Threads that say so at once, on one clock that every call moves on by a gap: a thread that
// never says so holds every ping back; once it has, each ping needs every thread's word since
// the last, so there are never more pings than any thread's calls, and at least the one that the
// last of the first round makes; a thread leaving midway holds nothing back.
TEST(LivenessGate, SeveralThreadsAtOnceGetAPingOnlyForAllOfThem) {
  constexpr std::size_t kThreads = 4;
  constexpr int kCalls = 2000;
  LivenessGate gate(kGap);
  for (std::size_t i = 0; i < kThreads; ++i) {
    gate.Enlist();
  }
  std::atomic<std::int64_t> clock{0};
  std::atomic<int> pings{0};
  const auto say = [&](std::size_t thread, int calls) {
    for (int i = 0; i < calls; ++i) {
      if (gate.Alive(thread, clock.fetch_add(kGap))) {
        ++pings;
      }
    }
  };
  {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t + 1 < kThreads; ++t) {
      threads.emplace_back(say, t, kCalls);
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  EXPECT_EQ(pings.load(), 0) << "a ping while the last thread had not said it lives";
  EXPECT_TRUE(gate.Alive(kThreads - 1, clock.fetch_add(kGap)));

  pings = 0;
  {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back(say, t, kCalls);
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  EXPECT_GE(pings.load(), 1);
  EXPECT_LE(pings.load(), kCalls);

  pings = 0;
  {
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      say(0, kCalls / 2);
      gate.Leave(0);
    });
    for (std::size_t t = 1; t < kThreads; ++t) {
      threads.emplace_back(say, t, kCalls);
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  const int before = pings.load();
  EXPECT_LE(before, kCalls);
  // Thread 0 has gone: the other three alone make a ping.
  for (std::size_t t = 1; t < kThreads; ++t) {
    say(t, 1);
  }
  EXPECT_EQ(pings.load(), before + 1);
}

struct Reading {
  const char* device;
  const char* probe;
  double celsius;
};

struct StatusCase {
  const char* what;
  TemperatureUnit unit;
  std::vector<Reading> readings;
  std::vector<std::string> lines;  // what is shown after them, in order
};

TEST(StatusSink, ShowsTheLatestReadingOfEachProbeInTheOrderTheyCame) {
  const std::vector<StatusCase> cases = {
      {"the probe of --port, named by its device",
       TemperatureUnit::kCelsius,
       {{"sim:21,steady", "", 21.0}},
       {"sim:21,steady 21.00 °C"}},
      {"named probes, one line, the latest of each in its first place",
       TemperatureUnit::kCelsius,
       {{"/dev/ttyUSB0", "greenhouse", 21.034},
        {"/dev/ttyUSB1", "cold-frame", 4.98},
        {"/dev/ttyUSB0", "greenhouse", 21.5}},
       {"greenhouse 21.03 °C", "greenhouse 21.03 °C, cold-frame 4.98 °C",
        "greenhouse 21.50 °C, cold-frame 4.98 °C"}},
      {"a reading that shows the same is not shown again",
       TemperatureUnit::kCelsius,
       {{"/dev/ttyUSB0", "a", 20.001}, {"/dev/ttyUSB0", "a", 20.002}, {"/dev/ttyUSB0", "a", -3.0}},
       {"a 20.00 °C", "a -3.00 °C"}},
      {"in the run's unit",
       TemperatureUnit::kFahrenheit,
       {{"sim", "", 21.0}, {"sim", "", -40.0}},
       {"sim 69.80 °F", "sim -40.00 °F"}},
      {"in kelvin", TemperatureUnit::kKelvin, {{"sim", "", 21.0}}, {"sim 294.15 K"}},
      {"a name that would end the line is escaped",
       TemperatureUnit::kCelsius,
       {{"/dev/tty\nSTATUS=x", "", 1.0}},
       {"/dev/tty\\x0ASTATUS=x 1.00 °C"}},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> shown;
    StatusSink sink(c.unit, [&shown](const std::string& line) { shown.push_back(line); });
    for (const Reading& reading : c.readings) {
      sink.Take({0, reading.device, 100.0, reading.celsius, 1.0, reading.probe});
    }
    EXPECT_EQ(shown, c.lines);
    EXPECT_EQ(sink.Line(), c.lines.back());
    EXPECT_TRUE(sink.TakeReports().empty());
  }
}

// ---- The watchdog's variables ----

constexpr long kOwnPid = 4242;
constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
using Kind = ServiceWatchdog::Kind;

struct WatchdogCase {
  const char* what;
  const char* microseconds;  // WATCHDOG_USEC; nullptr: unset
  const char* pid;           // WATCHDOG_PID; nullptr: unset
  Kind kind;
  std::int64_t nanoseconds;  // for kInterval
  const char* problem;       // for kUnreadable: how the problem begins
};

void PrintTo(const WatchdogCase& c, std::ostream* os) {
  *os << c.what;
}

class WatchdogVariables : public testing::TestWithParam<WatchdogCase> {};

TEST_P(WatchdogVariables, AreReadOrSaidWhyNot) {
  const WatchdogCase& c = GetParam();
  const ServiceWatchdog watchdog = ParseServiceWatchdog(c.microseconds, c.pid, kOwnPid);
  EXPECT_EQ(watchdog.kind, c.kind);
  EXPECT_EQ(watchdog.nanoseconds, c.kind == Kind::kInterval ? c.nanoseconds : 0);
  if (c.kind == Kind::kUnreadable) {
    EXPECT_EQ(watchdog.problem.rfind(c.problem, 0), 0u) << watchdog.problem;
    EXPECT_LT(watchdog.problem.size(), 200u) << watchdog.problem;
  } else {
    EXPECT_EQ(watchdog.problem, "");
  }
}

const char* const kNotInterval = " is not a watchdog interval (a whole number of microseconds";
const std::string kLongValue(500, '7');
const std::string kLongProblem =
    "WATCHDOG_USEC=\"" + kLongValue.substr(0, 40) + "...\"" + kNotInterval;

INSTANTIATE_TEST_SUITE_P(
    Values, WatchdogVariables,
    testing::Values(
        WatchdogCase{"unset: no pings", nullptr, nullptr, Kind::kNone, 0, ""},
        WatchdogCase{"unset, with a pid of its own: no pings", nullptr, "4242", Kind::kNone, 0, ""},
        WatchdogCase{"30 s", "30000000", nullptr, Kind::kInterval, 30'000'000'000, ""},
        WatchdogCase{"1 microsecond", "1", nullptr, Kind::kInterval, 1000, ""},
        WatchdogCase{"leading zeros", "000500", nullptr, Kind::kInterval, 500'000, ""},
        WatchdogCase{"the longest that nanoseconds hold", "9223372036854775", nullptr,
                     Kind::kInterval, 9'223'372'036'854'775'000, ""},
        WatchdogCase{"longer: held at the longest", "9223372036854776", nullptr, Kind::kInterval,
                     kLongest, ""},
        WatchdogCase{"2^64 - 2, the longest systemd sets", "18446744073709551614", nullptr,
                     Kind::kInterval, kLongest, ""},
        WatchdogCase{"for this process", "2000000", "4242", Kind::kInterval, 2'000'000'000, ""},
        WatchdogCase{"for another process: not this one's to ping", "2000000", "1", Kind::kNone, 0,
                     ""},
        WatchdogCase{"letters", "abc", nullptr, Kind::kUnreadable, 0,
                     "WATCHDOG_USEC=\"abc\" is not a watchdog interval (a whole number of "
                     "microseconds, 1 or more"},
        WatchdogCase{"zero", "0", nullptr, Kind::kUnreadable, 0, "WATCHDOG_USEC=\"0\" is not"},
        WatchdogCase{"negative", "-5", nullptr, Kind::kUnreadable, 0,
                     "WATCHDOG_USEC=\"-5\" is not"},
        WatchdogCase{"empty", "", nullptr, Kind::kUnreadable, 0, "WATCHDOG_USEC=\"\" is not"},
        WatchdogCase{"2^64 - 1, systemd's infinity, which it never sets", "18446744073709551615",
                     nullptr, Kind::kUnreadable, 0, "WATCHDOG_USEC=\"18446744073709551615\""},
        WatchdogCase{"beyond 64 bits", "99999999999999999999999", nullptr, Kind::kUnreadable, 0,
                     "WATCHDOG_USEC=\"99999999999999999999999\" is not"},
        WatchdogCase{"a space before", " 5", nullptr, Kind::kUnreadable, 0, "WATCHDOG_USEC=\" 5\""},
        WatchdogCase{"a space after", "5 ", nullptr, Kind::kUnreadable, 0, "WATCHDOG_USEC=\"5 \""},
        WatchdogCase{"a plus sign", "+5", nullptr, Kind::kUnreadable, 0, "WATCHDOG_USEC=\"+5\""},
        WatchdogCase{"a fraction", "2.5", nullptr, Kind::kUnreadable, 0, "WATCHDOG_USEC=\"2.5\""},
        WatchdogCase{"a long value, quoted in part", kLongValue.c_str(), nullptr, Kind::kUnreadable,
                     0, kLongProblem.c_str()},
        WatchdogCase{"a pid that is not one", "2000000", "12x", Kind::kUnreadable, 0,
                     "WATCHDOG_PID=\"12x\" is not a process id"},
        WatchdogCase{"pid 0", "2000000", "0", Kind::kUnreadable, 0, "WATCHDOG_PID=\"0\""},
        WatchdogCase{"a pid beyond any", "2000000", "99999999999999999999", Kind::kUnreadable, 0,
                     "WATCHDOG_PID=\"99999999999999999999\""}));

struct PingGapCase {
  const char* what;
  std::int64_t interval;
  std::int64_t gap;
};

void PrintTo(const PingGapCase& c, std::ostream* os) {
  *os << c.what;
}

class PingGap : public testing::TestWithParam<PingGapCase> {};

TEST_P(PingGap, IsAQuarterOfTheIntervalFromATenthOfASecondToASecond) {
  EXPECT_EQ(WatchdogPingGap(GetParam().interval), GetParam().gap);
}

constexpr std::int64_t kMs = 1'000'000;

INSTANTIATE_TEST_SUITE_P(
    Intervals, PingGap,
    testing::Values(PingGapCase{"not known: a second", 0, 1000 * kMs},
                    PingGapCase{"negative: a second", -1, 1000 * kMs},
                    PingGapCase{"1 microsecond: a tenth of a second", 1000, 100 * kMs},
                    PingGapCase{"1 ms: a tenth of a second", kMs, 100 * kMs},
                    PingGapCase{"0.4 s: a quarter, 0.1 s", 400 * kMs, 100 * kMs},
                    PingGapCase{"1 s: a quarter", 1000 * kMs, 250 * kMs},
                    PingGapCase{"4 s: a second", 4000 * kMs, 1000 * kMs},
                    PingGapCase{"30 s: a second", 30'000 * kMs, 1000 * kMs},
                    PingGapCase{"the longest: a second", kLongest, 1000 * kMs}));

// ---- The send ----

struct SendCase {
  const char* what;
  enum class Socket { kNone, kPath, kAbstract, kFullPath } socket;
  const char* variable;  // NOTIFY_SOCKET when there is no socket; nullptr: unset
  int error;
};

void PrintTo(const SendCase& c, std::ostream* os) {
  *os << c.what;
}

class NotifySend : public testing::TestWithParam<SendCase> {};

// The datagram reaches a socket at a path or an abstract name, whole; a full queue refuses it at
// once (EAGAIN) rather than wait; what names no socket is said by its errno.
TEST_P(NotifySend, ReachesTheSocketOrSaysWhyNotWithoutWaiting) {
  const SendCase& c = GetParam();
  TemporaryDirectory directory;
  std::unique_ptr<NotifySocket> socket;
  std::string variable = c.variable == nullptr ? "" : c.variable;
  if (c.socket != SendCase::Socket::kNone) {
    socket = std::make_unique<NotifySocket>(directory.File("notify"),
                                            c.socket == SendCase::Socket::kAbstract);
    ASSERT_TRUE(socket->Ready()) << std::strerror(errno);
    if (c.socket == SendCase::Socket::kFullPath) {
      ASSERT_GT(socket->Fill(), 0) << std::strerror(errno);
    }
    variable = socket->Path();
  }
  const char* before = std::getenv("NOTIFY_SOCKET");
  const std::string saved = before == nullptr ? "" : before;
  if (c.variable == nullptr && c.socket == SendCase::Socket::kNone) {
    ::unsetenv("NOTIFY_SOCKET");
  } else {
    ::setenv("NOTIFY_SOCKET", variable.c_str(), 1);
  }
  const int error = NotifyServiceManager("READY=1\nSTATUS=a 21.00 °C");
  if (before == nullptr) {
    ::unsetenv("NOTIFY_SOCKET");
  } else {
    ::setenv("NOTIFY_SOCKET", saved.c_str(), 1);
  }
  EXPECT_EQ(error, c.error) << std::strerror(error);
  if (socket && c.error == 0) {
    const std::vector<Datagram> got = socket->Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fields, (std::vector<std::string>{"READY=1", "STATUS=a 21.00 °C"}));
  }
}

const std::string kTooLong = "/" + std::string(120, 'n');

INSTANTIATE_TEST_SUITE_P(
    Addresses, NotifySend,
    testing::Values(
        SendCase{"a path", SendCase::Socket::kPath, nullptr, 0},
        SendCase{"an abstract name", SendCase::Socket::kAbstract, nullptr, 0},
        SendCase{"a full queue: refused at once", SendCase::Socket::kFullPath, nullptr, EAGAIN},
        SendCase{"unset: no manager, nothing sent", SendCase::Socket::kNone, nullptr, 0},
        SendCase{"empty: no manager", SendCase::Socket::kNone, "", 0},
        SendCase{"a path with no socket", SendCase::Socket::kNone, "/nonexistent/notify", ENOENT},
        SendCase{"a relative path", SendCase::Socket::kNone, "run/notify", EAFNOSUPPORT},
        SendCase{"another family", SendCase::Socket::kNone, "vsock:2:1234", EAFNOSUPPORT},
        SendCase{"too long for an AF_UNIX address", SendCase::Socket::kNone, kTooLong.c_str(),
                 ENAMETOOLONG}));

}  // namespace
