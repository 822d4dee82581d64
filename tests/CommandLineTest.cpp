// The command line: ParseCommandLine's table, then the real program on bad lines, run where no
// window can be made (no display, Qt's xcb platform), so a line that got as far as the window
// would fail inside Qt instead of exiting 2 with its message.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/OwnFiles.h"
#include "platform/SimulatedProbe.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

struct LineRow {
  const char* name;
  std::vector<std::string> arguments;
  const char* com1;  // null: the built-in default
  const char* com2;
  const char* error;  // empty: the line is good
};
std::ostream& operator<<(std::ostream& os, const LineRow& row) {
  return os << row.name;
}

class Arguments : public testing::TestWithParam<LineRow> {};

TEST_P(Arguments, MapThePortsOrSayWhatIsWrong) {
  const LineRow& row = GetParam();
  const CommandLine line = ParseCommandLine(row.arguments);
  EXPECT_EQ(line.error, row.error);
  if (line.error.empty()) {
    EXPECT_EQ(line.ports.com1, row.com1 ? row.com1 : PortNames{}.com1);
    EXPECT_EQ(line.ports.com2, row.com2 ? row.com2 : PortNames{}.com2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Arguments,
    testing::Values(
        LineRow{"Defaults", {}, nullptr, nullptr, ""},
        LineRow{
            "BothPorts", {"--com1", "/dev/ttyUSB0", "--com2=sim:30"}, "/dev/ttyUSB0", "sim:30", ""},
        LineRow{"Simulated", {"--com1", "sim"}, "sim", nullptr, ""},
        LineRow{"UnknownOption", {"--com3", "x"}, "", "", "unknown option '--com3'"},
        LineRow{"StrayArgument", {"sim"}, "", "", "unexpected argument 'sim'"},
        LineRow{"MissingDevice",
                {"--com1"},
                "",
                "",
                "--com1: needs a DEVICE (a path, sim or sim:TEMP)"},
        LineRow{"RecordMissing", {"--record"}, "", "", "--record: needs a FILE"},
        LineRow{"RecordEmpty", {"--record="}, "", "", "--record: needs a FILE"},
        LineRow{"OptionInTheRecordsPlace",
                {"--record", "--com1", "sim"},
                "",
                "",
                "--record: needs a FILE, not the option '--com1'"},
        LineRow{
            "EmptyDevice", {"--com2="}, "", "", "--com2: needs a DEVICE (a path, sim or sim:TEMP)"},
        LineRow{
            "BadSimulatedTemperature",
            {"--com1", "sim:warm"},
            "",
            "",
            "--com1: bad simulated probe 'sim:warm': write sim, sim:TEMP or sim:TEMP,steady "
            "with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        LineRow{
            "BelowAbsoluteProbeZero",
            {"--com1=sim:-215"},
            "",
            "",
            "--com1: bad simulated probe 'sim:-215': write sim, sim:TEMP or sim:TEMP,steady "
            "with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        LineRow{"NegativeTemperature",
                {"--com1", "sim", "--com2", "sim:-20.5"},
                "sim",
                "sim:-20.5",
                ""},
        LineRow{"LastOfTwoWins",
                {"--com1", "sim", "--com2=sim:31", "--com1=sim:30"},
                "sim:30",
                "sim:31",
                ""},
        LineRow{"OptionInTheDevicesPlace",
                {"--com1", "--com2", "sim"},
                "",
                "",
                "--com1: needs a DEVICE (a path, sim or sim:TEMP), not the option '--com2'"},
        LineRow{"HelpInTheDevicesPlace",
                {"--com2", "--help"},
                "",
                "",
                "--com2: needs a DEVICE (a path, sim or sim:TEMP), not the option '--help'"},
        LineRow{"SecondOptionMissingItsDevice",
                {"--com1", "sim", "--com2"},
                "",
                "",
                "--com2: needs a DEVICE (a path, sim or sim:TEMP)"},
        LineRow{"ShortUnknownOption", {"-x"}, "", "", "unknown option '-x'"},
        LineRow{"UpperCaseOption", {"--COM1", "sim"}, "", "", "unknown option '--COM1'"},
        LineRow{"HelpWithAValueIsStillHelp", {"--help=yes"}, nullptr, nullptr, ""},
        LineRow{"EmptyArgument", {""}, "", "", "unknown option ''"},
        LineRow{"HelpWinsOverWhatFollows", {"--help", "--com9"}, nullptr, nullptr, ""},
        LineRow{
            "SimulatedWithoutTemperature",
            {"--com1=sim:"},
            "",
            "",
            "--com1: bad simulated probe 'sim:': write sim, sim:TEMP or sim:TEMP,steady with "
            "TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        LineRow{
            "SimulatedNotANumber",
            {"--com2", "sim:nan"},
            "",
            "",
            "--com2: bad simulated probe 'sim:nan': write sim, sim:TEMP or sim:TEMP,steady "
            "with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        LineRow{
            "SimulatedBeyondTheRange",
            {"--com1", "sim:1e999"},
            "",
            "",
            "--com1: bad simulated probe 'sim:1e999': write sim, sim:TEMP or sim:TEMP,steady "
            "with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        LineRow{
            "SimulatedWithASpace",
            {"--com1", "sim: 20"},
            "",
            "",
            "--com1: bad simulated probe 'sim: 20': write sim, sim:TEMP or sim:TEMP,steady "
            "with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        LineRow{
            "SimulatedWithAComma",
            {"--com1", "sim:20,5"},
            "",
            "",
            "--com1: bad simulated probe 'sim:20,5': write sim, sim:TEMP or sim:TEMP,steady "
            "with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        // What the terminal would act on (a title change, a colour) is repeated escaped.
        LineRow{"ControlCharactersInAnArgument",
                {"\x1b]0;pwned\x07"},
                "",
                "",
                "unexpected argument '\\x1B]0;pwned\\x07'"},
        LineRow{"ControlCharactersInAnInput",
                {"--com2", "sim:dsr=\x1b[31m"},
                "",
                "",
                "--com2: bad simulated probe 'sim:dsr=\\x1B[31m': the temperature of dsr, "
                "'\\x1B[31m', is not a number above -215; write sim, sim:TEMP or "
                "sim:TEMP,steady with TEMP in °C above -215 (above -273.15 with ,ntc), or "
                "sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd and ri once (also with "
                ",steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        LineRow{"ControlCharactersInADevice",
                {"--com1", "sim:\x1b[31m"},
                "",
                "",
                "--com1: bad simulated probe 'sim:\\x1B[31m': write sim, sim:TEMP or "
                "sim:TEMP,steady with TEMP in °C above -215"
                " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, "
                "dcd and ri "
                "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or "
                ",usb=query[:MS]"}),
    [](const testing::TestParamInfo<LineRow>& row) { return std::string(row.param.name); });

TEST(CommandLine, HelpAndVersionAreFlags) {
  EXPECT_TRUE(ParseCommandLine({"--help"}).help);
  EXPECT_TRUE(ParseCommandLine({"--version"}).version);
  EXPECT_NE(UsageText().find("--com1 DEVICE"), std::string::npos);
}

struct MeasureRow {
  const char* name;
  std::vector<std::string> arguments;
  MeasureOptions expected;  // compared when error is empty
  const char* error;
};
std::ostream& operator<<(std::ostream& os, const MeasureRow& row) {
  return os << row.name;
}

MeasureOptions Measuring(const char* port, void (*change)(MeasureOptions&) = nullptr) {
  MeasureOptions options;
  options.port = port;
  if (change != nullptr) {
    change(options);
  }
  return options;
}

class MeasureArguments : public testing::TestWithParam<MeasureRow> {};

// Numbers are read with "." while the process runs in a comma locale, as a service started with
// LANG=de_DE.UTF-8 does.
TEST_P(MeasureArguments, ReadEveryOptionWithAPointInEveryLocale) {
  const MeasureRow& row = GetParam();
  const char* saved = std::setlocale(LC_ALL, nullptr);
  const std::string before = saved != nullptr ? saved : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  const CommandLine line = ParseCommandLine(row.arguments);
  std::setlocale(LC_ALL, before.c_str());
  EXPECT_EQ(line.error, row.error);
  if (line.error.empty()) {
    EXPECT_EQ(line.command, CommandLine::Command::kMeasure);
    const MeasureOptions& got = line.measure;
    EXPECT_EQ(got.port, row.expected.port);
    EXPECT_EQ(got.probesFile, row.expected.probesFile);
    EXPECT_EQ(got.a, row.expected.a);
    EXPECT_EQ(got.b, row.expected.b);
    EXPECT_EQ(got.offsetCelsius, row.expected.offsetCelsius);
    EXPECT_EQ(got.everySeconds, row.expected.everySeconds);
    EXPECT_EQ(got.count, row.expected.count);
    EXPECT_EQ(got.format, row.expected.format);
    EXPECT_EQ(got.output, row.expected.output);
    EXPECT_EQ(got.summary, row.expected.summary);
    EXPECT_EQ(got.realtime, row.expected.realtime);
    EXPECT_EQ(got.filters, row.expected.filters);
    EXPECT_EQ(got.model, row.expected.model);
    EXPECT_EQ(got.c, row.expected.c);
    EXPECT_EQ(got.unit, row.expected.unit);
  } else {
    EXPECT_EQ(line.tryHelp, "vintrel measure --help");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MeasureArguments,
    testing::Values(
        MeasureRow{"Defaults", {"measure", "--port", "sim"}, Measuring("sim"), ""},
        MeasureRow{"SimulatedInputs",
                   {"measure", "--port", "sim:cts=5,dsr=21,steady"},
                   Measuring("sim:cts=5,dsr=21,steady"),
                   ""},
        MeasureRow{"SimulatedInputTwice",
                   {"measure", "--port", "sim:cts=5,cts=21"},
                   {},
                   "--port: bad simulated probe 'sim:cts=5,cts=21': the input cts is named twice; "
                   "write sim, sim:TEMP or sim:TEMP,steady with TEMP in °C above -215"
                   " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, "
                   "dsr, dcd and ri once (also with ,steady or ,ntc), each also with "
                   ",usb=cached[:MS] or ,usb=query[:MS]"},
        MeasureRow{"SimulatedInputTooCold",
                   {"measure", "--port", "sim:cts=5,ri=-300"},
                   {},
                   "--port: bad simulated probe 'sim:cts=5,ri=-300': the temperature of ri, "
                   "'-300', is not a number above -215; write sim, sim:TEMP or sim:TEMP,steady "
                   "with TEMP in °C above -215 (above -273.15 with ,ntc), or "
                   "sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd and ri once (also with "
                   ",steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        MeasureRow{"Everything",
                   {"measure", "--port=/dev/ttyUSB0", "--a", "2707.5", "--b=-215.25", "--every",
                    "2.5", "--count", "30", "--format", "influx", "--output", "/tmp/r.txt",
                    "--summary", "--realtime", "--offset", "-0.35"},
                   Measuring("/dev/ttyUSB0",
                             [](MeasureOptions& o) {
                               o.a = 2707.5;
                               o.b = -215.25;
                               o.offsetCelsius = -0.35;
                               o.everySeconds = 2.5;
                               o.count = 30;
                               o.format = RecordFormat::kInflux;
                               o.output = "/tmp/r.txt";
                               o.summary = true;
                               o.realtime = true;
                             }),
                   ""},
        MeasureRow{"JsonAndAnExponent",
                   {"measure", "--port", "sim:30,steady", "--format", "json", "--a", "2.7e3"},
                   Measuring("sim:30,steady",
                             [](MeasureOptions& o) {
                               o.format = RecordFormat::kJsonLines;
                               o.a = 2700.0;
                             }),
                   ""},
        MeasureRow{"BetaWithItsCoefficients",
                   {"measure", "--port", "sim", "--model", "beta", "--a", "4.98e-4", "--b",
                    "2.53e-4", "--unit", "F"},
                   Measuring("sim",
                             [](MeasureOptions& o) {
                               o.model = ModelKind::kBeta;
                               o.a = 4.98e-4;
                               o.b = 2.53e-4;
                               o.unit = TemperatureUnit::kFahrenheit;
                             }),
                   ""},
        MeasureRow{"SteinhartHartWithANegativeC",
                   {"measure", "--port", "sim", "--model=steinhart-hart", "--a", "1e-3", "--b",
                    "2e-4", "--c", "-1.5e-8", "--unit", "K"},
                   Measuring("sim",
                             [](MeasureOptions& o) {
                               o.model = ModelKind::kSteinhartHart;
                               o.a = 1e-3;
                               o.b = 2e-4;
                               o.c = -1.5e-8;
                               o.unit = TemperatureUnit::kKelvin;
                             }),
                   ""},
        MeasureRow{"RatioNamed",
                   {"measure", "--port", "sim", "--model", "ratio", "--unit", "C"},
                   Measuring("sim"),
                   ""},
        MeasureRow{"BetaWithoutB",
                   {"measure", "--port", "sim", "--model", "beta", "--a", "4.98e-4"},
                   {},
                   "--model beta needs --a and --b (its coefficients have no defaults; vintrel "
                   "fit --model beta gives them), missing --b"},
        MeasureRow{"SteinhartHartWithoutCoefficients",
                   {"measure", "--port", "sim", "--model", "steinhart-hart"},
                   {},
                   "--model steinhart-hart needs --a, --b and --c (its coefficients have no "
                   "defaults; vintrel fit --model steinhart-hart gives them), missing --a, --b, "
                   "--c"},
        MeasureRow{"CWithTheRatioLaw",
                   {"measure", "--port", "sim", "--c", "1e-8"},
                   {},
                   "--c is the coefficient of --model steinhart-hart, not of ratio"},
        MeasureRow{
            "CWithTheBetaLaw",
            {"measure", "--port", "sim", "--model", "beta", "--a", "1", "--b", "1", "--c", "0"},
            {},
            "--c is the coefficient of --model steinhart-hart, not of beta"},
        MeasureRow{"UnknownModel",
                   {"measure", "--port", "sim", "--model", "ntc"},
                   {},
                   "--model: 'ntc' is not one of ratio, beta, steinhart-hart"},
        MeasureRow{"UnknownUnit",
                   {"measure", "--port", "sim", "--unit", "R"},
                   {},
                   "--unit: 'R' is not one of C, F, K"},
        MeasureRow{"NoPort", {"measure"}, {}, "--port is required (or --probes FILE)"},
        MeasureRow{"Probes",
                   {"measure", "--probes", "/etc/vintrel/probes.conf", "--count", "3"},
                   Measuring("",
                             [](MeasureOptions& o) {
                               o.probesFile = "/etc/vintrel/probes.conf";
                               o.count = 3;
                             }),
                   ""},
        MeasureRow{"ProbesAndPort",
                   {"measure", "--probes", "probes.conf", "--port", "sim"},
                   {},
                   "--port excludes --probes"},
        MeasureRow{"ProbesWithALaw",
                   {"measure", "--probes", "probes.conf", "--a", "3000"},
                   {},
                   "--a is for the probe of --port; with --probes, each probe's law is in the "
                   "probes file (model, a, b, c)"},
        MeasureRow{"ProbesWithAnOffset",
                   {"measure", "--probes", "probes.conf", "--offset", "0.5"},
                   {},
                   "--offset is for the probe of --port; with --probes, each probe's law is in the "
                   "probes file (model, a, b, c)"},
        MeasureRow{"OffsetBeyondATrim",
                   {"measure", "--port", "sim", "--offset", "150"},
                   {},
                   "--offset: '150' is not an offset in °C of at most 100 either way"},
        MeasureRow{
            "BadSimulatedProbe",
            {"measure", "--port", "sim:warm"},
            {},
            "--port: bad simulated probe 'sim:warm': write sim, sim:TEMP or "
            "sim:TEMP,steady with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        MeasureRow{"CommaDecimal",
                   {"measure", "--port", "sim", "--a", "2707,5"},
                   {},
                   "--a: '2707,5' is not a number (write it with a '.' as the decimal point)"},
        MeasureRow{"NotANumber",
                   {"measure", "--port", "sim", "--b", "nan"},
                   {},
                   "--b: 'nan' is not a number (write it with a '.' as the decimal point)"},
        MeasureRow{"ZeroInterval",
                   {"measure", "--port", "sim", "--every", "0"},
                   {},
                   "--every: '0' is not a number of seconds above 0 and up to 86400"},
        MeasureRow{"NegativeCount",
                   {"measure", "--port", "sim", "--count=-3"},
                   {},
                   "--count: '-3' is not a whole number above 0"},
        MeasureRow{"CountNotWhole",
                   {"measure", "--port", "sim", "--count", "2.5"},
                   {},
                   "--count: '2.5' is not a whole number above 0"},
        MeasureRow{"UnknownFormat",
                   {"measure", "--port", "sim", "--format", "xml"},
                   {},
                   "--format: 'xml' is not one of csv, json, influx"},
        MeasureRow{"AWindowOption",
                   {"measure", "--port", "sim", "--com1", "sim"},
                   {},
                   "unknown option '--com1'"},
        MeasureRow{"OptionInTheOutputsPlace",
                   {"measure", "--port", "sim", "--output", "--summary"},
                   {},
                   "--output: needs a FILE, not the option '--summary'"},
        MeasureRow{
            "StrayWord", {"measure", "--port", "sim", "now"}, {}, "unexpected argument 'now'"},
        MeasureRow{"FiltersInTheOrderGiven",
                   {"measure", "--port", "sim", "--filter", "median:3", "--count", "2",
                    "--filter=delta:0.25", "--filter", "heartbeat:60"},
                   Measuring("sim",
                             [](MeasureOptions& o) {
                               o.count = 2;
                               o.filters = {{Filter::Kind::kMedian, 3.0},
                                            {Filter::Kind::kDelta, 0.25},
                                            {Filter::Kind::kHeartbeat, 60.0}};
                             }),
                   ""},
        MeasureRow{"TwoFiltersAfterOneOption",
                   {"measure", "--port", "sim", "--filter", "median:3", "delta:0.25"},
                   {},
                   "unexpected argument 'delta:0.25'"},
        MeasureRow{"BadFilter",
                   {"measure", "--port", "sim", "--filter", "ema:1.5"},
                   {},
                   "--filter: 'ema:1.5': ALPHA must be a number above 0 and at most 1"},
        MeasureRow{"UnknownFilter",
                   {"measure", "--port", "sim", "--filter", "mean:3", "--filter", "lowpass:3"},
                   {},
                   "--filter: 'lowpass:3' is not a filter: write median:N, mean:N, ema:ALPHA, "
                   "throttle:SECONDS, delta:CELSIUS or heartbeat:SECONDS"},
        MeasureRow{"OptionInTheFiltersPlace",
                   {"measure", "--port", "sim", "--filter", "--summary"},
                   {},
                   "--filter: needs a FILTER, not the option '--summary'"},
        MeasureRow{"FilterMissing",
                   {"measure", "--port", "sim", "--filter"},
                   {},
                   "--filter: needs a FILTER"}),
    [](const testing::TestParamInfo<MeasureRow>& row) { return std::string(row.param.name); });

// A number is read by one rule wherever the command line takes one: `--a TEXT` and the simulated
// probe `sim:TEXT` accept the same texts with the same value and refuse the same texts, among
// them a number too small to be told from zero (but not zero written with a small exponent).
struct NumberRow {
  const char* name;
  const char* text;
  bool accepted;
  double value;  // when accepted
};
std::ostream& operator<<(std::ostream& os, const NumberRow& row) {
  return os << row.name;
}

class NumberTexts : public testing::TestWithParam<NumberRow> {};

TEST_P(NumberTexts, AreReadAlikeAsACoefficientAndAsASimulatedTemperature) {
  const NumberRow& row = GetParam();
  const CommandLine coefficient = ParseCommandLine({"measure", "--port", "sim", "--a", row.text});
  const std::string device = std::string("sim:") + row.text;
  const CommandLine probe = ParseCommandLine({"measure", "--port", device});
  if (row.accepted) {
    EXPECT_EQ(coefficient.error, "");
    EXPECT_EQ(coefficient.measure.a, row.value);
    EXPECT_EQ(probe.error, "");
    const SimulatedDeviceText simulated = ParseSimulatedDevice(device);
    EXPECT_EQ(simulated.kind, SimulatedDeviceText::Kind::kProbe);
    EXPECT_EQ(simulated.temperature, row.value);
  } else {
    EXPECT_EQ(coefficient.error, std::string("--a: '") + row.text +
                                     "' is not a number (write it with a '.' as the decimal "
                                     "point)");
    EXPECT_EQ(
        probe.error,
        "--port: bad simulated probe '" + device +
            "': write sim, sim:TEMP or sim:TEMP,steady with TEMP in °C "
            "above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NumberTexts,
    testing::Values(
        NumberRow{"Whole", "21", true, 21.0}, NumberRow{"Exponent", "2.5e1", true, 25.0},
        NumberRow{"PlusSign", "+21", true, 21.0}, NumberRow{"LeadingPoint", "-.5", true, -0.5},
        NumberRow{"Subnormal", "1e-310", true, 1e-310},
        NumberRow{"ZeroWithASmallExponent", "0e-400", true, 0.0},
        NumberRow{"UnderflowsToZero", "1e-400", false, 0.0},
        NumberRow{"NegativeUnderflowsToZero", "-1e-400", false, 0.0},
        NumberRow{"Overflow", "1e400", false, 0.0}, NumberRow{"TwoSigns", "+-1", false, 0.0},
        NumberRow{"Hexadecimal", "0x10", false, 0.0}),
    [](const testing::TestParamInfo<NumberRow>& row) { return std::string(row.param.name); });

TEST(CommandLine, FitTakesPointsWithNegativeTemperaturesAndAFile) {
  const CommandLine line =
      ParseCommandLine({"fit", "-5.5:245000", "21:95831.25", "--from", "p.txt"});
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.command, CommandLine::Command::kFit);
  EXPECT_EQ(line.fitPoints, (std::vector<std::string>{"-5.5:245000", "21:95831.25"}));
  EXPECT_EQ(line.fitFrom, "p.txt");
  EXPECT_EQ(ParseCommandLine({"fit", "--from"}).error, "--from: needs a FILE");
  EXPECT_EQ(line.fitModel, ModelKind::kRatio);
  EXPECT_EQ(ParseCommandLine({"fit", "--model", "beta", "1:2"}).fitModel, ModelKind::kBeta);
  EXPECT_EQ(ParseCommandLine({"fit", "--model=steinhart-hart"}).fitModel,
            ModelKind::kSteinhartHart);
  EXPECT_EQ(ParseCommandLine({"fit", "--model", "cubic"}).error,
            "--model: 'cubic' is not one of ratio, beta, steinhart-hart");
}

struct ChartRow {
  const char* name;
  std::vector<std::string> arguments;
  const char* error;  // empty: good
};
std::ostream& operator<<(std::ostream& os, const ChartRow& row) {
  return os << row.name;
}

class ChartArguments : public testing::TestWithParam<ChartRow> {};

TEST_P(ChartArguments, AreReadOrRefused) {
  const CommandLine line = ParseCommandLine(GetParam().arguments);
  EXPECT_EQ(line.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChartArguments,
    testing::Values(
        ChartRow{"FileAlone", {"chart", "r.csv"}, ""},
        ChartRow{"Picture",
                 {"chart", "r.csv", "--span", "1d", "--png", "t.png", "--size", "1280x720"},
                 ""},
        ChartRow{"NoFile", {"chart"}, "file is required"},
        ChartRow{"UnknownSpan",
                 {"chart", "r.csv", "--span", "2h"},
                 "--span: '2h' is not one of 10m, 1h, 1d, all"},
        ChartRow{"TinyPicture",
                 {"chart", "r.csv", "--png", "t.png", "--size", "10x10"},
                 "--size: '10x10' is not WIDTHxHEIGHT in pixels, each 100 to 10000"},
        ChartRow{"SizeWithoutPicture",
                 {"chart", "r.csv", "--size", "640x360"},
                 "--size is for the picture of --png"},
        ChartRow{"Probes", {"chart", "r.csv", "--probe", "a", "--probe", "b-2"}, ""},
        ChartRow{"ProbeWithoutName", {"chart", "r.csv", "--probe"}, "--probe: needs a NAME"},
        ChartRow{"ProbeOfTwoWords",
                 {"chart", "r.csv", "--probe",
                  "Gew\xC3\xA4"
                  "chshaus S\xC3\xBC"
                  "d"},
                 ""},
        ChartRow{"ProbeThatIsNoName",
                 {"chart", "r.csv", "--probe", "two words "},
                 "--probe: 'two words ' is not a probe's name: it begins or ends with a space"},
        ChartRow{"WindowTrend", {"--com1", "sim", "--chart"}, ""}),
    [](const testing::TestParamInfo<ChartRow>& row) { return std::string(row.param.name); });

TEST(CommandLine, ChartReadsItsOptions) {
  const CommandLine line =
      ParseCommandLine({"chart", "r.csv", "--span", "10m", "--png", "t.png", "--size", "640x360"});
  EXPECT_EQ(line.command, CommandLine::Command::kChart);
  EXPECT_EQ(line.chartFile, "r.csv");
  EXPECT_EQ(line.chartSpan, "10m");
  EXPECT_EQ(line.chartPicture, "t.png");
  EXPECT_EQ(line.chartWidth, 640);
  EXPECT_EQ(line.chartHeight, 360);
  EXPECT_TRUE(line.chartProbes.empty());
  EXPECT_EQ(ParseCommandLine({"chart", "r.csv", "--probe", "b", "--probe", "a"}).chartProbes,
            (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(ParseCommandLine({"--chart"}).chart);
}

TEST(CommandLine, ProbesTakesOneFile) {
  const CommandLine line = ParseCommandLine({"probes", "/etc/vintrel/probes.conf"});
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.command, CommandLine::Command::kProbes);
  EXPECT_EQ(line.probesFile, "/etc/vintrel/probes.conf");
  EXPECT_EQ(ParseCommandLine({"probes"}).error, "file is required");
  EXPECT_EQ(ParseCommandLine({"probes", ""}).error, "file: needs a FILE");
  EXPECT_EQ(ParseCommandLine({"probes", "a.conf", "b.conf"}).error, "unexpected argument 'b.conf'");
  EXPECT_EQ(ParseCommandLine({"probes", "a.conf", "--port", "sim"}).error,
            "unknown option '--port'");
  EXPECT_EQ(ParseCommandLine({"--com1", "sim", "probes", "a.conf"}).error,
            "--com1 is an option of the window, not of vintrel probes");
}

// The metrics' outputs of measure, with --port and with --probes; the window has none.
TEST(CommandLine, MeasureTakesAPrometheusTextfile) {
  EXPECT_EQ(ParseCommandLine({"measure", "--port", "sim"}).prometheusTextfile, "");
  for (const char* source : {"--port", "--probes"}) {
    const CommandLine line = ParseCommandLine(
        {"measure", source, "sim", "--prometheus-textfile", "/var/lib/node/vintrel.prom"});
    EXPECT_EQ(line.error, "") << source;
    EXPECT_EQ(line.prometheusTextfile, "/var/lib/node/vintrel.prom") << source;
  }
  EXPECT_EQ(
      ParseCommandLine({"measure", "--port", "sim", "--prometheus-textfile", "--summary"}).error,
      "--prometheus-textfile: needs a FILE, not the option '--summary'");
  EXPECT_EQ(ParseCommandLine({"--com1", "sim", "--prometheus-textfile", "x.prom"}).error,
            "unknown option '--prometheus-textfile'");
  for (const char* file : {"/var/lib/node/vintrel.txt", "/var/lib/node/vintrel", "vintrel.prom.tmp",
                           "/var/lib/node/.prom", "/var/lib/node.prom/x"}) {
    EXPECT_EQ(ParseCommandLine({"measure", "--port", "sim", "--prometheus-textfile", file}).error,
              std::string("--prometheus-textfile: '") + file +
                  "' does not end in .prom, and node_exporter's textfile collector reads only "
                  "the files that do; name it NAME.prom")
        << file;
  }
}

// A FILE that node_exporter would never read ends the program before it measures, with exit 2.
TEST(TheProgram, RefusesAPrometheusTextfileThatNodeExporterWouldNotRead) {
  TemporaryDirectory directory;
  const std::string file = directory.File("vintrel.txt");
  const ChildOutcome run = RunChild(
      VINTREL_BINARY, {"measure", "--port", "sim", "--count", "1", "--prometheus-textfile", file});
  EXPECT_EQ(run.ExitCode(), 2) << run.err;
  EXPECT_NE(run.err.find("does not end in .prom"), std::string::npos) << run.err;
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "nothing is written";
}

// --http takes a port alone on the loopback address, a wider address only when named, and
// refuses what is neither, with the reason (ListenAddress.h has the whole table).
TEST(CommandLine, MeasureServesOverHttpWhereAsked) {
  EXPECT_FALSE(ParseCommandLine({"measure", "--port", "sim"}).http.has_value());
  struct Row {
    std::vector<std::string> arguments;
    std::string host;  // empty: refused with `error`
    int port;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {{"measure", "--port", "sim", "--http", "9101"}, "127.0.0.1", 9101, ""},
           {{"measure", "--probes", "p.conf", "--http=0.0.0.0:80"}, "0.0.0.0", 80, ""},
           {{"measure", "--port", "sim", "--http", "[::]:9101"}, "::", 9101, ""},
           {{"measure", "--port", "sim", "--http", "70000"},
            "",
            0,
            "--http: '70000' is not a port (a number from 1 to 65535); write PORT, IPV4:PORT or "
            "[IPV6]:PORT, such as 9101 or 0.0.0.0:9101"},
           {{"measure", "--port", "sim", "--http", "--summary"},
            "",
            0,
            "--http: needs [ADDR:]PORT, not the option '--summary'"},
           {{"--com1", "sim", "--http", "9101"}, "", 0, "unknown option '--http'"}}) {
    const CommandLine line = ParseCommandLine(row.arguments);
    EXPECT_EQ(line.error, row.error) << testing::PrintToString(row.arguments);
    if (row.host.empty()) {
      continue;
    }
    ASSERT_TRUE(line.http.has_value()) << testing::PrintToString(row.arguments);
    EXPECT_EQ(line.http->host, row.host);
    EXPECT_EQ(line.http->port, row.port);
  }
}

// --reconnect is the window's, off unless given; measure reconnects on its own and knows no such
// option.
TEST(CommandLine, ReconnectIsAFlagOfTheWindow) {
  EXPECT_FALSE(ParseCommandLine({"--com1", "sim"}).reconnect);
  const CommandLine line = ParseCommandLine({"--reconnect", "--com1", "sim"});
  EXPECT_EQ(line.error, "");
  EXPECT_TRUE(line.reconnect);
  EXPECT_EQ(line.ports.com1, "sim");
  EXPECT_EQ(ParseCommandLine({"measure", "--port", "sim", "--reconnect"}).error,
            "unknown option '--reconnect'");
}

// Each command's help lists every one of its options.
TEST(CommandLine, HelpListsEveryOptionOfTheCommandNamed) {
  const CommandLine window = ParseCommandLine({"--help"});
  for (const char* option : {"--com1 DEVICE", "--com2 DEVICE", "--record FILE", "--reconnect",
                             "--version", "measure", "fit", "chart", "probes"}) {
    EXPECT_NE(window.helpText.find(option), std::string::npos) << option;
  }
  const CommandLine measure = ParseCommandLine({"measure", "--help"});
  EXPECT_TRUE(measure.help);
  for (const char* option :
       {"--port DEVICE", "--a NUMBER", "--b NUMBER", "--offset CELSIUS", "--every SECONDS",
        "--count N", "--format FORMAT", "--output FILE", "--summary", "--realtime", "--model LAW",
        "--c NUMBER", "--unit UNIT", "--filter FILTER", "--prometheus-textfile FILE",
        "--http [ADDR:]PORT"}) {
    EXPECT_NE(measure.helpText.find(option), std::string::npos) << option;
  }
  EXPECT_NE(ParseCommandLine({"fit", "-h"}).helpText.find("--from FILE"), std::string::npos);
  EXPECT_NE(ParseCommandLine({"fit", "-h"}).helpText.find("--model LAW"), std::string::npos);
  const CommandLine chart = ParseCommandLine({"chart", "--help"});
  for (const char* option : {"--span SPAN", "--probe NAME", "--png OUT.png", "--size WxH"}) {
    EXPECT_NE(chart.helpText.find(option), std::string::npos) << option;
  }
  EXPECT_NE(ParseCommandLine({"probes", "--help"}).helpText.find("file FILE REQUIRED"),
            std::string::npos);
}

// ---- Where the window's program is found ----

// An executable file at `path` (its folders made too).
void MakeProgram(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0755);
}

TEST(FindWindowProgram, TakesTheOneBesideThenUnderLibexecThenTheInstalledOne) {
  TemporaryDirectory directory;
  const std::string root = directory.Path();
  const std::string self = root + "/bin/vintrel";
  const std::string installed = root + "/usr/libexec/vintrel/vintrel-window";
  MakeProgram(self);
  EXPECT_EQ(FindWindowProgram(self, {installed}), std::nullopt);
  MakeProgram(installed);
  EXPECT_EQ(FindWindowProgram(self, {installed}), installed);
  EXPECT_EQ(FindWindowProgram("", {installed}), installed) << "no /proc";
  MakeProgram(root + "/libexec/vintrel/vintrel-window");
  EXPECT_EQ(FindWindowProgram(self, {installed}), root + "/libexec/vintrel/vintrel-window");
  MakeProgram(root + "/bin/vintrel-window");
  EXPECT_EQ(FindWindowProgram(self, {installed}), root + "/bin/vintrel-window");
}

// The module is a plain file (readable, not executable), found as the window's program is.
TEST(FindHttpServerModule, TakesTheOneBesideThenUnderLibexecThenTheInstalledOne) {
  TemporaryDirectory directory;
  const std::string root = directory.Path();
  const std::string self = root + "/bin/vintrel";
  const std::string installed = root + "/usr/libexec/vintrel/vintrel-http.so";
  const auto make = [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "module";
  };
  MakeProgram(self);
  EXPECT_EQ(FindHttpServerModule(self, {installed}), std::nullopt);
  make(installed);
  EXPECT_EQ(FindHttpServerModule(self, {installed}), installed);
  EXPECT_EQ(FindHttpServerModule("", {installed}), installed) << "no /proc";
  make(root + "/libexec/vintrel/vintrel-http.so");
  EXPECT_EQ(FindHttpServerModule(self, {installed}), root + "/libexec/vintrel/vintrel-http.so");
  make(root + "/bin/vintrel-http.so");
  EXPECT_EQ(FindHttpServerModule(self, {installed}), root + "/bin/vintrel-http.so");
}

// Neither a relative self (no /proc gives none, but a caller might) nor a relative candidate is
// looked up from the current directory, where anyone may have put a vintrel-window or a
// vintrel-http.so.
TEST(FindWindowProgram, NeverLooksInTheCurrentDirectory) {
  TemporaryDirectory directory;
  MakeProgram(directory.Path() + "/vintrel-window");
  MakeProgram(directory.Path() + "/vintrel-http.so");
  MakeProgram(directory.Path() + "/libexec/vintrel/vintrel-http.so");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(directory.Path());
  EXPECT_EQ(FindWindowProgram("", {}), std::nullopt);
  EXPECT_EQ(FindWindowProgram("vintrel", {"vintrel-window", "./vintrel-window"}), std::nullopt);
  EXPECT_EQ(FindHttpServerModule("", {}), std::nullopt);
  EXPECT_EQ(FindHttpServerModule("bin/vintrel", {"vintrel-http.so", "./vintrel-http.so"}),
            std::nullopt);
  std::filesystem::current_path(before);
}

// ---- The real program ----

struct Outcome {
  int status = -1;  // the exit code, or 128 + the signal that ended the program
  std::string out;
  std::string err;
};

// Runs the program with `arguments`, without DISPLAY or WAYLAND_DISPLAY and with Qt's xcb
// platform, and collects what it writes on both streams. `prepare`, when given, runs in the child
// before the exec; when it fails the child exits 77. One that runs for 30 s is killed.
Outcome RunProgram(const std::vector<std::string>& arguments,
                   const std::function<bool()>& prepare = {}) {
  ChildOptions options;
  options.unsetVariables = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.setVariables = {"QT_QPA_PLATFORM=xcb"};
  options.inChild = prepare;
  const ChildOutcome run = RunChild(VINTREL_BINARY, arguments, options);
  EXPECT_TRUE(run.ended) << "the program did not end; its standard error:\n" << run.err;
  return {run.ExitCode(), run.out, run.err};
}

struct ProgramRow {
  const char* name;
  std::vector<std::string> arguments;
  const char* error;
};
std::ostream& operator<<(std::ostream& os, const ProgramRow& row) {
  return os << row.name;
}

class BadLine : public testing::TestWithParam<ProgramRow> {};

TEST_P(BadLine, ExitsTwoWithTheReasonOnStandardErrorAndNoWindow) {
  const Outcome run = RunProgram(GetParam().arguments);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.err, std::string("vintrel: ") + GetParam().error + "\nTry 'vintrel --help'.\n");
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadLine,
    testing::Values(
        ProgramRow{"UnknownOption", {"--com3", "x"}, "unknown option '--com3'"},
        ProgramRow{"StrayArgument", {"--com1", "sim", "extra"}, "unexpected argument 'extra'"},
        ProgramRow{"QtsOwnOption", {"-platform", "offscreen"}, "unknown option '-platform'"},
        ProgramRow{"MissingDevice", {"--com1"}, "--com1: needs a DEVICE (a path, sim or sim:TEMP)"},
        ProgramRow{"EmptyDevice", {"--com2="}, "--com2: needs a DEVICE (a path, sim or sim:TEMP)"},
        ProgramRow{"OptionInTheDevicesPlace",
                   {"--com1", "--help"},
                   "--com1: needs a DEVICE (a path, sim or sim:TEMP), not the option '--help'"},
        ProgramRow{
            "BadTemperature",
            {"--com1", "sim:warm"},
            "--com1: bad simulated probe 'sim:warm': write sim, sim:TEMP or sim:TEMP,steady "
            "with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        ProgramRow{
            "TooCold",
            {"--com2=sim:-215"},
            "--com2: bad simulated probe 'sim:-215': write sim, sim:TEMP or sim:TEMP,steady "
            "with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        ProgramRow{
            "NotFinite",
            {"--com1", "sim:inf"},
            "--com1: bad simulated probe 'sim:inf': write sim, sim:TEMP or sim:TEMP,steady "
            "with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        ProgramRow{"MqttUrlWithAQuery",
                   {"--mqtt", "mqtt://broker?keepalive=10"},
                   "--mqtt: the MQTT URL 'mqtt://broker?keepalive=10' holds a '?'; write "
                   "mqtt://[USER@]HOST[:PORT][/BASE], with no query and no spaces"},
        ProgramRow{"MqttUrlWithAFragment",
                   {"--mqtt", "mqtt://broker#top"},
                   "--mqtt: the MQTT URL 'mqtt://broker#top' has the host 'broker#top', which is "
                   "not a host name (letters, digits, '-' and '.')"},
        ProgramRow{"MqttUrlWithASpace",
                   {"--mqtt", "mqtt://my broker"},
                   "--mqtt: the MQTT URL 'mqtt://my broker' holds a space; write "
                   "mqtt://[USER@]HOST[:PORT][/BASE], with no query and no spaces"},
        ProgramRow{"MqttUrlWithNoIpv4Address",
                   {"--mqtt", "mqtt://999.999.999.999"},
                   "--mqtt: the MQTT URL 'mqtt://999.999.999.999' has the host '999.999.999.999', "
                   "which is not an IPv4 address (four numbers from 0 to 255)"},
        ProgramRow{"MqttBaseOfTheBroker",
                   {"--mqtt", "mqtt://broker/$SYS/probe"},
                   "--mqtt: the MQTT URL 'mqtt://broker/$SYS/probe' has the topic base "
                   "'$SYS/probe'; topics beginning with '$' are the broker's own ($SYS), where no "
                   "client publishes"},
        ProgramRow{"HomeAssistantStatusOfTheBroker",
                   {"--mqtt", "mqtt://broker", "--ha-status-topic", "$SYS/ha"},
                   "--ha-status-topic: '$SYS/ha' is not a topic: topics beginning with '$' are "
                   "the broker's own ($SYS)"},
        ProgramRow{"HomeAssistantStatusWithoutMqtt",
                   {"--ha-status-topic", "ha/status"},
                   "the MQTT options need --mqtt URL"}),
    [](const testing::TestParamInfo<ProgramRow>& row) { return std::string(row.param.name); });

// Home Assistant says it has started on homeassistant/status whatever its discovery prefix.
TEST(TheCommandLine, ListensForHomeAssistantOnItsOwnStatusTopic) {
  const CommandLine prefixed = ParseCommandLine(
      {"measure", "--port", "sim", "--mqtt", "mqtt://broker", "--discovery-prefix", "ha"});
  ASSERT_TRUE(prefixed.mqtt) << prefixed.error;
  EXPECT_EQ(prefixed.mqtt->discoveryPrefix, "ha");
  EXPECT_EQ(prefixed.mqtt->homeAssistantStatusTopic, "homeassistant/status");
  const CommandLine named =
      ParseCommandLine({"--mqtt", "mqtt://broker", "--ha-status-topic", "hass/birth"});
  ASSERT_TRUE(named.mqtt) << named.error;
  EXPECT_EQ(named.mqtt->homeAssistantStatusTopic, "hass/birth");
  EXPECT_EQ(ParseCommandLine({"--mqtt", "mqtt://broker", "--discovery-prefix", "$SYS"}).error,
            "--discovery-prefix: '$SYS' is not a topic prefix: topics beginning with '$' are the "
            "broker's own ($SYS)");
}

TEST(TheCommandLine, NamesTheRecordFile) {
  EXPECT_EQ(ParseCommandLine({"--com1", "sim", "--record", "/tmp/readings.csv"}).record,
            "/tmp/readings.csv");
  EXPECT_EQ(ParseCommandLine({"--record=readings.csv"}).record, "readings.csv");
  EXPECT_EQ(ParseCommandLine({"--com1", "sim"}).record, "");
}

// A record that cannot be opened, or holds something else, ends the program before its window.
TEST(TheProgram, ARecordThatCannotBeHadExitsTwoBeforeTheWindow) {
  const Outcome missing = RunProgram({"--record", "/nonexistent/vintrel/readings.csv"});
  EXPECT_EQ(missing.status, 2) << missing.err;
  EXPECT_EQ(missing.err,
            "vintrel: Cannot open the record /nonexistent/vintrel/readings.csv: No such file or "
            "directory\n");
  char pattern[] = "/tmp/vintrel-record-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string other = std::string(pattern) + "/notes.txt";
  std::ofstream(other) << "shopping list\n";
  const Outcome refused = RunProgram({"--record", other});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(refused.err, "vintrel: " + other +
                             " holds something other than a CSV record of readings; name a new "
                             "file, or one written in that format\n");
  std::remove(other.c_str());
  rmdir(pattern);
}

TEST(TheProgram, HelpAndVersionPrintAndExitZero) {
  const Outcome help = RunProgram({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out, UsageText());
  EXPECT_EQ(help.err, "");
  const Outcome version = RunProgram({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(std::regex_match(version.out, std::regex("vintrel [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
}

struct ProbesRow {
  const char* name;
  const char* text;  // the probes file; null: none is written
  int status;
  std::string out;
  std::string err;  // "FILE" stands for the file's path
};
std::ostream& operator<<(std::ostream& os, const ProbesRow& row) {
  return os << row.name;
}

class ProbesProgram : public testing::TestWithParam<ProbesRow> {};

// vintrel probes prints the devices as the file writes them, a '%' or a '\' too, for the
// service's generator to read back; a bad file, or a device that no such list can carry, is said
// and exits 2.
TEST_P(ProbesProgram, ListsEachDeviceOnceOrSaysWhatIsWrongWithTheFile) {
  const ProbesRow& row = GetParam();
  TemporaryDirectory directory;
  const std::string file = directory.File("probes.conf");
  if (row.text) {
    std::ofstream(file) << row.text;
  }
  const Outcome run = RunProgram({"probes", file});
  EXPECT_EQ(run.status, row.status) << run.err;
  EXPECT_EQ(run.out, row.out);
  EXPECT_EQ(run.err, std::regex_replace(row.err, std::regex("FILE"), file));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProbesProgram,
    testing::Values(
        ProbesRow{"TwoInputsOfOneAdapterAndAnotherAdapter",
                  "[greenhouse]\ndevice = /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0\n"
                  "input = cts\n[cellar]\ndevice = /dev/ttyUSB1\n"
                  "[shed]\ndevice = /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0\ninput = dsr\n",
                  0, "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0\n/dev/ttyUSB1\n", ""},
        ProbesRow{"ASimulatedProbe", "[p]\ndevice = sim:21\n", 0, "sim:21\n", ""},
        ProbesRow{"DevicesAsWritten",
                  "[a]\ndevice = /dev/by name/%n\n[b]\ndevice = /dev/serial/by-id/a\\x20b\"'\n", 0,
                  "/dev/by name/%n\n/dev/serial/by-id/a\\x20b\"'\n", ""},
        ProbesRow{"ADeviceThatATerminalWouldActOn",
                  "[a]\ndevice = /dev/ttyUSB0\ninput = cts\n[b]\ninput = dsr\n"
                  "device = /dev/tty\x1b[2JUSB0\n",
                  2, "",
                  "vintrel: FILE:6: the device of [b], '/dev/tty\\x1B[2JUSB0', holds a control "
                  "character or a byte that is not UTF-8; write the device's path as /dev has "
                  "it\n"},
        ProbesRow{"NoFile", nullptr, 2, "",
                  "vintrel: FILE: cannot be read: No such file or directory\n"},
        ProbesRow{"NoProbe", "# nothing yet\n", 2, "",
                  "vintrel: FILE: names no probe; a probe is a [name] section with its device = "
                  "DEVICE\n"},
        ProbesRow{"ABadLine", "[p]\ndevice = /dev/ttyUSB0\nport = /dev/ttyUSB1\n", 2, "",
                  "vintrel: FILE:3: unknown key 'port' in [p]; the keys are device, input, "
                  "model, a, b, c and id\n"}),
    [](const testing::TestParamInfo<ProbesRow>& row) { return std::string(row.param.name); });

// Without /proc the program cannot see where it is: it must still not take a vintrel-window from
// the folder it was started in. The child hides /proc under a tmpfs in a mount namespace of its
// own and starts in a folder where such a program would leave a mark.
TEST(TheProgram, WithoutProcRunsNoWindowProgramFromTheCurrentDirectory) {
  TemporaryDirectory directory;
  const std::string mark = directory.Path() + "/ran";
  const std::string planted = directory.Path() + "/vintrel-window";
  std::ofstream(planted) << "#!/bin/sh\ntouch " << mark << "\n";
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  const std::string folder = directory.Path();
  const Outcome run = RunProgram({"--com1", "sim"}, [&folder] {
    // A sanitizer build's leak check needs /proc, and says so on the standard error.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    const int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    return ::unshare(flags) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && ::chdir(folder.c_str()) == 0;
  });
  if (run.status == 77) {
    GTEST_SKIP() << "no mount namespace here to hide /proc in";
  }
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the planted vintrel-window ran";
  if (!std::filesystem::exists(VINTREL_INSTALLED_WINDOW)) {
    EXPECT_EQ(run.status, 1) << run.err;
    // Found as a line of its own: a sanitizer build adds its own warnings about /proc.
    const std::string told = std::string(
                                 "vintrel: cannot start the window: its program vintrel-window "
                                 "is neither beside this one nor at ") +
                             VINTREL_INSTALLED_WINDOW + "; install vintrel again\n";
    EXPECT_TRUE(run.err.starts_with(told) || run.err.find("\n" + told) != std::string::npos)
        << run.err;
  }
}

// The control for the rows above: a good line goes on to make the window, which Qt cannot do
// here, so the program ends in Qt and not with exit code 2.
TEST(TheProgram, AGoodLineGoesOnToTheWindow) {
  const Outcome run = RunProgram({"--com1", "sim"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.status, 2);
  EXPECT_NE(run.err.find("could not connect to display"), std::string::npos) << run.err;
}

}  // namespace

// --influx and its companions: the URL is measure's, its companions need it and fit its API.
TEST(TheCommandLine, TakesMeasuresInfluxUrlAndRefusesCompanionsThatDoNotFit) {
  struct Row {
    std::vector<std::string> influx;
    const char* error;  // "" when the line is good
  };
  const Row rows[] = {
      {{"--influx", "http://127.0.0.1:8086/write?db=home"}, ""},
      {{"--influx", "https://ann@db:8086/write?db=home", "--influx-password-file", "/etc/hostname",
        "--influx-cafile", "/etc/hostname"},
       ""},
      {{"--influx", "http://db:8086/api/v2/write?org=o&bucket=b", "--influx-token-file",
        "/etc/hostname"},
       ""},
      {{"--influx", "ftp://db/write?db=home"},
       "--influx: the URL must begin with http:// or https://"},
      {{"--influx", "http://ann:pw@db/write?db=home"},
       "--influx: a password does not belong in the URL, where the process list shows it: give "
       "it with --influx-password-file FILE or VINTREL_INFLUX_PASSWORD"},
      {{"--influx-token-file", "/etc/hostname"}, "the InfluxDB options need --influx URL"},
      {{"--influx", "http://db/write?db=home", "--influx-cafile", "/etc/hostname"},
       "--influx-cafile is for an https:// InfluxDB"},
      {{"--influx", "http://db/write?db=home", "--influx-password-file", "/etc/hostname"},
       "--influx-password-file is for the user of the URL: "
       "http://USER@HOST:PORT/write?db=NAME"},
      {{"--influx", "http://ann@db/write?db=home", "--influx-token-file", "/etc/hostname"},
       "--influx-token-file is for an InfluxDB 2.x URL (/api/v2/write)"},
      {{"--influx", "--count"}, "--influx: needs a URL, not the option '--count'"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> arguments{"measure", "--port", "sim"};
    arguments.insert(arguments.end(), row.influx.begin(), row.influx.end());
    SCOPED_TRACE(row.influx[1]);
    const CommandLine line = ParseCommandLine(arguments);
    EXPECT_EQ(line.error, row.error);
    EXPECT_EQ(line.influx.has_value(), std::string(row.error).empty());
  }
  EXPECT_NE(ParseCommandLine({"--influx", "http://db/write?db=home"}).error, "");
}

// The secret comes from its file or the environment; a file that cannot be read ends measure
// with 2 before any port opens, naming the secret and not showing it.
TEST(TheProgram, AnInfluxSecretThatCannotBeReadExitsTwo) {
  const Outcome missing =
      RunProgram({"measure", "--port", "sim", "--influx", "http://ann@127.0.0.1:1/write?db=x",
                  "--influx-password-file", "/nonexistent/influx-password"});
  EXPECT_EQ(missing.status, 2) << missing.err;
  EXPECT_EQ(missing.err,
            "vintrel: cannot read the InfluxDB password from /nonexistent/influx-password: No "
            "such file or directory\n");
  const Outcome token = RunProgram({"measure", "--port", "sim", "--influx",
                                    "http://127.0.0.1:1/api/v2/write?org=o&bucket=b",
                                    "--influx-token-file", "/dev/null"});
  EXPECT_EQ(token.status, 2) << token.err;
  EXPECT_EQ(token.err,
            "vintrel: cannot read the InfluxDB token from /dev/null: it is a character device, "
            "not a file, FIFO or pipe\n");
}
