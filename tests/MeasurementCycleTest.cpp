// The measurement loop on a window stand-in: scripted probes behind the sensor port, stamps
// injected, the rest skipped, and each pump free to act as a nested handler would.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <ostream>

#include "clock/TimeStampCounter.h"
#include "measurement/MeasurementCycle.h"
#include "rtl/Errors.h"
#include "rtl/RegionalSettings.h"
#include "testsupport/ScriptedProbe.h"

namespace {

// A counter the test runs, for the cycles whose bound is judged: every stamp and mark reads
// `now`, and time passes only where the test says: a DTR raise costs `raise` counts, a status
// query `query`, a pump `pump`, unless `pumpAt` names a pump (by its number) that costs more.
struct TestClock {
  std::uint64_t countsPerMicrosecond = 500;  // the counter's true rate, as the steady clock sees it
  std::uint64_t now = 1'000'000;
  std::uint64_t raise = 0;
  std::uint64_t query = 250;
  std::uint64_t pump = 250;
  std::map<int, std::uint64_t> pumpAt;
};

// A probe whose calls take the test clock's time.
class TimedProbe final : public ProbeDevice {
 public:
  TimedProbe(std::unique_ptr<ProbeDevice> inner, TestClock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  int SetDtr(bool high) override {
    if (high) {
      clock_.now += clock_.raise;
    }
    return inner_->SetDtr(high);
  }
  int ReadModemStatus(std::uint32_t& lines) override {
    clock_.now += clock_.query;
    return inner_->ReadModemStatus(lines);
  }

 private:
  std::unique_ptr<ProbeDevice> inner_;
  TestClock& clock_;
};

// The loop's host. Its stamps come from `stamps` in order, and each mark reads the stamp that
// is due next, so that nothing but the stamps' own difference enters a cycle's bound; or, once
// UseClock() was called, both read a TestClock.
class FakeWindow final : public MeasurementHost {
 public:
  explicit FakeWindow(std::map<std::string, ProbeScript> scripts)
      : port_(
            [this](const std::string& device) {
              DeviceOpenResult result(nullptr, ENOENT);  // a device without a script is missing
              if (scripts_.contains(device)) {
                auto& record = records[device];
                record = std::make_shared<ProbeRecord>();
                result.device = std::make_unique<ScriptedProbe>(scripts_.at(device), record);
                if (clock_ != nullptr) {
                  result.device = std::make_unique<TimedProbe>(std::move(result.device), *clock_);
                }
                result.error = 0;
              }
              return result;
            },
            "Click Open COM1 or Open COM2 first"),
        scripts_(std::move(scripts)) {}

  std::string RunState() const override { return caption; }
  void SetRunState(const std::string& text) override { caption = text; }
  std::string CoefficientAText() const override { return editA; }
  std::string CoefficientBText() const override { return editB; }
  void ShowChargeTime(const std::string& text) override { label3 = text; }
  void ShowTemperature(const std::string& text) override { tempLabel = text; }
  // A loop that runs past kPumpLimit pumps has hung: it is stopped, and the test fails.
  void ProcessMessages() override {
    ++pumps;
    if (clock_ != nullptr) {
      const auto it = clock_->pumpAt.find(pumps);
      clock_->now += it != clock_->pumpAt.end() ? it->second : clock_->pump;
    }
    if (pumps == kPumpLimit) {
      ADD_FAILURE() << "the loop did not end";
      caption = "Start";
    }
    if (onPump) {
      onPump(pumps);
    }
  }
  static constexpr int kPumpLimit = 10'000'000;
  SensorPort& Port() override { return port_; }

  // COM1 and COM2 are the devices scripted:1 and scripted:2.
  void Open(const std::string& name) {
    const std::string key = name == "COM1" ? "com1" : "com2";
    OpenPortInto(port_, {name == "COM1" ? "scripted:1" : "scripted:2", name, "--" + key, ""},
                 PortHandle);
  }
  // An Open as the window's handler makes it: a failure is shown in a box and goes no further.
  void OpenFromAHandler(const std::string& name) {
    try {
      Open(name);
    } catch (const EPortError& error) {
      boxes.push_back(error.Message());
    }
  }

  // Simulated clicks on the Start button, as a pump would deliver them.
  void Click() { MeasurementLoop(*this, timing); }

  // Stamps and marks read `clock` from now on, and probes opened after this take its time.
  void UseClock(TestClock& clock) {
    clock_ = &clock;
    timing.stamp = [&clock] { return clock.now; };
    timing.mark = timing.stamp;
    timing.steadyNanoseconds = [&clock] {
      return static_cast<std::int64_t>(clock.now * 1000 / clock.countsPerMicrosecond);
    };
  }

