#include "service/Fit.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/OsError.h"
#include "platform/TextFile.h"
#include "rtl/PointDecimal.h"
#include "rtl/PrintableText.h"
#include "rtl/RegionalSettings.h"

namespace {

// How much of a text from outside a message repeats.
constexpr std::size_t kShownText = 80;

// A line of a points file is two numbers: one of 4 KiB is some other file. The points are
// summed as they come, so the file's size is not bounded.
constexpr TextFile::Limits kFileLimits{std::numeric_limits<long long>::max(), 4096, true};

// The shortest text that reads back as `value`, for naming a number in a message.
std::string ShortText(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc{} ? std::string(buffer, end) : PointDecimalText(value, 6);
}

// `value` with `decimals` decimals and "."; a value that rounds to zero has no minus sign, so a
// residual of -1e-15 shows as 0.0000.
std::string Fixed(double value, int decimals) {
  std::string text = PointDecimalText(value, decimals);
  if (!text.empty() && text.front() == '-' &&
      text.find_first_not_of("0.", 1) == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

// Whether a charge time can enter the fit; the failure says why not.
Result<> CheckCharge(double chargeMicroseconds) {
  if (!(chargeMicroseconds > 1.0)) {
    return Failure{"the charge time " + ShortText(chargeMicroseconds) +
                   " µs is not above 1 µs (ln t must be positive)"};
  }
  return {};
}

// Reads one number of a point; `what` is "temperature" or "charge time".
Result<double> ParseField(std::string_view text, const char* what) {
  if (text.empty()) {
    return Failure{std::string("the ") + what + " is missing"};
  }
  double value = 0.0;
  if (!ParsePointDecimal(text, value)) {
    std::string reason =
        std::string("the ") + what + " '" + PrintableText(text, kShownText) + "' is not a number";
    if (text.find(',') != std::string_view::npos) {
      reason += " (decimals are written with '.')";
    }
    return Failure{std::move(reason)};
  }
  return value;
}

// A point from its two fields; the failure says why, without saying where.
Result<FitPoint> ParsePair(std::string_view temperatureText, std::string_view chargeText) {
  Result<double> temperature = ParseField(temperatureText, "temperature");
  if (!temperature) {
    return std::move(temperature).TakeFailure();
  }
  Result<double> charge = ParseField(chargeText, "charge time");
  if (!charge) {
    return std::move(charge).TakeFailure();
  }
  if (Result<> usable = CheckCharge(*charge); !usable) {
    return std::move(usable).TakeFailure();
  }
  return FitPoint{*temperature, *charge};
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The columns of a line: a comma or a semicolon separates two columns, and so does a run of
// blanks; blanks around a comma or a semicolon belong to it. Two commas in a row leave an empty
// column between them, which is counted.
std::vector<std::string_view> Columns(std::string_view line) {
  const bool delimited = line.find_first_of(",;") != std::string_view::npos;
  std::vector<std::string_view> columns;
  std::size_t partBegin = 0;
  while (partBegin <= line.size()) {
    std::size_t partEnd = line.find_first_of(",;", partBegin);
    if (partEnd == std::string_view::npos) {
      partEnd = line.size();
    }
    const std::string_view part = line.substr(partBegin, partEnd - partBegin);
    bool any = false;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && IsBlank(part[i])) {
        ++i;
      }
      const std::size_t begin = i;
      while (i < part.size() && !IsBlank(part[i])) {
        ++i;
      }
      if (i > begin) {
        columns.push_back(part.substr(begin, i - begin));
        any = true;
      }
    }
    if (!any && delimited) {
      columns.emplace_back();
    }
    partBegin = partEnd + 1;
  }
  return columns;
}

// Display width of UTF-8 text: its code points, which is right for the "°" and "µ" used here.
std::size_t Width(std::string_view text) {
  std::size_t width = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) {
      ++width;
    }
  }
  return width;
}

std::string PadLeft(const std::string& text, std::size_t width) {
  const std::size_t used = Width(text);
  return used >= width ? text : std::string(width - used, ' ') + text;
}

