#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "clock/TimeStampCounter.h"
#include "platform/Scheduling.h"

namespace {

// Replays scripted readings and records the order of the calibration's steps.
class FakeHost final : public CalibrationHost {
 public:
  explicit FakeHost(std::vector<Reading> readings) : readings_(std::move(readings)) {}
  ThreadPriority SavePriority() override {
    steps.push_back("save");
    return {SCHED_RR, 7};
  }
  void RaisePriority() override { steps.push_back("raise"); }
  void RestorePriority(const ThreadPriority& saved) override {
    steps.push_back("restore " + std::to_string(saved.policy) + "/" +
                    std::to_string(saved.priority));
  }
  void Sleep(unsigned milliseconds) override {
    steps.push_back("sleep " + std::to_string(milliseconds));
  }
  Reading Read() override {
    steps.push_back("stamp");
    return readings_.at(next_++);
  }
  std::vector<std::string> steps;

 private:
  std::vector<Reading> readings_;
  std::size_t next_ = 0;
};

TEST(CalibrateClock, RunsItsStepsInOrderAndRestoresTheSavedPriority) {
  FakeHost host({{0, 0}, {2'000'000'000, 1'000'000'000}});
  MeasureClockMHz(host);
  const std::string restore = "restore " + std::to_string(SCHED_RR) + "/7";
  EXPECT_EQ(host.steps, (std::vector<std::string>{"save", "raise", "sleep 10", "stamp",
                                                  "sleep 1000", "stamp", restore}));
}

struct RateCase {
  const char* name;
  std::uint64_t firstStamp;
  std::uint64_t secondStamp;
  std::int64_t elapsedNanoseconds;
  double expectedMHz;
};

std::ostream& operator<<(std::ostream& os, const RateCase& c) {
  return os << c.name;
}

class CalibrationRate : public testing::TestWithParam<RateCase> {};

TEST_P(CalibrationRate, DividesTheCountsByTheMicrosecondsThatTrulyPassed) {
  const RateCase& c = GetParam();
  FakeHost host({{c.firstStamp, 5'000}, {c.secondStamp, 5'000 + c.elapsedNanoseconds}});
  EXPECT_NEAR(MeasureClockMHz(host), c.expectedMHz, c.expectedMHz * 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CalibrationRate,
    testing::Values(RateCase{"ExactSecond", 100, 100 + 2'096'030'000ULL, 1'000'000'000, 2096.03},
                    // A sleep that overran by 430 µs must not show as a faster counter.
                    RateCase{"OverrunSleep", 0, 2'096'931'293ULL, 1'000'430'000, 2096.03},
                    // The counter wraps between the stamps: the difference is taken modulo 2^64.
                    RateCase{"CounterWraps", ~std::uint64_t{0} - 999, 2'400'000'000ULL - 1'000,
                             1'000'000'000, 2400.0}),
    [](const testing::TestParamInfo<RateCase>& row) { return std::string(row.param.name); });

TEST(ClockMHz, Is500BeforeAnyCalibration) {
  EXPECT_EQ(ClockMHz, 500.0);
}

TEST(GetTimeStamp, Rises) {
  const std::uint64_t first = GetTimeStamp();
  std::uint64_t second = GetTimeStamp();
  for (int i = 0; i < 1000000 && second == first; ++i) {
    second = GetTimeStamp();
  }
  EXPECT_GT(static_cast<std::int64_t>(second - first), 0);
}

// The counter and the raw clock read side by side; the three reads are retaken until the two
// clock reads lie within 2 µs of each other, so that a preemption between them cannot move the
// reference by more than a microsecond.
struct ClockPair {
  std::uint64_t stamp = 0;
  std::int64_t nanoseconds = 0;
};

ClockPair ReadClocksTogether() {
  ClockPair best;
  std::int64_t bestWindow = std::numeric_limits<std::int64_t>::max();
  for (int attempt = 0; attempt < 1000 && bestWindow > 2'000; ++attempt) {
    const std::int64_t before = MonotonicRawNanoseconds();
    const std::uint64_t stamp = GetTimeStamp();
    const std::int64_t after = MonotonicRawNanoseconds();
    if (after - before < bestWindow) {
      bestWindow = after - before;
      best = {stamp, before + (after - before) / 2};
    }
  }
  return best;
}

// Counts per microsecond between two pairs.
double RateMHz(const ClockPair& first, const ClockPair& second) {
  const auto counts = static_cast<double>(static_cast<std::int64_t>(second.stamp - first.stamp));
  return counts / (static_cast<double>(second.nanoseconds - first.nanoseconds) / 1000.0);
}

int SetPolicy(pthread_t thread, int policy, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(thread, policy, &param);
}

ThreadPriority PolicyOf(pthread_t thread) {
  ThreadPriority seen{-1, -1};
  sched_param param{};
  if (pthread_getschedparam(thread, &seen.policy, &param) == 0) {
    seen.priority = param.sched_priority;
  }
  return seen;
}

// Puts the start-up rate back for the tests that follow, however the test ends.
struct RestoreStartupRate {
  ~RestoreStartupRate() { ClockMHz = 500.0; }
};

// One real calibration (about 1 s) on a thread of its own that starts under SCHED_BATCH, which
// needs no privilege and is not the default, so a restore to the default would show. The rate
// stored in ClockMHz must be the counts per microsecond that the test itself sees across the
// call, to within 100 ppm (a rate in counts per nanosecond or a sleep overrun would be far off),
// and the thread must be back at SCHED_BATCH afterwards.
TEST(CalibrateClock, ReplacesTheRateAndLeavesThePriorityAsItWas) {
  const RestoreStartupRate restore;
  int setError = 0;
  ThreadPriority before;
  ThreadPriority after;
  ClockPair start;
  ClockPair end;
  std::thread worker([&] {
    setError = SetPolicy(pthread_self(), SCHED_BATCH, 0);
    before = CurrentThreadPriority();
    start = ReadClocksTogether();
    CalibrateClock();
    end = ReadClocksTogether();
    after = CurrentThreadPriority();
  });
  worker.join();
  ASSERT_EQ(setError, 0) << "SCHED_BATCH: " << std::strerror(setError);
  ASSERT_EQ(before.policy, SCHED_BATCH);

  const double referenceMHz = RateMHz(start, end);
  EXPECT_NEAR(ClockMHz, referenceMHz, referenceMHz * 100e-6)
      << "over " << (end.nanoseconds - start.nanoseconds) << " ns the counter made "
      << (end.stamp - start.stamp) << " counts";
  EXPECT_EQ(after.policy, before.policy);
  EXPECT_EQ(after.priority, before.priority);
}

// Whether this process may put a thread under a real-time policy: 0, or the errno (EPERM
// without CAP_SYS_NICE or an RLIMIT_RTPRIO that allows it). Tried on a scratch thread.
int TryRealtimeOnScratchThread() {
  int error = 0;
  std::thread([&] { error = RaiseToRealtimePriority(); }).join();
  return error;
}

// Seen from another thread while CalibrateClock sleeps between its stamps, the calibrating
// thread runs under SCHED_FIFO at the highest priority; once CalibrateClock has returned it is
// back at the SCHED_RR priority it started with.
TEST(CalibrateClock, MeasuresAtTheHighestRealtimePriority) {
  const int refused = TryRealtimeOnScratchThread();
  if (refused == EPERM) {
    GTEST_SKIP() << "this process may not use real-time priorities (EPERM); run as root, with "
                    "CAP_SYS_NICE, or with an RLIMIT_RTPRIO above 0 to check the raise";
  }
  ASSERT_EQ(refused, 0) << std::strerror(refused);
  const RestoreStartupRate restore;
  const int startPriority = sched_get_priority_min(SCHED_RR);
  const int highest = sched_get_priority_max(SCHED_FIFO);

  int setError = 0;
  std::promise<void> calibrated;
  std::promise<void> release;
  std::future<void> calibratedSeen = calibrated.get_future();
  std::thread worker([&, released = release.get_future()] {
    setError = SetPolicy(pthread_self(), SCHED_RR, startPriority);
    CalibrateClock();
    calibrated.set_value();
    released.wait();
  });

  // Sampled every 20 ms until CalibrateClock returns: a sample shows either the starting policy
  // (before the raise or after the restore) or the raised one.
  int samples = 0;
  int realtimeSamples = 0;
  std::string others;
  while (calibratedSeen.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    const ThreadPriority seen = PolicyOf(worker.native_handle());
    ++samples;
    if (seen.policy == SCHED_FIFO && seen.priority == highest) {
      ++realtimeSamples;
    } else if (seen.policy != SCHED_RR || seen.priority != startPriority) {
      // Appended piece by piece: GCC 12 at -O3 takes `"literal" + std::string&&` for an
      // overlapping copy (a false -Wrestrict).
      others += ' ';
      others += std::to_string(seen.policy);
      others += '/';
      others += std::to_string(seen.priority);
    }
  }
  const ThreadPriority afterwards = PolicyOf(worker.native_handle());
  release.set_value();
  worker.join();

  ASSERT_EQ(setError, 0) << "SCHED_RR: " << std::strerror(setError);
  // The sleep between the stamps is 1000 ms, about 50 samples; a raise that lasts for it shows in
  // nearly all of them, one that is undone before the sleep or comes after it in none.
  EXPECT_GE(realtimeSamples, samples / 2)
      << realtimeSamples << " of " << samples << " samples at SCHED_FIFO/" << highest;
  EXPECT_GT(realtimeSamples, 0);
  EXPECT_EQ(others, "") << "policies seen other than SCHED_RR/" << startPriority
                        << " and SCHED_FIFO/" << highest;
  EXPECT_EQ(afterwards.policy, SCHED_RR);
  EXPECT_EQ(afterwards.priority, startPriority);
}

}  // namespace
