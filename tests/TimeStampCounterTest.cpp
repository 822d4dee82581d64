#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "clock/TimeStampCounter.h"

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
  for (int i = 0; i < 1000000 && second == first; ++i) second = GetTimeStamp();
  EXPECT_GT(static_cast<std::int64_t>(second - first), 0);
}

// One real calibration (about 1 s): it replaces the start-up value with a plausible rate and
// leaves the thread at the priority it had.
TEST(CalibrateClock, ReplacesTheRateAndLeavesThePriorityAsItWas) {
  const ThreadPriority before = CurrentThreadPriority();
  CalibrateClock();
  const ThreadPriority after = CurrentThreadPriority();
  EXPECT_EQ(after.policy, before.policy);
  EXPECT_EQ(after.priority, before.priority);
  EXPECT_NE(ClockMHz, 500.0);
  EXPECT_GT(ClockMHz, 1.0);
  EXPECT_LT(ClockMHz, 100000.0);
  ClockMHz = 500.0;
}

}  // namespace