// A and B as the window's edits take them: the regional separator in place of ".".
std::string WindowText(double value) {
  std::string text = PointDecimalText(value, 6);
  const std::size_t point = text.find('.');
  if (point != std::string::npos) {
    text.replace(point, 1, DecimalSeparator());
  }
  return text;
}

}  // namespace

Result<FitPoint> ParseFitPoint(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    return Failure{"point '" + PrintableText(text, kShownText) +
                   "' is not TEMP:CHARGE_US (it has no ':')"};
  }
  const std::string_view all(text);
  Result<FitPoint> point = ParsePair(all.substr(0, colon), all.substr(colon + 1));
  if (!point) {
    return Failure{"point '" + PrintableText(text, kShownText) + "': " + point.Message()};
  }
  return point;
}

Result<> ReadFitPoints(const std::string& path, const std::function<void(const FitPoint&)>& take) {
  const std::string name = PrintableText(path);
  const TextFile::Opened opened = TextFile::Open(path, kFileLimits);
  if (!opened.file) {
    return Failure{"Cannot open " + name + ": " + TextFileOpenProblem(opened, kFileLimits)};
  }
  std::string line;
  for (long long number = 1;; ++number) {
    const std::string where = name + ":" + std::to_string(number) + ": ";
    switch (opened.file->Next(line)) {
      case TextFile::Read::kLine:
        break;
      case TextFile::Read::kEnd:
        return {};
      case TextFile::Read::kTooLong:
        return Failure{where + "the line is longer than " + ByteCountText(kFileLimits.maxLine) +
                       "; a line holds two numbers, the reference °C and the charge µs"};
      case TextFile::Read::kTooLarge:
      case TextFile::Read::kFailed:
        return Failure{"Cannot read " + name + ": " + OsErrorText(opened.file->Error())};
    }
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) {
      line.erase(0, 3);
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
      continue;
    }
    const std::vector<std::string_view> columns = Columns(line);
    if (columns.size() != 2) {
      return Failure{where + "'" + PrintableText(line, kShownText) + "' has " +
                     std::to_string(columns.size()) +
                     (columns.size() == 1 ? " column" : " columns") +
                     "; a line holds two, the reference °C and the charge µs"};
    }
    const Result<FitPoint> point = ParsePair(columns[0], columns[1]);
    if (!point) {
      return Failure{where + point.Message()};
    }
    take(*point);
  }
}

void FitSums::Add(const FitPoint& point) {
  ++count_;
  const auto n = static_cast<long double>(count_);
  const long double x = 1.0L / std::log(static_cast<long double>(point.chargeMicroseconds));
  const long double t = point.temperatureCelsius;
  const long double dx = x - meanX_;
  const long double dt = t - meanT_;
  meanX_ += dx / n;
  meanT_ += dt / n;
  sxx_ += dx * (x - meanX_);
  sxt_ += dx * (t - meanT_);
  stt_ += dt * (t - meanT_);
  if (count_ == 1 || point.chargeMicroseconds < leastCharge_) {
    leastCharge_ = point.chargeMicroseconds;
    leastPoint_ = count_;
  }
  if (count_ == 1 || point.chargeMicroseconds > greatestCharge_) {
    greatestCharge_ = point.chargeMicroseconds;
    greatestPoint_ = count_;
  }
}