  std::string caption = "Start";
  std::string editA = "2707";
  std::string editB = "-215";
  std::string label3;
  std::string tempLabel;
  int pumps = 0;
  std::vector<std::string> boxes;
  std::function<void(int pump)> onPump;
  std::map<std::string, std::shared_ptr<ProbeRecord>> records;
  std::deque<std::uint64_t> stamps;
  std::vector<unsigned> sleeps;
  std::uint64_t lastStamp = 0;
  CycleTiming timing{[this] {
                       lastStamp = stamps.front();
                       stamps.pop_front();
                       return lastStamp;
                     },
                     [this](unsigned ms) { sleeps.push_back(ms); },
                     [this] { return stamps.empty() ? lastStamp : stamps.front(); },
                     // The steady clock beside the stamp just taken, at 500 counts a µs.
                     [this] { return static_cast<std::int64_t>(lastStamp * 2); }};

 private:
  TestClock* clock_ = nullptr;
  SensorPort port_;
  std::map<std::string, ProbeScript> scripts_;
};

class MeasurementLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    SetDecimalSeparator(".");
    ClockMHz = 500.0;
  }
  void TearDown() override { ClockMHz = 500.0; }
};

// Stops the loop from the pump after the rest of cycle `cycles`, as a click on Stop would; the
// pump's earlier task, if any, runs first.
void StopAfterRests(FakeWindow& window, int cycles) {
  window.onPump = [&window, cycles, rests = 0, before = window.onPump](int pump) mutable {
    if (before) {
      before(pump);
    }
    if (!window.sleeps.empty() && static_cast<int>(window.sleeps.size()) > rests) {
      rests = static_cast<int>(window.sleeps.size());
      if (rests >= cycles) {
        window.caption = "Start";
      }
    }
  };
}

// A probe that answers at the second status read whatever the time, for the tests that inject
// the two stamps of a cycle: its first query reads nothing, so the cycle's bound is that of the
// injected stamps alone, and a pause of the machine before the first query (a loaded sanitizer
// run) cannot make the cycle one to measure again.
ProbeScript AnsweringAtTheSecondQuery() {
  return AnsweringAt(2);
}

