// The one wait of a charge, with a probe whose inputs and failures the test sets per query and a
// counter that advances by one a reading, so that every stamp and mark the wait takes shows in
// what it returns.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <ostream>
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
  // Quiet's step, as for any host, unless the script gives up here.
  AwaitStep Awaiting(const ChargeStamps& stamps, std::uint32_t stillAwaited) override {
    stillAwaitedSeen.push_back(stillAwaited);
    awaitingMarks.push_back(stamps.lastQuietMark);
    return queries == giveUpWhenAwaiting ? AwaitStep::kGiveUp
                                         : ChargeWaitHost::Awaiting(stamps, stillAwaited);
  }

  std::uint64_t counter = 0;
  int queries = 0;
  PassStep charging = PassStep::kGoOn;
  int restartAfterQuery = -1;
  int stopAfterQuery = -1;
  int stopWhenQuiet = -1;
  int giveUpWhenAwaiting = -1;
  std::vector<std::string> steps;
  std::vector<std::uint64_t> starts;
  std::vector<std::uint32_t> stillAwaitedSeen;
  std::vector<std::uint64_t> awaitingMarks;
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
  ChargeEdgesEnd WaitEach(const std::vector<std::uint32_t>& inputs) {
    return WaitForCharges(port_, handle_, inputs, host);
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

TEST_P(ChargeWaitStopTest, WaitForChargesEndsWithDtrLowAndNoInputReached) {
  const StopRow& row = GetParam();
  host.charging = row.charging;
  host.stopAfterQuery = row.stopAfterQuery;
  host.stopWhenQuiet = row.stopWhenQuiet;
  const ChargeEdgesEnd end = WaitEach({MS_CTS_ON, MS_DSR_ON});
  EXPECT_EQ(end.why, ChargeEdgesEnd::Why::kStopped);
  for (const InputEdge& input : end.inputs) {
    EXPECT_EQ(input.reached, InputEdge::Reached::kNotReached);
    EXPECT_EQ(input.stamps.stop, 0u);
  }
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

// Here the input comes on after the raise, where WaitForCharge's plan has it on before.
TEST_P(ChargeWaitLostTest, WaitForChargesSaysWhichPortAndWhy) {
  const LostRow& row = GetParam();
  plan.statuses = {0, MS_CTS_ON};
  plan.raiseError = row.raiseError;
  plan.readError = row.readError;
  plan.lowerError = row.lowerError;
  const ChargeEdgesEnd end = WaitEach({MS_CTS_ON});
  EXPECT_EQ(end.why, ChargeEdgesEnd::Why::kLost);
  EXPECT_EQ(end.failure, row.failure);
  EXPECT_EQ(plan.calls.back(), "lower");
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

// Every input of WaitForCharges as the counting host predicts it: the warm-up query, mark 1,
// DTR up, start stamp 2; then each query's mark, and a stop stamp right after the test of a
// query at which some input came on.
struct EdgeRow {
  InputEdge::Reached reached;
  std::uint64_t lastQuietMark;
  std::uint64_t stop;
  std::uint32_t quietQueries;
  std::uint32_t inputsOn;
};

struct EdgesRow {
  const char* name;
  std::vector<std::uint32_t> inputs;
  std::deque<std::uint32_t> statuses;  // the warm-up query's first
  int restartAfterQuery = -1;
  int stopAfterQuery = -1;
  int stopWhenQuiet = -1;
  int giveUpWhenAwaiting = -1;
  ChargeEdgesEnd::Why why = ChargeEdgesEnd::Why::kEveryInputOn;
  std::uint64_t raiseMark = 1;
  std::uint64_t start = 2;
  std::vector<EdgeRow> edges;
  std::uint32_t passes = 0;
  std::vector<std::uint32_t> stillAwaited;  // what each Awaiting step was told
};

void PrintTo(const EdgesRow& row, std::ostream* os) {
  *os << row.name;
}

class ChargeWaitEdgesTest : public ChargeWaitTest, public testing::WithParamInterface<EdgesRow> {};

TEST_P(ChargeWaitEdgesTest, TimesEachInputsOwnEdge) {
  const EdgesRow& row = GetParam();
  plan.statuses = row.statuses;
  host.restartAfterQuery = row.restartAfterQuery;
  host.stopAfterQuery = row.stopAfterQuery;
  host.stopWhenQuiet = row.stopWhenQuiet;
  host.giveUpWhenAwaiting = row.giveUpWhenAwaiting;
  const ChargeEdgesEnd end = WaitEach(row.inputs);
  EXPECT_EQ(end.why, row.why);
  EXPECT_EQ(end.passes.Passes(), row.passes);
  EXPECT_EQ(host.stillAwaitedSeen, row.stillAwaited);
  EXPECT_EQ(plan.calls.back(), "lower");
  ASSERT_EQ(end.inputs.size(), row.edges.size());
  for (std::size_t i = 0; i < row.edges.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    const InputEdge& input = end.inputs[i];
    const EdgeRow& expected = row.edges[i];
    EXPECT_EQ(input.awaited, row.inputs[i]);
    EXPECT_EQ(input.reached, expected.reached);
    EXPECT_EQ(input.quietQueries, expected.quietQueries);
    EXPECT_EQ(input.inputsOn, expected.inputsOn);
    EXPECT_EQ(input.stamps.lastQuietMark, expected.lastQuietMark);
    EXPECT_EQ(input.stamps.stop, expected.stop);
    EXPECT_EQ(input.stamps.stopNanoseconds, static_cast<std::int64_t>(expected.stop) * 1000);
    const bool charged = expected.reached != InputEdge::Reached::kOnBeforeRaise;
    EXPECT_EQ(input.stamps.raiseMark, charged ? row.raiseMark : 0u);
    EXPECT_EQ(input.stamps.start, charged ? row.start : 0u);
    EXPECT_EQ(input.stamps.startNanoseconds,
              charged ? static_cast<std::int64_t>(row.start) * 1000 : 0);
  }
}

constexpr std::uint32_t kCts = MS_CTS_ON;
constexpr std::uint32_t kDsr = MS_DSR_ON;
constexpr std::uint32_t kRing = MS_RING_ON;
constexpr std::uint32_t kDcd = MS_RLSD_ON;
constexpr auto kOn = InputEdge::Reached::kOn;
constexpr auto kBefore = InputEdge::Reached::kOnBeforeRaise;
constexpr auto kNotReached = InputEdge::Reached::kNotReached;

INSTANTIATE_TEST_SUITE_P(
    Inputs, ChargeWaitEdgesTest,
    testing::Values(
        // queries marked 3, 4 (CTS, stop 5), 6, 7 (DSR, stop 8)
        EdgesRow{.name = "TwoAtDifferentQueries",
                 .inputs = {kCts, kDsr},
                 .statuses = {0, 0, kCts, kCts, kCts | kDsr},
                 .edges = {{kOn, 3, 5, 1, kCts}, {kOn, 6, 8, 3, kDsr}},
                 .passes = 3,
                 .stillAwaited = {kCts | kDsr, kDsr, kDsr}},
        // 3 (RI, stop 4), 5, 6 (CTS, stop 7), 8 (DSR, stop 9)
        EdgesRow{.name = "ThreeAtDifferentQueries",
                 .inputs = {kCts, kDsr, kRing},
                 .statuses = {0, kRing, kRing, kRing | kCts, kRing | kCts | kDsr},
                 .edges = {{kOn, 5, 7, 2, kCts}, {kOn, 6, 9, 3, kDsr}, {kOn, 1, 4, 0, kRing}},
                 .passes = 3,
                 .stillAwaited = {kCts | kDsr, kCts | kDsr, kDsr}},
        // 3, 4 (DSR, stop 5), 6, 7 (DCD, stop 8), 9 (CTS, stop 10), 11 (RI, stop 12)
        EdgesRow{.name = "FourAtDifferentQueries",
                 .inputs = {kCts, kDsr, kRing, kDcd},
                 .statuses = {0, 0, kDsr, kDsr, kDsr | kDcd, kDsr | kDcd | kCts,
                              kDsr | kDcd | kCts | kRing},
                 .edges = {{kOn, 7, 10, 4, kCts},
                           {kOn, 3, 5, 1, kDsr},
                           {kOn, 9, 12, 5, kRing},
                           {kOn, 6, 8, 3, kDcd}},
                 .passes = 5,
                 .stillAwaited = {kCts | kDsr | kRing | kDcd, kCts | kRing | kDcd,
                                  kCts | kRing | kDcd, kCts | kRing, kRing}},
        // 3, 4 (CTS and DSR, one stop 5), 6 (RI, stop 7)
        EdgesRow{.name = "TwoInOnePass",
                 .inputs = {kCts, kDsr, kRing},
                 .statuses = {0, 0, kCts | kDsr, kCts | kDsr | kRing},
                 .edges = {{kOn, 3, 5, 1, kCts}, {kOn, 3, 5, 1, kDsr}, {kOn, 4, 7, 2, kRing}},
                 .passes = 2,
                 .stillAwaited = {kCts | kDsr | kRing, kRing}},
        // DSR (and RI, not awaited) on at the warm-up query: only CTS is awaited; 3, 4 (stop 5)
        EdgesRow{.name = "OneOnBeforeTheRaise",
                 .inputs = {kCts, kDsr},
                 .statuses = {kDsr | kRing, kDsr, kDsr | kCts},
                 .edges = {{kOn, 3, 5, 1, kCts}, {kBefore, 0, 0, 0, kDsr}},
                 .passes = 1,
                 .stillAwaited = {kCts}},
        // a mask's input is the first of its bits to come on: 3 (DSR, stop 4), 5 (RI, stop 6)
        EdgesRow{.name = "AMaskIsTheFirstOfItsInputs",
                 .inputs = {kCts | kDsr, kRing},
                 .statuses = {0, kDsr, kDsr | kRing},
                 .edges = {{kOn, 1, 4, 0, kDsr}, {kOn, 3, 6, 1, kRing}},
                 .passes = 1,
                 .stillAwaited = {kRing}},
        // DSR never comes on: 3, 4 (CTS, stop 5), 6, 7, and the host gives up after the fourth
        EdgesRow{.name = "GivingUpKeepsTheEdgesThatCame",
                 .inputs = {kCts, kDsr},
                 .statuses = {0, 0, kCts},
                 .giveUpWhenAwaiting = 4,
                 .why = ChargeEdgesEnd::Why::kGaveUp,
                 .edges = {{kOn, 3, 5, 1, kCts}, {kNotReached, 7, 0, 4, 0}},
                 .passes = 3,
                 .stillAwaited = {kCts | kDsr, kDsr, kDsr, kDsr}},
        EdgesRow{.name = "AStopWhenQuietKeepsTheEdgesBeforeIt",
                 .inputs = {kCts, kDsr},
                 .statuses = {0, 0, kCts},
                 .stopWhenQuiet = 3,
                 .why = ChargeEdgesEnd::Why::kStopped,
                 .edges = {{kOn, 3, 5, 1, kCts}, {kNotReached, 6, 0, 3, 0}},
                 .passes = 2,
                 .stillAwaited = {kCts | kDsr, kDsr, kDsr}},
        // the stop after the third query (mark 6) drops it
        EdgesRow{.name = "AStopAfterAQueryDropsThatQuery",
                 .inputs = {kCts, kDsr},
                 .statuses = {0, 0, kCts, kCts | kDsr},
                 .stopAfterQuery = 3,
                 .why = ChargeEdgesEnd::Why::kStopped,
                 .edges = {{kOn, 3, 5, 1, kCts}, {kNotReached, 4, 0, 2, 0}},
                 .passes = 2,
                 .stillAwaited = {kCts | kDsr, kDsr}},
        // 3 (CTS, stop 4), 5 restarts: mark 6, start 7; 8 (DSR, stop 9), 10 (CTS, stop 11)
        EdgesRow{.name = "ARestartBeginsEveryInputAnew",
                 .inputs = {kCts, kDsr},
                 .statuses = {0, kCts, 0, 0, kDsr, kCts | kDsr},
                 .restartAfterQuery = 2,
                 .raiseMark = 6,
                 .start = 7,
                 .edges = {{kOn, 8, 11, 1, kCts}, {kOn, 6, 9, 0, kDsr}},
                 .passes = 1,
                 .stillAwaited = {kDsr, kCts}}),
    [](const testing::TestParamInfo<EdgesRow>& row) { return row.param.name; });

TEST_F(ChargeWaitTest, InputsAllOnBeforeTheRaiseLeaveDtrLow) {
  plan.statuses = {MS_CTS_ON | MS_DSR_ON};
  const ChargeEdgesEnd end = WaitEach({MS_CTS_ON, MS_DSR_ON});
  EXPECT_EQ(end.why, ChargeEdgesEnd::Why::kEveryInputOn);
  EXPECT_EQ(end.inputsBeforeRaise, MS_CTS_ON | MS_DSR_ON);
  for (const InputEdge& input : end.inputs) {
    EXPECT_EQ(input.reached, InputEdge::Reached::kOnBeforeRaise);
  }
  EXPECT_EQ(plan.calls, (std::vector<std::string>{"query", "lower"}));
  EXPECT_TRUE(host.steps.empty());
}

// A host that hands edges on before the wait ends sees, at each step after a query, what the wait
// holds until then: an input reached with its final stamps, the others still off, and the
// passes so far.
class HandingHost final : public ChargeWaitHost {
 public:
  std::uint64_t Stamp() override { return ++counter; }
  std::uint64_t Mark() override { return ++counter; }
  std::int64_t SteadyNanoseconds() override { return static_cast<std::int64_t>(counter) * 1000; }
  AwaitStep AwaitingWith(const ChargeStamps&, std::uint32_t, const ChargeEdgesEnd& sofar) override {
    seen.push_back({sofar.inputs[0].reached, sofar.inputs[0].stamps.stop, sofar.inputs[1].reached,
                    sofar.passes.Passes()});
    return AwaitStep::kGoOn;
  }
  struct Seen {
    InputEdge::Reached cts;
    std::uint64_t ctsStop;
    InputEdge::Reached dsr;
    std::uint32_t passes;
  };
  std::uint64_t counter = 0;
  std::vector<Seen> seen;
};

TEST_F(ChargeWaitTest, EachStepSeesTheEdgesSoFar) {
  plan.statuses = {0, 0, MS_CTS_ON, MS_CTS_ON, MS_CTS_ON | MS_DSR_ON};
  HandingHost handing;
  const ChargeEdgesEnd end = WaitForCharges(port_, handle_, {MS_CTS_ON, MS_DSR_ON}, handing);
  ASSERT_EQ(end.why, ChargeEdgesEnd::Why::kEveryInputOn);
  ASSERT_EQ(handing.seen.size(), 3u);  // after the queries that left DSR off
  EXPECT_EQ(handing.seen[0].cts, kNotReached);
  EXPECT_EQ(handing.seen[0].passes, 0u);
  for (std::size_t i = 1; i < handing.seen.size(); ++i) {
    EXPECT_EQ(handing.seen[i].cts, kOn);
    EXPECT_EQ(handing.seen[i].ctsStop, end.inputs[0].stamps.stop) << "its final stop stamp";
    EXPECT_EQ(handing.seen[i].dsr, kNotReached);
    EXPECT_EQ(handing.seen[i].passes, i);
  }
}

// The edges kept after giving up belong to a charge that must end with a discharged probe.
TEST_F(ChargeWaitTest, GivingUpWithADtrThatStaysHighIsALoss) {
  plan.statuses = {0, MS_CTS_ON};
  plan.lowerError = EIO;
  host.giveUpWhenAwaiting = 2;
  const ChargeEdgesEnd end = WaitEach({MS_CTS_ON, MS_DSR_ON});
  EXPECT_EQ(end.why, ChargeEdgesEnd::Why::kLost);
  EXPECT_EQ(end.failure, "Lost planned: Input/output error");
  EXPECT_EQ(end.inputs[0].reached, InputEdge::Reached::kOn);
}

// For one mask, both waits take the same stamps, passes and steps, and make the same calls.
struct OneMaskRow {
  const char* name;
  std::deque<std::uint32_t> statuses;
  std::uint32_t awaited;
  int restartAfterQuery;
  int stopWhenQuiet;
};

void PrintTo(const OneMaskRow& row, std::ostream* os) {
  *os << row.name;
}

class ChargeWaitOneMaskTest : public ChargeWaitTest,
                              public testing::WithParamInterface<OneMaskRow> {};

TEST_P(ChargeWaitOneMaskTest, BothWaitsTakeTheSameStamps) {
  const OneMaskRow& row = GetParam();
  const auto script = [&] {
    plan = ProbePlan{};
    plan.statuses = row.statuses;
    host = CountingHost{};
    host.restartAfterQuery = row.restartAfterQuery;
    host.stopWhenQuiet = row.stopWhenQuiet;
  };
  script();
  const ChargeWaitEnd one = Wait(row.awaited);
  const std::vector<std::string> oneCalls = plan.calls;
  const std::vector<std::string> oneSteps = host.steps;
  script();
  const ChargeEdgesEnd each = WaitEach({row.awaited});
  ASSERT_EQ(each.inputs.size(), 1u);
  const InputEdge& input = each.inputs[0];
  EXPECT_EQ(input.reached == InputEdge::Reached::kOn, one.why == ChargeWaitEnd::Why::kInputOn);
  EXPECT_EQ(input.stamps.raiseMark, one.stamps.raiseMark);
  EXPECT_EQ(input.stamps.start, one.stamps.start);
  EXPECT_EQ(input.stamps.lastQuietMark, one.stamps.lastQuietMark);
  EXPECT_EQ(input.stamps.stop, one.stamps.stop);
  EXPECT_EQ(input.stamps.startNanoseconds, one.stamps.startNanoseconds);
  EXPECT_EQ(input.stamps.stopNanoseconds, one.stamps.stopNanoseconds);
  EXPECT_EQ(input.quietQueries, one.quietQueries);
  EXPECT_EQ(input.inputsOn, one.inputsOn);
  EXPECT_EQ(each.inputsBeforeRaise, one.inputsBeforeRaise);
  EXPECT_EQ(each.passes.Passes(), one.passes.Passes());
  EXPECT_EQ(each.passes.MedianCounts(), one.passes.MedianCounts());
  EXPECT_EQ(plan.calls, oneCalls);
  EXPECT_EQ(host.steps, oneSteps);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, ChargeWaitOneMaskTest,
    testing::Values(OneMaskRow{"ThirdQuery", {0, 0, 0, MS_CTS_ON}, kAnyModemInput, -1, -1},
                    OneMaskRow{"FirstQuery", {0, MS_DSR_ON}, kAnyModemInput, -1, -1},
                    OneMaskRow{"OutsideTheMask",
                               {0, MS_CTS_ON, MS_CTS_ON | MS_RLSD_ON},
                               MS_RLSD_ON | MS_RING_ON,
                               -1,
                               -1},
                    OneMaskRow{"OthersOnBeforeTheRaise",
                               {MS_DSR_ON | MS_RING_ON, MS_DSR_ON, MS_DSR_ON | MS_CTS_ON},
                               MS_CTS_ON,
                               -1,
                               -1},
                    OneMaskRow{
                        "Restart", {0, 0, 0, MS_CTS_ON, 0, 0, 0, MS_CTS_ON}, kAnyModemInput, 3, -1},
                    OneMaskRow{"StopWhenQuiet", {0}, kAnyModemInput, -1, 3}),
    [](const testing::TestParamInfo<OneMaskRow>& row) { return row.param.name; });

TEST(ChargeWaitNoPort, WaitForChargesSaysNoPortIsOpenWithTheCallersHint) {
  SensorPort port({}, "Click Open COM1 or Open COM2 first");
  CountingHost host;
  const ChargeEdgesEnd end = WaitForCharges(port, 0, {MS_CTS_ON, MS_DSR_ON}, host);
  EXPECT_EQ(end.why, ChargeEdgesEnd::Why::kLost);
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
