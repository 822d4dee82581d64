// The one wait of a charge, with a probe whose inputs and failures the test sets per query and a
// counter that advances by one a reading, so that every stamp and mark the wait takes shows in
// what it returns.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "measurement/ChargeWait.h"
#include "measurement/SensorPort.h"

namespace {

// What the probe does: the status each query reads (the last one repeats), and the calls that
// fail.
struct ProbePlan {
  std::deque<std::uint32_t> statuses{0};
  int raiseError = 0;
  int lowerError = 0;
  int readError = 0;
  std::vector<std::string> calls;  // "raise", "lower", "query", in order
};

class PlannedProbe final : public ProbeDevice {
 public:
  explicit PlannedProbe(ProbePlan& plan) : plan_(plan) {}
  int SetDtr(bool high) override {
    plan_.calls.push_back(high ? "raise" : "lower");
    return high ? plan_.raiseError : plan_.lowerError;
  }
  int ReadModemStatus(std::uint32_t& lines) override {
    plan_.calls.push_back("query");
    if (plan_.readError != 0) {
      return plan_.readError;
    }
    lines = plan_.statuses.front();
    if (plan_.statuses.size() > 1) {
      plan_.statuses.pop_front();
    }
    return 0;
  }

 private:
  ProbePlan& plan_;
};

// A host whose counter goes up by one at every stamp or mark, and whose steps are scripted by
// the number of the query they follow (1 for the first).
class CountingHost final : public ChargeWaitHost {
 public:
  std::uint64_t Stamp() override { return ++counter; }
  std::uint64_t Mark() override { return ++counter; }
  std::int64_t SteadyNanoseconds() override { return static_cast<std::int64_t>(counter) * 1000; }
  PassStep Charging(const ChargeStamps& stamps) override {
    steps.push_back("charging");
    starts.push_back(stamps.start);
    return charging;
  }
  PassStep Queried() override {
    ++queries;
    steps.push_back("queried");
    return queries == restartAfterQuery ? PassStep::kRestart
           : queries == stopAfterQuery  ? PassStep::kStop
                                        : PassStep::kGoOn;
  }
  PassStep Quiet(const ChargeStamps&) override {
    steps.push_back("quiet");
    return queries == stopWhenQuiet ? PassStep::kStop : PassStep::kGoOn;
  }

  std::uint64_t counter = 0;
  int queries = 0;
  PassStep charging = PassStep::kGoOn;
  int restartAfterQuery = -1;
  int stopAfterQuery = -1;
  int stopWhenQuiet = -1;
  std::vector<std::string> steps;
  std::vector<std::uint64_t> starts;
};

class ChargeWaitTest : public testing::Test {
 protected:
  ChargeWaitTest()
      : port_([this](const std::string&) {
          return DeviceOpenResult(std::make_unique<PlannedProbe>(plan), 0);
        }) {
    Result<THandle> opened = port_.Open({"planned", "", "--port", ""});
    EXPECT_TRUE(opened) << opened.Message();
    handle_ = *opened;
  }

  ChargeWaitEnd Wait(std::uint32_t awaited = kAnyModemInput) {
    return WaitForCharge(port_, handle_, awaited, host);
  }

