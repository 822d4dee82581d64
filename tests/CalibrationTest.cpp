// A calibration as a user makes one, on the simulated thermistor: `vintrel measure --summary` at
// three known temperatures, `vintrel fit --model beta` of their points, and its flags pasted into
// `vintrel measure`, which must then read the thermistor right across its range. Each step goes
// through its text (the summary's point, the fit's report, the command line), on a world whose
// steady clock passes only where the run says (each stamp and status query costs a little, each
// sleep jumps to its deadline), so the long charges of a cold thermistor cost no time.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "clock/TimeStampCounter.h"
#include "model/TemperatureModel.h"
#include "model/TemperatureUnit.h"
#include "platform/ProbeDevice.h"
#include "platform/SimulatedProbe.h"
#include "rtl/PointDecimal.h"
#include "service/Fit.h"
#include "service/MeasureService.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

// The steady clock and the thermistor's temperature, shared by the environment and the probe.
struct World {
  std::int64_t now = 1'000'000'000;  // steady nanoseconds
  double celsius = 25.0;
};

// The simulated thermistor's charge (ThermistorChargeMicroseconds) by the world's clock; a status
// query costs 400 ns.
class ThermistorProbe final : public ProbeDevice {
 public:
  explicit ThermistorProbe(World& world) : world_(world) {}
  int SetDtr(bool high) override {
    if (high && !dtr_) {
      start_ = world_.now;
    }
    dtr_ = high;
    return 0;
  }
  int ReadModemStatus(std::uint32_t& lines) override {
    world_.now += 400;
    const double charge = ThermistorChargeMicroseconds(world_.celsius) * 1000.0;
    lines = dtr_ && static_cast<double>(world_.now - start_) >= charge ? MS_CTS_ON : 0;
    return 0;
  }

 private:
  World& world_;
  bool dtr_ = false;
  std::int64_t start_ = 0;
};

// A counter at 1000 a microsecond whose stamps cost 100 ns; its messages are kept.
class WorldEnvironment final : public MeasureEnvironment {
 public:
  explicit WorldEnvironment(World& world) : world_(world) {}
  std::uint64_t Stamp() override {
    world_.now += 100;
    return static_cast<std::uint64_t>(world_.now);
  }
  std::int64_t SteadyNanoseconds() override { return world_.now; }
  std::int64_t UnixMilliseconds() override { return 1'797'400'000'000 + world_.now / 1'000'000; }
  bool SleepUntil(std::int64_t deadline) override {
    if (--sleepsLeft == 0) {
      return false;  // a stop came
    }
    world_.now = std::max(world_.now, deadline);
    return true;
  }
  bool StopRequested() override { return false; }
  bool TakeReopenRequest() override { return false; }
  bool Calibrate() override {
    ClockMHz = 1000.0;
    return true;
  }
  int RaisePriority() override { return 0; }
  void RestorePriority() override {}
  void Report(const std::string& line) override { said += line + "\n"; }

  std::string said;
  int sleepsLeft = -1;  // the sleeps before a stop comes; negative: none comes

 private:
  World& world_;
};

class ACalibration : public testing::Test {
 protected:
  ~ACalibration() override { ClockMHz = 500.0; }

  // A run of `options` with the thermistor at `celsius`, its record in the temporary folder.
  MeasureRun MeasureAt(double celsius, MeasureOptions options, std::string& said,
                       int sleepsBeforeStop = -1) {
    world_.celsius = celsius;
    options.port = "probe:thermistor";
    options.output = directory_.File("readings.csv");
    options.everySeconds = 0.1;
    SensorPort port([this](const std::string&) {
      return DeviceOpenResult(std::make_unique<ThermistorProbe>(world_), 0);
    });
    WorldEnvironment env(world_);
    env.sleepsLeft = sleepsBeforeStop;
    const MeasureRun run = RunMeasure(options, port, env);
    said = env.said;
    return run;
  }

  World world_;
  TemporaryDirectory directory_;
};

