#pragma once
// `vintrel fit`: the coefficients A and B of T = A / ln t + B from probe readings at known
// temperatures. Each point is a reference temperature in °C and the charge time t in µs that the
// probe gave there; the fit is the least-squares line T = A * x + B in x = 1 / ln t, so it
// minimises the squared error in °C. Numbers are read and written with "." whatever the locale,
// as on the rest of the command line; the report adds the window's form of A and B when the
// regional separator is another.
//
// NOTE: the fit trusts the reference temperatures: an outlier pulls the line towards itself, and
// shows only as a large residual. With two points the line passes through both, so their
// residuals are 0 and say nothing of how well the probe follows the formula.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "model/TemperatureModel.h"
#include "rtl/Result.h"

struct FitPoint {
  double temperatureCelsius;
  double chargeMicroseconds;
};

struct FitResult {
  double a = 0.0;
  double b = 0.0;
  // Per point given to the fit in full, in the order given: the reference temperature minus the
  // fitted one, in °C. A fit of more points than were kept (FitSums) has them for the kept ones.
  std::vector<double> residuals;
  // The root mean square of the residuals of every point fitted, in °C.
  double rms = 0.0;
  // How many points were fitted.
  std::size_t count = 0;
};

// The running sums of a least-squares fit, taken one point at a time (Welford's updates of the
// means and the centred sums, in long double), so that a file of millions of points is fitted in
// constant memory and points whose x = 1 / ln t differ only slightly keep their digits.
class FitSums {
 public:
  // `point` must be one that ParseFitPoint would take.
  void Add(const FitPoint& point);
  std::size_t Count() const { return count_; }

  // A and B over every point added. `kept` are the first of them, in the order added (all of
  // them, or fewer): their residuals are given, and the RMS is theirs when they are all; else it
  // comes from the sums, to about 1e-8 °C. A failure saying why for fewer than two points,
  // charge times that are all the same, charge times so close together that the fit would follow
  // their rounding (the spread of 1 / ln t below 1e-7 of its mean; the message names the points
  // furthest apart), or a result that is not finite as a double.
  Result<FitResult> Fit(const std::vector<FitPoint>& kept) const;

 private:
  std::size_t count_ = 0;
  long double meanX_ = 0.0L;
  long double meanT_ = 0.0L;
  long double sxx_ = 0.0L;  // the sum of (x - mean x)^2
  long double sxt_ = 0.0L;  // the sum of (x - mean x)(T - mean T)
  long double stt_ = 0.0L;  // the sum of (T - mean T)^2
  // The least and the greatest charge time, and the points (from 1) that have them first.
  double leastCharge_ = 0.0;
  double greatestCharge_ = 0.0;
  std::size_t leastPoint_ = 0;
  std::size_t greatestPoint_ = 0;
};

// The least spread of 1 / ln t, relative to its mean, that a fit takes: below it, A and B would be
// decided by the last digits of the charge times (at 96 ms, points about 0.1 µs apart).
inline constexpr double kLeastRelativeSpread = 1e-7;

// How many points the report's table lists; the rest are counted below it.
inline constexpr std::size_t kTablePoints = 100;

// Reads "TEMP:CHARGE_US" (e.g. "21.5:95831.25"). A failure naming the text for a text without
// ':', either side not a decimal number, or a charge time of 1 µs or less (ln t would be 0 or
// negative). The text is repeated with its control characters escaped, and cut to 80 bytes.
Result<FitPoint> ParseFitPoint(const std::string& text);

// Hands the points of the file at `path` to `take`, in order: one point a line, the reference
// °C and the charge µs, separated by spaces, tabs, a comma or a semicolon. Blank lines and lines
// whose first non-blank character is '#' are skipped; CRLF line ends and a leading UTF-8 byte
// order mark are taken. The file is a regular file, or a FIFO or pipe (`--from /dev/stdin`),
// read in pieces; a line is at most 4 KiB. A failure at the first bad line, as
// "<path>:<line>: ..." (the points of the lines before it have been handed over by then), or
// "Cannot open <path>: ..." / "Cannot read <path>: ...". Text of the file is repeated in a message
// with its control characters escaped, and cut to 80 bytes.
Result<> ReadFitPoints(const std::string& path, const std::function<void(const FitPoint&)>& take);