TEST_F(MeasurementLoopTest, OneCycleConvertsAt500CountsPerMicrosecondBeforeAnyCalibration) {
  FakeWindow window({{"scripted:1", AnsweringAtTheSecondQuery()}});
  window.Open("COM1");
  window.stamps = {1'000, 1'000 + 500ULL * 95'800};
  StopAfterRests(window, 1);
  window.Click();

  EXPECT_EQ(window.label3, "95800");
  const double expected = 2707.0 / std::log(95'800.0) - 215.0;
  EXPECT_NEAR(window.LastTemp, expected, 1e-9);
  EXPECT_EQ(window.tempLabel, "21.01");
  EXPECT_EQ(window.StartStamp, 1'000u);
  EXPECT_EQ(window.StopStamp, 1'000 + 500ULL * 95'800);
  EXPECT_EQ(window.sleeps, std::vector<unsigned>{500});
  EXPECT_EQ(window.caption, "Start");
  const ProbeRecord& probe = *window.records["scripted:1"];
  EXPECT_FALSE(probe.dtr);
  EXPECT_EQ(probe.dtrRaises, 1);
}

TEST_F(MeasurementLoopTest, RunsCycleAfterCycleUntilTheCaptionFlips) {
  FakeWindow window({{"scripted:1", AnsweringAtTheSecondQuery()}});
  window.Open("COM1");
  window.stamps = {0, 50'000, 100'000, 150'000, 200'000, 250'000};
  StopAfterRests(window, 3);
  window.Click();
  EXPECT_EQ(window.sleeps.size(), 3u);
  EXPECT_EQ(window.records["scripted:1"]->dtrRaises, 3);
  EXPECT_TRUE(window.stamps.empty());
}

struct RoundingRow {
  const char* name;
  std::uint64_t counts;
  double clockMHz;
  const char* label3;
  double temperature;  // from the unrounded time, with the default coefficients
};
std::ostream& operator<<(std::ostream& os, const RoundingRow& row) {
  return os << row.name;
}

class ChargeTimeDisplay : public MeasurementLoopTest,
                          public testing::WithParamInterface<RoundingRow> {};

TEST_P(ChargeTimeDisplay, ShowsTheTimeRoundedHalfToEven) {
  const RoundingRow& row = GetParam();
  ClockMHz = row.clockMHz;
  FakeWindow window({{"scripted:1", AnsweringAtTheSecondQuery()}});
  window.Open("COM1");
  window.stamps = {7, 7 + row.counts};
  StopAfterRests(window, 1);
  window.Click();
  EXPECT_EQ(window.label3, row.label3);
  EXPECT_NEAR(window.LastTemp, row.temperature, std::fabs(row.temperature) * 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChargeTimeDisplay,
    testing::Values(
        RoundingRow{"TwoAndAHalfGoesDown", 5, 2.0, "2", 2707.0 / std::log(2.5) - 215.0},
        RoundingRow{"ThreeAndAHalfGoesUp", 7, 2.0, "4", 2707.0 / std::log(3.5) - 215.0},
        RoundingRow{"AboveTheTieGoesUp", 2'501, 1'000.0, "3", 2707.0 / std::log(2.501) - 215.0},
        RoundingRow{"CalibratedRate", 2'096'030'000, 2096.03, "1000000",
                    2707.0 / std::log(1e6) - 215.0},
        // Under a microsecond ln t is negative: T = B - A / |ln t| (about -4120.5), no error.
        RoundingRow{"UnderAMicrosecond", 250, 500.0, "0",
                    -215.0 - 2707.0 / std::fabs(std::log(0.5))}),
    [](const testing::TestParamInfo<RoundingRow>& row) { return std::string(row.param.name); });

struct FailureRow {
  const char* name;
  const char* editA;
  const char* editB;
  std::int64_t counts;  // stamp difference at 500 counts per µs
  const char* message;
  const char* label3;
};
std::ostream& operator<<(std::ostream& os, const FailureRow& row) {
  return os << row.name;
}

class CycleFailure : public MeasurementLoopTest, public testing::WithParamInterface<FailureRow> {};

// An error after the wait ends the loop: DTR is already low, the time is shown, the temperature
// and LastTemp keep their values, there is no rest, and the caption returns to "Start".
TEST_P(CycleFailure, EndsTheLoopKeepingTheLastTemperature) {
  const FailureRow& row = GetParam();
  FakeWindow window({{"scripted:1", AnsweringAtTheSecondQuery()}});
  window.Open("COM1");
  window.LastTemp = 19.5;
  window.tempLabel = "19.50";
  window.editA = row.editA;
  window.editB = row.editB;
  window.stamps = {1'000'000, static_cast<std::uint64_t>(1'000'000 + row.counts)};
  try {
    window.Click();
    ADD_FAILURE() << "no error was raised";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), row.message);
  }
  EXPECT_EQ(window.label3, row.label3);
  EXPECT_EQ(window.tempLabel, "19.50");
  EXPECT_EQ(window.LastTemp, 19.5);
  EXPECT_TRUE(window.sleeps.empty());
  EXPECT_EQ(window.caption, "Start");
  EXPECT_FALSE(window.records["scripted:1"]->dtr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CycleFailure,
    testing::Values(
        FailureRow{"BadA", "27o7", "-215", 500'000, "'27o7' is not a valid floating point value",
                   "1000"},
        FailureRow{"BadBWithSpaces", "2707", " -215 x", 500'000,
                   "' -215 x' is not a valid floating point value", "1000"},
        FailureRow{"AIsParsedFirst", "", "?", 500'000, "'' is not a valid floating point value",
                   "1000"},
        FailureRow{"BeyondTheDoubleRange", "1e400", "-215", 500'000, "Floating point overflow",
                   "1000"},
        FailureRow{"OneMicrosecond", "2707", "-215", 500, "Floating point division by zero", "1"},
        FailureRow{"NoTimeAtAll", "2707", "-215", 0, "Floating point division by zero", "0"},
        FailureRow{"ZeroOverZero", "0", "-215", 500, "Invalid floating point operation", "1"},
        FailureRow{"CounterSteppedBack", "2707", "-215", -5'000, "Invalid floating point operation",
                   "-10"}),
    [](const testing::TestParamInfo<FailureRow>& row) { return std::string(row.param.name); });

TEST_F(MeasurementLoopTest, StopDuringTheWaitEndsItWithoutAStampOrDisplay) {
  FakeWindow window({{"scripted:1", Silent()}});
  window.Open("COM1");
  window.stamps = {42};
  window.onPump = [&window](int pump) {
    if (pump == 5) {
      window.Click();  // the nested click on "Stop"
    }
  };
  window.Click();
  EXPECT_EQ(window.caption, "Start");
  EXPECT_EQ(window.pumps, 5);
  EXPECT_EQ(window.StopStamp, 0u);
  EXPECT_EQ(window.label3, "");
  EXPECT_TRUE(window.sleeps.empty());
  EXPECT_FALSE(window.records["scripted:1"]->dtr);
}

TEST_F(MeasurementLoopTest, WindowClosingDuringTheWaitEndsTheLoopBeforeTheNextRead) {
  FakeWindow window({{"scripted:1", Silent()}});
  window.Open("COM1");
  window.stamps = {42};
  int readsAtClose = 0;
  window.onPump = [&](int pump) {
    if (pump == 3) {  // what the window's closing does
      window.caption = "Start";
      readsAtClose = window.records["scripted:1"]->statusReads;
      window.Port().Close(window.PortHandle);
    }
  };
  EXPECT_NO_THROW(window.Click());
  EXPECT_EQ(window.pumps, 3);
  EXPECT_EQ(window.records["scripted:1"]->statusReads, readsAtClose);
  EXPECT_FALSE(window.records["scripted:1"]->open);
}

TEST_F(MeasurementLoopTest, StopDuringTheRestEndsTheLoopAfterThatCycle) {
  FakeWindow window({{"scripted:1", AnsweringAtTheSecondQuery()}});
  window.Open("COM1");
  window.stamps = {0, 500'000};
  window.onPump = [&window](int) {
    if (!window.sleeps.empty()) {
      window.Click();
    }
  };
  window.Click();
  EXPECT_EQ(window.caption, "Start");
  EXPECT_EQ(window.sleeps.size(), 1u);
  EXPECT_EQ(window.label3, "1000");
}

// Stop then Start again inside one wait's pump: the second click runs a loop nested inside the
// first; a Stop inside the inner loop's wait ends it, and the outer loop then sees "Start" too.
TEST_F(MeasurementLoopTest, ADoubleClickNestsASecondLoopThatEndsBothWhenStopped) {
  FakeWindow window({{"scripted:1", Silent()}});
  window.Open("COM1");
  window.stamps = {10, 20};
  int depth = 0;
  window.onPump = [&](int pump) {
    if (pump == 1) {
      window.Click();  // Stop
      ++depth;
      window.Click();  // Start: the inner loop, whose pumps are 2, 3, ...
      --depth;
    }
    if (pump == 4) {
      EXPECT_EQ(depth, 1);
      window.Click();  // Stop, delivered inside the inner loop's wait
    }
  };
  window.Click();
  EXPECT_EQ(window.caption, "Start");
  EXPECT_EQ(window.pumps, 4);
  EXPECT_EQ(window.StartStamp, 20u);  // the inner loop's stamp: the two share the fields
  EXPECT_EQ(window.StopStamp, 0u);
  EXPECT_EQ(window.records["scripted:1"]->dtrRaises, 2);
  EXPECT_FALSE(window.records["scripted:1"]->dtr);
}

struct PortFaultRow {
  const char* name;
  bool openPort;
  int failAfterReads;
  const char* message;
};
std::ostream& operator<<(std::ostream& os, const PortFaultRow& row) {
  return os << row.name;
}

class PortFault : public MeasurementLoopTest, public testing::WithParamInterface<PortFaultRow> {};

TEST_P(PortFault, EndsTheWaitWithAMessageAndTheCaptionBackToStart) {
  const PortFaultRow& row = GetParam();
  ProbeScript script = Silent();
  script.failAfterReads = row.failAfterReads;
  FakeWindow window({{"scripted:1", script}});
  if (row.openPort) {
    window.Open("COM1");
  }
  window.stamps = {5};
  try {
    window.Click();
    ADD_FAILURE() << "no error was raised";
  } catch (const EPortError& error) {
    EXPECT_EQ(error.Message(), row.message);
  }
  EXPECT_EQ(window.caption, "Start");
  EXPECT_EQ(window.StopStamp, 0u);
  EXPECT_EQ(window.label3, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PortFault,
    testing::Values(PortFaultRow{"NoPortOpen", false, -1,
                                 "No port is open. Click Open COM1 or Open COM2 first"},
                    PortFaultRow{"CablePulledInTheWait", true, 3,
                                 "Lost COM1 (scripted:1): Input/output error"}),
    [](const testing::TestParamInfo<PortFaultRow>& row) { return std::string(row.param.name); });

// An Open delivered by a pump during the wait starts that cycle again on the new port: the old
// port is closed, DTR is raised on the new one and the time is measured from a new start stamp,
// so the measurement goes on there.
TEST_F(MeasurementLoopTest, OpenDuringTheWaitStartsTheCycleAgainOnTheNewPort) {
  FakeWindow window({{"scripted:1", Silent()}, {"scripted:2", Answering()}});
  window.Open("COM1");
  window.stamps = {0, 7'000, 7'000 + 500ULL * 96'000};
  window.onPump = [&](int pump) {
    if (pump == 2) {
      window.Open("COM2");
    }
  };
  StopAfterRests(window, 1);
  EXPECT_NO_THROW(window.Click());
  EXPECT_FALSE(window.records["scripted:1"]->open);
  EXPECT_EQ(window.records["scripted:2"]->dtrRaises, 1);
  EXPECT_FALSE(window.records["scripted:2"]->dtr);
  EXPECT_EQ(window.StartStamp, 7'000u);
  EXPECT_EQ(window.label3, "96000");
  EXPECT_EQ(window.sleeps.size(), 1u);
  EXPECT_TRUE(window.stamps.empty());
}

// The same port opened again is a new device too: the cycle starts again on it.
TEST_F(MeasurementLoopTest, OpeningTheSamePortAgainDuringTheWaitStartsTheCycleAgain) {
  FakeWindow window({{"scripted:1", Answering()}});
  window.Open("COM1");
  const std::shared_ptr<ProbeRecord> first = window.records["scripted:1"];
  window.stamps = {0, 3'000, 3'000 + 500ULL * 1'000};
  bool reopened = false;
  window.onPump = [&](int) {
    if (!reopened) {
      reopened = true;
      window.Open("COM1");
    }
  };
  StopAfterRests(window, 1);
  window.Click();
  EXPECT_FALSE(first->open);
  EXPECT_EQ(window.records["scripted:1"]->dtrRaises, 1);
  EXPECT_EQ(window.label3, "1000");
}

struct FailedOpenRow {
  const char* name;
  bool inTheRest;  // else in the wait
};
std::ostream& operator<<(std::ostream& os, const FailedOpenRow& row) {
  return os << row.name;
}

class FailedOpen : public MeasurementLoopTest, public testing::WithParamInterface<FailedOpenRow> {};

// A failed Open in a pump of the loop ends the loop with that Open's box alone: one cause, one
// box. The caption returns to "Start" and no further cycle runs.
TEST_P(FailedOpen, EndsTheLoopWithThatOpensBoxAlone) {
  FakeWindow window({{"scripted:1", Answering()}});
  window.Open("COM1");
  window.stamps = {0, 500'000, 1'000'000};
  window.onPump = [&](int) {
    const bool inTheRest = !window.sleeps.empty();
    if (inTheRest == GetParam().inTheRest && window.PortHandle != INVALID_HANDLE_VALUE) {
      window.OpenFromAHandler("COM2");  // COM2's device is missing
    }
  };
  EXPECT_NO_THROW(window.Click());
  EXPECT_EQ(window.boxes,
            std::vector<std::string>{"Cannot open COM2 (scripted:2): No such file or "
                                     "directory. Name the device with --com2 DEVICE"});
  EXPECT_EQ(window.caption, "Start");
  EXPECT_EQ(window.sleeps.size(), GetParam().inTheRest ? 1u : 0u);
  EXPECT_EQ(window.label3, GetParam().inTheRest ? "1000" : "");
  EXPECT_FALSE(window.records["scripted:1"]->open);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedOpen,
                         testing::Values(FailedOpenRow{"InTheWait", false},
                                         FailedOpenRow{"InTheRest", true}),
                         [](const testing::TestParamInfo<FailedOpenRow>& row) {
                           return std::string(row.param.name);
                         });

// ClockMHz is read and A and B are parsed after the wait, so changes delivered inside it apply
// to the cycle in progress.
TEST_F(MeasurementLoopTest, ACalibrationOrAnEditInsideTheWaitAppliesToThatCycle) {
  FakeWindow window({{"scripted:1", Answering()}});
  window.Open("COM1");
  window.stamps = {0, 1'000'000};
  window.onPump = [&](int pump) {
    if (pump == 1) {
      ClockMHz = 1000.0;
      window.editA = "0";
      window.editB = "37,5";
    }
    if (!window.sleeps.empty()) {
      window.caption = "Start";
    }
  };
  SetDecimalSeparator(",");
  window.Click();
  EXPECT_EQ(window.label3, "1000");
  EXPECT_EQ(window.LastTemp, 37.5);
  EXPECT_EQ(window.tempLabel, "37,50");
}

// ---- Disturbed cycles are measured again ----

// At 500 counts a µs: a pass of the wait costs 1.5 µs (query 1 µs, pump 0.5 µs) unless a row
// says otherwise, and the probe answers at its 1000th query, so an undisturbed charge reads
// 1000 µs with a bound of about two passes.
constexpr std::uint64_t kCountsPerMicrosecond = 500;

struct DisturbanceRow {
  const char* name;
  std::uint64_t raiseUs;  // the pause between the mark before the DTR raise and the start stamp
  std::uint64_t queryUs;  // every status query
  int longPump;           // the number of the pump that lasts longPumpUs (0: none)
  std::uint64_t longPumpUs;
  bool shown;
};
std::ostream& operator<<(std::ostream& os, const DisturbanceRow& row) {
  return os << row.name;
}

class Disturbance : public MeasurementLoopTest,
                    public testing::WithParamInterface<DisturbanceRow> {};

// A cycle is shown only when its bound is within its limit; one that is not changes nothing the
// user sees (Label3, tempLabel, LastTemp), lowers DTR, rests, and is followed by the next cycle,
// which is shown. No box.
TEST_P(Disturbance, ShowsACycleOnlyWhenItsBoundIsWithinItsLimit) {
  const DisturbanceRow& row = GetParam();
  TestClock clock;
  clock.raise = row.raiseUs * kCountsPerMicrosecond;
  clock.query = row.queryUs * kCountsPerMicrosecond;
  clock.pump = 250;
  if (row.longPump != 0) {
    clock.pumpAt[row.longPump] = row.longPumpUs * kCountsPerMicrosecond;
  }
  FakeWindow window({{"scripted:1", AnsweringAt(1000)}});
  window.UseClock(clock);
  window.Open("COM1");
  window.LastTemp = 19.5;
  window.label3 = "17";
  window.tempLabel = "19.50";
  std::vector<CycleReport> cycles;
  window.timing.sleep = [&](unsigned) {
    cycles.push_back(window.LastCycle);
    if (cycles.size() == 1) {
      EXPECT_FALSE(window.records["scripted:1"]->dtr) << "DTR is low in the rest";
      EXPECT_EQ(window.label3, row.shown ? window.label3 : "17");
      EXPECT_EQ(window.tempLabel, row.shown ? window.tempLabel : "19.50");
      EXPECT_EQ(window.LastTemp, row.shown ? window.LastTemp : 19.5);
      clock.raise = 0;
      clock.pumpAt.clear();
    }
    if (cycles.size() == 2) {
      window.caption = "Start";
    }
  };
  EXPECT_NO_THROW(window.Click());
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(cycles[0].shown, row.shown) << "bound " << cycles[0].boundMicroseconds << " µs, limit "
                                        << cycles[0].limitMicroseconds << " µs";
  EXPECT_TRUE(cycles[1].shown) << "the undisturbed cycle after it";
  EXPECT_EQ(window.CyclesMeasured, 2u);
  EXPECT_EQ(window.CyclesShown, row.shown ? 2u : 1u);
  EXPECT_NE(window.LastTemp, 19.5);
  EXPECT_TRUE(window.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Disturbance,
    testing::Values(DisturbanceRow{"Undisturbed", 0, 1, 0, 0, true},
                    // The charge's start is known only to within the pause.
                    DisturbanceRow{"PauseAtTheDtrRaise", 200, 1, 0, 0, false},
                    // The pump after the last query that read no input, and the one after the query
                    // that saw the input: the edge lies somewhere in either.
                    DisturbanceRow{"LongPassBeforeTheEdge", 0, 1, 999, 200, false},
                    DisturbanceRow{"LongFinalPump", 0, 1, 1000, 200, false},
                    // A Calibrate clicked in the final pump holds the loop for a second.
                    DisturbanceRow{"CalibrateInTheFinalPump", 0, 1, 1000, 1'010'000, false},
                    // In the middle of the charge a pause does not blur the edge.
                    DisturbanceRow{"LongPassMidCharge", 0, 1, 500, 50'000, true},
                    DisturbanceRow{"CalibrateMidCharge", 0, 1, 500, 1'010'000, true},
                    // A port whose every query takes a millisecond (a USB adapter that asks its
                    // chip): its bound is two such passes, within three median passes.
                    DisturbanceRow{"SlowPortEveryPassLong", 0, 1000, 0, 0, true},
                    DisturbanceRow{"SlowPortWithAPauseAtTheEdge", 0, 1000, 1000, 5'000, false}),
    [](const testing::TestParamInfo<DisturbanceRow>& row) { return std::string(row.param.name); });

// A charge of about 192 µs (300 °C with the default A) whose DTR raise was held up for 10 µs: a
// 12 µs bound. The limit is the time worth 0.01 °C at the slope of the A typed in Edit1, never
// more than 20 µs and no less than three median passes (1 µs each): so the cycle is measured
// again with A = 2707 (12 µs are 6 °C) or 27.07, and shown with A = 0.2707, where 0.01 °C are
// more than 20 µs. An A that is no number leaves the 20 µs, and the cycle's parse then fails as
// it would have, after Label3 shows the time.
struct SlopeRow {
  const char* name;
  const char* a;
  bool shown;
  double limitUs;
  bool parseFails;
};
std::ostream& operator<<(std::ostream& os, const SlopeRow& row) {
  return os << row.name;
}

class LimitAtTheSlope : public MeasurementLoopTest, public testing::WithParamInterface<SlopeRow> {};

TEST_P(LimitAtTheSlope, HoldsTheErrorInDegreesOfTheTypedA) {
  const SlopeRow& row = GetParam();
  TestClock clock;
  clock.raise = 10 * kCountsPerMicrosecond;
  FakeWindow window({{"scripted:1", AnsweringAt(192)}});
  window.UseClock(clock);
  window.Open("COM1");
  window.editA = row.a;
  StopAfterRests(window, 1);
  if (row.parseFails) {
    EXPECT_THROW(window.Click(), EConvertError);
  } else {
    EXPECT_NO_THROW(window.Click());
  }
  EXPECT_EQ(window.CyclesMeasured, 1u);
  EXPECT_NEAR(window.LastCycle.boundMicroseconds, 12.0, 0.01);
  EXPECT_NEAR(window.LastCycle.limitMicroseconds, row.limitUs, 0.01);
  EXPECT_EQ(window.LastCycle.shown, row.shown);
  EXPECT_EQ(window.label3.empty(), !row.shown);
}

// Three passes of 1 µs are read at the upper edge of their bucket, 1.022 µs.
INSTANTIATE_TEST_SUITE_P(
    Rows, LimitAtTheSlope,
    testing::Values(SlopeRow{"At300", "2707", false, 3.066, false},
                    SlopeRow{"HundredTimesFlatter", "27.07", false, 3.066, false},
                    SlopeRow{"FlatterThanTwentyMicroseconds", "0.2707", true, 20.0, false},
                    SlopeRow{"NoNumber", "x", true, 20.0, true}),
    [](const testing::TestParamInfo<SlopeRow>& row) { return std::string(row.param.name); });

// The cycle that starts again on a port opened in the wait is judged by that port's passes
// alone: the slow passes of the port before do not widen its limit.
TEST_F(MeasurementLoopTest, TheFirstCycleAfterAnOpenIsJudgedByTheNewPortsPasses) {
  TestClock clock;
  clock.query = 1000 * kCountsPerMicrosecond;  // COM1's queries take a millisecond
  FakeWindow window({{"scripted:1", Silent()}, {"scripted:2", AnsweringAt(100)}});
  window.UseClock(clock);
  window.Open("COM1");
  window.onPump = [&](int pump) {
    if (pump == 300) {
      clock.query = kCountsPerMicrosecond;  // COM2 answers in a microsecond
      window.Open("COM2");
    }
  };
  clock.pumpAt[399] = 200 * kCountsPerMicrosecond;  // a pause just before COM2's edge
  StopAfterRests(window, 1);
  window.Click();
  EXPECT_EQ(window.records["scripted:2"]->dtrRaises, 1);
  EXPECT_EQ(window.CyclesMeasured, 1u);
  EXPECT_FALSE(window.LastCycle.shown) << "bound " << window.LastCycle.boundMicroseconds
                                       << " µs, limit " << window.LastCycle.limitMicroseconds;
  EXPECT_EQ(window.label3, "");
}

struct LimitRow {
  const char* name;
  std::uint64_t medianPass;
  double countsPerMicrosecond;
  std::uint64_t limit;
};
std::ostream& operator<<(std::ostream& os, const LimitRow& row) {
  return os << row.name;
}

class BoundLimit : public testing::TestWithParam<LimitRow> {};

TEST_P(BoundLimit, IsTwentyMicrosecondsOrThreeMedianPasses) {
  const LimitRow& row = GetParam();
  EXPECT_EQ(BoundLimitCounts(row.medianPass, PassHistogram{}, row.countsPerMicrosecond), row.limit);
}

// Three raises on the port, and their median counts: three times it, where that is more.
TEST(BoundLimit, CountsThreeMedianRaisesOnceThreeCyclesHaveRun) {
  PassHistogram raises;
  raises.Add(30'000);
  raises.Add(30'000);
  EXPECT_EQ(BoundLimitCounts(1'000, raises, 500.0), 10'000u) << "two raises are no median yet";
  raises.Add(5'000'000);  // one disturbed raise does not move the median
  EXPECT_GE(BoundLimitCounts(1'000, raises, 500.0), 90'000u);
  EXPECT_LE(BoundLimitCounts(1'000, raises, 500.0), 112'500u);
}

INSTANTIATE_TEST_SUITE_P(Rows, BoundLimit,
                         testing::Values(LimitRow{"NoPasses", 0, 500.0, 10'000},
                                         LimitRow{"ShortPasses", 1'000, 500.0, 10'000},
                                         LimitRow{"FasterCounter", 1'000, 2096.03, 41'921},
                                         LimitRow{"SlowPort", 500'000, 500.0, 1'500'000},
                                         LimitRow{"Saturates", UINT64_MAX / 2, 500.0, UINT64_MAX}),
                         [](const testing::TestParamInfo<LimitRow>& row) {
                           return std::string(row.param.name);
                         });

TEST(CountsPerMicrosecond, IsTheRateOverTheIntervalOrTheFallbackWhereItCannotBeTold) {
  EXPECT_DOUBLE_EQ(CountsPerMicrosecond(2'600'000'000, 1'000'000'000, 500.0), 2600.0);
  EXPECT_DOUBLE_EQ(CountsPerMicrosecond(260'000, 100'000, 500.0), 2600.0);
  EXPECT_EQ(CountsPerMicrosecond(2'600, 1'000, 500.0), 500.0) << "under 100 µs";
  EXPECT_EQ(CountsPerMicrosecond(-5, 1'000'000, 500.0), 500.0) << "a counter that stepped back";
  EXPECT_EQ(CountsPerMicrosecond(2'600'000, -1'000'000, 500.0), 500.0);
}

// Before the first calibration ClockMHz is the assumed 500 MHz; the limit's 20 µs are still the
// counter's own microseconds, so a cycle whose DTR raise took 15 µs (cold caches) is shown on a
// 2600 MHz counter, and one whose raise was held up for 30 µs is not.
TEST_F(MeasurementLoopTest, BeforeCalibrationTheLimitCountsTheCountersOwnMicroseconds) {
  for (const auto& [raiseUs, shown] : {std::pair{15, true}, std::pair{30, false}}) {
    TestClock clock;
    clock.countsPerMicrosecond = 2600;
    clock.raise = static_cast<std::uint64_t>(raiseUs) * 2600;
    clock.query = 650;
    clock.pump = 650;
    FakeWindow window({{"scripted:1", AnsweringAt(100'000)}});
    window.UseClock(clock);
    window.Open("COM1");
    StopAfterRests(window, 1);
    window.Click();
    EXPECT_EQ(window.LastCycle.shown, shown)
        << raiseUs << " µs raise: bound " << window.LastCycle.boundMicroseconds << ", limit "
        << window.LastCycle.limitMicroseconds << " (µs at 500 MHz)";
  }
}

// A machine on which every DTR raise takes 60 µs (a sanitizer build, say): the first three cycles
// on the port are judged by the 20 µs alone, the later ones by their raises' median, so they are
// shown, while a raise held up for 2 ms still is not.
TEST_F(MeasurementLoopTest, ASlowRaiseIsJudgedByTheRaisesOfTheEarlierCyclesOnThePort) {
  TestClock clock;
  clock.raise = 60 * kCountsPerMicrosecond;
  FakeWindow window({{"scripted:1", AnsweringAt(100)}});
  window.UseClock(clock);
  window.Open("COM1");
  std::vector<bool> shown;
  window.timing.sleep = [&](unsigned) {
    shown.push_back(window.LastCycle.shown);
    clock.raise = (shown.size() == 5 ? 2'000 : 60) * kCountsPerMicrosecond;
    if (shown.size() == 6) {
      window.caption = "Start";
    }
  };
  window.Click();
  EXPECT_EQ(shown, (std::vector<bool>{false, false, false, true, true, false}));
}

// The median is read at the upper edge of its quarter-octave bucket: never below the true
// median, and at most a quarter above it.
TEST(PassHistogram, GivesTheMedianWithinAQuarterAbove) {
  PassHistogram passes;
  EXPECT_EQ(passes.MedianCounts(), 0u);
  for (const std::uint64_t median : {1ULL, 3ULL, 7ULL, 750ULL, 1'000'000ULL, 1ULL << 62}) {
    passes.Clear();
    for (int i = 0; i < 50; ++i) {
      passes.Add(median / 2);  // the shorter half
    }
    passes.Add(median);
    for (int i = 0; i < 50; ++i) {
      passes.Add(median * 3 / 2 + 1);  // the longer half, a pause among them
    }
    passes.Add(UINT64_MAX);
    const std::uint64_t read = passes.MedianCounts();
    EXPECT_GE(read, median) << median;
    EXPECT_LE(static_cast<double>(read), static_cast<double>(median) * 1.25 + 1) << median;
  }
  EXPECT_EQ(passes.Passes(), 102u);
}

}  // namespace
