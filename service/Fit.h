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
#include <iosfwd>
#include <string>
#include <vector>

struct FitPoint {
  double temperatureCelsius;
  double chargeMicroseconds;
};

struct FitResult {
  double a = 0.0;
  double b = 0.0;
  // Per point, in the order given: the reference temperature minus the fitted one, in °C.
  std::vector<double> residuals;
  // The root mean square of the residuals, in °C.
  double rms = 0.0;
};

// Reads "TEMP:CHARGE_US" (e.g. "21.5:95831.25"). False, with `error` naming the text, for a text
// without ':', either side not a decimal number, or a charge time of 1 µs or less (ln t would
// be 0 or negative); `point` is then left alone.
bool ParseFitPoint(const std::string& text, FitPoint& point, std::string& error);

// Appends the points of a file read from `in` to `points`: one point a line, the reference °C
// and the charge µs, separated by spaces, tabs, a comma or a semicolon. Blank lines and lines
// whose first non-blank character is '#' are skipped; CRLF line ends and a leading UTF-8 byte
// order mark are taken. False at the first bad line, with `error` as "<name>:<line>: ..."; the
// points of the lines before it have been appended by then. False also when `in` cannot be read.
bool ReadFitPoints(std::istream& in, const std::string& name, std::vector<FitPoint>& points,
                   std::string& error);

// The least-squares A and B over `points`. False, with `error` saying why, for fewer than two
// points, a point that ParseFitPoint would refuse, charge times that are all the same (or too
// close to tell apart), or a result that is not finite as a double; `result` is then left alone.
bool FitCoefficients(const std::vector<FitPoint>& points, FitResult& result, std::string& error);

// The report of a fit of `points`: A and B with 6 decimals, as `--a A --b B` flags and, when the
// regional separator is not ".", as they are typed into the window; then a table of the points
// with the fitted temperature and the residual, and the RMS residual.
std::string FitReport(const std::vector<FitPoint>& points, const FitResult& result);

// The whole subcommand: the points of `pointTexts` ("TEMP:CHARGE_US" each) and, when `fromFile`
// is not empty, those of that file, all of them fitted together. Writes the report to `out` and
// returns 0, or writes one line "vintrel fit: <message>" to `err` and nothing to `out` and
// returns 2.
int RunFit(const std::vector<std::string>& pointTexts, const std::string& fromFile,
           std::ostream& out, std::ostream& err);
