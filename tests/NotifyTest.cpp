// The logic of what a service manager is told of a run: when a watchdog ping stands for every
// measuring thread (LivenessGate, on an injected clock, from one thread and from several), and
// the status line of the latest readings (StatusSink).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "notify/LivenessGate.h"
#include "notify/StatusSink.h"
#include "record/RecordSample.h"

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

}  // namespace
