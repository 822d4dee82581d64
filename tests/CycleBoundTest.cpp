// The one judging rule with a cached status period: half a period in the bound and the limit
// and the charge taken half a period before its stop stamp; and, for every simulated adapter
// family, that a shown cycle's charge lies within its bound of the probe's true charge.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "measurement/ChargeWait.h"
#include "measurement/CycleBound.h"
#include "platform/SimulatedProbe.h"
#include "testsupport/SimulatedCycles.h"

namespace {

// A counter of 100 MHz: 100 counts a microsecond.
constexpr double kMHz = 100.0;

ChargeStamps Stamps(std::uint64_t raiseMark, std::uint64_t start, std::uint64_t lastQuiet,
                    std::uint64_t stop) {
  ChargeStamps stamps{raiseMark, start, lastQuiet, stop, 0, 0};
  stamps.startNanoseconds = static_cast<std::int64_t>(start * 10);
  stamps.stopNanoseconds = static_cast<std::int64_t>(stop * 10);
  return stamps;
}

struct JudgeCase {
  const char* name;
  ChargeStamps stamps;
  std::uint64_t periodCounts;
  double charge;  // µs
  double bound;   // µs
  double limit;   // µs
  bool shown;
};

void PrintTo(const JudgeCase& c, std::ostream* os) {
  *os << c.name << " (period " << c.periodCounts << " counts)";
}

class JudgeChargeTest : public testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeChargeTest, AddsHalfThePeriodToBoundAndLimitAndCentresTheCharge) {
  const JudgeCase& c = GetParam();
  PassHistogram passes;
  PassHistogram raises;
  const CycleReport report = JudgeCharge(c.stamps, passes, raises, kMHz, c.periodCounts);
  EXPECT_DOUBLE_EQ(report.boundMicroseconds, c.bound);
  EXPECT_DOUBLE_EQ(report.limitMicroseconds, c.limit);
  EXPECT_EQ(report.shown, c.shown);
  EXPECT_DOUBLE_EQ(ChargeMicroseconds(c.stamps, kMHz, c.periodCounts), c.charge);
  EXPECT_EQ(raises.Passes(), 1u) << "the raise is kept whatever the period";
}

