// The simulated probes and OpenProbeDevice. Charge timing is checked only one way round: CTS is
// never seen before the charge time has passed since DTR rose, and a read that sees it off was
// made before that time. Both bounds hold however late the scheduler runs the test; a deadline
// of a second ends a poll that would otherwise never end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "PtyFixture.h"
#include "platform/ProbeDevice.h"
#include "platform/Scheduling.h"
#include "platform/SerialDevice.h"
#include "platform/SimulatedProbe.h"
#include "rtl/ProbeCoefficients.h"
#include "testsupport/ScriptedProbe.h"

// Found by GoogleTest beside SimulatedInput, in the global namespace.
void PrintTo(const SimulatedInput& input, std::ostream* os) {
  *os << SimulatedInputName(input.line) << "=" << input.temperature;
}

namespace {

constexpr std::int64_t kDeadlineNs = 1'000'000'000;
// 2707 / ln(200) - 215: the temperature whose charge takes 200 µs.
constexpr double kTwoHundredMicrosecondsTemperature = 295.916921868662;

SimulatedProbeSettings Steady(double temperature) {
  SimulatedProbeSettings settings;
  settings.temperature = temperature;
  settings.driftAmplitude = 0.0;
  settings.noise = 0.0;
  return settings;
}

std::unique_ptr<ProbeDevice> OpenSimulated(const std::string& name,
                                           const SimulatedProbeSettings& settings) {
  return SimulatedProbe::Open(name, settings).device;
}

// ---- The charge time formula ----

struct FormulaCase {
  const char* name;
  double temperature;
  double microseconds;
};

void PrintTo(const FormulaCase& c, std::ostream* os) {
  *os << c.name << " (" << c.temperature << " °C -> " << c.microseconds << " µs)";
}

class ChargeFormulaTest : public ::testing::TestWithParam<FormulaCase> {};

TEST_P(ChargeFormulaTest, GivesTheChargeTimeAndInvertsBackToTheTemperature) {
  const FormulaCase& c = GetParam();
  const double microseconds = SimulatedChargeMicroseconds(c.temperature);
  EXPECT_NEAR(microseconds, c.microseconds, c.microseconds * 1e-12);
  EXPECT_NEAR(2707.0 / std::log(microseconds) - 215.0, c.temperature, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Temperatures, ChargeFormulaTest,
    ::testing::Values(FormulaCase{"Room", 21.0, 95830.7585657829},
                      FormulaCase{"Freezing", 0.0, 293812.67236577615},
                      FormulaCase{"BelowFreezing", -20.5, 1107635.1324375563},
                      FormulaCase{"Boiling", 100.0, 5397.282114133651},
                      FormulaCase{"Hot", kTwoHundredMicrosecondsTemperature, 200.0}),
    [](const ::testing::TestParamInfo<FormulaCase>& row) { return row.param.name; });

// ---- Charge timing, for both kinds of probe ----

struct ChargeCase {
  const char* name;
  std::function<std::unique_ptr<ProbeDevice>()> open;
  double microseconds;
  std::uint32_t lines;
};

void PrintTo(const ChargeCase& c, std::ostream* os) {
  *os << c.name << " (" << c.microseconds << " µs, lines 0x" << std::hex << c.lines << std::dec
      << ")";
}

class ChargeTimingTest : public ::testing::TestWithParam<ChargeCase> {};

TEST_P(ChargeTimingTest, LinesComeOnNoEarlierThanTheChargeTimeAndGoOffWithDtr) {
  const ChargeCase& c = GetParam();
  const std::unique_ptr<ProbeDevice> device = c.open();
  ASSERT_NE(device, nullptr);
  const auto lowerBoundNs = static_cast<std::int64_t>(std::floor(c.microseconds * 1e3));
  const auto upperBoundNs = static_cast<std::int64_t>(std::ceil(c.microseconds * 1e3));

  for (int charge = 0; charge < 2; ++charge) {
    SCOPED_TRACE(charge);
    const std::int64_t beforeRaise = SteadyNanoseconds();
    ASSERT_EQ(device->SetDtr(true), 0);
    const std::int64_t afterRaise = SteadyNanoseconds();
    std::uint32_t lines = 0;
    for (;;) {
      const std::int64_t beforeRead = SteadyNanoseconds();
      ASSERT_EQ(device->ReadModemStatus(lines), 0);
      const std::int64_t afterRead = SteadyNanoseconds();
      if (lines != 0) {
        EXPECT_GE(afterRead - beforeRaise, lowerBoundNs);
        break;
      }
      EXPECT_LT(beforeRead - afterRaise, upperBoundNs);
      ASSERT_LT(afterRead - beforeRaise, kDeadlineNs) << "the probe never charged";
    }
    EXPECT_EQ(lines, c.lines);

    ASSERT_EQ(device->SetDtr(true), 0);
    ASSERT_EQ(device->ReadModemStatus(lines), 0);
    EXPECT_EQ(lines, c.lines) << "raising DTR again restarted the charge";

    ASSERT_EQ(device->SetDtr(false), 0);
    ASSERT_EQ(device->ReadModemStatus(lines), 0);
    EXPECT_EQ(lines, 0u);
  }
}

ProbeScript Script(double microseconds, std::uint32_t lines) {
  ProbeScript script;
  script.chargeMicroseconds = microseconds;
  script.lines = lines;
  return script;
}

INSTANTIATE_TEST_SUITE_P(
    Probes, ChargeTimingTest,
    ::testing::Values(
        ChargeCase{
            "SimulatedHot",
            [] { return OpenSimulated("sim:hot", Steady(kTwoHundredMicrosecondsTemperature)); },
            200.0, MS_CTS_ON},
        ChargeCase{
            "ScriptedCts",
            [] { return std::make_unique<ScriptedProbe>(Script(200.0, MS_CTS_ON), nullptr); },
            200.0, MS_CTS_ON},
        ChargeCase{"ScriptedDsrAndRing",
                   [] {
                     return std::make_unique<ScriptedProbe>(Script(150.0, MS_DSR_ON | MS_RING_ON),
                                                            nullptr);
                   },
                   150.0, MS_DSR_ON | MS_RING_ON},
        ChargeCase{"ScriptedImmediate",
                   [] { return std::make_unique<ScriptedProbe>(Script(0.0, MS_RLSD_ON), nullptr); },
                   0.0, MS_RLSD_ON}),
    [](const ::testing::TestParamInfo<ChargeCase>& row) { return row.param.name; });

// ---- Probes that do not answer ----

struct SilentCase {
  const char* name;
  std::function<std::unique_ptr<ProbeDevice>()> open;
};

void PrintTo(const SilentCase& c, std::ostream* os) {
  *os << c.name;
}

class SilentProbeTest : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentProbeTest, LinesStayOffWhileDtrIsHigh) {
  const std::unique_ptr<ProbeDevice> device = GetParam().open();
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->SetDtr(true), 0);
  const std::int64_t start = SteadyNanoseconds();
  while (SteadyNanoseconds() - start < 2'000'000) {
    std::uint32_t lines = 0xFF;
    ASSERT_EQ(device->ReadModemStatus(lines), 0);
    ASSERT_EQ(lines, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Probes, SilentProbeTest,
    ::testing::Values(
        // -100 °C charges for about four and a half hours.
        SilentCase{"SimulatedCold", [] { return OpenSimulated("sim:cold", Steady(-100.0)); }},
        SilentCase{
            "ScriptedNeverAnswers",
            [] { return std::make_unique<ScriptedProbe>(Script(-1.0, MS_CTS_ON), nullptr); }}),
    [](const ::testing::TestParamInfo<SilentCase>& row) { return row.param.name; });

TEST(SimulatedProbeTest, LinesAreOffBeforeDtrRises) {
  const std::unique_ptr<ProbeDevice> device = OpenSimulated("sim:idle", Steady(1000.0));
  ASSERT_NE(device, nullptr);
  std::uint32_t lines = 0xFF;
  ASSERT_EQ(device->ReadModemStatus(lines), 0);
  EXPECT_EQ(lines, 0u);
}

// ---- Exclusive names ----

TEST(SimulatedProbeTest, SecondOpenOfANameIsBusyUntilTheFirstIsDestroyed) {
  DeviceOpenResult first = SimulatedProbe::Open("sim", {});
  ASSERT_EQ(first.error, 0);
  ASSERT_NE(first.device, nullptr);

  const DeviceOpenResult second = SimulatedProbe::Open("sim", {});
  EXPECT_EQ(second.error, EBUSY);
  EXPECT_EQ(second.device, nullptr);
  EXPECT_EQ(OpenProbeDevice("sim").error, EBUSY);

  const DeviceOpenResult other = SimulatedProbe::Open("sim:30", {});
  EXPECT_EQ(other.error, 0) << "another name is another probe";

  first.device.reset();
  const DeviceOpenResult again = SimulatedProbe::Open("sim", {});
  EXPECT_EQ(again.error, 0);
  EXPECT_NE(again.device, nullptr);
}

struct BadSettingsCase {
  const char* name;
  SimulatedProbeSettings settings;
};

void PrintTo(const BadSettingsCase& c, std::ostream* os) {
  *os << c.name;
}

class SimulatedProbeBadSettingsTest : public ::testing::TestWithParam<BadSettingsCase> {};

TEST_P(SimulatedProbeBadSettingsTest, AreRefusedWithEinvalAndLeaveTheNameFree) {
  const DeviceOpenResult refused = SimulatedProbe::Open("sim:bad", GetParam().settings);
  EXPECT_EQ(refused.error, EINVAL);
  EXPECT_EQ(refused.device, nullptr);
  EXPECT_EQ(SimulatedProbe::Open("sim:bad", {}).error, 0);
}

SimulatedProbeSettings With(void (*change)(SimulatedProbeSettings&)) {
  SimulatedProbeSettings settings;
  change(settings);
  return settings;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SimulatedProbeBadSettingsTest,
    ::testing::Values(BadSettingsCase{"AtTheLowestTemperature",
                                      With([](auto& s) { s.temperature = -215.0; })},
                      BadSettingsCase{"NanTemperature", With([](auto& s) {
                                        s.temperature = std::numeric_limits<double>::quiet_NaN();
                                      })},
                      BadSettingsCase{"NegativeNoise", With([](auto& s) { s.noise = -0.1; })},
                      BadSettingsCase{"InfiniteDrift", With([](auto& s) {
                                        s.driftAmplitude = std::numeric_limits<double>::infinity();
                                      })},
                      BadSettingsCase{"AnInputAtTheLowestTemperature", With([](auto& s) {
                                        s.inputs = {{MS_CTS_ON, 21.0}, {MS_DSR_ON, -215.0}};
                                      })},
                      BadSettingsCase{"AnInputTwice", With([](auto& s) {
                                        s.inputs = {{MS_DSR_ON, 21.0}, {MS_DSR_ON, 30.0}};
                                      })},
                      BadSettingsCase{"TwoLinesAsOneInput", With([](auto& s) {
                                        s.inputs = {{MS_CTS_ON | MS_DSR_ON, 21.0}};
                                      })},
                      BadSettingsCase{"NoInputLine", With([](auto& s) {
                                        s.inputs = {{0x0001, 21.0}};
                                      })}),
    [](const ::testing::TestParamInfo<BadSettingsCase>& row) { return row.param.name; });

// ---- The temperature now ----

TEST(SimulatedProbeTest, TemperatureNowIsTheBaseWithoutDrift) {
  SimulatedProbeSettings settings = Steady(42.5);
  settings.noise = 3.0;
  const DeviceOpenResult opened = SimulatedProbe::Open("sim:steady", settings);
  ASSERT_EQ(opened.error, 0);
  const auto& probe = dynamic_cast<const SimulatedProbe&>(*opened.device);
  EXPECT_EQ(probe.TemperatureNow(), 42.5);
}

TEST(SimulatedProbeTest, TemperatureNowDriftsWithinItsAmplitude) {
  SimulatedProbeSettings settings = Steady(20.0);
  settings.driftAmplitude = 1.0;
  settings.driftPeriodSeconds = 0.01;
  const DeviceOpenResult opened = SimulatedProbe::Open("sim:drift", settings);
  ASSERT_EQ(opened.error, 0);
  const auto& probe = dynamic_cast<const SimulatedProbe&>(*opened.device);
  double lowest = probe.TemperatureNow();
  double highest = lowest;
  const std::int64_t start = SteadyNanoseconds();
  while (highest - lowest <= 1.0 && SteadyNanoseconds() - start < kDeadlineNs) {
    const double t = probe.TemperatureNow();
    ASSERT_GE(t, 19.0);
    ASSERT_LE(t, 21.0);
    lowest = std::min(lowest, t);
    highest = std::max(highest, t);
  }
  EXPECT_GT(highest - lowest, 1.0) << "the temperature never moved across its amplitude";
}

// ---- Reading "sim" texts, and OpenProbeDevice ----

using Kind = SimulatedDeviceText::Kind;

struct ParseCase {
  const char* name;
  const char* text;
  Kind kind;
  double temperature;  // for Kind::kProbe
  bool steady = false;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name << " (\"" << c.text << "\")";
}

class SimulatedTextTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SimulatedTextTest, ReadsTheTemperatureOrRefusesTheText) {
  const ParseCase& c = GetParam();
  const SimulatedDeviceText parsed = ParseSimulatedDevice(c.text);
  EXPECT_EQ(parsed.kind, c.kind);
  if (c.kind == Kind::kProbe) {
    EXPECT_EQ(parsed.temperature, c.temperature);
    EXPECT_EQ(parsed.steady, c.steady);
    EXPECT_EQ(parsed.inputs, (std::vector<SimulatedInput>{{MS_CTS_ON, c.temperature}}))
        << "the one probe is on CTS";
  }
  EXPECT_EQ(parsed.problem, "") << "only the form with inputs names what is wrong";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimulatedTextTest,
    ::testing::Values(ParseCase{"Default", "sim", Kind::kProbe, 21.0},
                      ParseCase{"Whole", "sim:30", Kind::kProbe, 30.0},
                      ParseCase{"NegativeFraction", "sim:-20.5", Kind::kProbe, -20.5},
                      ParseCase{"Exponent", "sim:1e2", Kind::kProbe, 100.0},
                      ParseCase{"JustAboveTheLowest", "sim:-214.99", Kind::kProbe, -214.99},
                      ParseCase{"Steady", "sim:21,steady", Kind::kProbe, 21.0, true},
                      ParseCase{"SteadyNegative", "sim:-20.5,steady", Kind::kProbe, -20.5, true},
                      ParseCase{"SteadyWithoutTemperature", "sim:,steady", Kind::kInvalid, 0},
                      ParseCase{"SteadyTooCold", "sim:-215,steady", Kind::kInvalid, 0},
                      ParseCase{"SteadyMisspelt", "sim:21,stedy", Kind::kInvalid, 0},
                      ParseCase{"SteadyTwice", "sim:21,steady,steady", Kind::kInvalid, 0},
                      ParseCase{"SteadyWithSpace", "sim:21, steady", Kind::kInvalid, 0},
                      ParseCase{"NotANumber", "sim:abc", Kind::kInvalid, 0},
                      ParseCase{"Empty", "sim:", Kind::kInvalid, 0},
                      ParseCase{"TheLowest", "sim:-215", Kind::kInvalid, 0},
                      ParseCase{"BelowTheLowest", "sim:-300", Kind::kInvalid, 0},
                      ParseCase{"Nan", "sim:nan", Kind::kInvalid, 0},
                      ParseCase{"Infinity", "sim:inf", Kind::kInvalid, 0},
                      ParseCase{"Overflow", "sim:1e400", Kind::kInvalid, 0},
                      ParseCase{"TrailingText", "sim:30x", Kind::kInvalid, 0},
                      ParseCase{"Hexadecimal", "sim:0x10", Kind::kInvalid, 0},
                      ParseCase{"LeadingSpace", "sim: 30", Kind::kInvalid, 0},
                      ParseCase{"DecimalComma", "sim:20,5", Kind::kInvalid, 0},
                      ParseCase{"DevicePath", "/dev/ttyUSB0", Kind::kNotSimulated, 0},
                      ParseCase{"LongerName", "simx", Kind::kNotSimulated, 0},
                      ParseCase{"UpperCase", "SIM", Kind::kNotSimulated, 0},
                      ParseCase{"Nothing", "", Kind::kNotSimulated, 0}),
    [](const ::testing::TestParamInfo<ParseCase>& row) { return row.param.name; });

// The thermistor's and the adapters' flags, in any order, each once.
struct FlagCase {
  const char* name;
  const char* text;
  bool valid;
  double temperature = 0.0;
  bool steady = false;
  bool ntc = false;
  SimulatedUsb usb = SimulatedUsb::kNone;
  double usbMilliseconds = 1.0;
};
void PrintTo(const FlagCase& c, std::ostream* os) {
  *os << c.name << " (\"" << c.text << "\")";
}

class SimulatedFlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(SimulatedFlagsTest, ReadsEachFlagOnceOrRefusesTheText) {
  const FlagCase& c = GetParam();
  const SimulatedDeviceText parsed = ParseSimulatedDevice(c.text);
  ASSERT_EQ(parsed.kind, c.valid ? Kind::kProbe : Kind::kInvalid);
  if (c.valid) {
    EXPECT_EQ(parsed.temperature, c.temperature);
    EXPECT_EQ(parsed.steady, c.steady);
    EXPECT_EQ(parsed.ntc, c.ntc);
    EXPECT_EQ(parsed.usb, c.usb);
    EXPECT_EQ(parsed.usbMilliseconds, c.usbMilliseconds);
    EXPECT_EQ(parsed.inputs, (std::vector<SimulatedInput>{{MS_CTS_ON, c.temperature}}));
  }
  EXPECT_EQ(parsed.problem, "");
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SimulatedFlagsTest,
    ::testing::Values(FlagCase{"Thermistor", "sim:25,ntc", true, 25.0, false, true},
                      FlagCase{"ThermistorSteady", "sim:-20,ntc,steady", true, -20.0, true, true},
                      FlagCase{"SteadyThermistor", "sim:100,steady,ntc", true, 100.0, true, true},
                      FlagCase{"ThermistorBelowB", "sim:-250,ntc", true, -250.0, false, true},
                      FlagCase{"ThermistorAtAbsoluteZero", "sim:-273.15,ntc", false},
                      FlagCase{"RatioBelowB", "sim:-250", false},
                      FlagCase{"ThermistorTwice", "sim:21,ntc,ntc", false},
                      FlagCase{"Cached", "sim:21,usb=cached", true, 21.0, false, false,
                               SimulatedUsb::kCached},
                      FlagCase{"CachedEvery4", "sim:21,steady,usb=cached:4", true, 21.0, true,
                               false, SimulatedUsb::kCached, 4.0},
                      FlagCase{"Query", "sim:21,ntc,usb=query:0.5", true, 21.0, false, true,
                               SimulatedUsb::kQuery, 0.5},
                      FlagCase{"UsbTwice", "sim:21,usb=cached,usb=query", false},
                      FlagCase{"UsbOfNoKind", "sim:21,usb=fast", false},
                      FlagCase{"UsbWithoutKind", "sim:21,usb=", false},
                      FlagCase{"UsbZero", "sim:21,usb=cached:0", false},
                      FlagCase{"UsbOverASecond", "sim:21,usb=query:1001", false},
                      FlagCase{"UsbPeriodNotANumber", "sim:21,usb=cached:x", false},
                      FlagCase{"FlagWithoutTemperature", "sim:,ntc", false}),
    [](const ::testing::TestParamInfo<FlagCase>& row) { return row.param.name; });

// ---- Probes on several inputs ----

std::uint32_t LinesOf(const std::vector<SimulatedInput>& inputs) {
  std::uint32_t lines = 0;
  for (const SimulatedInput& input : inputs) {
    lines |= input.line;
  }
  return lines;
}

struct InputsTextCase {
  const char* name;
  const char* text;
  std::vector<SimulatedInput> inputs;  // in the order named
  bool steady = false;
  bool ntc = false;
  SimulatedUsb usb = SimulatedUsb::kNone;
  double usbMilliseconds = 1.0;
};

void PrintTo(const InputsTextCase& c, std::ostream* os) {
  *os << c.name << " (\"" << c.text << "\")";
}

class SimulatedInputsTextTest : public ::testing::TestWithParam<InputsTextCase> {};

TEST_P(SimulatedInputsTextTest, ReadsEachInputsTemperatureAndTheFlags) {
  const InputsTextCase& c = GetParam();
  const SimulatedDeviceText parsed = ParseSimulatedDevice(c.text);
  ASSERT_EQ(parsed.kind, Kind::kProbe) << parsed.problem;
  EXPECT_EQ(parsed.inputs, c.inputs);
  EXPECT_EQ(parsed.temperature, c.inputs.front().temperature) << "the first named";
  EXPECT_EQ(parsed.steady, c.steady);
  EXPECT_EQ(parsed.ntc, c.ntc);
  EXPECT_EQ(parsed.usb, c.usb);
  EXPECT_EQ(parsed.usbMilliseconds, c.usbMilliseconds);
  EXPECT_EQ(parsed.problem, "");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimulatedInputsTextTest,
    ::testing::Values(
        InputsTextCase{
            "AllFour",
            "sim:cts=5,dsr=21,dcd=40,ri=60",
            {{MS_CTS_ON, 5.0}, {MS_DSR_ON, 21.0}, {MS_RLSD_ON, 40.0}, {MS_RING_ON, 60.0}}},
        InputsTextCase{"OneNotOnCts", "sim:dsr=21", {{MS_DSR_ON, 21.0}}},
        InputsTextCase{"OnlyCts", "sim:cts=-20.5", {{MS_CTS_ON, -20.5}}},
        InputsTextCase{"AnyOrder", "sim:ri=60,cts=1e1", {{MS_RING_ON, 60.0}, {MS_CTS_ON, 10.0}}},
        InputsTextCase{"WithTheFlags",
                       "sim:cts=150,dsr=200,steady,usb=cached:2",
                       {{MS_CTS_ON, 150.0}, {MS_DSR_ON, 200.0}},
                       true,
                       false,
                       SimulatedUsb::kCached,
                       2.0},
        InputsTextCase{"FlagsInAnyOrder",
                       "sim:dcd=30,usb=query:0.5,ntc,steady",
                       {{MS_RLSD_ON, 30.0}},
                       true,
                       true,
                       SimulatedUsb::kQuery,
                       0.5},
        InputsTextCase{"ThermistorBelowB",
                       "sim:dsr=-250,ri=-270,ntc",
                       {{MS_DSR_ON, -250.0}, {MS_RING_ON, -270.0}},
                       false,
                       true},
        InputsTextCase{"JustAboveTheLowest", "sim:ri=-214.99", {{MS_RING_ON, -214.99}}}),
    [](const ::testing::TestParamInfo<InputsTextCase>& row) { return row.param.name; });

struct BadInputsCase {
  const char* name;
  const char* text;
  const char* problem;
};

void PrintTo(const BadInputsCase& c, std::ostream* os) {
  *os << c.name << " (\"" << c.text << "\")";
}

class SimulatedBadInputsTest : public ::testing::TestWithParam<BadInputsCase> {};

TEST_P(SimulatedBadInputsTest, AreRefusedSayingWhatIsWrong) {
  const BadInputsCase& c = GetParam();
  const SimulatedDeviceText parsed = ParseSimulatedDevice(c.text);
  EXPECT_EQ(parsed.kind, Kind::kInvalid);
  EXPECT_EQ(parsed.problem, c.problem);
  EXPECT_EQ(OpenProbeDevice(c.text).error, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimulatedBadInputsTest,
    ::testing::Values(
        BadInputsCase{"UnknownInput", "sim:cts=5,rts=21",
                      "the input 'rts' is not one of cts, dsr, dcd and ri"},
        BadInputsCase{"UpperCaseInput", "sim:CTS=5",
                      "the input 'CTS' is not one of cts, dsr, dcd and ri"},
        BadInputsCase{"EmptyInput", "sim:=5", "the input '' is not one of cts, dsr, dcd and ri"},
        BadInputsCase{"InputTwice", "sim:cts=5,dsr=21,cts=30", "the input cts is named twice"},
        BadInputsCase{"EmptyTemperature",
                      "sim:cts=", "the input cts has no temperature (write cts=TEMP)"},
        BadInputsCase{"InputAlone", "sim:dsr", "the input dsr has no temperature (write dsr=TEMP)"},
        BadInputsCase{"LaterInputAlone", "sim:cts=5,ri,steady",
                      "the input ri has no temperature (write ri=TEMP)"},
        BadInputsCase{"NotANumber", "sim:cts=5,dsr=warm",
                      "the temperature of dsr, 'warm', is not a number above -215"},
        BadInputsCase{"AtTheLowest", "sim:cts=5,dcd=-215",
                      "the temperature of dcd, '-215', is not a number above -215"},
        BadInputsCase{"ThermistorAtAbsoluteZero", "sim:ri=-273.15,ntc",
                      "the temperature of ri, '-273.15', is not a number above -273.15"},
        BadInputsCase{"RatioBelowB", "sim:dsr=21,ri=-250",
                      "the temperature of ri, '-250', is not a number above -215"},
        BadInputsCase{"Hexadecimal", "sim:cts=0x10",
                      "the temperature of cts, '0x10', is not a number above -215"},
        BadInputsCase{"DecimalComma", "sim:cts=20,5",
                      "the bare temperature '5' does not mix with INPUT=TEMP"},
        BadInputsCase{"BareTemperatureFirst", "sim:21,cts=5",
                      "the bare temperature '21' does not mix with INPUT=TEMP"},
        BadInputsCase{"BareTemperatureAfter", "sim:cts=5,21",
                      "the bare temperature '21' does not mix with INPUT=TEMP"},
        BadInputsCase{"InputAfterAFlag", "sim:cts=5,steady,dsr=21",
                      "the input dsr comes after a flag (name the inputs first)"},
        BadInputsCase{"FlagTwice", "sim:cts=5,ntc,ntc", "the flag ntc is given twice"},
        BadInputsCase{"UsbTwice", "sim:cts=5,usb=cached,usb=query", "the flag usb= is given twice"},
        BadInputsCase{
            "UnknownFlag", "sim:cts=5,stedy",
            "the flag 'stedy' is not one of steady, ntc, usb=cached[:MS], usb=query[:MS] and "
            "unplug=INPUT:FROM[:TO]"},
        BadInputsCase{"UnplugsAnInputWithoutAProbe", "sim:cts=5,unplug=dsr:1",
                      "the flag unplug= names dsr, which has no probe"},
        BadInputsCase{"UnplugsAnotherThanTheBareProbe", "sim:21,unplug=ri:1",
                      "the flag unplug= names ri, which has no probe (sim:TEMP is a probe on cts)"},
        BadInputsCase{"UnplugTwice", "sim:cts=5,unplug=cts:1,unplug=cts:2",
                      "the flag unplug= is given twice"},
        BadInputsCase{"UnplugBackBeforeItWasPulled", "sim:cts=5,unplug=cts:3:2",
                      "the flag 'unplug=cts:3:2' is not unplug=INPUT:FROM[:TO] with INPUT one of "
                      "cts, dsr, dcd and ri and the seconds FROM at least 0 and TO above FROM"},
        BadInputsCase{"UnplugWithoutTime", "sim:cts=5,unplug=cts",
                      "the flag 'unplug=cts' is not unplug=INPUT:FROM[:TO] with INPUT one of "
                      "cts, dsr, dcd and ri and the seconds FROM at least 0 and TO above FROM"},
        BadInputsCase{
            "BadUsb", "sim:cts=5,usb=cached:0",
            "the flag 'usb=cached:0' is not usb=cached[:MS] or usb=query[:MS] with MS above 0 "
            "and at most 1000"}),
    [](const ::testing::TestParamInfo<BadInputsCase>& row) { return row.param.name; });

struct UnplugCase {
  const char* name;
  const char* text;
  SimulatedUnplug unplug;
};
void PrintTo(const UnplugCase& c, std::ostream* os) {
  *os << c.name << " (\"" << c.text << "\")";
}

class SimulatedUnplugTextTest : public ::testing::TestWithParam<UnplugCase> {};

TEST_P(SimulatedUnplugTextTest, ReadsTheInputAndItsSeconds) {
  const UnplugCase& c = GetParam();
  const SimulatedDeviceText parsed = ParseSimulatedDevice(c.text);
  ASSERT_EQ(parsed.kind, Kind::kProbe) << parsed.problem;
  EXPECT_EQ(parsed.unplug.line, c.unplug.line);
  EXPECT_EQ(parsed.unplug.fromSeconds, c.unplug.fromSeconds);
  EXPECT_EQ(parsed.unplug.untilSeconds, c.unplug.untilSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimulatedUnplugTextTest,
    ::testing::Values(
        UnplugCase{
            "PluggedBack", "sim:cts=21,dsr=21,steady,unplug=dsr:5:10", {MS_DSR_ON, 5.0, 10.0}},
        UnplugCase{"NeverBack", "sim:21,unplug=cts:0.5", {MS_CTS_ON, 0.5, HUGE_VAL}},
        UnplugCase{"FlagsAfter", "sim:ri=60,unplug=ri:0:1,steady", {MS_RING_ON, 0.0, 1.0}}),
    [](const ::testing::TestParamInfo<UnplugCase>& row) { return row.param.name; });

// An unplugged probe's input reads off while its neighbour charges; plugged back under a high DTR
// it charges from then on, and the next charge is its own law's again.
TEST(SimulatedUnplug, TheInputReadsOffUntilItIsBackAndThenChargesFromThere) {
  const std::int64_t opened = SteadyNanoseconds();
  DeviceOpenResult open = OpenProbeDevice("sim:cts=250,dsr=250,steady,unplug=dsr:0:0.05");
  ASSERT_EQ(open.error, 0);
  ProbeDevice& probe = *open.device;
  const std::int64_t charge =
      static_cast<std::int64_t>(std::ceil(SimulatedChargeMicroseconds(250.0) * 1000.0));
  ASSERT_EQ(probe.SetDtr(true), 0);
  const std::int64_t raised = SteadyNanoseconds();
  std::uint32_t lines = 0;
  std::int64_t dsrOn = 0;
  while (SteadyNanoseconds() - raised < kDeadlineNs) {
    const std::int64_t before = SteadyNanoseconds();
    ASSERT_EQ(probe.ReadModemStatus(lines), 0);
    if ((lines & MS_DSR_ON) != 0) {
      dsrOn = SteadyNanoseconds();
      break;
    }
    if (before - raised > 2 * charge + 1'000'000 && SteadyNanoseconds() < opened + 40'000'000) {
      EXPECT_NE(lines & MS_CTS_ON, 0u) << "the neighbour charged meanwhile";
    }
  }
  ASSERT_NE(dsrOn, 0) << "back within the deadline";
  EXPECT_GE(dsrOn, opened + 50'000'000 + charge) << "charged from its plugging back";
  ASSERT_EQ(probe.SetDtr(false), 0);
  ASSERT_EQ(probe.SetDtr(true), 0);
  const std::int64_t again = SteadyNanoseconds();
  for (;;) {
    ASSERT_EQ(probe.ReadModemStatus(lines), 0);
    if ((lines & MS_DSR_ON) != 0) {
      break;
    }
    ASSERT_LT(SteadyNanoseconds() - again, kDeadlineNs);
  }
  EXPECT_LT(SteadyNanoseconds() - again, 50'000'000) << "its own charge again";
}

// A steady text through OpenProbeDevice, as the program opens it: every input named comes on at
// its own law's charge time after DTR rises (never before it, and a read that finds it off was
// made before it), no other input ever comes on, and DTR low discharges them all.
struct InputsChargeCase {
  const char* name;
  const char* text;
  std::vector<SimulatedInput> inputs;
  bool ntc = false;
};

void PrintTo(const InputsChargeCase& c, std::ostream* os) {
  *os << c.name << " (\"" << c.text << "\")";
}

class SimulatedInputsChargeTest : public ::testing::TestWithParam<InputsChargeCase> {};

TEST_P(SimulatedInputsChargeTest, EachInputComesOnAtItsOwnChargeAndGoesOffWithDtr) {
  const InputsChargeCase& c = GetParam();
  const DeviceOpenResult opened = OpenProbeDevice(c.text);
  ASSERT_EQ(opened.error, 0);
  auto* probe = dynamic_cast<SimulatedProbe*>(opened.device.get());
  ASSERT_NE(probe, nullptr);
  const std::uint32_t named = LinesOf(c.inputs);

  for (int charge = 0; charge < 2; ++charge) {
    SCOPED_TRACE(charge);
    const std::int64_t beforeRaise = SteadyNanoseconds();
    ASSERT_EQ(probe->SetDtr(true), 0);
    const std::int64_t afterRaise = SteadyNanoseconds();
    const std::int64_t start = probe->ChargeStartNanoseconds();
    EXPECT_GE(start, beforeRaise);
    EXPECT_LE(start, afterRaise);

    std::int64_t earliest = INT64_MAX;
    for (const SimulatedInput& input : c.inputs) {
      const double microseconds = c.ntc ? ThermistorChargeMicroseconds(input.temperature)
                                        : SimulatedChargeMicroseconds(input.temperature);
      EXPECT_EQ(probe->EdgeNanoseconds(input.line) - start,
                static_cast<std::int64_t>(std::ceil(microseconds * 1e3)))
          << ::testing::PrintToString(input);
      earliest = std::min(earliest, probe->EdgeNanoseconds(input.line));
    }
    EXPECT_EQ(probe->EdgeNanoseconds(), probe->EdgeNanoseconds(c.inputs.front().line))
        << "the edge without lines is the first named input's";
    EXPECT_EQ(probe->EdgeNanoseconds(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON), earliest);
    for (const std::uint32_t line : {MS_CTS_ON, MS_DSR_ON, MS_RLSD_ON, MS_RING_ON}) {
      if ((named & line) == 0) {
        EXPECT_EQ(probe->EdgeNanoseconds(line), INT64_MAX) << SimulatedInputName(line);
      }
    }

    std::uint32_t lines = 0;
    std::uint32_t seen = 0;
    while (lines != named) {
      const std::int64_t beforeRead = SteadyNanoseconds();
      ASSERT_EQ(probe->ReadModemStatus(lines), 0);
      const std::int64_t afterRead = SteadyNanoseconds();
      ASSERT_EQ(lines & ~named, 0u) << "an input with no probe came on";
      EXPECT_EQ(lines & seen, seen) << "an input went off while DTR was high";
      seen |= lines;
      for (const SimulatedInput& input : c.inputs) {
        const std::int64_t edge = probe->EdgeNanoseconds(input.line);
        if ((lines & input.line) != 0) {
          EXPECT_GE(afterRead, edge)
              << ::testing::PrintToString(input) << " came on before its charge time";
        } else {
          EXPECT_LT(beforeRead, edge)
              << ::testing::PrintToString(input) << " was off after its charge time";
        }
      }
      ASSERT_LT(afterRead - beforeRaise, kDeadlineNs) << "the inputs never all charged";
    }

    ASSERT_EQ(probe->SetDtr(true), 0);
    ASSERT_EQ(probe->ReadModemStatus(lines), 0);
    EXPECT_EQ(lines, named) << "raising DTR again restarted the charge";

    ASSERT_EQ(probe->SetDtr(false), 0);
    ASSERT_EQ(probe->ReadModemStatus(lines), 0);
    EXPECT_EQ(lines, 0u) << "DTR low discharges every input";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimulatedInputsChargeTest,
    ::testing::Values(
        // About 1664, 681, 337 and 192 µs.
        InputsChargeCase{
            "AllFour",
            "sim:cts=150,dsr=200,dcd=250,ri=300,steady",
            {{MS_CTS_ON, 150.0}, {MS_DSR_ON, 200.0}, {MS_RLSD_ON, 250.0}, {MS_RING_ON, 300.0}}},
        InputsChargeCase{"TwoWithoutCts",
                         "sim:ri=180,dsr=260,steady",
                         {{MS_RING_ON, 180.0}, {MS_DSR_ON, 260.0}}},
        InputsChargeCase{"OneOnDcd", "sim:dcd=220,steady", {{MS_RLSD_ON, 220.0}}},
        InputsChargeCase{"TodaysFormOnCts",
                         "sim:295.916921868662,steady",
                         {{MS_CTS_ON, kTwoHundredMicrosecondsTemperature}}},
        // About 3.2 and 1.5 ms.
        InputsChargeCase{"Thermistors",
                         "sim:cts=120,dsr=150,ntc,steady",
                         {{MS_CTS_ON, 120.0}, {MS_DSR_ON, 150.0}},
                         true}),
    [](const ::testing::TestParamInfo<InputsChargeCase>& row) { return row.param.name; });

// Probes at one temperature differ charge by charge only through their noise: each input draws
// its own, a thermistor's threshold too.
TEST(SimulatedInputs, EachInputDrawsItsOwnNoise) {
  for (const bool ntc : {false, true}) {
    SCOPED_TRACE(ntc ? "thermistor" : "ratio law");
    SimulatedProbeSettings settings = Steady(200.0);
    settings.inputs = {{MS_CTS_ON, 200.0}, {MS_DSR_ON, 200.0}, {MS_RING_ON, 200.0}};
    settings.ntc = ntc;
    settings.noise = ntc ? 0.0 : 0.5;
    settings.thresholdNoise = ntc ? kThresholdNoise : 0.0;
    const DeviceOpenResult opened = SimulatedProbe::Open("sim:noisy-inputs", settings);
    ASSERT_EQ(opened.error, 0);
    auto& probe = dynamic_cast<SimulatedProbe&>(*opened.device);
    ASSERT_EQ(probe.SetDtr(true), 0);
    const std::int64_t cts = probe.EdgeNanoseconds(MS_CTS_ON);
    EXPECT_NE(cts, probe.EdgeNanoseconds(MS_DSR_ON));
    EXPECT_NE(cts, probe.EdgeNanoseconds(MS_RING_ON));
    EXPECT_NE(probe.EdgeNanoseconds(MS_DSR_ON), probe.EdgeNanoseconds(MS_RING_ON));
  }
}

// The drift is one offset for every input: with neither noise, two probes stay as far apart in
// charge as their bases are.
TEST(SimulatedInputs, TheDriftMovesEveryInputAlike) {
  SimulatedProbeSettings settings = Steady(200.0);
  settings.inputs = {{MS_DSR_ON, 200.0}, {MS_RLSD_ON, 250.0}};
  settings.driftAmplitude = 20.0;
  settings.driftPeriodSeconds = 0.01;
  const DeviceOpenResult opened = SimulatedProbe::Open("sim:drifting-inputs", settings);
  ASSERT_EQ(opened.error, 0);
  auto& probe = dynamic_cast<SimulatedProbe&>(*opened.device);
  ASSERT_EQ(probe.SetDtr(true), 0);
  const auto temperatureOf = [&probe](std::uint32_t line) {
    const double microseconds =
        static_cast<double>(probe.EdgeNanoseconds(line) - probe.ChargeStartNanoseconds()) / 1e3;
    return kDefaultCoefficientA / std::log(microseconds) + kDefaultCoefficientB;
  };
  EXPECT_NEAR(temperatureOf(MS_RLSD_ON) - temperatureOf(MS_DSR_ON), 50.0, 1e-3);
  EXPECT_LE(std::abs(temperatureOf(MS_DSR_ON) - 200.0), 20.0 + 1e-3);
}

TEST(SimulatedInputs, ASecondOpenOfTheSameTextIsBusyUntilTheFirstIsDestroyed) {
  DeviceOpenResult first = OpenProbeDevice("sim:cts=200,dsr=250");
  ASSERT_EQ(first.error, 0);
  EXPECT_EQ(OpenProbeDevice("sim:cts=200,dsr=250").error, EBUSY);
  EXPECT_EQ(OpenProbeDevice("sim:dsr=250,cts=200").error, 0) << "another name is another probe";
  first.device.reset();
  EXPECT_EQ(OpenProbeDevice("sim:cts=200,dsr=250").error, 0);
}

// The thermistor follows its own law: its charge time gives back its temperature through
// 1/T = 1/298.15 K + ln(t / t25) / β, and at 25 °C it lasts what the default coefficients say,
// while away from 25 °C they read it wrong by most of a degree.
TEST(SimulatedThermistor, ChargesByTheThermistorsLawNotTheProgramsFormula) {
  const double t25 = ThermistorChargeMicroseconds(25.0);
  EXPECT_NEAR(t25, SimulatedChargeMicroseconds(25.0), 1e-6);
  for (const double celsius : {-20.0, 0.0, 25.0, 60.0, 100.0}) {
    const double t = ThermistorChargeMicroseconds(celsius);
    const double kelvin = 1.0 / (1.0 / 298.15 + std::log(t / t25) / kThermistorBetaKelvin);
    EXPECT_NEAR(kelvin - 273.15, celsius, 1e-9) << celsius;
  }
  const double ratioAt100 =
      kDefaultCoefficientA / std::log(ThermistorChargeMicroseconds(100.0)) + kDefaultCoefficientB;
  EXPECT_GT(std::abs(ratioAt100 - 100.0), 0.5) << "the program's formula is off far from 25 °C";
  EXPECT_TRUE(std::isinf(ThermistorChargeMicroseconds(-273.15)));
}

// A steady thermistor of a real device text charges in its law's time.
TEST(SimulatedThermistor, AnOpenedSteadyThermistorAnswersAtItsCharge) {
  const DeviceOpenResult opened = OpenProbeDevice("sim:120,ntc,steady");
  ASSERT_EQ(opened.error, 0);
  auto* probe = dynamic_cast<SimulatedProbe*>(opened.device.get());
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(probe->SetDtr(true), 0);
  const std::int64_t start = SteadyNanoseconds();
  const double expected = ThermistorChargeMicroseconds(120.0);
  EXPECT_NEAR(static_cast<double>(probe->EdgeNanoseconds() - start) / 1000.0, expected, 100.0);
  std::uint32_t lines = 0;
  while (lines == 0) {
    ASSERT_EQ(probe->ReadModemStatus(lines), 0);
    ASSERT_LT(SteadyNanoseconds() - start, 5'000'000'000) << "never answered";
  }
  EXPECT_GE(SteadyNanoseconds(), probe->EdgeNanoseconds());
}

// Neither adapter family shows the edge early: a cached status comes on only at a packet after
// the true edge, and a query that asks the chip takes its period and reads the line at its end.
// (How late they are is the benchmarks' to measure: a loaded machine adds its own pauses.)
TEST(SimulatedUsb, AStatusIsNeverEarlyAndAnAskingQueryTakesItsPeriod) {
  for (const char* text : {"sim:120,ntc,steady,usb=cached:2", "sim:120,ntc,steady,usb=query:2"}) {
    const bool cached = std::string(text).find("cached") != std::string::npos;
    const DeviceOpenResult opened = OpenProbeDevice(text);
    ASSERT_EQ(opened.error, 0) << text;
    auto* probe = dynamic_cast<SimulatedProbe*>(opened.device.get());
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(probe->SetDtr(true), 0);
    std::uint32_t lines = 0;
    std::int64_t shortestQuery = INT64_MAX;
    std::int64_t seen = 0;
    while (lines == 0) {
      const std::int64_t before = SteadyNanoseconds();
      ASSERT_EQ(probe->ReadModemStatus(lines), 0);
      seen = SteadyNanoseconds();
      shortestQuery = std::min(shortestQuery, seen - before);
      ASSERT_LT(seen - probe->EdgeNanoseconds(), 10'000'000'000) << text << ": never answered";
    }
    EXPECT_GE(seen, probe->EdgeNanoseconds()) << text << ": the status came on early";
    if (!cached) {
      EXPECT_GE(shortestQuery, 2'000'000) << text << ": each query takes its period";
    }
  }
}

// Restores the global locale a test changed.
class GlobalLocale {
 public:
  GlobalLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {}
  ~GlobalLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  GlobalLocale(const GlobalLocale&) = delete;
  GlobalLocale& operator=(const GlobalLocale&) = delete;

 private:
  std::string saved_;
};

TEST(SimulatedTextTest, ReadsAPointUnderACommaLocale) {
  GlobalLocale restore;
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  }
  const SimulatedDeviceText point = ParseSimulatedDevice("sim:-20.5");
  EXPECT_EQ(point.kind, Kind::kProbe);
  EXPECT_EQ(point.temperature, -20.5);
  EXPECT_EQ(ParseSimulatedDevice("sim:20,5").kind, Kind::kInvalid);
}

enum class Opened { kNone, kSimulated, kSerial };

struct OpenCase {
  const char* name;
  const char* text;  // "{pty}" stands for a pseudo-terminal's slave
  int error;
  Opened kind;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name << " (\"" << c.text << "\" -> " << (c.error == 0 ? "0" : strerrorname_np(c.error))
      << ")";
}

class OpenProbeDeviceTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenProbeDeviceTest, OpensTheKindTheTextNames) {
  const OpenCase& c = GetParam();
  Pty pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  TemporaryDirectory locks;
  const std::string text = std::string(c.text) == "{pty}" ? pty.SlavePath() : c.text;
  const DeviceOpenResult opened = OpenProbeDevice(text, PtyAsPort(locks.Path()));
  EXPECT_EQ(opened.error, c.error) << std::strerror(opened.error);
  switch (c.kind) {
    case Opened::kNone:
      EXPECT_EQ(opened.device, nullptr);
      break;
    case Opened::kSimulated:
      EXPECT_NE(dynamic_cast<SimulatedProbe*>(opened.device.get()), nullptr);
      break;
    case Opened::kSerial:
      EXPECT_NE(dynamic_cast<SerialDevice*>(opened.device.get()), nullptr);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OpenProbeDeviceTest,
    ::testing::Values(OpenCase{"DefaultSimulated", "sim", 0, Opened::kSimulated},
                      OpenCase{"SimulatedAtATemperature", "sim:-20.5", 0, Opened::kSimulated},
                      OpenCase{"BadTemperature", "sim:abc", EINVAL, Opened::kNone},
                      OpenCase{"TooCold", "sim:-215", EINVAL, Opened::kNone},
                      OpenCase{"SimulatedInputs", "sim:cts=5,dsr=21", 0, Opened::kSimulated},
                      OpenCase{"UnknownInput", "sim:cts=5,rts=21", EINVAL, Opened::kNone},
                      OpenCase{"PseudoTerminal", "{pty}", 0, Opened::kSerial},
                      OpenCase{"NotATerminal", "/dev/null", ENOTTY, Opened::kNone},
                      OpenCase{"Missing", "/dev/vintrel-no-such-device", ENOENT, Opened::kNone}),
    [](const ::testing::TestParamInfo<OpenCase>& row) { return row.param.name; });

// ---- ScriptedProbe's faults and record ----

struct FaultCase {
  const char* name;
  int failAfterReads;
  int failError;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name << " (after " << c.failAfterReads << " reads: " << strerrorname_np(c.failError)
      << ")";
}

class ScriptedFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ScriptedFaultTest, EveryCallFailsAfterTheGivenReadsAndChangesNothing) {
  const FaultCase& c = GetParam();
  ProbeScript script = Script(0.0, MS_CTS_ON);
  script.failAfterReads = c.failAfterReads;
  script.failError = c.failError;
  const auto record = std::make_shared<ProbeRecord>();
  ScriptedProbe probe(script, record);

  const bool raised = c.failAfterReads > 0;
  if (raised) {
    ASSERT_EQ(probe.SetDtr(true), 0);
  }
  for (int read = 0; read < c.failAfterReads; ++read) {
    std::uint32_t lines = 0;
    ASSERT_EQ(probe.ReadModemStatus(lines), 0);
    EXPECT_EQ(lines, MS_CTS_ON);
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    constexpr std::uint32_t kLines = 0x5A5A;
    std::uint32_t lines = kLines;
    EXPECT_EQ(probe.ReadModemStatus(lines), c.failError);
    EXPECT_EQ(lines, kLines);
    EXPECT_EQ(probe.SetDtr(!raised), c.failError);
  }
  EXPECT_EQ(record->statusReads, c.failAfterReads);
  EXPECT_EQ(record->dtr, raised);
  EXPECT_EQ(record->dtrRaises, raised ? 1 : 0);
  EXPECT_EQ(record->dtrLowers, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, ScriptedFaultTest,
                         ::testing::Values(FaultCase{"FromTheStart", 0, EIO},
                                           FaultCase{"AfterOneRead", 1, ENXIO},
                                           FaultCase{"AfterThreeReads", 3, EIO}),
                         [](const ::testing::TestParamInfo<FaultCase>& row) {
                           return row.param.name;
                         });

TEST(ScriptedProbeTest, NeverFailsWithoutAFault) {
  ScriptedProbe probe(Script(0.0, MS_CTS_ON), nullptr);
  for (int read = 0; read < 1000; ++read) {
    std::uint32_t lines = 0;
    ASSERT_EQ(probe.ReadModemStatus(lines), 0);
  }
  EXPECT_EQ(probe.SetDtr(true), 0);
}

TEST(ScriptedProbeTest, RecordSeesDtrReadsAndCloseAndOutlivesTheProbe) {
  const auto record = std::make_shared<ProbeRecord>();
  {
    ScriptedProbe probe(Script(0.0, MS_CTS_ON), record);
    EXPECT_TRUE(record->open);
    EXPECT_FALSE(record->dtr);
    ASSERT_EQ(probe.SetDtr(true), 0);
    EXPECT_TRUE(record->dtr);
    std::uint32_t lines = 0;
    ASSERT_EQ(probe.ReadModemStatus(lines), 0);
    ASSERT_EQ(probe.ReadModemStatus(lines), 0);
    ASSERT_EQ(probe.SetDtr(false), 0);
    EXPECT_FALSE(record->dtr);
    ASSERT_EQ(probe.SetDtr(true), 0);
  }
  EXPECT_FALSE(record->open);
  EXPECT_TRUE(record->dtr);
  EXPECT_EQ(record->statusReads, 2);
  EXPECT_EQ(record->dtrRaises, 2);
  EXPECT_EQ(record->dtrLowers, 1);
}

}  // namespace
