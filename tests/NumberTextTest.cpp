#include <gtest/gtest.h>
#include <locale.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>

#include "rtl/Errors.h"
#include "rtl/NumberText.h"
#include "rtl/PointDecimal.h"
#include "rtl/RegionalSettings.h"

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const char* const kArabicSeparator = "\xD9\xAB";  // U+066B, two bytes in UTF-8

// Runs each case with the case's separator and leaves "." behind.
template <class Case>
class WithSeparator : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { SetDecimalSeparator(this->GetParam().separator); }
  void TearDown() override { SetDecimalSeparator("."); }
};

template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---- Display ----

struct DisplayCase {
  const char* name;
  double value;
  const char* expected;
  int precision = 8;
  int digits = 2;
  const char* separator = ".";
};

void PrintTo(const DisplayCase& c, std::ostream* os) {
  *os << c.name << ": FloatToStrF(" << std::setprecision(17) << c.value << ", " << c.precision
      << ", " << c.digits << ") with '" << c.separator << "' -> \"" << c.expected << "\"";
}

using FloatToStrFTest = WithSeparator<DisplayCase>;

TEST_P(FloatToStrFTest, WritesTheRoundedValue) {
  const DisplayCase& c = GetParam();
  EXPECT_EQ(FloatToStrF(c.value, ffFixed, c.precision, c.digits), c.expected);
}

INSTANTIATE_TEST_SUITE_P(TiesAwayFromZeroOnTheStoredValue, FloatToStrFTest,
                         ::testing::Values(DisplayCase{"ExactTie", 0.125, "0.13"},
                                           DisplayCase{"ExactTieOddNeighbour", 0.375, "0.38"},
                                           DisplayCase{"NegativeExactTie", -0.125, "-0.13"},
                                           DisplayCase{"StoredJustBelowTie", 2.675, "2.67"},
                                           DisplayCase{"StoredBelowTieNearOne", 1.005, "1.00"},
                                           DisplayCase{"StoredJustAboveTie", 0.005, "0.01"},
                                           DisplayCase{"BelowHalfTheLastPlace", 0.0049, "0.00"},
                                           DisplayCase{"BelowTieBeforeCarry", 9.995, "9.99"},
                                           DisplayCase{"CarryIntoNewDigit", 9.996, "10.00"},
                                           DisplayCase{"TieAtEighthDigit", 1234567.25,
                                                       "1234567.30"}),
                         CaseName<DisplayCase>);

INSTANTIATE_TEST_SUITE_P(
    EightSignificantDigits, FloatToStrFTest,
    ::testing::Values(DisplayCase{"TwoDecimals", 123.456, "123.46"},
                      DisplayCase{"SevenIntegerDigitsKeepOneDecimal", 1234567.89, "1234567.90"},
                      DisplayCase{"EightIntegerDigitsKeepNoDecimal", 12345678.9, "12345679.00"},
                      DisplayCase{"LargestFixed", 99999999.4, "99999999.00"},
                      DisplayCase{"DecimalsLimitSmallValue", 0.0012345678, "0.00"},
                      DisplayCase{"Zero", 0.0, "0.00"}),
    CaseName<DisplayCase>);

INSTANTIATE_TEST_SUITE_P(
    ExponentForm, FloatToStrFTest,
    ::testing::Values(DisplayCase{"PowerOfTenAtLimit", 1e8, "1E8"},
                      DisplayCase{"SingleDigit", 2e8, "2E8"},
                      DisplayCase{"TrailingZerosDropped", 2.5e9, "2.5E9"},
                      DisplayCase{"RoundedToEightDigits", 123456789.0, "1.2345679E8"},
                      DisplayCase{"InnerZerosKept", 1.0000001e9, "1.0000001E9"},
                      DisplayCase{"CarryReachesLimit", 99999999.5, "1E8"},
                      DisplayCase{"Negative", -2.5e9, "-2.5E9"},
                      DisplayCase{"Huge", 1e300, "1E300"},
                      DisplayCase{"LargestDouble", DBL_MAX, "1.7976931E308"}),
    CaseName<DisplayCase>);

INSTANTIATE_TEST_SUITE_P(SignOfZero, FloatToStrFTest,
                         ::testing::Values(DisplayCase{"NegativeRoundingToZero", -0.001, "0.00"},
                                           DisplayCase{"NegativeZero", -0.0, "0.00"},
                                           DisplayCase{"NegativeJustAboveTie", -0.005, "-0.01"},
                                           DisplayCase{"SmallestDenormal",
                                                       -std::numeric_limits<double>::denorm_min(),
                                                       "0.00"}),
                         CaseName<DisplayCase>);

