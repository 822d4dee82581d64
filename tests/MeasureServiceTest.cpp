// The headless measurement on a world of its own: one steady clock that passes only where the
// test says (each stamp and status query costs a little, each sleep jumps to its deadline), a
// probe that charges by that clock, and a record file in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "clock/TimeStampCounter.h"
#include "measurement/MeasurementCycle.h"
#include "platform/ProbeDevice.h"
#include "rtl/PointDecimal.h"
#include "service/MeasureService.h"
#include "service/MeasureSummary.h"
#include "tests/PtyFixture.h"

namespace {

constexpr std::int64_t kMillisecond = 1'000'000;

// The world's clock and the probe's state, shared by the environment, the probe and the test.
struct World {
  std::int64_t now = 1'000 * kMillisecond;  // steady nanoseconds
  std::int64_t stampCost = 1'000;
  std::int64_t queryCost = 2'000;
  std::uint64_t stamps = 0;
  std::map<std::uint64_t, std::int64_t> pauseBeforeStamp;  // stamp number -> a pause before it

  std::int64_t chargeNanoseconds = 95 * kMillisecond;  // negative: never answers
  bool failing = false;                                // every device call fails with EIO
  int opensToRefuse = 0;                               // opens that fail with ENOENT first
  std::vector<std::string> opened;                     // every device an open was asked for
  bool dtr = false;
  int openDevices = 0;
  std::vector<std::int64_t> chargeStarts;                    // when DTR rose, for each cycle
  std::map<std::size_t, std::int64_t> chargeFromCycle;       // cycle number (from 1) -> new charge
  std::map<std::size_t, std::function<void()>> beforeCycle;  // run when that cycle's DTR rises
  std::size_t failFromCycle = 0;           // the device fails from the status reads of that cycle
  int opensToRefuseAfterLoss = 0;          // once failed, the opens that fail before one works
  std::size_t pauseAtNextStopOfCycle = 0;  // that cycle's edge is seen after a pause
  std::int64_t pauseNanoseconds = 0;
  PortFamily family;  // what the probe reports at open
  // With a period, a status query reads the line as it was at the last packet, one every
  // period from `packetPhase` on.
  std::int64_t statusPeriod = 0;
  std::int64_t packetPhase = 0;
  // A probe on each of these inputs instead of the one on CTS: input -> its charge (negative:
  // never answers); and inputs that read on whatever DTR does.
  std::map<std::uint32_t, std::int64_t> inputCharges;
  std::uint32_t alwaysOn = 0;
  std::uint32_t pausedInput = 0;  // with inputCharges: the input whose edge the pause follows
  std::uint64_t queries = 0;
};

class WorldProbe final : public ProbeDevice {
 public:
  // A device opened anew has DTR low and works.
  explicit WorldProbe(World& world) : world_(world) {
    ++world_.openDevices;
    world_.dtr = false;
    world_.failing = false;
  }
  ~WorldProbe() override { --world_.openDevices; }
  PortFamily Family() const override { return world_.family; }
  int SetDtr(bool high) override {
    if (world_.failing) {
      return EIO;
    }
    if (high && !world_.dtr) {
      start_ = world_.now;
      world_.chargeStarts.push_back(world_.now);
      const std::size_t cycle = world_.chargeStarts.size();
      if (const auto charge = world_.chargeFromCycle.find(cycle);
          charge != world_.chargeFromCycle.end()) {
        world_.chargeNanoseconds = charge->second;
      }
      if (const auto hook = world_.beforeCycle.find(cycle); hook != world_.beforeCycle.end()) {
        hook->second();
      }
      if (cycle == world_.failFromCycle) {
        world_.failing = true;
        world_.opensToRefuse = world_.opensToRefuseAfterLoss;
      }
    }
    world_.dtr = high;
    return 0;
  }
  int ReadModemStatus(std::uint32_t& lines) override {
    world_.now += world_.queryCost;
    ++world_.queries;
    if (world_.failing) {
      return EIO;
    }
    if (!world_.inputCharges.empty()) {
      lines = world_.alwaysOn;
      for (const auto& [input, charge] : world_.inputCharges) {
        if (world_.dtr && charge >= 0 && world_.now - start_ >= charge) {
          if ((lines & input) == 0 && world_.chargeStarts.size() == world_.pauseAtNextStopOfCycle &&
              input == world_.pausedInput) {
            world_.now += world_.pauseNanoseconds;  // a pause between this query and its stop
            world_.pauseAtNextStopOfCycle = 0;
          }
          lines |= input;
        }
      }
      return 0;
    }
    std::int64_t seen = world_.now;
    if (world_.statusPeriod > 0) {
      seen -= (world_.now - world_.packetPhase) % world_.statusPeriod;
    }
    const bool charged =
        world_.dtr && world_.chargeNanoseconds >= 0 && seen - start_ >= world_.chargeNanoseconds;
    if (charged && world_.chargeStarts.size() == world_.pauseAtNextStopOfCycle) {
      // The machine paused between this query and the stop stamp.
      world_.now += world_.pauseNanoseconds;
      world_.pauseAtNextStopOfCycle = 0;
    }
    lines = charged ? MS_CTS_ON : 0;
    return 0;
  }

 private:
  World& world_;
  std::int64_t start_ = 0;
};

// Counts at 500 a microsecond, as ClockMHz is after this world's calibration.
class WorldEnvironment final : public MeasureEnvironment {
 public:
  explicit WorldEnvironment(World& world) : world_(world) {}

  std::uint64_t Stamp() override {
    ++world_.stamps;
    if (const auto pause = world_.pauseBeforeStamp.find(world_.stamps);
        pause != world_.pauseBeforeStamp.end()) {
      world_.now += pause->second;
    }
    world_.now += world_.stampCost;
    return static_cast<std::uint64_t>(world_.now / 2);
  }
  std::int64_t SteadyNanoseconds() override { return world_.now; }
  std::int64_t UnixMilliseconds() override { return 1'797'400'000'000 + world_.now / kMillisecond; }
  bool SleepUntil(std::int64_t deadline) override {
    sleeps.push_back({world_.now, deadline});
    if (static_cast<int>(sleeps.size()) == stopAtSleep || world_.now >= stopAt) {
      stop = true;
    }
    if (stop) {
      return false;
    }
    const std::int64_t length = deadline - world_.now;
    world_.now = std::max(world_.now, deadline) + (oversleep ? oversleep(sleeps.size()) : 0);
    if (length > 10 * kMillisecond && length < 200 * kMillisecond) {
      world_.now += wakeLate;  // a sleep before an edge, not a rest or the cadence's
    }
    if (static_cast<int>(sleeps.size()) == reopenAtSleep) {
      reopen = true;
    }
    return true;
  }
  bool StopRequested() override {
    if (world_.now >= stopAt) {
      stop = true;
    }
    ++stopChecks;
    if (stopChecks == stopAtCheck) {
      stop = true;
    }
    return stop;
  }
  bool TakeReopenRequest() override { return std::exchange(reopen, false); }
  bool Calibrate() override {
    ClockMHz = 500.0;
    return !stop;
  }
  int RaisePriority() override {
    ++priorityRaises;
    return refusePriority ? EPERM : 0;
  }
  void RestorePriority() override { ++priorityRestores; }
  void Report(const std::string& line) override { reports.push_back(line); }
  Result<std::thread> StartThread(std::function<void()> work) override {
    if (threadsToStart == 0) {
      return Failure{"Resource temporarily unavailable"};
    }
    --threadsToStart;
    return MeasureEnvironment::StartThread(std::move(work));
  }
  void Ready() override { notices.push_back({"ready", world_.now}); }
  std::size_t EnlistThread() override { return enlisted++; }
  void Alive(std::size_t thread) override { alives.push_back({thread, world_.now}); }
  void LeaveThread(std::size_t thread) override { left.push_back(thread); }
  std::int64_t AliveEveryNanoseconds() override { return aliveEvery; }
  void Status(const std::string& line) override {
    notices.push_back({"status " + line, world_.now});
  }
  void Stopping() override { notices.push_back({"stopping", world_.now}); }

  struct Notice {
    std::string what;  // "ready", "status LINE", "stopping"
    std::int64_t at;
  };
  struct AliveSaid {
    std::size_t thread;
    std::int64_t at;
  };
  std::vector<Notice> notices;
  std::vector<AliveSaid> alives;
  std::vector<std::size_t> left;
  std::size_t enlisted = 0;
  std::int64_t aliveEvery = 0;