Result<FitResult> FitSums::Fit(const std::vector<FitPoint>& kept) const {
  if (count_ < 2) {
    return Failure{
        std::string("a fit needs at least two points (TEMP:CHARGE_US or --from FILE), ") +
        (count_ == 0 ? "got none" : "got one")};
  }
  if (leastCharge_ == greatestCharge_) {
    return Failure{"a fit needs two different charge times; every point has " +
                   ShortText(leastCharge_) + " µs"};
  }
  const auto n = static_cast<long double>(count_);
  const long double spread = std::sqrt(sxx_ / n) / meanX_;
  if (!(spread >= kLeastRelativeSpread)) {
    char spreadText[32];
    std::snprintf(spreadText, sizeof spreadText, "%.1Lg", spread);
    return Failure{"the charge times are too close together for a fit: from " +
                   ShortText(leastCharge_) + " µs (point " + std::to_string(leastPoint_) + ") to " +
                   ShortText(greatestCharge_) + " µs (point " + std::to_string(greatestPoint_) +
                   "), 1 / ln t spreads by " + spreadText + " of its mean, below the " +
                   ShortText(kLeastRelativeSpread) +
                   " a fit needs, so A and B would follow the rounding of the numbers; measure "
                   "at temperatures further apart"};
  }
  const long double a = sxt_ / sxx_;
  const long double b = meanT_ - a * meanX_;

  FitResult fitted;
  fitted.a = static_cast<double>(a);
  fitted.b = static_cast<double>(b);
  fitted.count = count_;
  const std::size_t shown = std::min(kept.size(), count_);
  fitted.residuals.resize(shown);
  long double sumSquares = 0.0L;
  for (std::size_t i = 0; i < shown; ++i) {
    const long double x = 1.0L / std::log(static_cast<long double>(kept[i].chargeMicroseconds));
    const long double residual = (kept[i].temperatureCelsius - meanT_) - a * (x - meanX_);
    fitted.residuals[i] = static_cast<double>(residual);
    sumSquares += residual * residual;
  }
  if (shown < count_) {
    sumSquares = std::max(0.0L, stt_ - a * sxt_);
  }
  fitted.rms = static_cast<double>(std::sqrt(sumSquares / n));
  bool finite = std::isfinite(fitted.a) && std::isfinite(fitted.b) && std::isfinite(fitted.rms);
  for (const double residual : fitted.residuals) {
    finite = finite && std::isfinite(residual);
  }
  if (!finite) {
    return Failure{"the fit comes out beyond the range of a double (A = " + ShortText(fitted.a) +
                   ", B = " + ShortText(fitted.b) + ")"};
  }
  return fitted;
}

Result<FitResult> FitCoefficients(const std::vector<FitPoint>& points) {
  FitSums sums;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const FitPoint& point = points[i];
    const std::string where = "point " + std::to_string(i + 1) + ": ";
    if (const Result<> usable = CheckCharge(point.chargeMicroseconds); !usable) {
      return Failure{where + usable.Message()};
    }
    if (!std::isfinite(point.temperatureCelsius)) {
      return Failure{where + "the temperature is not a finite number"};
    }
    sums.Add(point);
  }
  return sums.Fit(points);
}

namespace {

// The table of the points with their fitted temperatures and residuals (at most kTablePoints of
// them, and a line counting the rest), and the RMS; `count` points were fitted in all.
std::string PointTable(const std::vector<FitPoint>& points, const std::vector<double>& residuals,
                       std::size_t count, double rms) {
  std::string report;
  const std::size_t listed = std::min({points.size(), kTablePoints, count});
  const std::vector<std::string> headers = {"reference °C", "charge µs", "fitted °C",
                                            "residual °C"};
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < listed; ++i) {
    const double residual = i < residuals.size() ? residuals[i] : 0.0;
    rows.push_back({Fixed(points[i].temperatureCelsius, 4), Fixed(points[i].chargeMicroseconds, 2),
                    Fixed(points[i].temperatureCelsius - residual, 4), Fixed(residual, 4)});
  }
  std::vector<std::size_t> widths(headers.size());
  for (std::size_t c = 0; c < headers.size(); ++c) {
    widths[c] = Width(headers[c]);
    for (const auto& row : rows) {
      widths[c] = std::max(widths[c], Width(row[c]));
    }
  }
  const auto line = [&widths](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      text += (c == 0 ? "" : "  ") + PadLeft(cells[c], widths[c]);
    }
    return text + "\n";
  };
  report += line(headers);
  for (const auto& row : rows) {
    report += line(row);
  }
  if (listed < count) {
    report += "... and " + std::to_string(count - listed) + " more points, not listed (the table " +
              "shows the first " + std::to_string(listed) + " of " + std::to_string(count) + ")\n";
  }
  report += "\nresidual = reference - fitted\n";
  report += "RMS residual: " + Fixed(rms, 4) + " °C";
  report += listed < count ? " over all " + std::to_string(count) + " points\n" : "\n";
  return report;
}

}  // namespace