// Raise 1 µs (100 counts), charge 10 ms, final pass 2 µs: a 3 µs bound, the least limit of
// 20 µs. A 1 ms period (100,000 counts) adds 500 µs to both and takes 500 µs off the charge; a
// final pass of 30 µs stays disturbed however long the period.
INSTANTIATE_TEST_SUITE_P(
    Cycles, JudgeChargeTest,
    testing::Values(JudgeCase{"DirectPort", Stamps(0, 100, 1'000'000, 1'000'200), 0, 10'001.0, 3.0,
                              20.0, true},
                    JudgeCase{"CachedOneMillisecond", Stamps(0, 100, 1'000'000, 1'000'200), 100'000,
                              9'501.0, 503.0, 520.0, true},
                    JudgeCase{"CachedOddPeriod", Stamps(0, 100, 1'000'000, 1'000'200), 12'345,
                              9'939.275, 64.725, 81.725, true},
                    JudgeCase{"DisturbedDirect", Stamps(0, 100, 997'200, 1'000'200), 0, 10'001.0,
                              31.0, 20.0, false},
                    JudgeCase{"DisturbedCached", Stamps(0, 100, 997'200, 1'000'200), 100'000,
                              9'501.0, 531.0, 520.0, false}),
    [](const testing::TestParamInfo<JudgeCase>& row) { return row.param.name; });

// Three probes on one charge (raise 1 µs): the second's edge fell into a 30 µs pause, so it
// alone is measured again. Each is judged against the earlier cycles' raises, and the charge's
// raise is counted once; JudgeCharge is the same judgement with that raise added.
TEST(JudgeEdge, JudgesEachEdgeOfOneChargeAloneAndCountsItsRaiseOnce) {
  PassHistogram passes;
  PassHistogram raises;
  for (int cycle = 0; cycle < 3; ++cycle) {
    raises.Add(100);
  }
  struct Edge {
    ChargeStamps stamps;
    double bound;  // µs
    bool shown;
  };
  const Edge edges[] = {{Stamps(0, 100, 1'000'000, 1'000'200), 3.0, true},
                        {Stamps(0, 100, 1'497'200, 1'500'200), 31.0, false},
                        {Stamps(0, 100, 2'000'000, 2'000'100), 2.0, true}};
  for (const Edge& edge : edges) {
    const CycleReport report = JudgeEdge(edge.stamps, passes, raises, kMHz);
    EXPECT_DOUBLE_EQ(report.boundMicroseconds, edge.bound);
    EXPECT_DOUBLE_EQ(report.limitMicroseconds, 20.0);
    EXPECT_EQ(report.shown, edge.shown);
    PassHistogram judged = raises;
    const CycleReport charge = JudgeCharge(edge.stamps, passes, judged, kMHz);
    EXPECT_DOUBLE_EQ(charge.boundMicroseconds, report.boundMicroseconds);
    EXPECT_DOUBLE_EQ(charge.limitMicroseconds, report.limitMicroseconds);
    EXPECT_EQ(charge.shown, report.shown);
    EXPECT_EQ(judged.Passes(), 4u);
  }
  EXPECT_EQ(raises.Passes(), 3u);
  AddRaise(edges[0].stamps, raises);
  EXPECT_EQ(raises.Passes(), 4u);
  EXPECT_EQ(raises.MedianCounts(), 111u) << "100 counts, read at its bucket's upper edge";
}

// ---- The window's limit in degrees ----

TEST(DegreesPerMicrosecond, IsTheSlopeOfTheLawAtTheCharge) {
  // 300 °C, 150 °C, 21 °C and -20 °C with the default coefficients.
  for (const double t : {191.8, 1664.0, 96'000.0, 1'070'000.0}) {
    const double ln = std::log(t);
    EXPECT_DOUBLE_EQ(DegreesPerMicrosecond(2707.0, t), 2707.0 / (t * ln * ln)) << t;
    EXPECT_DOUBLE_EQ(DegreesPerMicrosecond(-2707.0, t), DegreesPerMicrosecond(2707.0, t)) << t;
  }
  EXPECT_NEAR(DegreesPerMicrosecond(2707.0, 191.8), 0.511, 0.001);
  EXPECT_EQ(DegreesPerMicrosecond(2707.0, 1.0), HUGE_VAL) << "ln t = 0";
  EXPECT_EQ(DegreesPerMicrosecond(0.0, 1.0), HUGE_VAL);
  EXPECT_EQ(DegreesPerMicrosecond(2707.0, 0.0), HUGE_VAL);
  EXPECT_EQ(DegreesPerMicrosecond(2707.0, -5.0), HUGE_VAL);
  EXPECT_EQ(DegreesPerMicrosecond(NAN, 191.8), 0.0) << "no slope known";
  EXPECT_EQ(DegreesPerMicrosecond(HUGE_VAL, 191.8), 0.0);
}

// A port's passes, `count` of `counts` each.
PassHistogram Passes(int count, std::uint64_t counts) {
  PassHistogram passes;
  for (int i = 0; i < count; ++i) {
    passes.Add(counts);
  }
  return passes;
}

struct DegreesCase {
  const char* name;
  int earlierPasses;  // of 2 µs each, from the port's earlier cycles
  PassHistogram wait;
  double slope;  // °C a µs
  std::uint64_t raiseCounts;
  std::uint64_t lastPassCounts;  // from the last quiet mark to the stop stamp
  double limit;                  // µs
  bool shown;
  bool shownByTheWaitsOwnMedian;  // JudgeCharge's verdict on the same cycle
};

void PrintTo(const DegreesCase& c, std::ostream* os) {
  *os << c.name;
}

class JudgeInDegrees : public testing::TestWithParam<DegreesCase> {};

// A 100 MHz counter. Two passes of 2 µs read at the bucket's upper edge, 2.23 µs: three of them
// are 6.69 µs.
TEST_P(JudgeInDegrees, HoldsTheErrorInDegreesAndIsNotWidenedByTheWindowsOwnWork) {
  const DegreesCase& c = GetParam();
  PortCycles port;
  port.passes = Passes(c.earlierPasses, 200);
  const std::uint64_t start = 1'000 + c.raiseCounts;
  const std::uint64_t stop = start + 19'180;  // a charge of 191.8 µs
  const ChargeStamps stamps = Stamps(1'000, start, stop - c.lastPassCounts, stop);
  PassHistogram raises;
  const CycleReport old = JudgeCharge(stamps, c.wait, raises, kMHz);
  EXPECT_EQ(old.shown, c.shownByTheWaitsOwnMedian) << "limit " << old.limitMicroseconds;

  const CycleReport report = JudgeChargeInDegrees(stamps, c.wait, port, kMHz, c.slope);
  EXPECT_DOUBLE_EQ(report.boundMicroseconds,
                   static_cast<double>(c.raiseCounts + c.lastPassCounts) / kMHz);
  EXPECT_NEAR(report.limitMicroseconds, c.limit, 0.005);
  EXPECT_EQ(report.shown, c.shown);
  EXPECT_EQ(port.passes.Passes(), static_cast<std::uint32_t>(c.earlierPasses) + c.wait.Passes())
      << "the wait's passes are the port's now";
  EXPECT_EQ(port.raises.Passes(), 1u);
}

constexpr double k300 = 0.5107;   // °C a µs at 191.8 µs: 0.01 °C are 0.0196 µs
constexpr double k150 = 0.02958;  // at 1.66 ms: 0.01 °C are 0.338 µs
constexpr double k21 = 0.000214;  // at 96 ms: 0.01 °C are 46.7 µs, more than the 20
INSTANTIATE_TEST_SUITE_P(
    Cycles, JudgeInDegrees,
    testing::Values(
        // An undisturbed cycle: a 1 µs raise and two 2 µs passes; the wait can do no better.
        DegreesCase{"UndisturbedAt300", 80, Passes(80, 200), k300, 100, 400, 6.69, true, true},
        // The log's tick and its repaint in the wait's only pass: 250 µs late.
        DegreesCase{"TheLogInTheOnlyPassAt300", 80, Passes(1, 25'000), k300, 100, 25'050, 6.69,
                    false, true},
        // The repaint after Start in the first cycle's only pass: nothing learnt yet, so 0.01 °C.
        DegreesCase{"FirstCycleAfterStartAt300", 0, Passes(1, 25'000), k300, 100, 25'050, 0.02,
                    false, true},
        // 15 µs late: within the old 20 µs, 7.7 °C at 300 °C.
        DegreesCase{"FifteenMicrosecondsAt300", 80, Passes(80, 200), k300, 100, 1'500, 6.69, false,
                    true},
        DegreesCase{"UndisturbedAt150", 80, Passes(80, 200), k150, 100, 400, 6.69, true, true},
        DegreesCase{"NineMicrosecondsAt150", 80, Passes(80, 200), k150, 100, 900, 6.69, false,
                    true},
        // Where 0.01 °C are more than 20 µs, the 20 µs hold as before.
        DegreesCase{"FifteenMicrosecondsAt21", 80, Passes(80, 200), k21, 100, 1'400, 20.0, true,
                    true},
        DegreesCase{"ThirtyMicrosecondsAt21", 80, Passes(80, 200), k21, 100, 2'900, 20.0, false,
                    false},
        // An A that is no number: no slope, the 20 µs.
        DegreesCase{"NoSlopeKnown", 80, Passes(80, 200), 0.0, 100, 1'400, 20.0, true, true},
        // A port whose every query takes a millisecond: three such passes (1.15 ms at the bucket's
        // edge), as before.
        DegreesCase{"SlowPortAt300", 0, Passes(20, 100'000), k300, 100, 19'000, 3'440.61, true,
                    true}),
    [](const testing::TestParamInfo<DegreesCase>& row) { return row.param.name; });

// The port's passes are kept for days: past 2^30 the older half their weight, the median stays.
TEST(PassHistogram, AddsAnotherAndHalvesItselfPastTwoToTheThirty) {
  PassHistogram fast = Passes(3, 200);
  PassHistogram slow = Passes(2, 25'000);
  fast.Add(slow);
  EXPECT_EQ(fast.Passes(), 5u);
  EXPECT_EQ(fast.MedianCounts(), 223u);
  PassHistogram many = Passes(1, 200);
  for (int i = 0; i < 30; ++i) {
    const PassHistogram copy = many;
    many.Add(copy);
  }
  EXPECT_EQ(many.Passes(), 1u << 30);
  many.Add(Passes(1, 25'000));
  EXPECT_EQ(many.Passes(), (1u << 29) + 1) << "halved first";
  EXPECT_EQ(many.MedianCounts(), 223u);
}

// Every simulated family, a 2 ms charge (141 °C), 1,000 shown cycles: each within its bound of
// the probe's true charge. A cached status is up to a period late; without the period in the
// bound, most of its cycles would be off by more than their bound.
struct FamilyCase {
  const char* name;
  const char* device;
  double leastBound;  // µs: what the family alone adds
};

void PrintTo(const FamilyCase& c, std::ostream* os) {
  *os << c.name << " (" << c.device << ")";
}

class ShownCycleBoundTest : public testing::TestWithParam<FamilyCase> {};

TEST_P(ShownCycleBoundTest, HoldsTheTrueChargeWithinTheBoundOfEveryShownCycle) {
  const FamilyCase& c = GetParam();
  constexpr std::size_t kShown = 1000;
  constexpr double kRounding = 1e-6;  // µs
  // A loaded machine disturbs many cycles; they are measured again, as the loops do.
  const TrueCycles run = MeasureSimulatedCycles(c.device, kShown, 20 * kShown);
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  ASSERT_EQ(run.shown, kShown) << "of " << run.cycles.size() << " cycles";
  std::size_t outside = 0;
  double worst = 0.0;
  for (const TrueCycle& cycle : run.cycles) {
    if (!cycle.shown) {
      continue;
    }
    const double error = std::abs(cycle.chargeMicroseconds - cycle.trueMicroseconds);
    worst = std::max(worst, error - cycle.boundMicroseconds);
    // The stamps are whole nanoseconds; the three figures are rounded each on its own.
    outside += error > cycle.boundMicroseconds + kRounding ? 1 : 0;
    ASSERT_GE(cycle.boundMicroseconds, c.leastBound);
  }
  EXPECT_EQ(outside, 0u) << "the farthest lay " << worst << " µs beyond its bound";
}

INSTANTIATE_TEST_SUITE_P(
    Families, ShownCycleBoundTest,
    testing::Values(FamilyCase{"Direct", "sim:141,steady", 0.0},
                    FamilyCase{"CachedOneMillisecond", "sim:141,steady,usb=cached:1", 500.0},
                    FamilyCase{"AskingOneMillisecond", "sim:141,steady,usb=query:1", 0.0}),
    [](const testing::TestParamInfo<FamilyCase>& row) { return row.param.name; });

}  // namespace