  struct Sleep {
    std::int64_t from;
    std::int64_t until;
  };
  std::vector<Sleep> sleeps;
  std::vector<std::string> reports;
  bool stop = false;
  bool reopen = false;
  std::int64_t wakeLate = 0;        // how late a sleep shorter than the rest returns
  int stopAtSleep = -1;             // the sleep (counted from 1) during which a stop arrives
  int threadsToStart = -1;          // threads started before StartThread fails; -1: never fails
  std::int64_t stopAt = INT64_MAX;  // the steady time from which a stop has come
  int reopenAtSleep = -1;           // the sleep after which a SIGHUP has come
  long stopChecks = 0;
  long stopAtCheck = -1;
  bool refusePriority = false;
  int priorityRaises = 0;
  int priorityRestores = 0;
  std::function<std::int64_t(std::size_t)> oversleep;  // sleep number -> how late it wakes

 private:
  World& world_;
};

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

int Count(const std::vector<std::string>& reports, const std::string& part) {
  int count = 0;
  for (const std::string& line : reports) {
    count += line.find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

class MeasureRunTest : public testing::Test {
 protected:
  MeasureRunTest()
      : port_([this](const std::string& device) {
          world.opened.push_back(device);
          if (world.opensToRefuse > 0) {
            --world.opensToRefuse;
            return DeviceOpenResult(nullptr, ENOENT);
          }
          return DeviceOpenResult(std::make_unique<WorldProbe>(world), 0);
        }) {
    options.port = "probe:1";
    options.output = dir_.Path() + "/readings.csv";
  }
  ~MeasureRunTest() override { ClockMHz = 500.0; }

  MeasureRun Go() { return RunMeasure(options, port_, env); }
  std::vector<std::string> Samples() {
    std::vector<std::string> lines = Lines(options.output);
    if (!lines.empty() && lines.front() == kCsvHeader) {
      lines.erase(lines.begin());
    }
    return lines;
  }

  World world;
  WorldEnvironment env{world};
  MeasureOptions options;
  TemporaryDirectory dir_;
  SensorPort port_;
};

// The charge time column of a CSV sample.
double ChargeOf(const std::string& line) {
  std::stringstream fields(line);
  std::string field;
  std::getline(fields, field, ',');
  std::getline(fields, field, ',');
  std::getline(fields, field, ',');
  return std::stod(field);
}

TEST_F(MeasureRunTest, WritesTheCountOfSamplesAndLeavesThePortClosedWithDtrLow) {
  options.count = 3;
  const MeasureRun run = Go();
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> lines = Lines(options.output);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kCsvHeader);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("2026-12-16T")) << lines[i];
    EXPECT_NEAR(ChargeOf(lines[i]), 95'000.0, 5.0) << lines[i];
  }
  EXPECT_EQ(run.shown, 3u);
  EXPECT_EQ(run.written, 3u);
  EXPECT_FALSE(world.dtr);
  EXPECT_EQ(world.openDevices, 0);
  EXPECT_EQ(env.reports.front(), "vintrel measure: calibrating the clock (about a second)");
}

// A temperature from the run's own A and B, as the window computes it from its edits.
TEST_F(MeasureRunTest, ConvertsWithTheGivenCoefficients) {
  options.count = 1;
  options.a = 3000.0;
  options.b = -250.0;
  options.format = RecordFormat::kJsonLines;
  options.output = dir_.Path() + "/readings.jsonl";
  const MeasureRun run = Go();
  ASSERT_EQ(run.charges.size(), 1u);
  EXPECT_DOUBLE_EQ(run.temperatures[0], TemperatureFromCharge(run.charges[0], 3000.0, -250.0));
  const std::vector<std::string> lines = Lines(options.output);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("{\"time\":")) << lines[0];
}

// An offset trims every temperature written and kept, and leaves the charge times alone, so a
// summary's point for the fit stays the probe's own.
TEST_F(MeasureRunTest, AnOffsetTrimsEveryTemperatureButNotTheCharge) {
  options.count = 2;
  options.offsetCelsius = -0.25;
  const MeasureRun run = Go();
  ASSERT_EQ(run.charges.size(), 2u);
  const std::vector<std::string> samples = Samples();
  ASSERT_EQ(samples.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const double untrimmed = TemperatureFromCharge(run.charges[i], options.a, options.b);
    EXPECT_DOUBLE_EQ(run.temperatures[i], untrimmed - 0.25);
    EXPECT_DOUBLE_EQ(ChargeOf(samples[i]), run.charges[i]) << samples[i];
    EXPECT_NE(samples[i].find("," + PointDecimalText(untrimmed - 0.25, 4) + ","), std::string::npos)
        << samples[i];
  }
}

// Cycle starts follow the interval, and never come closer than the charge and the rest.
TEST_F(MeasureRunTest, StartsACycleEveryIntervalButNeverBeforeTheRestIsOver) {
  options.count = 4;
  options.everySeconds = 2.0;
  Go();
  ASSERT_EQ(world.chargeStarts.size(), 4u);
  for (std::size_t i = 1; i < world.chargeStarts.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(world.chargeStarts[i] - world.chargeStarts[i - 1]),
                2'000.0 * kMillisecond, 0.2 * kMillisecond);
  }
  options.everySeconds = 0.1;
  world.chargeStarts.clear();
  Go();
  ASSERT_EQ(world.chargeStarts.size(), 4u);
  for (std::size_t i = 1; i < world.chargeStarts.size(); ++i) {
    EXPECT_GE(world.chargeStarts[i] - world.chargeStarts[i - 1],
              world.chargeNanoseconds + kRestNanoseconds);
  }
}

// The sleeps of a run longer than `least` and shorter than `most` milliseconds, in milliseconds:
// with a 95 ms charge, the sleeps before its edge.
std::vector<double> SleepsBetween(const WorldEnvironment& env, int least, int most) {
  std::vector<double> lengths;
  for (const WorldEnvironment::Sleep& sleep : env.sleeps) {
    const std::int64_t length = sleep.until - sleep.from;
    if (length > least * kMillisecond && length < most * kMillisecond) {
      lengths.push_back(static_cast<double>(length) / kMillisecond);
    }
  }
  return lengths;
}