std::string FitReport(const std::vector<FitPoint>& points, const FitResult& result) {
  const std::string a = PointDecimalText(result.a, 6);
  const std::string b = PointDecimalText(result.b, 6);
  std::string report = "A = " + a + "\nB = " + b + "\n";
  report += "Flags:  --a " + a + " --b " + b + "\n";
  if (DecimalSeparator() != ".") {
    report += "Window: A " + WindowText(result.a) + "  B " + WindowText(result.b) + "\n";
  }
  report += "\n";
  const std::size_t count = std::max(result.count, points.size());
  report += PointTable(points, result.residuals, count, result.rms);
  if (count == 2) {
    report += "Two points: the line passes through both, so the residuals are 0.\n";
  }
  return report;
}

namespace {

// The shortest text in scientific form that reads back as `value` (pasting it loses nothing).
std::string ExactText(double value) {
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return error == std::errc{} ? std::string(buffer, end) : PointDecimalText(value, 6);
}

std::string Ordinal(std::size_t count) {
  return count == 2 ? "two" : "three";
}

}  // namespace

Result<ModelFit> FitModel(ModelKind kind, const std::vector<FitPoint>& points) {
  const std::size_t needed = CoefficientCount(kind);
  const std::string law = std::string("the ") + ModelKindName(kind) + " law";
  const std::size_t n = points.size();
  if (n < needed) {
    return Failure{"a fit of " + law + " needs at least " + Ordinal(needed) +
                   " points (TEMP:CHARGE_US or --from FILE), got " +
                   (n == 0   ? std::string("none")
                    : n == 1 ? "one"
                             : "two")};
  }
  std::vector<double> distinct;  // the first `needed` different charge times
  std::size_t least = 0;
  std::size_t greatest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const FitPoint& point = points[i];
    const std::string where = "point " + std::to_string(i + 1) + ": ";
    if (const Result<> usable = CheckCharge(point.chargeMicroseconds); !usable) {
      return Failure{where + usable.Message()};
    }
    if (!std::isfinite(point.temperatureCelsius) || !(point.temperatureCelsius > -273.15)) {
      return Failure{where + "the temperature " + ShortText(point.temperatureCelsius) +
                     " °C is not a finite number above absolute zero"};
    }
    if (distinct.size() < needed &&
        std::find(distinct.begin(), distinct.end(), point.chargeMicroseconds) == distinct.end()) {
      distinct.push_back(point.chargeMicroseconds);
    }
    if (point.chargeMicroseconds < points[least].chargeMicroseconds) {
      least = i;
    }
    if (point.chargeMicroseconds > points[greatest].chargeMicroseconds) {
      greatest = i;
    }
  }
  const std::string range = "from " + ShortText(points[least].chargeMicroseconds) + " µs (point " +
                            std::to_string(least + 1) + ") to " +
                            ShortText(points[greatest].chargeMicroseconds) + " µs (point " +
                            std::to_string(greatest + 1) + ")";
  if (distinct.size() < needed) {
    std::string times;
    for (const double charge : distinct) {
      times += (times.empty() ? "" : " and ") + ShortText(charge) + " µs";
    }
    return Failure{"a fit of " + law + " needs " + Ordinal(needed) +
                   " different charge times; the points have only " +
                   (distinct.size() == 1 ? "one, " : "two, ") + times};
  }

  const auto count = static_cast<long double>(n);
  std::vector<long double> ln(n);
  std::vector<long double> y(n);
  long double meanLn = 0.0L;
  long double meanCube = 0.0L;
  long double meanY = 0.0L;
  for (std::size_t i = 0; i < n; ++i) {
    ln[i] = std::log(static_cast<long double>(points[i].chargeMicroseconds));
    y[i] = 1.0L / (static_cast<long double>(points[i].temperatureCelsius) + 273.15);
    meanLn += ln[i];
    meanCube += ln[i] * ln[i] * ln[i];
    meanY += y[i];
  }
  meanLn /= count;
  meanCube /= count;
  meanY /= count;
  long double normLn = 0.0L;
  long double normCube = 0.0L;
  for (std::size_t i = 0; i < n; ++i) {
    normLn += (ln[i] - meanLn) * (ln[i] - meanLn);
    const long double cube = ln[i] * ln[i] * ln[i] - meanCube;
    normCube += cube * cube;
  }
  normLn = std::sqrt(normLn);
  normCube = std::sqrt(normCube);
  const long double spread = normLn / std::sqrt(count) / meanLn;
  if (!(spread >= kLeastRelativeSpread)) {
    char spreadText[32];
    std::snprintf(spreadText, sizeof spreadText, "%.1Lg", spread);
    return Failure{"the charge times are too close together for a fit: " + range +
                   ", ln t spreads by " + spreadText + " of its mean, below the " +
                   ShortText(kLeastRelativeSpread) +
                   " a fit needs, so the coefficients would follow the rounding of the numbers; "
                   "measure at temperatures further apart"};
  }

  // The centred columns scaled to unit length: q1 = ln t, and (ln t)^3 less its part along q1.
  long double alongFirst = 0.0L;  // q1 . y
  long double overlap = 0.0L;     // q1 . (ln t)^3 scaled
  for (std::size_t i = 0; i < n; ++i) {
    const long double first = (ln[i] - meanLn) / normLn;
    alongFirst += first * (y[i] - meanY);
    if (kind == ModelKind::kSteinhartHart) {
      overlap += first * (ln[i] * ln[i] * ln[i] - meanCube) / normCube;
    }
  }
  long double b = alongFirst / normLn;
  long double c = 0.0L;
  if (kind == ModelKind::kSteinhartHart) {
    long double restSquares = 0.0L;
    long double alongRest = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
      const long double first = (ln[i] - meanLn) / normLn;
      const long double rest = (ln[i] * ln[i] * ln[i] - meanCube) / normCube - overlap * first;
      restSquares += rest * rest;
      alongRest += rest * (y[i] - meanY);
    }
    const long double condition = (1.0L + std::abs(overlap)) / std::sqrt(restSquares);
    if (!(condition <= kLargestCondition)) {
      char conditionText[32];
      std::snprintf(conditionText, sizeof conditionText, "%.3Lg", condition);
      return Failure{"the charge times are too close together for the steinhart-hart law: " +
                     range + ", ln t and (ln t)^3 are so nearly proportional (condition number " +
                     conditionText + ", above " + ShortText(kLargestCondition) +
                     ") that c would follow the noise of the points; measure at temperatures "
                     "further apart, or fit --model beta"};
    }
    const long double scaledRest = alongRest / restSquares;
    c = scaledRest / normCube;
    b = (alongFirst - overlap * scaledRest) / normLn;
  }
  const long double a = meanY - b * meanLn - c * meanCube;

  ModelFit fitted;
  fitted.model = {kind, static_cast<double>(a), static_cast<double>(b), static_cast<double>(c)};
  fitted.count = n;
  if (!std::isfinite(fitted.model.a) || !std::isfinite(fitted.model.b) ||
      !std::isfinite(fitted.model.c)) {
    return Failure{
        "the fit comes out beyond the range of a double (a = " + ShortText(fitted.model.a) +
        ", b = " + ShortText(fitted.model.b) +
        (kind == ModelKind::kSteinhartHart ? ", c = " + ShortText(fitted.model.c) : "") + ")"};
  }
  fitted.residuals.resize(n);
  long double squares = 0.0L;
  for (std::size_t i = 0; i < n; ++i) {
    const Result<double> temperature =
        TemperatureOfCharge(fitted.model, points[i].chargeMicroseconds);
    if (!temperature) {
      return Failure{"the fitted " + std::string(ModelKindName(kind)) +
                     " law gives no temperature at point " + std::to_string(i + 1) + " (" +
                     ShortText(points[i].temperatureCelsius) + " °C, " +
                     ShortText(points[i].chargeMicroseconds) + " µs): " + temperature.Message() +
                     "; check that point's numbers"};
    }
    fitted.residuals[i] = points[i].temperatureCelsius - *temperature;
    squares += static_cast<long double>(fitted.residuals[i]) * fitted.residuals[i];
  }
  fitted.rms = static_cast<double>(std::sqrt(squares / count));
  return fitted;
}

