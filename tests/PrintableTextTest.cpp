// PrintableText: what a terminal would act on is written out, every other character is kept,
// and a long text is cut between characters.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "rtl/PrintableText.h"

namespace {

struct PrintableRow {
  const char* name;
  std::string text;
  std::size_t limit;
  std::string printed;
};
std::ostream& operator<<(std::ostream& os, const PrintableRow& row) {
  return os << row.name;
}

class Printable : public testing::TestWithParam<PrintableRow> {};

TEST_P(Printable, EscapesWhatATerminalActsOnAndKeepsTheRest) {
  EXPECT_EQ(PrintableText(GetParam().text, GetParam().limit), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Printable,
    testing::Values(
        PrintableRow{"PlainText", "/dev/ttyUSB0", kWholeText, "/dev/ttyUSB0"},
        PrintableRow{"Utf8Kept", "21 °C, 95 µs, ÄÖÜ, 温度, 🌡", kWholeText,
                     "21 °C, 95 µs, ÄÖÜ, 温度, 🌡"},
        PrintableRow{"EscapeSequence", "\x1b[31mREDALERT", kWholeText, "\\x1B[31mREDALERT"},
        PrintableRow{"TitleChangeWithBell", "\x1b]0;pwned\x07", kWholeText, "\\x1B]0;pwned\\x07"},
        PrintableRow{"NulTabLineBreakAndDel", std::string("a\0b\tc\nd\x7f", 8), kWholeText,
                     "a\\x00b\\x09c\\x0Ad\\x7F"},
        PrintableRow{"C1ControlAsUtf8",
                     "a\xc2\x9b"
                     "31m",
                     kWholeText, "a\\xC2\\x9B31m"},
        PrintableRow{"NoBreakSpaceIsNoControl",
                     "a\xc2\xa0"
                     "b",
                     kWholeText,
                     "a\xc2\xa0"
                     "b"},
        PrintableRow{"StrayAndOverlongBytes", "\xff\x80\xc0\xaf\xed\xa0\x80", kWholeText,
                     "\\xFF\\x80\\xC0\\xAF\\xED\\xA0\\x80"},
        PrintableRow{"CutShort", "abcdefghij", 4, "abcd... (10 bytes)"},
        PrintableRow{"CutBetweenCharacters", "ab°cd", 3, "ab... (6 bytes)"},
        PrintableRow{"NotCutAtItsLength", "abcd", 4, "abcd"}),
    [](const testing::TestParamInfo<PrintableRow>& row) { return std::string(row.param.name); });

}  // namespace