INSTANTIATE_TEST_SUITE_P(NotFinite, FloatToStrFTest,
                         ::testing::Values(DisplayCase{"Nan", kNan, "NAN"},
                                           DisplayCase{"NegativeNan", -kNan, "NAN"},
                                           DisplayCase{"Infinity", kInf, "INF"},
                                           DisplayCase{"NegativeInfinity", -kInf, "-INF"}),
                         CaseName<DisplayCase>);

INSTANTIATE_TEST_SUITE_P(
    OtherPrecisionsAndDigits, FloatToStrFTest,
    ::testing::Values(DisplayCase{"ThreeDigitsZeroFill", 123.456, "123.00", 3, 2},
                      DisplayCase{"ThreeDigitsExponent", 1234.0, "1.23E3", 3, 2},
                      DisplayCase{"OneDigitCarryToOne", 0.96, "1.00", 1, 2},
                      DisplayCase{"OneDigitCarryToExponent", 9.5, "1E1", 1, 2},
                      DisplayCase{"NoDecimalsNoSeparator", 2.5, "3", 8, 0},
                      DisplayCase{"NoDecimalsNegativeToZero", -0.4, "0", 8, 0},
                      DisplayCase{"EighteenDigits", 0.1, "0.100000000000000006", 18, 18},
                      DisplayCase{"EighteenDigitsExponent", 1152921504606846976.0,
                                  "1.15292150460684698E18", 18, 2}),
    CaseName<DisplayCase>);

INSTANTIATE_TEST_SUITE_P(
    OtherSeparators, FloatToStrFTest,
    ::testing::Values(
        DisplayCase{.name = "CommaTie", .value = 0.125, .expected = "0,13", .separator = ","},
        DisplayCase{.name = "CommaOneDecimal",
                    .value = 1234567.89,
                    .expected = "1234567,90",
                    .separator = ","},
        DisplayCase{
            .name = "CommaExponent", .value = -2.5e9, .expected = "-2,5E9", .separator = ","},
        DisplayCase{.name = "MultiByte",
                    .value = 0.5,
                    .expected = "0\xD9\xAB"
                                "50",
                    .separator = kArabicSeparator}),
    CaseName<DisplayCase>);

// ---- Parsing ----

struct ParseCase {
  const char* name;
  const char* text;
  long double expected;
  const char* separator = ".";
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name << ": StrToFloat(\"" << c.text << "\") with '" << c.separator << "' -> "
      << std::setprecision(21) << c.expected;
}

using StrToFloatTest = WithSeparator<ParseCase>;

TEST_P(StrToFloatTest, ReadsTheCorrectlyRoundedValue) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(StrToFloat(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, StrToFloatTest,
    ::testing::Values(
        ParseCase{"Integer", "42", 42.0L}, ParseCase{"Fraction", "0.1", 0.1L},
        ParseCase{"SpacesAndSign", "  -12.5  ", -12.5L}, ParseCase{"PlusSign", "+7", 7.0L},
        ParseCase{"TrailingSeparator", "5.", 5.0L}, ParseCase{"LeadingSeparator", ".5", 0.5L},
        ParseCase{"LoneSeparator", ".", 0.0L}, ParseCase{"SignedLoneSeparator", "-.", 0.0L},
        ParseCase{"SpacedLoneSeparator", " . ", 0.0L}, ParseCase{"Exponent", "1.5e3", 1500.0L},
        ParseCase{"UpperCaseNegativeExponent", "25E-1", 2.5L},
        ParseCase{"ExponentPlusSign", "1e+2", 100.0L},
        ParseCase{"ExponentWithoutDigits", "1e", 1.0L},
        ParseCase{"ExponentSignWithoutDigits", "1e+", 1.0L},
        ParseCase{"DigitsOffsetByExponent", "123000e-3", 123.0L}),
    CaseName<ParseCase>);

INSTANTIATE_TEST_SUITE_P(
    ExtendedRange, StrToFloatTest,
    ::testing::Values(
        ParseCase{"BeyondDouble", "1e400", 1e400L},
        ParseCase{"LargestExtended", "1.18973149535723176502e4932", LDBL_MAX},
        ParseCase{"Denormal", "1e-4940", 1e-4940L}, ParseCase{"UnderflowToZero", "1e-5000", 0.0L},
        ParseCase{"HugeNegativeExponent", "1e-99999999999999999999", 0.0L},
        ParseCase{"ZeroWithHugeExponent", "0e99999999999999999", 0.0L},
        ParseCase{"ExactTieToEven",
                  "1.0000000000000000000542101086242752217003726400434970855712890625", 1.0L},
        ParseCase{"JustAboveTie",
                  "1.00000000000000000005421010862427522170037264004349708557128906250001",
                  1.0L + 0x1p-63L}),
    CaseName<ParseCase>);

INSTANTIATE_TEST_SUITE_P(
    OtherSeparators, StrToFloatTest,
    ::testing::Values(
        ParseCase{.name = "Comma", .text = "1,5", .expected = 1.5L, .separator = ","},
        ParseCase{
            .name = "CommaWithExponent", .text = " -0,25e1 ", .expected = -2.5L, .separator = ","},
        ParseCase{.name = "LoneComma", .text = ",", .expected = 0.0L, .separator = ","},
        ParseCase{.name = "MultiByte",
                  .text = "1\xD9\xAB"
                          "5",
                  .expected = 1.5L,
                  .separator = kArabicSeparator}),
    CaseName<ParseCase>);

struct RejectCase {
  const char* name;
  const char* text;
  const char* separator = ".";
};

void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << c.name << ": StrToFloat(\"" << c.text << "\") with '" << c.separator << "' fails";
}