std::string ModelFitReport(const std::vector<FitPoint>& points, const ModelFit& fit) {
  const bool cubic = fit.model.kind == ModelKind::kSteinhartHart;
  std::string report = std::string("Model: ") + ModelKindName(fit.model.kind) +
                       ", 1 / (T + 273.15) = a + b ln t" + (cubic ? " + c (ln t)^3" : "") +
                       ", t in µs\n";
  const std::string a = ExactText(fit.model.a);
  const std::string b = ExactText(fit.model.b);
  const std::string c = ExactText(fit.model.c);
  report += "a = " + a + "\nb = " + b + "\n" + (cubic ? "c = " + c + "\n" : "");
  report += std::string("Flags:  --model ") + ModelKindName(fit.model.kind) + " --a " + a +
            " --b " + b + (cubic ? " --c " + c : "") + "\n";
  report += "(for vintrel measure; the window converts by T = A / ln t + B only)\n\n";
  const std::size_t count = std::max(fit.count, points.size());
  report += PointTable(points, fit.residuals, count, fit.rms);
  if (count == CoefficientCount(fit.model.kind)) {
    report += count == 2 ? "Two points: the curve passes through both, so the residuals are 0.\n"
                         : "Three points: the curve passes through all three, so the residuals "
                           "are 0.\n";
  }
  return report;
}