// The words of the line of `text` that begins with `start`, without `start`.
std::vector<std::string> WordsAfter(const std::string& text, const std::string& start) {
  std::vector<std::string> words;
  const std::size_t at = text.find(start);
  if (at == std::string::npos) {
    return words;
  }
  const std::size_t from = at + start.size();
  std::istringstream line(text.substr(from, text.find('\n', from) - from));
  for (std::string word; line >> word;) {
    words.push_back(word);
  }
  return words;
}

TEST_F(ACalibration, OfThreeSummaryPointsFittedByTheBetaLawReadsTheThermistorWithin2Hundredths) {
  std::vector<std::string> points;
  for (const double reference : {-20.0, 25.0, 100.0}) {
    MeasureOptions options;
    options.count = 3;
    options.summary = true;
    std::string said;
    const MeasureRun run = MeasureAt(reference, options, said);
    ASSERT_EQ(run.exitCode, 0) << said;
    const std::vector<std::string> point = WordsAfter(said, "for vintrel fit: REFERENCE:");
    ASSERT_FALSE(point.empty()) << said;
    points.push_back(PointDecimalText(reference, 0) + ":" + point[0]);
  }

  std::ostringstream report;
  std::ostringstream err;
  ASSERT_EQ(RunFit(points, "", ModelKind::kBeta, report, err), 0) << err.str();
  std::vector<std::string> arguments = {"measure", "--port", "sim"};
  for (const std::string& word : WordsAfter(report.str(), "Flags:")) {
    arguments.push_back(word);
  }
  const CommandLine line = ParseCommandLine(arguments);
  ASSERT_EQ(line.error, "") << report.str();
  ASSERT_EQ(line.measure.model, ModelKind::kBeta) << report.str();

  for (const double celsius : {-20.0, 0.0, 25.0, 60.0, 100.0}) {
    MeasureOptions options = line.measure;
    options.count = 1;
    std::string said;
    const MeasureRun run = MeasureAt(celsius, options, said);
    ASSERT_EQ(run.temperatures.size(), 1u) << said;
    EXPECT_NEAR(run.temperatures[0], celsius, 0.02) << report.str();
  }
}

// A law that gives no temperature for the probe's charge times writes nothing, and says so once
// with the law's own coefficients named, however many cycles fail.
TEST_F(ACalibration, ALawThatGivesNoTemperatureIsSaidOnceAndWritesNothing) {
  MeasureOptions options;
  options.model = ModelKind::kBeta;
  options.a = -1.0;
  options.b = 1e-4;
  options.count = 1;
  std::string said;
  const MeasureRun run = MeasureAt(25.0, options, said, 8);
  EXPECT_EQ(run.shown, 0u);
  EXPECT_GE(run.cycles, 3u);
  const std::string message =
      " us gives no temperature with this beta law's a and b: the law "
      "gives 1 / (T + 273.15) = ";
  const std::size_t first = said.find(message);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(message, first + 1), std::string::npos) << said;
}

// The summary's median in the unit asked for, with °C beside it; its point for the fit stays the
// charge time.
TEST_F(ACalibration, TheSummaryGivesTheMedianInTheUnitAndInCelsius) {
  MeasureOptions options;
  options.model = ModelKind::kBeta;
  options.a = 4.98540e-4;
  options.b = 2.531638e-4;
  options.count = 1;
  options.summary = true;
  options.unit = TemperatureUnit::kFahrenheit;
  std::string said;
  const MeasureRun run = MeasureAt(100.0, options, said);
  ASSERT_EQ(run.temperatures.size(), 1u) << said;
  const double celsius = run.temperatures[0];
  EXPECT_NE(said.find("temperature: median " + PointDecimalText(celsius * 1.8 + 32.0, 4) + " °F (" +
                      PointDecimalText(celsius, 4) + " °C)\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("for vintrel fit: REFERENCE:" + PointDecimalText(run.charges[0], 2) + " "),
            std::string::npos)
      << said;
}

}  // namespace
