// `vintrel fit`: coefficients given back from exact points, the least-squares answer for noisy
// ones, the refused inputs with their messages, the file of points, and the report in both
// separators.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "model/TemperatureModel.h"
#include "rtl/PointDecimal.h"
#include "rtl/RegionalSettings.h"
#include "rtl/Result.h"
#include "service/Fit.h"
#include "tests/PtyFixture.h"

namespace {

long double X(double chargeMicroseconds) {
  return 1.0L / std::log(static_cast<long double>(chargeMicroseconds));
}

// The points a probe with these coefficients gives at these charge times, each temperature
// moved by its `offsets` entry (none when there are fewer offsets).
std::vector<FitPoint> PointsOf(double a, double b, const std::vector<double>& charges,
                               const std::vector<double>& offsets = {}) {
  std::vector<FitPoint> points;
  for (std::size_t i = 0; i < charges.size(); ++i) {
    const long double temperature = a * X(charges[i]) + b;
    const double offset = i < offsets.size() ? offsets[i] : 0.0;
    points.push_back({static_cast<double>(temperature) + offset, charges[i]});
  }
  return points;
}

std::ostream& operator<<(std::ostream& os, const FitPoint& point) {
  return os << std::setprecision(17) << point.temperatureCelsius << ":" << point.chargeMicroseconds;
}

struct ExactRow {
  const char* name;
  double a;
  double b;
  std::vector<double> charges;
};
std::ostream& operator<<(std::ostream& os, const ExactRow& row) {
  return os << row.name << ": A " << row.a << ", B " << row.b;
}

class ExactPoints : public testing::TestWithParam<ExactRow> {};

TEST_P(ExactPoints, GiveTheirCoefficientsBackWithNoResidual) {
  const ExactRow& row = GetParam();
  const Result<FitResult> fitted = FitCoefficients(PointsOf(row.a, row.b, row.charges));
  ASSERT_TRUE(fitted.Ok()) << fitted.Message();
  const FitResult& result = *fitted;
  EXPECT_NEAR(result.a, row.a, 1e-6);
  EXPECT_NEAR(result.b, row.b, 1e-6);
  ASSERT_EQ(result.residuals.size(), row.charges.size());
  for (const double residual : result.residuals) {
    EXPECT_NEAR(residual, 0.0, 1e-9);
  }
  EXPECT_NEAR(result.rms, 0.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExactPoints,
    testing::Values(ExactRow{"DefaultProbe", 2707.0, -215.0, {60'000, 95'831.25, 150'000, 400'000}},
                    ExactRow{"TwoPoints", 2707.0, -215.0, {80'000, 120'000}},
                    ExactRow{"AnotherProbeOverAWideRange", 3150.5, -260.25, {2.5, 40, 1e4, 1e7}},
                    // Charge times 2 µs apart: their x differ in the seventh digit, which raw
                    // sums of x^2 in double would lose entirely.
                    ExactRow{
                        "CloseChargeTimes", 2707.0, -215.0, {95'000, 95'000.5, 95'001, 95'002}}),
    [](const testing::TestParamInfo<ExactRow>& row) { return std::string(row.param.name); });

struct NoisyRow {
  const char* name;
  std::vector<FitPoint> points;
};
std::ostream& operator<<(std::ostream& os, const NoisyRow& row) {
  os << row.name << ":";
  for (const FitPoint& point : row.points) {
    os << " " << point;
  }
  return os;
}

class NoisyPoints : public testing::TestWithParam<NoisyRow> {};

// The same line from the normal equations solved by Cramer's rule on raw sums, which is sound
// enough in long double for points this far apart.
TEST_P(NoisyPoints, AgreeWithTheNormalEquations) {
  const std::vector<FitPoint>& points = GetParam().points;
  long double sx = 0, st = 0, sxx = 0, sxt = 0;
  for (const FitPoint& point : points) {
    const long double x = X(point.chargeMicroseconds);
    sx += x;
    st += point.temperatureCelsius;
    sxx += x * x;
    sxt += x * point.temperatureCelsius;
  }
  const auto n = static_cast<long double>(points.size());
  const long double determinant = n * sxx - sx * sx;
  const auto a = static_cast<double>((n * sxt - sx * st) / determinant);
  const auto b = static_cast<double>((sxx * st - sx * sxt) / determinant);

  const Result<FitResult> fitted = FitCoefficients(points);
  ASSERT_TRUE(fitted.Ok()) << fitted.Message();
  const FitResult& result = *fitted;
  EXPECT_NEAR(result.a, a, 1e-6);
  EXPECT_NEAR(result.b, b, 1e-6);
}

// At the least-squares line the residuals sum to zero and are orthogonal to x; each is the
// reference minus the line, and the RMS is theirs.
TEST_P(NoisyPoints, LeaveResidualsThatSumToZeroAndAreOrthogonalToX) {
  const std::vector<FitPoint>& points = GetParam().points;
  const Result<FitResult> fitted = FitCoefficients(points);
  ASSERT_TRUE(fitted.Ok()) << fitted.Message();
  const FitResult& result = *fitted;
  ASSERT_EQ(result.residuals.size(), points.size());
  long double sum = 0, sumX = 0, squares = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const long double x = X(points[i].chargeMicroseconds);
    const double residual = result.residuals[i];
    EXPECT_NEAR(residual,
                static_cast<double>(points[i].temperatureCelsius - (result.a * x + result.b)), 1e-9)
        << i;
    sum += residual;
    sumX += residual * x;
    squares += residual * residual;
  }
  EXPECT_NEAR(static_cast<double>(sum), 0.0, 1e-12);
  EXPECT_NEAR(static_cast<double>(sumX), 0.0, 1e-12);
  EXPECT_GT(result.rms, 0.01) << "the noise is not fitted away";
  EXPECT_NEAR(result.rms,
              std::sqrt(static_cast<double>(squares) / static_cast<double>(points.size())), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NoisyPoints,
    testing::Values(
        NoisyRow{"RoomRange", PointsOf(2707, -215, {60'000, 80'000, 95'000, 120'000, 200'000},
                                       {0.03, -0.05, 0.02, 0.04, -0.01})},
        NoisyRow{"WideRangeWithOneOutlier",
                 PointsOf(3150.5, -260.25, {2.5, 40, 1e4, 1e7}, {-0.2, 0.1, 1.5, -0.3})},
        NoisyRow{"RepeatedChargeTime", {{20.0, 95'000}, {20.4, 95'000}, {30.0, 60'000}}}),
    [](const testing::TestParamInfo<NoisyRow>& row) { return std::string(row.param.name); });

TEST(ParseFitPoint, ReadsSignsExponentsAndDecimalPoints) {
  const Result<FitPoint> negative = ParseFitPoint("-5.25:1.5e5");
  ASSERT_TRUE(negative.Ok()) << negative.Message();
  EXPECT_EQ(negative->temperatureCelsius, -5.25);
  EXPECT_EQ(negative->chargeMicroseconds, 150'000.0);
  const Result<FitPoint> positive = ParseFitPoint("+21:1.000001");
  ASSERT_TRUE(positive.Ok()) << positive.Message();
  EXPECT_EQ(positive->temperatureCelsius, 21.0);
  EXPECT_EQ(positive->chargeMicroseconds, 1.000001);
}

struct RefusedRow {
  const char* name;
  std::vector<std::string> points;
  const char* message;
};
std::ostream& operator<<(std::ostream& os, const RefusedRow& row) {
  os << row.name << ":";
  for (const std::string& point : row.points) {
    os << " '" << point << "'";
  }
  return os;
}

class RefusedPoints : public testing::TestWithParam<RefusedRow> {};

TEST_P(RefusedPoints, ExitWith2AndOneLineNamingTheFault) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunFit(GetParam().points, "", out, err), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), std::string("vintrel fit: ") + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedPoints,
    testing::Values(
        RefusedRow{"NotANumber",
                   {"20:80000", "warm:95000"},
                   "point 'warm:95000': the temperature 'warm' is not a number"},
        RefusedRow{"CommaDecimal",
                   {"21,5:95000", "30:60000"},
                   "point '21,5:95000': the temperature '21,5' is not a number (decimals are "
                   "written with '.')"},
        RefusedRow{"ChargeOfOneMicrosecond",
                   {"21:1", "30:60000"},
                   "point '21:1': the charge time 1 µs is not above 1 µs (ln t must be positive)"},
        RefusedRow{"ChargeBelowOneMicrosecond",
                   {"21:0.5", "30:60000"},
                   "point '21:0.5': the charge time 0.5 µs is not above 1 µs (ln t must be "
                   "positive)"},
        RefusedRow{"MissingColon",
                   {"21.5", "30:60000"},
                   "point '21.5' is not TEMP:CHARGE_US (it has no ':')"},
        RefusedRow{"MissingChargeTime",
                   {"21.5:", "30:60000"},
                   "point '21.5:': the charge time is missing"},
        RefusedRow{"Hexadecimal",
                   {"21:0x17333", "30:60000"},
                   "point '21:0x17333': the charge time '0x17333' is not a number"},
        RefusedRow{"Infinity",
                   {"inf:95000", "30:60000"},
                   "point 'inf:95000': the temperature 'inf' is not a number"},
        RefusedRow{
            "NaN", {"21:nan", "30:60000"}, "point '21:nan': the charge time 'nan' is not a number"},
        RefusedRow{"BeyondTheDoubleRange",
                   {"1e400:95000", "30:60000"},
                   "point '1e400:95000': the temperature '1e400' is not a number"},
        RefusedRow{"NoPoint",
                   {},
                   "a fit needs at least two points (TEMP:CHARGE_US or --from FILE), got none"},
        RefusedRow{"SinglePoint",
                   {"21:95000"},
                   "a fit needs at least two points (TEMP:CHARGE_US or --from FILE), got one"},
        RefusedRow{"SameChargeTime",
                   {"20:95000", "22:95000.0", "21:95e3"},
                   "a fit needs two different charge times; every point has 95000 µs"},
        RefusedRow{"CoefficientsBeyondTheDoubleRange",
                   {"1e308:2", "-1e308:3"},
                   "the fit comes out beyond the range of a double (A = inf, B = -inf)"}),
    [](const testing::TestParamInfo<RefusedRow>& row) { return std::string(row.param.name); });

// A file named `name` in `directory` that holds `content`; its path.
std::string WriteFile(const TemporaryDirectory& directory, const std::string& name,
                      const std::string& content) {
  const std::string path = directory.Path() + "/" + name;
  std::ofstream(path) << content;
  return path;
}

// The points ReadFitPoints hands over from the file at `path`, after `points`.
Result<> ReadInto(const std::string& path, std::vector<FitPoint>& points) {
  return ReadFitPoints(path, [&points](const FitPoint& point) { points.push_back(point); });
}

std::string Shortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

struct CloseRow {
  const char* name;
  std::vector<FitPoint> points;
  bool refused;
  std::string least;  // the points the message names, "95823.49 µs (point 1)"
  std::string greatest;
};
std::ostream& operator<<(std::ostream& os, const CloseRow& row) {
  return os << row.name;
}

class CloseChargeTimes : public testing::TestWithParam<CloseRow> {};

// Points whose 1 / ln t are too close give a line that follows the rounding of their charge
// times (one ulp apart: A = -2.2e15); the fit is refused, naming the points furthest apart.
TEST_P(CloseChargeTimes, AreRefusedWhenTheFitWouldFollowTheirRounding) {
  const CloseRow& row = GetParam();
  const Result<FitResult> fitted = FitCoefficients(row.points);
  EXPECT_EQ(fitted.Ok(), !row.refused)
      << (fitted ? " A = " + Shortest(fitted->a) : fitted.Message());
  if (row.refused) {
    const std::string error = fitted ? std::string() : fitted.Message();
    EXPECT_TRUE(error.starts_with("the charge times are too close together for a fit: from " +
                                  row.least + " to " + row.greatest + ", 1 / ln t spreads by "))
        << error;
    EXPECT_NE(error.find("below the 1e-07 a fit needs"), std::string::npos) << error;
  }
}

const double kCharge = 95'823.49;
const double kNextCharge = std::nextafter(kCharge, 1e9);

INSTANTIATE_TEST_SUITE_P(
    Rows, CloseChargeTimes,
    testing::Values(CloseRow{"OneUlpApart",
                             {{20.0, kCharge}, {30.0, kNextCharge}},
                             true,
                             Shortest(kCharge) + " µs (point 1)",
                             Shortest(kNextCharge) + " µs (point 2)"},
                    CloseRow{
                        "ATenthOfAMicrosecondApartAmongEqualOnes",
                        {{20.0, 95'823.5}, {21.0, 95'823.4}, {22.0, 95'823.5}, {23.0, 95'823.4}},
                        true,
                        "95823.4 µs (point 2)",
                        "95823.5 µs (point 1)"},
                    CloseRow{"OneMicrosecondApartIsStillAFit",
                             {{20.0, 95'823.49}, {21.0, 95'824.49}},
                             false,
                             "",
                             ""}),
    [](const testing::TestParamInfo<CloseRow>& row) { return std::string(row.param.name); });

// A file of many points is summed as it is read: the coefficients are those of the whole, the
// table lists the first points and counts the rest, so the report stays the size of a screen.
TEST(RunFit, AFileOfManyPointsGivesTheWholeFitAndAShortTable) {
  std::vector<FitPoint> points;
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    const double charge = 40'000.0 + 37.0 * i;
    const double noise = (i % 7 - 3) * 0.01;
    const auto temperature =
        static_cast<double>(2707.0L / std::log(static_cast<long double>(charge)) - 215.0L) + noise;
    points.push_back({temperature, charge});
    text += Shortest(temperature) + " " + Shortest(charge) + "\n";
  }
  TemporaryDirectory directory;
  const std::string file = WriteFile(directory, "many.txt", text);
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(RunFit({}, file, out, err), 0) << err.str();
  const Result<FitResult> fitted = FitCoefficients(points);
  ASSERT_TRUE(fitted.Ok()) << fitted.Message();
  const FitResult& whole = *fitted;
  const std::string report = out.str();
  const std::string flags =
      "--a " + PointDecimalText(whole.a, 6) + " --b " + PointDecimalText(whole.b, 6);
  EXPECT_NE(report.find(flags), std::string::npos) << report.substr(0, 200);
  std::size_t lines = 0;
  for (const char c : report) {
    lines += c == '\n' ? 1 : 0;
  }
  EXPECT_EQ(lines, 4 + 1 + kTablePoints + 1 + 3) << report;
  EXPECT_NE(report.find("... and 4900 more points, not listed (the table shows the first 100 of "
                        "5000)\n"),
            std::string::npos);
  EXPECT_NE(
      report.find("RMS residual: " + PointDecimalText(whole.rms, 4) + " °C over all 5000 points\n"),
      std::string::npos)
      << report.substr(report.size() - 200);
}

TEST(ReadFitPoints, SkipsCommentsAndBlankLinesAndTakesEverySeparatorAndCrlf) {
  TemporaryDirectory directory;
  const std::string path = WriteFile(directory, "points.txt",
                                     "\xEF\xBB\xBF# reference_c charge_us\r\n"
                                     "\r\n"
                                     "  \t\r\n"
                                     "20 80000\r\n"
                                     "21.5\t\t95000.25\r\n"
                                     "22,100000\n"
                                     "  23 ; 110000\n"
                                     "   # a comment may be indented\n"
                                     "-4.5e0, 1.2e6");
  std::vector<FitPoint> points{{19.0, 70'000}};
  const Result<> read = ReadInto(path, points);
  ASSERT_TRUE(read.Ok()) << read.Message();
  const std::vector<std::pair<double, double>> expected = {{19.0, 70'000},    {20.0, 80'000},
                                                           {21.5, 95'000.25}, {22.0, 100'000},
                                                           {23.0, 110'000},   {-4.5, 1.2e6}};
  ASSERT_EQ(points.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(points[i].temperatureCelsius, expected[i].first) << i;
    EXPECT_EQ(points[i].chargeMicroseconds, expected[i].second) << i;
  }
}

// A pipe is read as it comes (`--from /dev/stdin`, `--from <(...)`).
TEST(ReadFitPoints, ReadsAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text = "20 100000\n30 50000\n";
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  std::vector<FitPoint> points;
  const Result<> read = ReadInto("/dev/fd/" + std::to_string(ends[0]), points);
  EXPECT_TRUE(read.Ok()) << read.Message();
  ::close(ends[0]);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].chargeMicroseconds, 50'000.0);
}

struct BadFileRow {
  const char* name;
  std::string content;
  std::string message;  // after the file's path
};
std::ostream& operator<<(std::ostream& os, const BadFileRow& row) {
  return os << row.name;
}

class BadFileLines : public testing::TestWithParam<BadFileRow> {};

TEST_P(BadFileLines, AreToldWithTheFileNameAndLineNumber) {
  TemporaryDirectory directory;
  const std::string path = WriteFile(directory, "points.txt", GetParam().content);
  std::vector<FitPoint> points;
  const Result<> read = ReadInto(path, points);
  EXPECT_FALSE(read.Ok());
  EXPECT_EQ(read.Message(), path + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadFileLines,
    testing::Values(
        BadFileRow{"ThreeColumns", "20 80000\n21 95000 7\n",
                   ":2: '21 95000 7' has 3 columns; a line holds two, the reference °C "
                   "and the charge µs"},
        BadFileRow{"OneColumnAfterCommentAndBlankLine", "# t\n\n21\n",
                   ":3: '21' has 1 column; a line holds two, the reference °C and the "
                   "charge µs"},
        BadFileRow{"EmptyColumnBetweenTwoCommas", "21,,95000\n",
                   ":1: '21,,95000' has 3 columns; a line holds two, the reference °C "
                   "and the charge µs"},
        BadFileRow{"NotANumberAfterCrlfLines", "20 80000\r\n\r\nwarm 95000\r\n",
                   ":3: the temperature 'warm' is not a number"},
        BadFileRow{"ChargeOfOneMicrosecond", "21;1\n",
                   ":1: the charge time 1 µs is not above 1 µs (ln t must be positive)"},
        // Text from the file is repeated escaped and cut, so a terminal acts on none of it.
        BadFileRow{"ANulAndAnEscapeInANumber", std::string("20 80000\n2") + '\0' + "1 \x1b[2J\n",
                   ":2: the temperature '2\\x001' is not a number"},
        BadFileRow{"ALongBadLineIsCut", "20 80000 " + std::string(3000, '7') + "\n",
                   ":1: '20 80000 " + std::string(71, '7') +
                       "... (3009 bytes)' has 3 columns; a line holds two, the reference °C and "
                       "the charge µs"},
        BadFileRow{"ALineBeyond4KiB", "20 80000\n21 " + std::string(100'000, '9') + "\n",
                   ":2: the line is longer than 4 KiB; a line holds two numbers, the reference "
                   "°C and the charge µs"},
        BadFileRow{"ALineWithoutEndBeyond4KiB", std::string(1 << 20, '\0'),
                   ":1: the line is longer than 4 KiB; a line holds two numbers, the reference "
                   "°C and the charge µs"}),
    [](const testing::TestParamInfo<BadFileRow>& row) { return std::string(row.param.name); });

TEST(RunFit, FitsThePointsOfTheCommandLineAndOfTheFileTogether) {
  TemporaryDirectory directory;
  ASSERT_FALSE(directory.Path().empty());
  const std::string file = WriteFile(directory, "points.txt", "# reference charge\n30 50000\n");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunFit({"20:100000"}, file, out, err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_NE(out.str().find("--a 1797.126273 --b -136.096405"), std::string::npos) << out.str();
}

TEST(RunFit, ABadLineOfTheFileIsToldWithItsPathAndLineNumber) {
  TemporaryDirectory directory;
  ASSERT_FALSE(directory.Path().empty());
  const std::string file = WriteFile(directory, "points.csv", "20,100000\n30,50000,\n");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunFit({}, file, out, err), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "vintrel fit: " + file +
                           ":2: '30,50000,' has 3 columns; a line holds two, the reference °C and "
                           "the charge µs\n");
}

TEST(RunFit, AFileThatCannotBeOpenedExitsWith2) {
  TemporaryDirectory directory;
  ASSERT_FALSE(directory.Path().empty());
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c :
       {Case{"/nonexistent/vintrel/points.txt",
             "Cannot open /nonexistent/vintrel/points.txt: No such file or directory"},
        Case{directory.Path(), "Cannot open " + directory.Path() + ": it is a directory"},
        Case{"/dev/zero",
             "Cannot open /dev/zero: it is a character device, not a file, FIFO or pipe"}}) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunFit({"20:100000", "30:50000"}, c.path, out, err), 2) << c.path;
    EXPECT_EQ(out.str(), "") << c.path;
    EXPECT_EQ(err.str(), "vintrel fit: " + c.message + "\n");
  }
}

// Each test sets the separator it needs; "." is left behind.
class ReportWithSeparator : public testing::Test {
 protected:
  void TearDown() override { SetDecimalSeparator("."); }
};

TEST_F(ReportWithSeparator, PointGivesTheFlagsAndATableWithoutTheWindowForm) {
  SetDecimalSeparator(".");
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(RunFit({"20:100000", "30:50000"}, "", out, err), 0) << err.str();
  EXPECT_EQ(out.str(),
            "A = 1797.126273\n"
            "B = -136.096405\n"
            "Flags:  --a 1797.126273 --b -136.096405\n"
            "\n"
            "reference °C  charge µs  fitted °C  residual °C\n"
            "     20.0000  100000.00    20.0000       0.0000\n"
            "     30.0000   50000.00    30.0000       0.0000\n"
            "\n"
            "residual = reference - fitted\n"
            "RMS residual: 0.0000 °C\n"
            "Two points: the line passes through both, so the residuals are 0.\n");
}

TEST_F(ReportWithSeparator, CommaAddsTheFormForTheWindowAndKeepsPointsElsewhere) {
  SetDecimalSeparator(",");
  const std::vector<FitPoint> points = PointsOf(2707, -215, {60'000, 95'831.25, 150'000});
  const Result<FitResult> fitted = FitCoefficients(points);
  ASSERT_TRUE(fitted.Ok()) << fitted.Message();
  const FitResult& result = *fitted;
  const std::string report = FitReport(points, result);
  EXPECT_TRUE(
      report.starts_with("A = 2707.000000\n"
                         "B = -215.000000\n"
                         "Flags:  --a 2707.000000 --b -215.000000\n"
                         "Window: A 2707,000000  B -215,000000\n"
                         "\n"))
      << report;
  const std::string table = report.substr(report.find("reference °C"));
  EXPECT_EQ(table.find(','), std::string::npos) << report;
  EXPECT_NE(table.find(" 95831.25 "), std::string::npos) << report;
}

// ---- The thermistor's laws: --model beta and --model steinhart-hart ----

// The points that a law with these coefficients gives at these charge times, each temperature
// moved by its `offsets` entry.
std::vector<FitPoint> LawPointsOf(const TemperatureModel& model, const std::vector<double>& charges,
                                  const std::vector<double>& offsets = {}) {
  std::vector<FitPoint> points;
  for (std::size_t i = 0; i < charges.size(); ++i) {
    const long double ln = std::log(static_cast<long double>(charges[i]));
    const long double y = model.a + model.b * ln + model.c * ln * ln * ln;
    const double offset = i < offsets.size() ? offsets[i] : 0.0;
    points.push_back({static_cast<double>(1.0L / y - 273.15L) + offset, charges[i]});
  }
  return points;
}

// The simulated thermistor's law, nearly (10 kΩ at 25 °C, β 3950 K, 10 µF).
constexpr TemperatureModel kThermistor{ModelKind::kBeta, 4.9854e-4, 2.5316e-4, 0.0};
constexpr TemperatureModel kCurved{ModelKind::kSteinhartHart, 5.1e-4, 2.45e-4, 6.0e-8};

struct LawRow {
  const char* name;
  TemperatureModel model;
  std::vector<double> charges;
};
std::ostream& operator<<(std::ostream& os, const LawRow& row) {
  return os << row.name;
}

class ExactLawPoints : public testing::TestWithParam<LawRow> {};

TEST_P(ExactLawPoints, GiveTheirCoefficientsBackWithNoResidual) {
  const LawRow& row = GetParam();
  const Result<ModelFit> fitted = FitModel(row.model.kind, LawPointsOf(row.model, row.charges));
  ASSERT_TRUE(fitted.Ok()) << fitted.Message();
  EXPECT_EQ(fitted->model.kind, row.model.kind);
  EXPECT_NEAR(fitted->model.a, row.model.a, std::abs(row.model.a) * 1e-7);
  EXPECT_NEAR(fitted->model.b, row.model.b, std::abs(row.model.b) * 1e-7);
  EXPECT_NEAR(fitted->model.c, row.model.c, 1e-13);
  ASSERT_EQ(fitted->residuals.size(), row.charges.size());
  for (const double residual : fitted->residuals) {
    EXPECT_NEAR(residual, 0.0, 1e-7);
  }
  EXPECT_LT(fitted->rms, 1e-7);
  EXPECT_EQ(fitted->count, row.charges.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExactLawPoints,
    testing::Values(
        LawRow{"BetaThroughTwoPoints", kThermistor, {834'000.0, 5'520.0}},
        LawRow{
            "BetaOverItsRange", kThermistor, {834'000.0, 266'000.0, 79'000.0, 19'700.0, 5'520.0}},
        LawRow{"SteinhartHartThroughThreePoints", kCurved, {800'000.0, 80'000.0, 5'000.0}},
        LawRow{"SteinhartHartOverItsRange",
               kCurved,
               {900'000.0, 400'000.0, 150'000.0, 80'000.0, 30'000.0, 12'000.0, 5'000.0}},
        // Points about a degree apart at room temperature: within the condition number's limit,
        // and still given back.
        LawRow{"SteinhartHartOverThreeDegrees", kCurved, {80'000.0, 76'000.0, 72'000.0, 68'000.0}}),
    [](const testing::TestParamInfo<LawRow>& row) { return std::string(row.param.name); });

// The coefficients that the normal equations give, solved by Cramer's rule on centred sums in
// long double: sound for points this far apart, and computed another way than the fit's.
TemperatureModel NormalEquations(ModelKind kind, const std::vector<FitPoint>& points) {
  const auto n = static_cast<long double>(points.size());
  long double mL = 0, mC = 0, mY = 0;
  for (const FitPoint& point : points) {
    const long double ln = std::log(static_cast<long double>(point.chargeMicroseconds));
    mL += ln / n;
    mC += ln * ln * ln / n;
    mY += 1.0L / (point.temperatureCelsius + 273.15L) / n;
  }
  long double sLL = 0, sLC = 0, sCC = 0, sLY = 0, sCY = 0;
  for (const FitPoint& point : points) {
    const long double ln = std::log(static_cast<long double>(point.chargeMicroseconds));
    const long double l = ln - mL;
    const long double c = ln * ln * ln - mC;
    const long double y = 1.0L / (point.temperatureCelsius + 273.15L) - mY;
    sLL += l * l;
    sLC += l * c;
    sCC += c * c;
    sLY += l * y;
    sCY += c * y;
  }
  long double b = sLY / sLL;
  long double c = 0;
  if (kind == ModelKind::kSteinhartHart) {
    const long double determinant = sLL * sCC - sLC * sLC;
    b = (sLY * sCC - sLC * sCY) / determinant;
    c = (sLL * sCY - sLC * sLY) / determinant;
  }
  return {kind, static_cast<double>(mY - b * mL - c * mC), static_cast<double>(b),
          static_cast<double>(c)};
}

struct NoisyLawRow {
  const char* name;
  ModelKind kind;
  std::vector<FitPoint> points;
};
std::ostream& operator<<(std::ostream& os, const NoisyLawRow& row) {
  return os << row.name;
}

class NoisyLawPoints : public testing::TestWithParam<NoisyLawRow> {};

// The least-squares coefficients, and residuals in °C that are the reference minus the law
// of those coefficients, as `vintrel measure --model` converts.
TEST_P(NoisyLawPoints, AgreeWithTheNormalEquationsAndLeaveTheLawsResiduals) {
  const NoisyLawRow& row = GetParam();
  const Result<ModelFit> fitted = FitModel(row.kind, row.points);
  ASSERT_TRUE(fitted.Ok()) << fitted.Message();
  const TemperatureModel expected = NormalEquations(row.kind, row.points);
  EXPECT_NEAR(fitted->model.a, expected.a, std::abs(expected.a) * 1e-9);
  EXPECT_NEAR(fitted->model.b, expected.b, std::abs(expected.b) * 1e-9);
  EXPECT_NEAR(fitted->model.c, expected.c, std::abs(expected.c) * 1e-6 + 1e-18);
  long double squares = 0;
  for (std::size_t i = 0; i < row.points.size(); ++i) {
    const Result<double> law = TemperatureOfCharge(fitted->model, row.points[i].chargeMicroseconds);
    ASSERT_TRUE(law.Ok()) << law.Message();
    EXPECT_DOUBLE_EQ(fitted->residuals[i], row.points[i].temperatureCelsius - *law) << i;
    squares += static_cast<long double>(fitted->residuals[i]) * fitted->residuals[i];
  }
  EXPECT_GT(fitted->rms, 0.005) << "the noise is not fitted away";
  EXPECT_NEAR(fitted->rms,
              std::sqrt(static_cast<double>(squares) / static_cast<double>(row.points.size())),
              1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NoisyLawPoints,
    testing::Values(
        NoisyLawRow{"Beta", ModelKind::kBeta,
                    LawPointsOf(kThermistor, {834'000.0, 266'000.0, 79'000.0, 19'700.0, 5'520.0},
                                {0.02, -0.03, 0.01, 0.04, -0.02})},
        NoisyLawRow{"SteinhartHart", ModelKind::kSteinhartHart,
                    LawPointsOf(kCurved, {900'000.0, 400'000.0, 150'000.0, 30'000.0, 5'000.0},
                                {0.02, -0.03, 0.01, 0.04, -0.02})},
        NoisyLawRow{"BetaWithARepeatedChargeTime",
                    ModelKind::kBeta,
                    {{20.0, 95'000}, {20.4, 95'000}, {30.0, 60'000}}}),
    [](const testing::TestParamInfo<NoisyLawRow>& row) { return std::string(row.param.name); });

struct RefusedLawRow {
  const char* name;
  ModelKind kind;
  std::vector<std::string> points;
  const char* message;  // what the one line says after "vintrel fit: "
  // When given, `message` is how the line begins and this how it ends: the digits between are a
  // long double's, which the last bits of the machine's arithmetic decide.
  const char* ending = nullptr;
};
std::ostream& operator<<(std::ostream& os, const RefusedLawRow& row) {
  return os << row.name;
}

class RefusedLawPoints : public testing::TestWithParam<RefusedLawRow> {};

TEST_P(RefusedLawPoints, ExitWith2AndOneLineNamingTheFault) {
  const RefusedLawRow& row = GetParam();
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunFit(row.points, "", row.kind, out, err), 2);
  EXPECT_EQ(out.str(), "");
  if (row.ending == nullptr) {
    EXPECT_EQ(err.str(), std::string("vintrel fit: ") + row.message + "\n");
  } else {
    EXPECT_TRUE(err.str().starts_with(std::string("vintrel fit: ") + row.message)) << err.str();
    EXPECT_TRUE(err.str().ends_with(std::string(row.ending) + "\n")) << err.str();
    EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << err.str();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedLawPoints,
    testing::Values(
        RefusedLawRow{"BetaOfOnePoint",
                      ModelKind::kBeta,
                      {"25:79000"},
                      "a fit of the beta law needs at least two points (TEMP:CHARGE_US or --from "
                      "FILE), got one"},
        RefusedLawRow{"SteinhartHartOfTwoPoints",
                      ModelKind::kSteinhartHart,
                      {"25:79000", "60:19700"},
                      "a fit of the steinhart-hart law needs at least three points "
                      "(TEMP:CHARGE_US or --from FILE), got two"},
        RefusedLawRow{"BetaOfOneChargeTime",
                      ModelKind::kBeta,
                      {"25:79000", "25.5:79000"},
                      "a fit of the beta law needs two different charge times; the points have "
                      "only one, 79000 µs"},
        RefusedLawRow{"SteinhartHartOfTwoChargeTimes",
                      ModelKind::kSteinhartHart,
                      {"25:79000", "60:19700", "25.1:79000"},
                      "a fit of the steinhart-hart law needs three different charge times; the "
                      "points have only two, 79000 µs and 19700 µs"},
        RefusedLawRow{"BelowAbsoluteZero",
                      ModelKind::kBeta,
                      {"25:79000", "-300:19700"},
                      "point 2: the temperature -300 °C is not a finite number above absolute "
                      "zero"},
        RefusedLawRow{"ChargeTimesBelowTheirRounding",
                      ModelKind::kBeta,
                      {"25:79000", "25.001:79000.001"},
                      "the charge times are too close together for a fit: from 79000 µs (point "
                      "1) to 79000.001 µs (point 2), ln t spreads by 6e-10 of its mean, below "
                      "the 1e-07 a fit needs, so the coefficients would follow the rounding of "
                      "the numbers; measure at temperatures further apart"},
        RefusedLawRow{"SteinhartHartWithinHalfADegree",
                      ModelKind::kSteinhartHart,
                      {"25:79000", "25.3:78200", "25.6:77400"},
                      "the charge times are too close together for the steinhart-hart law: from "
                      "77400 µs (point 3) to 79000 µs (point 1), ln t and (ln t)^3 are so nearly "
                      "proportional (condition number 3.82e+03, above 1000) that c would follow "
                      "the noise of the points; measure at temperatures further apart, or fit "
                      "--model beta"},
        // The line through an outlier near absolute zero falls below 1/K = 0 at the far point.
        RefusedLawRow{"ALawWithNoTemperatureAtAPoint",
                      ModelKind::kBeta,
                      {"-273:10", "1000:100", "1000:1000"},
                      "the fitted beta law gives no temperature at point 3 (1000 °C, 1000 µs): "
                      "the law gives 1 / (T + 273.15) = -1.110",
                      " per kelvin, which is no temperature above absolute zero; check that "
                      "point's numbers"}),
    [](const testing::TestParamInfo<RefusedLawRow>& row) { return std::string(row.param.name); });

// The report's flags give `vintrel measure` the fitted doubles themselves, and the file of points
// is read as for the ratio fit.
TEST(RunFit, ALawsFlagsReadBackAsTheFittedCoefficients) {
  for (const TemperatureModel& model : {kThermistor, kCurved}) {
    const std::vector<FitPoint> points =
        LawPointsOf(model, {900'000.0, 300'000.0, 80'000.0, 20'000.0, 5'500.0},
                    {0.01, -0.02, 0.0, 0.02, -0.01});
    std::string text = "# reference charge\n";
    for (const FitPoint& point : points) {
      text += Shortest(point.temperatureCelsius) + "," + Shortest(point.chargeMicroseconds) + "\n";
    }
    TemporaryDirectory directory;
    const std::string file = WriteFile(directory, "points.csv", text);
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(RunFit({}, file, model.kind, out, err), 0) << err.str();
    const Result<ModelFit> fitted = FitModel(model.kind, points);
    ASSERT_TRUE(fitted.Ok()) << fitted.Message();

    const std::string report = out.str();
    const std::size_t flags = report.find("Flags:  --model ");
    ASSERT_NE(flags, std::string::npos) << report;
    std::istringstream words(report.substr(flags, report.find('\n', flags) - flags));
    std::vector<std::string> flagWords;
    for (std::string word; words >> word;) {
      flagWords.push_back(word);
    }
    const bool cubic = model.kind == ModelKind::kSteinhartHart;
    ASSERT_EQ(flagWords.size(), cubic ? 9u : 7u) << report;
    EXPECT_EQ(flagWords[2], ModelKindName(model.kind));
    const double expected[] = {fitted->model.a, fitted->model.b, fitted->model.c};
    for (std::size_t i = 0; i < (cubic ? 3u : 2u); ++i) {
      EXPECT_EQ(flagWords[3 + 2 * i], std::string("--") + "abc"[i]);
      double read = 0.0;
      ASSERT_TRUE(ParsePointDecimal(flagWords[4 + 2 * i], read)) << flagWords[4 + 2 * i];
      EXPECT_EQ(read, expected[i]) << flagWords[4 + 2 * i];
    }
    EXPECT_NE(report.find("RMS residual: " + PointDecimalText(fitted->rms, 4) + " °C\n"),
              std::string::npos)
        << report;
  }
}

// Without a law the fit and its report are the ratio fit's, to the byte.
TEST(RunFit, TheRatioLawIsTheFitWithoutALaw) {
  const std::vector<std::string> points = {"5:220689.07", "21:95823.49", "40:40762.51"};
  std::ostringstream plain, plainErr, named, namedErr;
  ASSERT_EQ(RunFit(points, "", plain, plainErr), 0);
  ASSERT_EQ(RunFit(points, "", ModelKind::kRatio, named, namedErr), 0);
  EXPECT_EQ(named.str(), plain.str());
}

}  // namespace