  ProbePlan plan;
  CountingHost host;
  SensorPort port_;
  THandle handle_ = 0;
};

// The warm-up query, mark 1, DTR up, start stamp 2; queries marked 3, 4, 5; the third reads CTS:
// stop stamp 6.
TEST_F(ChargeWaitTest, StampsTheEdgeBetweenTheLastQuietQueryAndTheStopStamp) {
  plan.statuses = {0, 0, 0, MS_CTS_ON};
  const ChargeWaitEnd end = Wait();
  ASSERT_EQ(end.why, ChargeWaitEnd::Why::kInputOn);
  EXPECT_EQ(end.stamps.raiseMark, 1u);
  EXPECT_EQ(end.stamps.start, 2u);
  EXPECT_EQ(end.stamps.lastQuietMark, 4u);
  EXPECT_EQ(end.stamps.stop, 6u);
  EXPECT_EQ(end.stamps.startNanoseconds, 2000);
  EXPECT_EQ(end.stamps.stopNanoseconds, 6000);
  EXPECT_EQ(end.quietQueries, 2u);
  EXPECT_EQ(end.passes.Passes(), 2u) << "a pass from each quiet query's mark to the next's";
  EXPECT_EQ(end.inputsOn, MS_CTS_ON);
  EXPECT_EQ(plan.calls,
            (std::vector<std::string>{"query", "raise", "query", "query", "query", "lower"}));
  EXPECT_EQ(host.steps, (std::vector<std::string>{"charging", "queried", "quiet", "queried",
                                                  "quiet", "queried"}));
}

TEST_F(ChargeWaitTest, AnInputOnAtTheFirstQueryLeavesTheRaiseMarkAsTheLastQuietOne) {
  plan.statuses = {MS_DSR_ON};
  const ChargeWaitEnd end = Wait();
  ASSERT_EQ(end.why, ChargeWaitEnd::Why::kInputOn);
  EXPECT_EQ(end.stamps.lastQuietMark, end.stamps.raiseMark);
  EXPECT_EQ(end.quietQueries, 0u);
  EXPECT_EQ(end.passes.Passes(), 0u);
}

// Only the awaited inputs end the wait; the inputs on at the edge are those of the mask.
TEST_F(ChargeWaitTest, InputsOutsideTheMaskDoNotEndTheWait) {
  plan.statuses = {0, MS_CTS_ON, MS_CTS_ON | MS_RLSD_ON};
  const ChargeWaitEnd end = Wait(MS_RLSD_ON | MS_RING_ON);
  ASSERT_EQ(end.why, ChargeWaitEnd::Why::kInputOn);
  EXPECT_EQ(end.quietQueries, 1u);
  EXPECT_EQ(end.inputsOn, MS_RLSD_ON);
}

// A restart drops the query before it and begins the charge anew: a new mark, DTR raised again,
// a new start stamp, no passes of the old charge.
TEST_F(ChargeWaitTest, ARestartBeginsTheChargeAnew) {
  plan.statuses = {0, 0, 0, MS_CTS_ON, 0, 0, 0, MS_CTS_ON};
  host.restartAfterQuery = 3;  // the query that read CTS
  const ChargeWaitEnd end = Wait();
  ASSERT_EQ(end.why, ChargeWaitEnd::Why::kInputOn);
  ASSERT_EQ(host.starts.size(), 2u);
  EXPECT_EQ(end.stamps.start, host.starts[1]);
  EXPECT_EQ(end.stamps.raiseMark, host.starts[1] - 1);
  EXPECT_EQ(end.quietQueries, 2u);
  EXPECT_EQ(end.passes.Passes(), 2u) << "the new charge's passes alone";
  EXPECT_EQ(plan.calls,
            (std::vector<std::string>{"query", "raise", "query", "query", "query", "query", "raise",
                                      "query", "query", "query", "lower"}));
}

// The status read just before DTR rises tells every input that was on while DTR was low, awaited
// or not; the wait itself still ends only on an awaited input read after the raise.
TEST_F(ChargeWaitTest, SaysWhichInputsWereOnBeforeDtrRose) {
  plan.statuses = {MS_DSR_ON | MS_RING_ON, MS_DSR_ON, MS_DSR_ON | MS_CTS_ON};
  const ChargeWaitEnd end = Wait(MS_CTS_ON);
  ASSERT_EQ(end.why, ChargeWaitEnd::Why::kInputOn);
  EXPECT_EQ(end.inputsBeforeRaise, MS_DSR_ON | MS_RING_ON);
  EXPECT_EQ(end.quietQueries, 1u);
  EXPECT_EQ(end.inputsOn, MS_CTS_ON);
}

struct StopRow {
  const char* name;
  PassStep charging;
  int stopAfterQuery;
  int stopWhenQuiet;
  int queries;  // made before the wait ended
};

class ChargeWaitStopTest : public ChargeWaitTest, public testing::WithParamInterface<StopRow> {};

TEST_P(ChargeWaitStopTest, EndsWithDtrLowAndNoStopStamp) {
  const StopRow& row = GetParam();
  host.charging = row.charging;
  host.stopAfterQuery = row.stopAfterQuery;
  host.stopWhenQuiet = row.stopWhenQuiet;
  const ChargeWaitEnd end = Wait();
  EXPECT_EQ(end.why, ChargeWaitEnd::Why::kStopped);
  EXPECT_EQ(end.stamps.stop, 0u);
  EXPECT_EQ(host.queries, row.queries);
  EXPECT_EQ(plan.calls.back(), "lower");
}

INSTANTIATE_TEST_SUITE_P(Steps, ChargeWaitStopTest,
                         testing::Values(StopRow{"WhileCharging", PassStep::kStop, -1, -1, 0},
                                         StopRow{"AfterAQuery", PassStep::kGoOn, 2, -1, 2},
                                         StopRow{"WhenQuiet", PassStep::kGoOn, -1, 3, 3}),
                         [](const testing::TestParamInfo<StopRow>& row) { return row.param.name; });

// Every failure of the port ends the wait as lost, with what the user is told; a DTR that cannot
// be lowered after an edge too, since the next charge could not start from a discharged probe.
struct LostRow {
  const char* name;
  int raiseError;
  int readError;
  int lowerError;
  const char* failure;
};

class ChargeWaitLostTest : public ChargeWaitTest, public testing::WithParamInterface<LostRow> {};

TEST_P(ChargeWaitLostTest, SaysWhichPortAndWhy) {
  const LostRow& row = GetParam();
  plan.statuses = {MS_CTS_ON};
  plan.raiseError = row.raiseError;
  plan.readError = row.readError;
  plan.lowerError = row.lowerError;
  const ChargeWaitEnd end = Wait();
  EXPECT_EQ(end.why, ChargeWaitEnd::Why::kLost);
  EXPECT_EQ(end.failure, row.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ChargeWaitLostTest,
    testing::Values(LostRow{"Raise", EIO, 0, 0, "Lost planned: Input/output error"},
                    LostRow{"Query", 0, ENODEV, 0, "Lost planned: No such device"},
                    LostRow{"LowerAfterTheEdge", 0, 0, EIO, "Lost planned: Input/output error"}),
    [](const testing::TestParamInfo<LostRow>& row) { return row.param.name; });

TEST(ChargeWaitNoPort, SaysNoPortIsOpenWithTheCallersHint) {
  SensorPort port({}, "Click Open COM1 or Open COM2 first");
  CountingHost host;
  const ChargeWaitEnd end = WaitForCharge(port, 0, kAnyModemInput, host);
  EXPECT_EQ(end.why, ChargeWaitEnd::Why::kLost);
  EXPECT_EQ(end.failure, "No port is open. Click Open COM1 or Open COM2 first");
  EXPECT_TRUE(host.steps.empty());
}

TEST(ChargeMicroseconds, DividesTheStampsByTheRate) {
  ChargeStamps stamps;
  stamps.start = 1'000;
  stamps.stop = 1'000 + 2'600 * 95'000;
  EXPECT_DOUBLE_EQ(ChargeMicroseconds(stamps, 2'600.0), 95'000.0);
}

}  // namespace
