#include <gtest/gtest.h>

#include <ostream>

#include "window/CommandLine.h"

namespace {

struct LineRow {
  const char* name;
  std::vector<std::string> arguments;
  const char* com1;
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
    EXPECT_EQ(line.ports.com1, row.com1);
    EXPECT_EQ(line.ports.com2, row.com2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Arguments,
    testing::Values(
        LineRow{"Defaults", {}, "/dev/ttyS0", "/dev/ttyS1", ""},
        LineRow{
            "BothPorts", {"--com1", "/dev/ttyUSB0", "--com2=sim:30"}, "/dev/ttyUSB0", "sim:30", ""},
        LineRow{"Simulated", {"--com1", "sim"}, "sim", "/dev/ttyS1", ""},
        LineRow{"UnknownOption", {"--com3", "x"}, "", "", "unknown option '--com3'"},
        LineRow{"StrayArgument", {"sim"}, "", "", "unknown option 'sim'"},
        LineRow{"MissingDevice",
                {"--com1"},
                "",
                "",
                "option --com1 needs a DEVICE (a path, sim or sim:TEMP)"},
        LineRow{"EmptyDevice",
                {"--com2="},
                "",
                "",
                "option --com2 needs a DEVICE (a path, sim or sim:TEMP)"},
        LineRow{"BadSimulatedTemperature",
                {"--com1", "sim:warm"},
                "",
                "",
                "bad simulated probe 'sim:warm' for --com1: write sim or sim:TEMP with TEMP in "
                "°C above -215"},
        LineRow{"BelowAbsoluteProbeZero",
                {"--com1=sim:-215"},
                "",
                "",
                "bad simulated probe 'sim:-215' for --com1: write sim or sim:TEMP with TEMP in "
                "°C above -215"}),
    [](const testing::TestParamInfo<LineRow>& row) { return std::string(row.param.name); });

TEST(CommandLine, HelpAndVersionAreFlags) {
  EXPECT_TRUE(ParseCommandLine({"--help"}).help);
  EXPECT_TRUE(ParseCommandLine({"--version"}).version);
  EXPECT_NE(UsageText().find("--com1 DEVICE"), std::string::npos);
}

}  // namespace