using StrToFloatRejectTest = WithSeparator<RejectCase>;

TEST_P(StrToFloatRejectTest, RaisesConvertErrorQuotingTheText) {
  const RejectCase& c = GetParam();
  try {
    const long double value = StrToFloat(c.text);
    ADD_FAILURE() << "read " << value;
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), std::string("'") + c.text + "' is not a valid floating point value");
  }
}

INSTANTIATE_TEST_SUITE_P(
    NotANumber, StrToFloatRejectTest,
    ::testing::Values(RejectCase{"Empty", ""}, RejectCase{"OnlySpaces", "   "},
                      RejectCase{"OnlySign", "+"}, RejectCase{"ExponentWithoutMantissa", "e5"},
                      RejectCase{"OnlyExponentMark", "E"}, RejectCase{"LeadingTab", "\t1"},
                      RejectCase{"TrailingTab", "1\t"}, RejectCase{"InnerSpace", "1 2"},
                      RejectCase{"SpaceAfterSign", "- 1"},
                      RejectCase{"SpaceBeforeExponent", "1 e5"}, RejectCase{"TwoSigns", "--1"},
                      RejectCase{"TwoSeparators", "1..5"},
                      RejectCase{"ThousandsSeparator", "1,000"},
                      RejectCase{"FractionalExponent", "1e5.5"},
                      RejectCase{"TwoExponentSigns", "1e+-5"}, RejectCase{"SecondExponent", "1e5e"},
                      RejectCase{"TrailingLetter", "1x"}, RejectCase{"Hexadecimal", "0x1p3"},
                      RejectCase{"InfinityWord", "inf"}, RejectCase{"NanWord", "nan"}),
    CaseName<RejectCase>);

INSTANTIATE_TEST_SUITE_P(BeyondExtendedRange, StrToFloatRejectTest,
                         ::testing::Values(RejectCase{"Overflow", "1e5000"},
                                           RejectCase{"NegativeOverflow", "-1e5000"},
                                           RejectCase{"JustAboveLargest", "1.2e4932"},
                                           RejectCase{"HugeExponent", "1e999999999999999999999"}),
                         CaseName<RejectCase>);

INSTANTIATE_TEST_SUITE_P(
    OtherSeparators, StrToFloatRejectTest,
    ::testing::Values(RejectCase{.name = "DotUnderComma", .text = " 1.5 ", .separator = ","},
                      RejectCase{.name = "PartialMultiByte",
                                 .text = "1\xD9"
                                         "5",
                                 .separator = kArabicSeparator}),
    CaseName<RejectCase>);

// ---- Integers ----

struct IntCase {
  const char* name;
  std::int64_t value;
  const char* expected;
};

void PrintTo(const IntCase& c, std::ostream* os) {
  *os << c.name << ": IntToStr(" << c.value << ") -> \"" << c.expected << "\"";
}

class IntToStrTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntToStrTest, WritesDecimal) {
  EXPECT_EQ(IntToStr(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, IntToStrTest,
                         ::testing::Values(IntCase{"Zero", 0, "0"}, IntCase{"Negative", -42, "-42"},
                                           IntCase{"Largest", INT64_MAX, "9223372036854775807"},
                                           IntCase{"Smallest", INT64_MIN, "-9223372036854775808"}),
                         CaseName<IntCase>);

// ---- Regional settings and the global locale ----

// Sets LC_ALL for the life of the object, then puts back the previous value and "." as the
// separator.
class ScopedLcAll {
 public:
  explicit ScopedLcAll(const char* value) {
    if (const char* old = std::getenv("LC_ALL")) {
      saved_ = old;
    }
    setenv("LC_ALL", value, 1);
  }
  ~ScopedLcAll() {
    if (saved_) {
      setenv("LC_ALL", saved_->c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
    SetDecimalSeparator(".");
  }
  ScopedLcAll(const ScopedLcAll&) = delete;
  ScopedLcAll& operator=(const ScopedLcAll&) = delete;

 private:
  std::optional<std::string> saved_;
};

bool LocaleInstalled(const char* name) {
  locale_t loc = newlocale(LC_NUMERIC_MASK, name, nullptr);
  if (loc == nullptr) {
    return false;
  }
  freelocale(loc);
  return true;
}

TEST(RegionalSettingsTest, ReadsTheSeparatorFromTheEnvironmentOnly) {
  if (!LocaleInstalled("de_DE.UTF-8")) {
    GTEST_SKIP() << "de_DE.UTF-8 is not generated on this machine (run the setup script)";
  }
  const std::string globalBefore = setlocale(LC_NUMERIC, nullptr);
  {
    ScopedLcAll german("de_DE.UTF-8");
    ReadRegionalSettings();
    EXPECT_EQ(DecimalSeparator(), ",");
  }
  {
    ScopedLcAll c("C");
    ReadRegionalSettings();
    EXPECT_EQ(DecimalSeparator(), ".");
  }
  EXPECT_EQ(setlocale(LC_NUMERIC, nullptr), globalBefore);
}

TEST(RegionalSettingsTest, DisplayAndParsingIgnoreTheGlobalLocale) {
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "de_DE.UTF-8 is not generated on this machine (run the setup script)";
  }
  SetDecimalSeparator(".");
  const std::string shown = FloatToStrF(0.125, ffFixed, 8, 2);
  const long double read = StrToFloat("1.5");
  setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(shown, "0.13");
  EXPECT_EQ(read, 1.5L);
}

// ---- Display and parsing together ----

// What is shown reads back as the shown decimal text, correctly rounded, and that text is the
// value rounded to its last significant place: two decimals, or one with seven integer digits.
TEST(RoundTripTest, ShownValueReadsBackAsTheNearestDecimal) {
  SetDecimalSeparator(".");
  const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  ASSERT_NE(c, nullptr);
  const std::regex shape(R"(-?(\d+)\.\d\d)");
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> values(-1e7, 1e7);
  for (int i = 0; i < 5000; ++i) {
    const double x = values(random);
    const std::string text = FloatToStrF(x, ffFixed, 8, 2);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text, parts, shape))
        << std::setprecision(17) << x << " -> " << text;
    const long double read = StrToFloat(text);
    ASSERT_EQ(read, strtold_l(text.c_str(), nullptr, c)) << text;
    const long double halfPlace = parts[1].length() >= 7 ? 0.05L : 0.005L;
    ASSERT_LE(std::fabs(read - x), halfPlace + 1e-9L)
        << std::setprecision(17) << x << " -> " << text;
  }
  freelocale(c);
}

// ---- Point-decimal text ----

// PointDecimalText writes any value in full with exactly the decimals asked for, however many
// digits that takes; only a value that is not finite has a word instead.
struct PointTextRow {
  const char* name;
  double value;
  int decimals;
  const char* text;  // null: checked by reading it back
};
std::ostream& operator<<(std::ostream& os, const PointTextRow& row) {
  return os << row.name;
}

class PointDecimalTextTest : public ::testing::TestWithParam<PointTextRow> {};

TEST_P(PointDecimalTextTest, WritesEveryDigitAndTheDecimalsAskedFor) {
  const PointTextRow& row = GetParam();
  const std::string text = PointDecimalText(row.value, row.decimals);
  if (row.text != nullptr) {
    EXPECT_EQ(text, row.text);
    return;
  }
  EXPECT_TRUE(
      std::regex_match(text, std::regex("-?[0-9]+\\.[0-9]{" + std::to_string(row.decimals) + "}")))
      << text;
  double read = 0.0;
  ASSERT_TRUE(ParsePointDecimal(text, read)) << text;
  EXPECT_EQ(read, row.value) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Values, PointDecimalTextTest,
    ::testing::Values(PointTextRow{"Coefficient", 2707.0, 6, "2707.000000"},
                      PointTextRow{"Temperature", 21.00034, 4, "21.0003"},
                      PointTextRow{"NegativeTime", -0.5, 2, "-0.50"},
                      PointTextRow{"NoDecimals", 95831.5, 0, "95832"},
                      PointTextRow{"Huge", 1e70, 4,
                                   "10000000000000000725314363815292351261583744096465219555182"
                                   "101554790400.0000"},
                      PointTextRow{"Largest", DBL_MAX, 6, nullptr},
                      PointTextRow{"LowestWithManyDecimals", -DBL_MAX, 120, nullptr},
                      PointTextRow{"NotANumber", kNan, 2, "nan"},
                      PointTextRow{"Infinite", -kInf, 2, "-inf"}),
    CaseName<PointTextRow>);

}  // namespace
