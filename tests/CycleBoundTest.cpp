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