// The least-squares A and B over `points` (FitSums over all of them). A failure saying why for a
// point that ParseFitPoint would refuse, or as FitSums::Fit.
Result<FitResult> FitCoefficients(const std::vector<FitPoint>& points);

// The report of a fit whose first points are `points`: A and B with 6 decimals, as `--a A --b B`
// flags and, when the regional separator is not ".", as they are typed into the window; then a
// table of the points with the fitted temperature and the residual (at most kTablePoints of them,
// and a line counting those left out), and the RMS residual.
std::string FitReport(const std::vector<FitPoint>& points, const FitResult& result);

// The whole subcommand: the points of `pointTexts` ("TEMP:CHARGE_US" each) and, when `fromFile`
// is not empty, those of that file, all of them fitted together in constant memory. Writes the
// report to `out` and returns 0, or writes one line "vintrel fit: <message>" to `err` and nothing
// to `out` and returns 2.
int RunFit(const std::vector<std::string>& pointTexts, const std::string& fromFile,
           std::ostream& out, std::ostream& err);

// The fit of a thermistor's law, `vintrel fit --model beta|steinhart-hart`: least squares of
// y = 1 / (T + 273.15) against ln t (beta: y = a + b ln t) and (ln t)^3 (steinhart-hart:
// y = a + b ln t + c (ln t)^3), so it minimises the squared error in 1 / K, which near room
// temperature is the error in °C over (T + 273.15)^2. The columns are centred on their means and
// scaled to unit length, and solved by Gram-Schmidt (a QR of two columns) in long double, never
// by the raw normal equations. The residuals are in °C, from the coefficients as doubles through
// TemperatureOfCharge, the conversion `vintrel measure --model` makes.
//
// NOTE: unlike the ratio fit, it keeps every point in memory (16 bytes a point), since it checks
// the fitted law at each of them.
struct ModelFit {
  TemperatureModel model;
  std::vector<double> residuals;  // each point's, in the order given, °C
  double rms = 0.0;               // °C
  std::size_t count = 0;
};

// The most that the condition number of the centred, scaled columns ln t and (ln t)^3 may be for
// a steinhart-hart fit: beyond it the points lie so close together (spanning less than about
// 2 °C at room temperature; a set over 0 to 60 °C has about 30) that c would follow their noise.
inline constexpr double kLargestCondition = 1000.0;

// The law of `kind` (beta or steinhart-hart) fitted to `points`. A failure saying why for fewer
// points or fewer different charge times than the law has coefficients (2 or 3), a point that
// ParseFitPoint would refuse or whose temperature is not above absolute zero, charge times so
// close together that ln t spreads by less than kLeastRelativeSpread of its mean or (for
// steinhart-hart) that the condition number exceeds kLargestCondition (naming the points furthest
// apart), coefficients beyond a double, or a fitted law that gives no temperature at one of the
// points (naming the first such).
Result<ModelFit> FitModel(ModelKind kind, const std::vector<FitPoint>& points);

// The report of a model's fit: the law, its coefficients as the shortest text that reads back as
// the same double, the flags `--model KIND --a A --b B [--c C]` for `vintrel measure`, and the
// table of points and the RMS as the ratio fit's report has them.
std::string ModelFitReport(const std::vector<FitPoint>& points, const ModelFit& fit);

// RunFit with a law: ratio is RunFit above; beta and steinhart-hart are FitModel over the points
// of `pointTexts` and `fromFile`.
int RunFit(const std::vector<std::string>& pointTexts, const std::string& fromFile, ModelKind kind,
           std::ostream& out, std::ostream& err);