// Once a cycle has shown the charge time, the wait sleeps until shortly before the edge and polls
// only from there: at first a twentieth of the charge and 0.5 ms before it, then closer with every
// cycle that slept and was shown, down to a two-hundredth of the charge and 0.5 ms. The samples
// stay those of a polled wait.
TEST_F(MeasureRunTest, SleepsUntilShortlyBeforeThePredictedEdgeAndCloserAsItHolds) {
  options.count = 10;
  const MeasureRun run = Go();
  EXPECT_EQ(run.shown, 10u);
  EXPECT_EQ(run.slept, 9u);
  EXPECT_EQ(run.edgesInSleep, 0u);
  const std::vector<double> chargeSleeps = SleepsBetween(env, 80, 95);
  ASSERT_EQ(chargeSleeps.size(), 9u);
  double fraction = 0.05;
  for (std::size_t i = 0; i < chargeSleeps.size(); ++i) {
    EXPECT_NEAR(chargeSleeps[i], 95.0 - 95.0 * fraction - 0.5, 0.01) << "sleep " << i;
    fraction = std::max(0.005, fraction * 2.0 / 3.0);
  }
  EXPECT_NEAR(chargeSleeps.back(), 95.0 * 0.995 - 0.5, 0.01);
  for (const double charge : run.charges) {
    EXPECT_NEAR(charge, 95'000.0, 5.0);
  }
}

// A machine that wakes the sleeper late makes the next sleeps end earlier by twice that lateness,
// so that the edge is still left to the polling.
TEST_F(MeasureRunTest, AWakeUpThatCameLateMakesTheNextSleepsEndEarlier) {
  options.count = 4;
  env.wakeLate = 3 * kMillisecond;
  const MeasureRun run = Go();
  EXPECT_EQ(run.shown, 4u);
  EXPECT_EQ(run.edgesInSleep, 0u);
  const std::vector<double> chargeSleeps = SleepsBetween(env, 50, 95);
  ASSERT_EQ(chargeSleeps.size(), 3u);
  EXPECT_NEAR(chargeSleeps[0], 95.0 - 95.0 * 0.05 - 0.5, 0.01);
  EXPECT_NEAR(chargeSleeps[1], 95.0 - 95.0 * 0.05 * 2.0 / 3.0 - 0.5 - 6.0, 0.01);
}

// A charge that became shorter than predicted ended while the wait slept: it has no honest stop
// stamp, so that cycle is measured again without a sleep, and no sample comes from the sleep. The
// margin is back at a twentieth, and the spread of the latest charges (95 and 40 ms) keeps the
// next waits polling all the way until the charges agree again.
TEST_F(MeasureRunTest, AChargeThatEndedDuringTheSleepIsMeasuredAgainWithoutOne) {
  options.count = 6;
  // The fifth cycle sleeps about 93 ms, as the 95 ms charges before it predict, but its charge
  // lasts 40 ms; the sixth and seventh are polled from the start.
  world.chargeFromCycle[5] = 40 * kMillisecond;
  const MeasureRun run = Go();
  EXPECT_EQ(run.edgesInSleep, 1u);
  EXPECT_EQ(run.slept, 4u);
  ASSERT_EQ(run.charges.size(), 6u);
  for (std::size_t i = 0; i < run.charges.size(); ++i) {
    EXPECT_NEAR(run.charges[i], i < 4 ? 95'000.0 : 40'000.0, 5.0) << "sample " << i;
  }
}

// A pause of the machine at the edge makes the cycle's bound too long: it is measured again after
// the rest, and the samples hold only undisturbed cycles.
TEST_F(MeasureRunTest, ADisturbedCycleIsNotWrittenButMeasuredAgain) {
  options.count = 4;
  world.pauseAtNextStopOfCycle = 2;
  world.pauseNanoseconds = kMillisecond;
  const MeasureRun run = Go();
  EXPECT_EQ(run.disturbed, 1u);
  EXPECT_EQ(run.shown, 4u);
  EXPECT_EQ(run.cycles, 5u);
  EXPECT_EQ(Samples().size(), 4u);
  for (const double bound : run.bounds) {
    EXPECT_LT(bound, 20.0);
  }
  // The measurement again comes after the rest, not at the next second; the sample after it is
  // late by what the rest demands, and the one after that on the grid of whole seconds again.
  ASSERT_EQ(world.chargeStarts.size(), 5u);
  const auto startAt = [&](std::size_t i) {
    return static_cast<double>(world.chargeStarts[i] - world.chargeStarts[0]) / kMillisecond;
  };
  EXPECT_NEAR(startAt(1), 1'000.0, 1.0);
  EXPECT_NEAR(startAt(2), 1'000.0 + 95.0 + 1.0 + 500.0, 1.0);
  EXPECT_GT(startAt(3), 2'000.0);
  EXPECT_NEAR(startAt(4), 3'000.0, 1.0);
}

// A probe that gives no input for a minute is said once and no longer polled at full speed; the
// charge that ends during the slow polling is measured again, polling all the way, and shown.
TEST_F(MeasureRunTest, AProbeSilentForAMinuteIsSaidOnceAndPolledSlowlyUntilItAnswers) {
  options.count = 1;
  world.queryCost = kMillisecond;  // keeps a minute of polling to 60,000 passes
  world.chargeNanoseconds = 70'000 * kMillisecond;
  const MeasureRun run = Go();
  EXPECT_EQ(run.late, 1u);
  ASSERT_EQ(run.charges.size(), 1u);
  EXPECT_NEAR(run.charges[0], 70'000'000.0, 5'000.0);
  EXPECT_EQ(Count(env.reports, "no input has come on for 60 s since DTR rose"), 1);
  EXPECT_EQ(Count(env.reports, "the probe answers again"), 1);
  int slowPolls = 0;
  for (const WorldEnvironment::Sleep& sleep : env.sleeps) {
    slowPolls += sleep.until - sleep.from == 10 * kMillisecond ? 1 : 0;
  }
  EXPECT_GT(slowPolls, 900) << "ten seconds of polling every 10 ms";
}

// A cached-status port: said once at open; each charge is taken half a period before its stop
// stamp with half a period more in its bound; and any 10 consecutive cycles start once in each
// tenth of the status period, so that the status's lateness spreads evenly.
// A cycle measured again keeps its tenth, and a sleep that wakes late (here every other one, by
// 2.5 ms: beyond the 2 ms spun before a start) does not move the phase.
TEST_F(MeasureRunTest, ACachedStatusIsSaidCentredAndItsStartsSpreadOverThePeriod) {
  constexpr std::int64_t kPeriod = kMillisecond;
  world.family.family = StatusFamily::kCached;
  world.family.label = "CH341";
  world.family.statusPeriodNanoseconds = kPeriod;
  world.pauseAtNextStopOfCycle = 5;
  world.pauseNanoseconds = 200'000;
  env.oversleep = [](std::size_t sleep) { return sleep % 2 == 0 ? 2'500'000 : 0; };
  options.count = 20;
  const MeasureRun run = Go();
  ASSERT_EQ(run.shown, 20u);
  ASSERT_EQ(run.disturbed, 1u);
  ASSERT_EQ(world.chargeStarts.size(), 21u);
  // The fifth cycle was disturbed and measured again at the same phase.
  EXPECT_EQ((world.chargeStarts[4] % kPeriod) / (kPeriod / 10),
            (world.chargeStarts[5] % kPeriod) / (kPeriod / 10));
  world.chargeStarts.erase(world.chargeStarts.begin() + 4);
  EXPECT_EQ(Count(env.reports, "probe:1: CH341, status every 1 ms: ±0.11 °C a reading at 21 °C"),
            1);
  for (std::size_t i = 0; i < run.charges.size(); ++i) {
    // This world's status is never late: the charge is the 95 ms less half a period.
    EXPECT_NEAR(run.charges[i], 95'000.0 - 500.0, 10.0) << i;
    EXPECT_GE(run.bounds[i], 500.0) << i;
    EXPECT_LT(run.bounds[i], 520.0) << i;
  }
  for (std::size_t first = 0; first + 10 <= world.chargeStarts.size(); ++first) {
    std::vector<bool> tenths(10, false);
    for (std::size_t i = first; i < first + 10; ++i) {
      tenths[static_cast<std::size_t>((world.chargeStarts[i] % kPeriod) / (kPeriod / 10))] = true;
    }
    EXPECT_EQ(std::count(tenths.begin(), tenths.end(), true), 10) << "from cycle " << first;
  }
  // The grid, but where the cycle measured again and the rests after it took its place.
  for (std::size_t i = 1; i < world.chargeStarts.size(); ++i) {
    if (i >= 4 && i <= 6) {
      continue;
    }
    const std::int64_t spacing = world.chargeStarts[i] - world.chargeStarts[i - 1];
    EXPECT_NEAR(static_cast<double>(spacing), 1'000.0 * kMillisecond, 3.0 * kMillisecond) << i;
  }
}

// On a port whose status comes up to a period late, every mean of 10 consecutive samples lies
// within a twentieth of the period (and the stamps' cost) of the true charge, and within 0.02 °C
// of its temperature: the lateness, which a 1 s grid would give every sample alike, is spread.
TEST_F(MeasureRunTest, TenConsecutiveSamplesOfACachedStatusAverageItsLatenessOut) {
  constexpr std::int64_t kPeriod = kMillisecond;
  world.family.family = StatusFamily::kCached;
  world.family.label = "CH341";
  world.family.statusPeriodNanoseconds = kPeriod;
  world.statusPeriod = kPeriod;
  world.packetPhase = 377'000;
  options.count = 30;
  const MeasureRun run = Go();
  ASSERT_EQ(run.charges.size(), 30u);
  const double trueCharge = static_cast<double>(world.chargeNanoseconds) / 1000.0;
  const double trueTemperature = TemperatureFromCharge(trueCharge, options.a, options.b);
  double spread = 0.0;
  for (std::size_t first = 0; first + 10 <= run.charges.size(); ++first) {
    double charges = 0.0;
    double temperatures = 0.0;
    for (std::size_t i = first; i < first + 10; ++i) {
      charges += run.charges[i] / 10.0;
      temperatures += run.temperatures[i] / 10.0;
      spread = std::max(spread, std::abs(run.charges[i] - trueCharge));
    }
    EXPECT_NEAR(charges, trueCharge, 50.0 + 10.0) << "from sample " << first;
    EXPECT_NEAR(temperatures, trueTemperature, 0.02) << "from sample " << first;
  }
  EXPECT_GT(spread, 400.0) << "single samples are up to half a period off";
}

// A direct port has nothing said about it and its samples keep their grid to the stamps' cost.
TEST_F(MeasureRunTest, ADirectPortIsNotSaidAndItsChargeIsTheStamps) {
  options.count = 2;
  const MeasureRun run = Go();
  EXPECT_EQ(Count(env.reports, "status"), 0);
  for (const double bound : run.bounds) {
    EXPECT_LT(bound, 20.0);
  }
}

struct StopRow {
  const char* name;
  int stopAtSleep;
  long stopAtCheck;
  std::int64_t charge;
  std::size_t samples;
};
std::ostream& operator<<(std::ostream& os, const StopRow& row) {
  return os << row.name;
}

class StopTest : public MeasureRunTest, public testing::WithParamInterface<StopRow> {};

// A stop ends the run wherever it comes: DTR low, the port closed, what was written whole, exit 0.
TEST_P(StopTest, EndsTheRunWithDtrLowAndThePortClosed) {
  const StopRow& row = GetParam();
  world.chargeNanoseconds = row.charge;
  env.stopAtSleep = row.stopAtSleep;
  env.stop = row.stopAtSleep == 0;
  env.stopAtCheck = row.stopAtCheck;
  const MeasureRun run = Go();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(world.dtr);
  EXPECT_EQ(world.openDevices, 0);
  EXPECT_EQ(Samples().size(), row.samples);
  EXPECT_EQ(Lines(options.output).front(), kCsvHeader);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StopTest,
    testing::Values(StopRow{"InAWaitThatNeverEnds", -1, 1000, -1, 0},
                    StopRow{"InTheRestAfterASample", 2, -1, 95 * kMillisecond, 1},
                    // Sleep 1 comes before cycle 1 (at once); from cycle 2 on, each cycle has the
                    // sleep before it and its sleep before the edge: the seventh is the fourth
                    // cycle's sleep before the edge.
                    StopRow{"InTheSleepBeforeTheEdge", 7, -1, 95 * kMillisecond, 3},
                    StopRow{"DuringTheCalibration", 0, -1, 95 * kMillisecond, 0}),
    [](const testing::TestParamInfo<StopRow>& row) { return std::string(row.param.name); });

// A device that fails is said once, opened again (itself, never another) with a back-off from 1 s
// doubling up to 30 s, its return said once, and the run goes on.
TEST_F(MeasureRunTest, ALostDeviceIsOpenedAgainWithABackOffAndMeasuringGoesOn) {
  options.count = 4;
  world.failFromCycle = 3;
  world.opensToRefuseAfterLoss = 7;
  const MeasureRun run = Go();
  EXPECT_EQ(run.shown, 4u);
  EXPECT_EQ(run.reconnects, 1u);
  EXPECT_EQ(Count(env.reports, "Lost probe:1: Input/output error. Trying to open it again"), 1);
  EXPECT_EQ(Count(env.reports, "probe:1 is back; measuring again"), 1);
  for (const std::string& device : world.opened) {
    EXPECT_EQ(device, "probe:1");
  }
  EXPECT_EQ(world.opened.size(), 1u + 7u + 1u);
  std::vector<std::int64_t> pauses;
  for (const WorldEnvironment::Sleep& sleep : env.sleeps) {
    if (sleep.until - sleep.from >= 1'000 * kMillisecond) {
      pauses.push_back((sleep.until - sleep.from) / kMillisecond);
    }
  }
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000,
                                               30'000}));
  EXPECT_EQ(Samples().size(), 4u);
}

// What a service manager is told, with Alive asked for every 500 ms: through a probe silent for
// 70 s (a minute at full speed, then the slow polling), a lost device's back-off of up to 30 s,
// and a cadence of a sample every 5 s, the run's one thread never goes longer without saying it
// is alive (a query or a slow poll past it), from Ready to Stopping; it leaves at the end, and
// the status is of its readings.
TEST_F(MeasureRunTest, EveryLongWaitPauseAndSleepSaysAliveBetweenReadyAndStopping) {
  constexpr std::int64_t kEvery = 500 * kMillisecond;
  struct Case {
    const char* what;
    std::function<void()> set;
  };
  const std::vector<Case> cases = {
      {"a probe silent for 70 s",
       [this] {
         options.count = 1;
         world.queryCost = kMillisecond;
         world.chargeNanoseconds = 70'000 * kMillisecond;
       }},
      {"a lost device opened again after pauses",
       [this] {
         options.count = 4;
         world.failFromCycle = 3;
         world.opensToRefuseAfterLoss = 7;
       }},
      {"a sample every 5 s",
       [this] {
         options.count = 3;
         options.everySeconds = 5.0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world = World{};
    env.notices.clear();
    env.alives.clear();
    env.left.clear();
    env.sleeps.clear();
    env.enlisted = 0;
    env.aliveEvery = kEvery;
    options.count = 0;
    options.everySeconds = 1.0;
    std::filesystem::remove(options.output);
    c.set();
    const MeasureRun run = Go();
    ASSERT_EQ(run.shown, options.count);
    ASSERT_GE(env.notices.size(), 3u);
    EXPECT_EQ(env.notices.front().what, "ready");
    EXPECT_EQ(env.notices.back().what, "stopping");
    EXPECT_EQ(env.notices[1].what.rfind("status probe:1 ", 0), 0u) << env.notices[1].what;
    EXPECT_EQ(env.enlisted, 1u);
    EXPECT_EQ(env.left, std::vector<std::size_t>{0});
    ASSERT_FALSE(env.alives.empty());
    std::int64_t last = env.notices.front().at;
    std::int64_t longest = 0;
    for (const WorldEnvironment::AliveSaid& alive : env.alives) {
      EXPECT_EQ(alive.thread, 0u);
      longest = std::max(longest, alive.at - last);
      last = alive.at;
    }
    longest = std::max(longest, env.notices.back().at - last);
    EXPECT_LE(longest, kEvery + 15 * kMillisecond);
  }
}

TEST_F(MeasureRunTest, APortThatCannotBeOpenedEndsTheRunWithOneAndWritesNothing) {
  world.opensToRefuse = 1;
  const MeasureRun run = Go();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(options.output));
  ASSERT_EQ(env.reports.size(), 1u);
  EXPECT_EQ(env.reports[0],
            "vintrel measure: Cannot open probe:1: No such file or directory. Name the device "
            "with --port DEVICE");
}

TEST_F(MeasureRunTest, AnOutputOfAnotherFormatIsRefusedAndThePortClosed) {
  std::ofstream(options.output) << "{\"time\":\"2026-12-16T07:00:00.000Z\"}\n";
  const MeasureRun run = Go();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(world.openDevices, 0);
  EXPECT_EQ(Lines(options.output).size(), 1u);
  EXPECT_EQ(Count(env.reports, "holds something other than a CSV record"), 1);
}

TEST_F(MeasureRunTest, ARefusedRealtimePriorityIsSaidOnceAndNotAskedForAgain) {
  options.count = 3;
  options.realtime = true;
  env.refusePriority = true;
  Go();
  EXPECT_EQ(env.priorityRaises, 1);
  EXPECT_EQ(Count(env.reports, "--realtime: SCHED_FIFO was refused"), 1);
  World granted;
  WorldEnvironment grantedEnv(granted);
  SensorPort port([&granted](const std::string&) {
    return DeviceOpenResult(std::make_unique<WorldProbe>(granted), 0);
  });
  options.output = dir_.Path() + "/granted.csv";
  RunMeasure(options, port, grantedEnv);
  EXPECT_EQ(grantedEnv.priorityRaises, 3);
  EXPECT_EQ(grantedEnv.priorityRestores, 3);
}

// After a log rotation moved the file away, a SIGHUP opens the name anew: a new file with its
// header, and no sample in both.
TEST_F(MeasureRunTest, AHangupOpensTheRecordAnewAfterItWasMovedAway) {
  options.count = 4;
  const std::string rotated = options.output + ".1";
  world.beforeCycle[3] = [&] { std::filesystem::rename(options.output, rotated); };
  env.reopenAtSleep = 6;  // the sleep before the fourth cycle (2, 4: before cycles 2, 3)
  Go();
  const std::vector<std::string> old = Lines(rotated);
  const std::vector<std::string> fresh = Lines(options.output);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(old.front(), kCsvHeader);
  EXPECT_EQ(fresh.front(), kCsvHeader);
  EXPECT_EQ(old.size() - 1 + fresh.size() - 1, 4u);
  EXPECT_GE(fresh.size(), 2u);
}

// A symbolic link put where the record was (by a user who may write to its folder) is not
// followed by the reopen: it is said, the run goes on in the file it had, and the file the link
// points to is left as it was.
TEST_F(MeasureRunTest, AHangupDoesNotFollowASymbolicLinkPutInTheRecordsPlace) {
  options.count = 4;
  const std::string kept = options.output + ".1";
  const std::string target = dir_.Path() + "/other.csv";
  std::ofstream(target) << kCsvHeader << "\n";
  world.beforeCycle[3] = [&] {
    std::filesystem::rename(options.output, kept);
    std::filesystem::create_symlink(target, options.output);
  };
  env.reopenAtSleep = 6;
  Go();
  EXPECT_EQ(Lines(target), std::vector<std::string>{kCsvHeader});
  EXPECT_EQ(Lines(kept).size(), 1u + 4u);
  EXPECT_EQ(Count(env.reports, "vintrel measure: Cannot open the record " + options.output +
                                   ": it is a symbolic link"),
            1);
  EXPECT_EQ(Count(env.reports, "; going on with the file as it was opened"), 1);
}

// A publisher that keeps what it is given; its reports are the test's.
class KeepingPublisher final : public SampleSink {
 public:
  struct Shared {
    std::vector<RecordSample> samples;
    std::vector<SinkReport> toReport;
    std::vector<std::pair<std::string, CycleResult>> counted;  // "device/probe" and its result
    bool stopped = false;
  };
  explicit KeepingPublisher(Shared& shared) : shared_(shared) {}
  void Take(const RecordSample& sample) override { shared_.samples.push_back(sample); }
  void Counted(const std::string& device, const std::string& probe, CycleResult result) override {
    shared_.counted.emplace_back(device + "/" + probe, result);
  }
  std::vector<SinkReport> TakeReports() override { return std::exchange(shared_.toReport, {}); }
  void Stop() override { shared_.stopped = true; }

 private:
  Shared& shared_;
};

// The publisher is made once the port is open, gets every written sample, has its changes of
// state said, and is stopped at the end; a port that cannot be opened makes none.
TEST_F(MeasureRunTest, PublishesEveryWrittenSampleAndSaysThePublishersNews) {
  options.count = 3;
  KeepingPublisher::Shared shared;
  shared.toReport = {{"MQTT: connected to mqtt://127.0.0.1:1883", false}};
  int made = 0;
  const MeasureRun run = RunMeasure(options, port_, env, [&] {
    ++made;
    return std::make_unique<KeepingPublisher>(shared);
  });
  EXPECT_EQ(made, 1);
  ASSERT_EQ(shared.samples.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(shared.samples[i].chargeMicroseconds, run.charges[i]);
    EXPECT_EQ(shared.samples[i].device, "probe:1");
  }
  EXPECT_TRUE(shared.stopped);
  EXPECT_EQ(Count(env.reports, "vintrel measure: MQTT: connected to mqtt://127.0.0.1:1883"), 1);

  world.opensToRefuse = 1;
  made = 0;
  EXPECT_EQ(RunMeasure(options, port_, env,
                       [&] {
                         ++made;
                         return std::make_unique<KeepingPublisher>(shared);
                       })
                .exitCode,
            1);
  EXPECT_EQ(made, 0);
}

// The filters sit before the record and the publisher alike, and the count is of what came out
// of them: three measured samples make each written one.
TEST_F(MeasureRunTest, FiltersTheSamplesBeforeEverySinkAndCountsWhatTheyPass) {
  options.count = 2;
  options.filters = {{Filter::Kind::kMean, 3.0}};
  KeepingPublisher::Shared shared;
  const MeasureRun run =
      RunMeasure(options, port_, env, [&] { return std::make_unique<KeepingPublisher>(shared); });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.shown, 6u);
  EXPECT_EQ(run.written, 2u);
  EXPECT_EQ(world.chargeStarts.size(), 6u);
  const std::vector<std::string> samples = Samples();
  ASSERT_EQ(samples.size(), 2u);
  ASSERT_EQ(shared.samples.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(ChargeOf(samples[i]), 95'000.0, 5.0) << samples[i];
    EXPECT_EQ(PointDecimalText(shared.samples[i].chargeMicroseconds, 2),
              PointDecimalText(ChargeOf(samples[i]), 2));
  }
  // Each mean has its window's last time: the third and the sixth cycle's, a second apart each.
  EXPECT_EQ(shared.samples[1].unixMilliseconds - shared.samples[0].unixMilliseconds, 3'000);
}

// Every judged edge reaches the sinks through the filters, which thin out samples and not
// cycles: the counts by result are the run's figures.
TEST_F(MeasureRunTest, CountsEveryJudgedEdgeForTheSinksThroughTheFilters) {
  options.count = 2;
  options.filters = {{Filter::Kind::kMean, 3.0}};
  world.pauseAtNextStopOfCycle = 2;  // a pause at its edge: judged disturbed
  world.pauseNanoseconds = kMillisecond;
  KeepingPublisher::Shared shared;
  const MeasureRun run =
      RunMeasure(options, port_, env, [&] { return std::make_unique<KeepingPublisher>(shared); });
  const auto counted = [&shared](CycleResult result) {
    return static_cast<std::uint64_t>(
        std::count_if(shared.counted.begin(), shared.counted.end(),
                      [result](const auto& entry) { return entry.second == result; }));
  };
  EXPECT_EQ(counted(CycleResult::kShown), run.shown);
  EXPECT_EQ(counted(CycleResult::kShown), 6u);
  EXPECT_EQ(counted(CycleResult::kDisturbed), run.disturbed);
  EXPECT_EQ(counted(CycleResult::kDisturbed), 1u);
  EXPECT_EQ(counted(CycleResult::kEdgeInSleep), run.edgesInSleep);
  EXPECT_EQ(counted(CycleResult::kLate), run.late);
  for (const auto& [probe, result] : shared.counted) {
    EXPECT_EQ(probe, "probe:1/") << "the probe of --port has no name";
  }
}

// A delta holds back a steady probe's samples: the run goes on measuring until a value moves,
// and the summary is still of every sample measured, the point for a fit.
TEST_F(MeasureRunTest, ACountOfFilteredSamplesWaitsForWhatTheFilterPassesAndSummarizesAll) {
  options.count = 2;
  options.summary = true;
  options.filters = {{Filter::Kind::kDelta, 1.0}};
  world.chargeFromCycle[3] = 80 * kMillisecond;  // about 24.8 °C after 21.2 °C
  const MeasureRun run = Go();
  EXPECT_EQ(run.shown, 3u);
  EXPECT_EQ(run.written, 2u);
  const std::vector<std::string> samples = Samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_NEAR(ChargeOf(samples[0]), 95'000.0, 5.0) << samples[0];
  EXPECT_NEAR(ChargeOf(samples[1]), 80'000.0, 5.0) << samples[1];
  EXPECT_EQ(run.charges.size(), 3u);
  EXPECT_EQ(Count(env.reports, "summary: 3 samples"), 1) << testing::PrintToString(env.reports);
}

// A temperature beyond what a record holds (A or B off by powers of ten) is a failed conversion:
// said once however many cycles give one, written to neither the output nor the publisher, and
// not counted as a sample.
struct BeyondRow {
  const char* name;
  double a;
  double b;
};
std::ostream& operator<<(std::ostream& os, const BeyondRow& row) {
  return os << row.name;
}

class BeyondTheRecord : public MeasureRunTest, public testing::WithParamInterface<BeyondRow> {};

TEST_P(BeyondTheRecord, IsSaidOnceAndNeitherWrittenNorPublished) {
  options.a = GetParam().a;
  options.b = GetParam().b;
  options.count = 2;
  env.stopAtSleep = 5;  // four cycles, then a stop
  KeepingPublisher::Shared shared;
  const MeasureRun run =
      RunMeasure(options, port_, env, [&] { return std::make_unique<KeepingPublisher>(shared); });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.shown, 0u);
  EXPECT_EQ(Samples(), std::vector<std::string>{});
  EXPECT_TRUE(shared.samples.empty());
  EXPECT_EQ(Count(env.reports,
                  " us gives no temperature with these A and B: the result lies beyond "
                  "±1000000 °C"),
            1)
      << testing::PrintToString(env.reports);
  EXPECT_EQ(Count(env.reports, "vintrel measure: the charge time 95"), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, BeyondTheRecord,
                         testing::Values(BeyondRow{"HugeA", 1e70, -215.0},
                                         BeyondRow{"HugeNegativeA", -1e70, -215.0},
                                         BeyondRow{"JustBeyondAMillion", 2707.0, 1'000'000.0},
                                         BeyondRow{"FarBelowZero", 2707.0, -2e6}),
                         [](const testing::TestParamInfo<BeyondRow>& row) {
                           return std::string(row.param.name);
                         });

struct SummaryRow {
  const char* name;
  std::vector<double> charges;
  double median;
  double deviation;
};
std::ostream& operator<<(std::ostream& os, const SummaryRow& row) {
  return os << row.name;
}

class SummaryTest : public testing::TestWithParam<SummaryRow> {};

TEST_P(SummaryTest, GivesTheMedianAndTheSpread) {
  const SummaryRow& row = GetParam();
  const MeasureSummary summary = Summarize(row.charges, row.charges, row.charges);
  EXPECT_EQ(summary.samples, row.charges.size());
  EXPECT_DOUBLE_EQ(summary.medianChargeMicroseconds, row.median);
  EXPECT_DOUBLE_EQ(summary.medianTemperatureCelsius, row.median);
  EXPECT_NEAR(summary.chargeStandardDeviation, row.deviation, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SummaryTest,
    testing::Values(
        SummaryRow{"One", {95'000.0}, 95'000.0, 0.0},
        SummaryRow{"OddCount", {3.0, 1.0, 2.0}, 2.0, 1.0},
        SummaryRow{"EvenCountTakesTheMiddlePair", {4.0, 1.0, 3.0, 2.0}, 2.5, std::sqrt(5.0 / 3.0)},
        SummaryRow{"AnOutlierDoesNotMoveTheMedian", {10.0, 10.0, 10.0, 1e6}, 10.0, 499'995.0}),
    [](const testing::TestParamInfo<SummaryRow>& row) { return std::string(row.param.name); });

TEST(SummaryText, EndsWithThePointForTheFit) {
  MeasureSummary summary =
      Summarize({95'831.25, 95'830.0, 95'832.5}, {21.0, 21.1, 20.9}, {6.0, 7.0, 8.0});
  const std::string text = SummaryText(summary);
  EXPECT_NE(text.find("summary: 3 samples\n"), std::string::npos) << text;
  EXPECT_NE(text.find("charge time: median 95831.25 us"), std::string::npos) << text;
  EXPECT_NE(text.find("temperature: median 21.0000 °C"), std::string::npos) << text;
  EXPECT_NE(text.find("for vintrel fit: REFERENCE:95831.25 "), std::string::npos) << text;
  EXPECT_EQ(SummaryText(Summarize({}, {}, {})), "summary: no sample was shown\n");
}

// Several named probes on one device of the world, one on each input given, with the charges
// in ms from there: 220, 95, 40 and 18 ms (about 5, 21, 40 and 60 °C).
class ProbesRunTest : public MeasureRunTest {
 protected:
  ProbesRunTest() {
    world.inputCharges = {{MS_CTS_ON, 220 * kMillisecond},
                          {MS_DSR_ON, 95 * kMillisecond},
                          {MS_RLSD_ON, 40 * kMillisecond},
                          {MS_RING_ON, 18 * kMillisecond}};
    probes = {Probe("cold", MS_CTS_ON), Probe("room", MS_DSR_ON), Probe("warm", MS_RLSD_ON),
              Probe("hot", MS_RING_ON)};
  }
  static ProbeEntry Probe(const std::string& name, std::uint32_t input,
                          const std::string& device = "probe:1") {
    return {name, name, device, input, {}, 1};
  }
  MeasureRun GoProbes(const SinkFactory& runSinks = {}) {
    return RunMeasureProbes(
        options, probes,
        [this] {
          return std::make_unique<SensorPort>([this](const std::string& device) {
            world.opened.push_back(device);
            return DeviceOpenResult(std::make_unique<WorldProbe>(world), 0);
          });
        },
        env, {}, runSinks);
  }
  // The samples of the record for `name`, by their last field.
  std::vector<std::string> SamplesOf(const std::string& name) {
    std::vector<std::string> lines;
    for (const std::string& line : Samples()) {
      if (line.ends_with("," + name)) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  std::vector<ProbeEntry> probes;
};

// One DTR rise an interval charges every probe; each probe's edge is its own input's, written
// under its name; and once every probe has a shown charge, the wait sleeps up to shortly before
// each predicted edge, so the four charges cost a short polling each rather than the 200 ms from
// the first edge to the last.
TEST_F(ProbesRunTest, ProbesOfOneDeviceShareOneChargeAndEachIsTimedByItsOwnInput) {
  options.count = 4;
  world.beforeCycle[4] = [this] { world.queries = 0; };
  const MeasureRun run = GoProbes();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Lines(options.output).front(), kCsvProbeHeader);
  EXPECT_EQ(world.chargeStarts.size(), 4u);
  EXPECT_EQ(world.opened, std::vector<std::string>{"probe:1"});
  const std::vector<std::pair<std::string, double>> expected = {
      {"cold", 220'000.0}, {"room", 95'000.0}, {"warm", 40'000.0}, {"hot", 18'000.0}};
  ASSERT_EQ(run.probes.size(), 4u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, charge] = expected[i];
    const std::vector<std::string> samples = SamplesOf(name);
    ASSERT_EQ(samples.size(), 4u) << name;
    for (const std::string& sample : samples) {
      EXPECT_NEAR(ChargeOf(sample), charge, 5.0) << sample;
      EXPECT_NE(sample.find(",probe:1,"), std::string::npos) << sample;
    }
    EXPECT_EQ(run.probes[i].name, name);
    EXPECT_EQ(run.probes[i].written, 4u);
    EXPECT_EQ(run.probes[i].disturbed + run.probes[i].edgesInSleep, 0u) << name;
  }
  EXPECT_EQ(run.written, 16u);
  // The fourth cycle, polled all the way, would take 220 ms / 3 µs = 73,000 queries.
  EXPECT_LT(world.queries, 5'000u);
  EXPECT_FALSE(world.dtr);
  EXPECT_EQ(world.openDevices, 0);
}

// A pause at one probe's edge disturbs that edge alone: that probe is measured again after the
// rest, the others keep the sample they had.
TEST_F(ProbesRunTest, ADisturbedEdgeMeasuresThatProbeAgainAndNotItsNeighbours) {
  options.count = 3;
  world.pauseAtNextStopOfCycle = 2;
  world.pausedInput = MS_RLSD_ON;
  world.pauseNanoseconds = 2 * kMillisecond;
  const MeasureRun run = GoProbes();
  ASSERT_EQ(run.probes.size(), 4u);
  EXPECT_EQ(run.probes[2].disturbed, 1u);
  for (const std::size_t other : {0u, 1u, 3u}) {
    EXPECT_EQ(run.probes[other].disturbed, 0u) << run.probes[other].name;
  }
  EXPECT_EQ(world.chargeStarts.size(), 4u);  // three intervals and one measured again
  for (const char* name : {"cold", "room", "warm", "hot"}) {
    EXPECT_EQ(SamplesOf(name).size(), 3u) << name;
  }
}

// A run-wide sink behind the devices' lock is told each probe's judged edges by name: the
// disturbed one of the probe it was, and a shown one of every probe for each sample.
TEST_F(ProbesRunTest, ARunWideSinkIsToldEachProbesJudgedEdges) {
  options.count = 3;
  world.pauseAtNextStopOfCycle = 2;
  world.pausedInput = MS_RLSD_ON;
  world.pauseNanoseconds = 2 * kMillisecond;
  KeepingPublisher::Shared shared;
  const MeasureRun run = RunMeasureProbes(
      options, probes,
      [this] {
        return std::make_unique<SensorPort>([this](const std::string&) {
          return DeviceOpenResult(std::make_unique<WorldProbe>(world), 0);
        });
      },
      env, {}, [&] { return std::make_unique<KeepingPublisher>(shared); });
  EXPECT_EQ(run.exitCode, 0);
  std::map<std::string, std::vector<CycleResult>> byProbe;
  for (const auto& [probe, result] : shared.counted) {
    byProbe[probe].push_back(result);
  }
  const std::vector<CycleResult> shown(3, CycleResult::kShown);
  EXPECT_EQ(byProbe["probe:1/cold"], shown);
  EXPECT_EQ(byProbe["probe:1/room"], shown);
  EXPECT_EQ(byProbe["probe:1/hot"], shown);
  EXPECT_EQ(byProbe["probe:1/warm"],
            (std::vector<CycleResult>{CycleResult::kShown, CycleResult::kDisturbed,
                                      CycleResult::kShown, CycleResult::kShown}));
  EXPECT_EQ(byProbe.size(), 4u);
}

// The wiring check: an input on while DTR is low is told once, its probe skipped while the others
// go on, and measured again once its input reads off.
TEST_F(ProbesRunTest, AnInputOnWhileDtrIsLowIsToldOnceAndItsProbeSkippedUntilItReadsOff) {
  world.alwaysOn = MS_DSR_ON;
  world.beforeCycle[4] = [this] { world.alwaysOn = 0; };
  env.stopAtSleep = 80;
  const MeasureRun run = GoProbes();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Count(env.reports,
                  "vintrel measure: DSR of probe:1 is on while DTR is low: is the probe wired "
                  "between DTR and DSR? Skipping room until it reads off"),
            1);
  EXPECT_EQ(Count(env.reports, "DSR of probe:1 is off while DTR is low again; measuring room"), 1);
  ASSERT_EQ(run.probes.size(), 4u);
  EXPECT_EQ(run.probes[1].skipped, 4u);  // the status before the fourth rise still read it on
  const std::size_t room = SamplesOf("room").size();
  EXPECT_GE(room, 2u);
  // The others went on meanwhile. The stop comes in the sleep before the cold probe's edge, once
  // the warmer probes' readings of that charge are written.
  EXPECT_EQ(SamplesOf("hot").size(), room + 4);
  EXPECT_EQ(SamplesOf("cold").size(), room + 3);
}

// A probe whose count is written rests while the others make theirs: the run ends with the count
// of every probe, none more.
TEST_F(ProbesRunTest, TheCountIsOfEveryProbeAndNoneWritesMore) {
  options.count = 3;
  world.alwaysOn = MS_DSR_ON;
  world.beforeCycle[3] = [this] { world.alwaysOn = 0; };
  const MeasureRun run = GoProbes();
  EXPECT_EQ(run.exitCode, 0);
  for (const char* name : {"cold", "room", "warm", "hot"}) {
    EXPECT_EQ(SamplesOf(name).size(), 3u) << name;
  }
  EXPECT_EQ(run.written, 12u);
}

// A probe that never answers is said once, and from then on the others' charges do not wait for
// it; it is shown again as soon as it answers within their charge.
TEST_F(ProbesRunTest, ASilentProbeIsSaidOnceAndNoLongerHoldsTheOthers) {
  options.count = 3;
  world.queryCost = kMillisecond;  // keeps a minute of polling to 60,000 passes
  world.inputCharges[MS_RLSD_ON] = -1;
  world.beforeCycle[3] = [this] { world.inputCharges[MS_RLSD_ON] = 40 * kMillisecond; };
  const MeasureRun run = GoProbes();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Count(env.reports,
                  "vintrel measure: warm (DCD of probe:1) has not come on for 4.00 s since DTR "
                  "rose; is the probe connected to DTR and DCD? Measuring the other probes of "
                  "probe:1 without waiting for it until it answers"),
            1);
  EXPECT_EQ(Count(env.reports, "vintrel measure: warm (DCD of probe:1) answers again"), 1);
  ASSERT_EQ(run.probes.size(), 4u);
  EXPECT_EQ(run.probes[2].skipped, 2u);
  EXPECT_EQ(SamplesOf("warm").size(), 3u);
  // After the first cycle's try of 4 s, a cycle lasts as long as the longest answering charge.
  ASSERT_GE(world.chargeStarts.size(), 3u);
  EXPECT_LT(world.chargeStarts[2] - world.chargeStarts[1], 2'000 * kMillisecond);
}

// A probe that gives no input: one that never answered, from the start, or one that answered and
// was unplugged. Its neighbours' readings are written when they are measured, not when its wait
// ends; a probe that answered is waited for four of its charges, no longer; and the wait does
// not poll at full speed beyond a probe's expected edge (a query costs 1 ms here, so that a
// minute at full speed is 60,000 queries).
struct SilentRow {
  const char* name;
  std::size_t unpluggedFromCycle;
  std::uint32_t pausedInput;  // its edge in the first charge disturbed by a pause; 0: none
  std::int64_t firstBy;       // the neighbours' first readings, after the start
  std::int64_t longestGap;    // between two readings of a neighbour, after the first
  std::uint64_t mostQueries;
};
std::ostream& operator<<(std::ostream& os, const SilentRow& row) {
  return os << row.name;
}

class SilentNeighbourTest : public ProbesRunTest, public testing::WithParamInterface<SilentRow> {};

TEST_P(SilentNeighbourTest, DoesNotHoldTheReadingsOfTheOthers) {
  const SilentRow& row = GetParam();
  world.queryCost = kMillisecond;
  if (row.unpluggedFromCycle <= 1) {
    world.inputCharges[MS_RLSD_ON] = -1;
  } else {
    world.beforeCycle[row.unpluggedFromCycle] = [this] { world.inputCharges[MS_RLSD_ON] = -1; };
  }
  if (row.pausedInput != 0) {
    world.pauseAtNextStopOfCycle = 1;
    world.pausedInput = row.pausedInput;
    world.pauseNanoseconds = 2 * kMillisecond;
  }
  const std::int64_t start = world.now;
  env.stopAt = start + 90'000 * kMillisecond;
  KeepingPublisher::Shared shared;
  const MeasureRun run = GoProbes([&] { return std::make_unique<KeepingPublisher>(shared); });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Count(env.reports, "warm (DCD of probe:1) has not come on for"), 1);
  const std::int64_t base = env.UnixMilliseconds() - world.now / kMillisecond;
  for (const char* name : {"cold", "room", "hot"}) {
    std::vector<std::int64_t> written;  // steady ms after the start
    for (const RecordSample& sample : shared.samples) {
      if (sample.probe == name) {
        written.push_back(sample.unixMilliseconds - base - start / kMillisecond);
      }
    }
    ASSERT_GE(written.size(), 10u) << name;
    EXPECT_LE(written.front(), row.firstBy) << name << ": its first reading";
    std::int64_t longest = 0;
    for (std::size_t i = 2; i < written.size(); ++i) {
      longest = std::max(longest, written[i] - written[i - 1]);
    }
    EXPECT_LE(longest, row.longestGap) << name;
  }
  // Its tries: the neighbours' charges, then a poll every 10 ms.
  EXPECT_LT(world.queries, row.mostQueries);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SilentNeighbourTest,
    testing::Values(
        // Beside neighbours that answer, it is waited for tries of 4 s and, 44 s later, 8 s
        // (not the minute of a probe alone). Its neighbours' first readings are written within
        // their charge.
        SilentRow{"NeverAnswered", 1, 0, 300, 9'500, 30'000},
        // A neighbour's first edge is disturbed: the charge ends there, to measure it again.
        SilentRow{"NeverAnsweredAndANeighbourDisturbed", 1, MS_DSR_ON, 1'000, 9'500, 30'000},
        // Four of its 40 ms charges, less than the 220 ms of the coldest probe: a reading a
        // second (or one measured again after the rest: a 1 ms query overruns the sleep's margin).
        SilentRow{"UnpluggedAfterItAnswered", 3, 0, 300, 2'000, 30'000}),
    testing::PrintToStringParamName());

// A probe that has not answered yet (warm, on DCD) beside neighbours that answer: they keep
// their cadence but for its tries (4 s in the first charge, 8 s some 44 s later), and a cold
// probe whose first charge is a few seconds is found within one of them.
struct UnansweredRow {
  const char* name;
  std::int64_t firstCharge;               // of warm; -1: it never answers
  std::int64_t foundBy;                   // its first reading, after the start; 0: none
  std::int64_t longestOtherGap;           // between two readings of a neighbour, besides its tries
  std::vector<std::int64_t> triesWithin;  // the neighbours' gaps for its tries, each at most
  const char* said;                       // said once: its silence; "": nothing
};
std::ostream& operator<<(std::ostream& os, const UnansweredRow& row) {
  return os << row.name;
}

class UnansweredNeighbourTest : public ProbesRunTest,
                                public testing::WithParamInterface<UnansweredRow> {};

TEST_P(UnansweredNeighbourTest, KeepsTheOthersCadenceButForItsBoundedTries) {
  const UnansweredRow& row = GetParam();
  world.queryCost = kMillisecond;
  world.inputCharges.erase(MS_CTS_ON);  // cold, 220 ms, would stretch every charge
  probes.erase(probes.begin());
  world.inputCharges[MS_RLSD_ON] = row.firstCharge;
  const std::int64_t start = world.now;
  env.stopAt = start + 120'000 * kMillisecond;
  KeepingPublisher::Shared shared;
  const MeasureRun run = GoProbes([&] { return std::make_unique<KeepingPublisher>(shared); });
  EXPECT_EQ(run.exitCode, 0);
  const std::int64_t base = env.UnixMilliseconds() - world.now / kMillisecond;
  const auto written = [&](const std::string& name) {
    std::vector<std::int64_t> at;  // steady ms after the start
    for (const RecordSample& sample : shared.samples) {
      if (sample.probe == name) {
        at.push_back(sample.unixMilliseconds - base - start / kMillisecond);
      }
    }
    return at;
  };
  const std::vector<std::int64_t> warm = written("warm");
  if (row.foundBy == 0) {
    EXPECT_TRUE(warm.empty());
  } else {
    ASSERT_FALSE(warm.empty());
    EXPECT_LE(warm.front(), row.foundBy) << "its first reading";
  }
  EXPECT_EQ(Count(env.reports, "warm (DCD of probe:1) has not come on for"),
            *row.said == '\0' ? 0 : 1);
  if (*row.said != '\0') {
    EXPECT_EQ(Count(env.reports, row.said), 1);
  }
  if (row.longestOtherGap == 0) {
    return;  // the device's charge lasts as long as warm's from then on
  }
  for (const char* name : {"room", "hot"}) {
    const std::vector<std::int64_t> at = written(name);
    ASSERT_GE(at.size(), 60u) << name;
    EXPECT_LE(at.front(), 300) << name << ": its first reading";
    std::vector<std::int64_t> long_;  // the gaps beyond the cadence, in their order
    for (std::size_t i = 1; i < at.size(); ++i) {
      if (at[i] - at[i - 1] > row.longestOtherGap) {
        long_.push_back(at[i] - at[i - 1]);
      }
    }
    ASSERT_LE(long_.size(), row.triesWithin.size()) << name;
    for (std::size_t i = 0; i < long_.size(); ++i) {
      EXPECT_LE(long_[i], row.triesWithin[i]) << name << ": the gap of try " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnansweredNeighbourTest,
    testing::Values(
        // On a wrong input: 4 s, then 8 s; the 16 s try would come at about 132 s.
        UnansweredRow{"NeverAnswers",
                      -1,
                      0,
                      1'600,
                      {5'500, 9'500},
                      "vintrel measure: warm (DCD of probe:1) has not come on for 4.00 s since "
                      "DTR rose; is the probe connected to DTR and DCD? Measuring the other "
                      "probes of probe:1 without waiting for it until it answers"},
        // Found within its first try, and measured from the next charge on.
        UnansweredRow{"ColdOfThreeSeconds", 3'000 * kMillisecond, 8'000, 0, {}, ""},
        // Beyond the first try: said, and found within the second.
        UnansweredRow{"ColdOfSixSeconds",
                      6'000 * kMillisecond,
                      60'000,
                      0,
                      {},
                      "vintrel measure: warm (DCD of probe:1) answers again"}),
    testing::PrintToStringParamName());

// A probe that has the longest charge of its device, unplugged and plugged back, is given the
// charge of its whole patience now and then, and so it answers again and is measured.
TEST_F(ProbesRunTest, ASilentProbeWithTheLongestChargeIsFoundWhenItIsBack) {
  world.beforeCycle[3] = [this] { world.inputCharges[MS_CTS_ON] = -1; };
  world.beforeCycle[6] = [this] { world.inputCharges[MS_CTS_ON] = 220 * kMillisecond; };
  env.stopAt = world.now + 30'000 * kMillisecond;
  const MeasureRun run = GoProbes();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Count(env.reports,
                  "vintrel measure: cold (CTS of probe:1) has not come on for 0.88 s since DTR "
                  "rose; is the probe connected to DTR and CTS? Measuring the other probes of "
                  "probe:1 without waiting for it until it answers"),
            1);
  EXPECT_EQ(Count(env.reports, "vintrel measure: cold (CTS of probe:1) answers again"), 1);
  ASSERT_EQ(run.probes.size(), 4u);
  EXPECT_GE(run.probes[0].shown, run.probes[1].shown - 12) << "back within about 10 s";
  EXPECT_GE(run.probes[1].shown, 25u);
}

// A count that only silent probes lack ends the run with exit 1, naming them; the others have
// written theirs.
struct CountRow {
  const char* name;
  std::vector<std::string> probes;  // of cold, room, warm (which never answers) and hot
};
std::ostream& operator<<(std::ostream& os, const CountRow& row) {
  return os << row.name;
}

class SilentCountTest : public ProbesRunTest, public testing::WithParamInterface<CountRow> {};

TEST_P(SilentCountTest, EndsWithOneNamingTheSilentProbe) {
  const CountRow& row = GetParam();
  std::vector<ProbeEntry> kept;
  for (const ProbeEntry& probe : probes) {
    if (std::find(row.probes.begin(), row.probes.end(), probe.name) != row.probes.end()) {
      kept.push_back(probe);
    }
  }
  probes = kept;
  options.count = 3;
  world.queryCost = kMillisecond;
  world.inputCharges[MS_RLSD_ON] = -1;
  env.stopAt = world.now + 600'000 * kMillisecond;
  const MeasureRun run = GoProbes();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_FALSE(env.stop) << "ended by itself";
  EXPECT_EQ(Count(env.reports,
                  "vintrel measure: --count 3 cannot be reached on probe:1: warm (DCD of probe:1) "
                  "(0 written) gives no input; ending its measurement with exit 1"),
            1);
  for (const std::string& name : row.probes) {
    EXPECT_EQ(SamplesOf(name).size(), name == "warm" ? 0u : 3u) << name;
  }
  EXPECT_LT(world.now - world.chargeStarts.front(), 70'000 * kMillisecond);
}

INSTANTIATE_TEST_SUITE_P(Rows, SilentCountTest,
                         testing::Values(CountRow{"WithNeighbours",
                                                  {"cold", "room", "warm", "hot"}},
                                         CountRow{"Alone", {"warm"}}),
                         testing::PrintToStringParamName());

// A device's thread that cannot be started (the limit of tasks reached) is said and ends the run
// with exit 1 before any charge; the threads already started end without measuring, every port
// is closed and the sinks stopped.
TEST_F(ProbesRunTest, AThreadThatCannotBeStartedEndsTheRunWithOneBeforeAnyCharge) {
  probes = {Probe("a", MS_CTS_ON, "probe:1"), Probe("b", MS_CTS_ON, "probe:2"),
            Probe("c", MS_CTS_ON, "probe:3"), Probe("d", MS_CTS_ON, "probe:4")};
  env.threadsToStart = 1;
  KeepingPublisher::Shared shared;
  const MeasureRun run = GoProbes([&] { return std::make_unique<KeepingPublisher>(shared); });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(Count(env.reports,
                  "vintrel measure: cannot start the thread that measures probe:3 (device 3 of 4): "
                  "Resource temporarily unavailable; the limit of tasks is reached"),
            1);
  EXPECT_TRUE(world.chargeStarts.empty());
  EXPECT_EQ(world.openDevices, 0);
  EXPECT_TRUE(shared.stopped);
  EXPECT_EQ(env.left.size(), 4u) << "every enlisted thread left";
  for (const WorldEnvironment::Notice& notice : env.notices) {
    EXPECT_NE(notice.what, "ready");
  }
}

// A device of the probes file that cannot be opened is named in the file, not with an option.
TEST_F(ProbesRunTest, ADeviceThatCannotBeOpenedIsToBeNamedInTheFile) {
  options.probesFile = "probes.conf";
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOENT, "No such file or directory. Name the device with device = DEVICE in probes.conf"},
      {ENOTTY,
       "Inappropriate ioctl for device. This is not a serial port; name one with device = DEVICE "
       "in probes.conf"}};
  for (const auto& [error, said] : cases) {
    env.reports.clear();
    const MeasureRun run = RunMeasureProbes(
        options, probes,
        [error] {
          return std::make_unique<SensorPort>(
              [error](const std::string&) { return DeviceOpenResult(nullptr, error); });
        },
        env);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(env.reports,
              std::vector<std::string>{"vintrel measure: Cannot open probe:1: " + said});
  }
}

struct CdcAcmRow {
  const char* name;
  const char* device;
  const char* driver;  // what the opened port reports
  bool opened;         // whether the refusal comes after the port was opened
  std::uint32_t input = MS_CTS_ON;
};
std::ostream& operator<<(std::ostream& os, const CdcAcmRow& row) {
  return os << row.name;
}

class CdcAcmTest : public ProbesRunTest, public testing::WithParamInterface<CdcAcmRow> {};

// CTS of a CDC-ACM device always reads on: a probe on it is refused at the start, by the device's
// name before anything is opened, or by the port's driver once it is open.
TEST_P(CdcAcmTest, AProbeOnCtsOfACdcAcmDeviceIsRefusedAtTheStart) {
  const CdcAcmRow& row = GetParam();
  // The whole run is refused, its other probes too; a probe on any input has the device alone.
  probes = {Probe("cold", row.input, row.device)};
  if (row.input == MS_CTS_ON) {
    probes.insert(probes.begin(), Probe("room", MS_DSR_ON, row.device));
  }
  world.family.driver = row.driver;
  const MeasureRun run = GoProbes();
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(Count(env.reports, std::string("vintrel measure: probe cold (line 1): ") + row.device +
                                   " is a CDC-ACM device, which reports CTS as always on"),
            1);
  EXPECT_EQ(world.opened.size(), row.opened ? 1u : 0u);
  EXPECT_EQ(world.openDevices, 0);
  EXPECT_TRUE(world.chargeStarts.empty());
  EXPECT_TRUE(Samples().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, CdcAcmTest,
                         testing::Values(CdcAcmRow{"ByName", "/dev/ttyACM0", "", false},
                                         CdcAcmRow{"ByDriver", "probe:1", "cdc_acm", true},
                                         CdcAcmRow{"AnyInputByName", "/dev/ttyACM1", "", false,
                                                   kAnyModemInput}),
                         testing::PrintToStringParamName());

// The summary gives a point for the fit for each probe, under its name.
TEST_F(ProbesRunTest, TheSummaryGivesEachProbesPoint) {
  options.count = 2;
  options.summary = true;
  probes.resize(2);
  GoProbes();
  const std::string& summary = env.reports.back();
  EXPECT_TRUE(summary.starts_with("probe cold:\nsummary: 2 samples\n")) << summary;
  EXPECT_NE(summary.find("\nprobe room:\nsummary: 2 samples\n"), std::string::npos) << summary;
  std::size_t points = 0;
  for (std::size_t at = 0;
       (at = summary.find("for vintrel fit: REFERENCE:", at)) != std::string::npos; ++at) {
    ++points;
  }
  EXPECT_EQ(points, 2u);
  EXPECT_NE(summary.find("for vintrel fit: REFERENCE:95"), std::string::npos) << summary;
  EXPECT_NE(summary.find("for vintrel fit: REFERENCE:220"), std::string::npos) << summary;
}

// A record of the five fields, written before named probes, is not written into by a run of them.
TEST_F(ProbesRunTest, ARecordWithoutTheProbeColumnIsRefusedBeforeAnySample) {
  {
    std::ofstream old(options.output);
    old << kCsvHeader << "\n2026-12-01T10:00:00.000Z,/dev/ttyUSB0,95831.25,21.0000,1.00\n";
  }
  options.count = 1;
  const MeasureRun run = GoProbes();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(world.chargeStarts.empty());
  EXPECT_EQ(world.openDevices, 0);
  EXPECT_EQ(Lines(options.output).size(), 2u);
}

}  // namespace