namespace {

// Hands the points of `pointTexts` and then those of `fromFile` (when not empty) to `take`; the
// failure of the first that is refused.
Result<> ReadAllPoints(const std::vector<std::string>& pointTexts, const std::string& fromFile,
                       const std::function<void(const FitPoint&)>& take) {
  for (const std::string& text : pointTexts) {
    Result<FitPoint> point = ParseFitPoint(text);
    if (!point) {
      return std::move(point).TakeFailure();
    }
    take(*point);
  }
  if (!fromFile.empty()) {
    return ReadFitPoints(fromFile, take);
  }
  return {};
}

}  // namespace

int RunFit(const std::vector<std::string>& pointTexts, const std::string& fromFile,
           std::ostream& out, std::ostream& err) {
  FitSums sums;
  std::vector<FitPoint> kept;  // the first kTablePoints, for the table
  const auto take = [&sums, &kept](const FitPoint& point) {
    sums.Add(point);
    if (kept.size() < kTablePoints) {
      kept.push_back(point);
    }
  };
  const auto fail = [&err](const std::string& message) {
    err << "vintrel fit: " << message << "\n";
    return 2;
  };
  if (const Result<> read = ReadAllPoints(pointTexts, fromFile, take); !read) {
    return fail(read.Message());
  }
  const Result<FitResult> result = sums.Fit(kept);
  if (!result) {
    return fail(result.Message());
  }
  out << FitReport(kept, *result);
  return 0;
}

int RunFit(const std::vector<std::string>& pointTexts, const std::string& fromFile, ModelKind kind,
           std::ostream& out, std::ostream& err) {
  if (kind == ModelKind::kRatio) {
    return RunFit(pointTexts, fromFile, out, err);
  }
  std::vector<FitPoint> points;
  const auto take = [&points](const FitPoint& point) { points.push_back(point); };
  const auto fail = [&err](const std::string& message) {
    err << "vintrel fit: " << message << "\n";
    return 2;
  };
  if (const Result<> read = ReadAllPoints(pointTexts, fromFile, take); !read) {
    return fail(read.Message());
  }
  const Result<ModelFit> fitted = FitModel(kind, points);
  if (!fitted) {
    return fail(fitted.Message());
  }
  out << ModelFitReport(points, *fitted);
  return 0;
}
