#include "service/Fit.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/OsError.h"
#include "rtl/PointDecimal.h"
#include "rtl/RegionalSettings.h"

namespace {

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

// Why a charge time cannot enter the fit, or "" when it can.
std::string ChargeFault(double chargeMicroseconds) {
  if (!(chargeMicroseconds > 1.0)) {
    return "the charge time " + ShortText(chargeMicroseconds) +
           " µs is not above 1 µs (ln t must be positive)";
  }
  return {};
}

// Reads one number of a point; `what` is "temperature" or "charge time".
bool ParseField(std::string_view text, const char* what, double& value, std::string& reason) {
  if (text.empty()) {
    reason = std::string("the ") + what + " is missing";
    return false;
  }
  if (!ParsePointDecimal(text, value)) {
    reason = std::string("the ") + what + " '" + std::string(text) + "' is not a number";
    if (text.find(',') != std::string_view::npos) {
      reason += " (decimals are written with '.')";
    }
    return false;
  }
  return true;
}

// A point from its two fields; on failure `reason` says why, without saying where.
bool ParsePair(std::string_view temperatureText, std::string_view chargeText, FitPoint& point,
               std::string& reason) {
  double temperature = 0.0;
  double charge = 0.0;
  if (!ParseField(temperatureText, "temperature", temperature, reason) ||
      !ParseField(chargeText, "charge time", charge, reason)) {
    return false;
  }
  reason = ChargeFault(charge);
  if (!reason.empty()) {
    return false;
  }
  point = {temperature, charge};
  return true;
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

bool ParseFitPoint(const std::string& text, FitPoint& point, std::string& error) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    error = "point '" + text + "' is not TEMP:CHARGE_US (it has no ':')";
    return false;
  }
  const std::string_view all(text);
  std::string reason;
  if (!ParsePair(all.substr(0, colon), all.substr(colon + 1), point, reason)) {
    error = "point '" + text + "': " + reason;
    return false;
  }
  return true;
}

bool ReadFitPoints(std::istream& in, const std::string& name, std::vector<FitPoint>& points,
                   std::string& error) {
  std::string line;
  long long number = 0;
  while (std::getline(in, line)) {
    ++number;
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
    const std::string where = name + ":" + std::to_string(number) + ": ";
    const std::vector<std::string_view> columns = Columns(line);
    if (columns.size() != 2) {
      error = where + "'" + line + "' has " + std::to_string(columns.size()) +
              (columns.size() == 1 ? " column" : " columns") +
              "; a line holds two, the reference °C and the charge µs";
      return false;
    }
    FitPoint point{};
    std::string reason;
    if (!ParsePair(columns[0], columns[1], point, reason)) {
      error = where + reason;
      return false;
    }
    points.push_back(point);
  }
  if (in.bad()) {
    error = "Cannot read " + name;
    return false;
  }
  return true;
}

bool FitCoefficients(const std::vector<FitPoint>& points, FitResult& result, std::string& error) {
  const std::size_t count = points.size();
  if (count < 2) {
    error = "a fit needs at least two points (TEMP:CHARGE_US or --from FILE), ";
    error += count == 0 ? "got none" : "got one";
    return false;
  }
  bool differ = false;
  for (std::size_t i = 0; i < count; ++i) {
    const FitPoint& point = points[i];
    std::string reason = ChargeFault(point.chargeMicroseconds);
    if (reason.empty() && !std::isfinite(point.temperatureCelsius)) {
      reason = "the temperature is not a finite number";
    }
    if (!reason.empty()) {
      error = "point " + std::to_string(i + 1) + ": " + reason;
      return false;
    }
    differ = differ || point.chargeMicroseconds != points[0].chargeMicroseconds;
  }
  if (!differ) {
    error = "a fit needs two different charge times; every point has " +
            ShortText(points[0].chargeMicroseconds) + " µs";
    return false;
  }

  // x = 1 / ln t and T, taken about their means before any product is summed: the raw sums of
  // x^2 and x*T would cancel to a few digits for points whose x differ only slightly, as the x of
  // charge times near each other do. The means are corrected once by the mean of the deviations
  // from them, which takes up the rounding of the first pass.
  const auto n = static_cast<long double>(count);
  std::vector<long double> x(count);
  long double sumX = 0.0L;
  long double sumT = 0.0L;
  for (std::size_t i = 0; i < count; ++i) {
    x[i] = 1.0L / std::log(static_cast<long double>(points[i].chargeMicroseconds));
    sumX += x[i];
    sumT += points[i].temperatureCelsius;
  }
  long double meanX = sumX / n;
  long double meanT = sumT / n;
  long double offX = 0.0L;
  long double offT = 0.0L;
  for (std::size_t i = 0; i < count; ++i) {
    offX += x[i] - meanX;
    offT += points[i].temperatureCelsius - meanT;
  }
  meanX += offX / n;
  meanT += offT / n;
  long double sxx = 0.0L;
  long double sxt = 0.0L;
  for (std::size_t i = 0; i < count; ++i) {
    const long double dx = x[i] - meanX;
    sxx += dx * dx;
    sxt += dx * (points[i].temperatureCelsius - meanT);
  }
  if (!(sxx > 0.0L)) {
    error = "the charge times are too close together to tell apart in 1 / ln t";
    return false;
  }
  const long double a = sxt / sxx;
  const long double b = meanT - a * meanX;

  FitResult fitted;
  fitted.a = static_cast<double>(a);
  fitted.b = static_cast<double>(b);
  fitted.residuals.resize(count);
  long double sumSquares = 0.0L;
  for (std::size_t i = 0; i < count; ++i) {
    const long double residual = (points[i].temperatureCelsius - meanT) - a * (x[i] - meanX);
    fitted.residuals[i] = static_cast<double>(residual);
    sumSquares += residual * residual;
  }
  fitted.rms = static_cast<double>(std::sqrt(sumSquares / n));
  bool finite = std::isfinite(fitted.a) && std::isfinite(fitted.b) && std::isfinite(fitted.rms);
  for (const double residual : fitted.residuals) {
    finite = finite && std::isfinite(residual);
  }
  if (!finite) {
    error = "the fit comes out beyond the range of a double (A = " + ShortText(fitted.a) +
            ", B = " + ShortText(fitted.b) + ")";
    return false;
  }
  result = std::move(fitted);
  return true;
}

std::string FitReport(const std::vector<FitPoint>& points, const FitResult& result) {
  const std::string a = PointDecimalText(result.a, 6);
  const std::string b = PointDecimalText(result.b, 6);
  std::string report = "A = " + a + "\nB = " + b + "\n";
  report += "Flags:  --a " + a + " --b " + b + "\n";
  if (DecimalSeparator() != ".") {
    report += "Window: A " + WindowText(result.a) + "  B " + WindowText(result.b) + "\n";
  }
  report += "\n";

  const std::vector<std::string> headers = {"reference °C", "charge µs", "fitted °C",
                                            "residual °C"};
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double residual = i < result.residuals.size() ? result.residuals[i] : 0.0;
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
  report += "\nresidual = reference - fitted\n";
  report += "RMS residual: " + Fixed(result.rms, 4) + " °C\n";
  if (points.size() == 2) {
    report += "Two points: the line passes through both, so the residuals are 0.\n";
  }
  return report;
}

int RunFit(const std::vector<std::string>& pointTexts, const std::string& fromFile,
           std::ostream& out, std::ostream& err) {
  std::vector<FitPoint> points;
  std::string error;
  const auto fail = [&err, &error]() {
    err << "vintrel fit: " << error << "\n";
    return 2;
  };
  for (const std::string& text : pointTexts) {
    FitPoint point{};
    if (!ParseFitPoint(text, point, error)) {
      return fail();
    }
    points.push_back(point);
  }
  if (!fromFile.empty()) {
    std::error_code ignored;
    if (std::filesystem::is_directory(fromFile, ignored)) {
      error = "Cannot open " + fromFile + ": " + OsErrorText(EISDIR);
      return fail();
    }
    errno = 0;
    std::ifstream file(fromFile);
    const int openError = errno;
    if (!file) {
      error = "Cannot open " + fromFile + (openError != 0 ? ": " + OsErrorText(openError) : "");
      return fail();
    }
    if (!ReadFitPoints(file, fromFile, points, error)) {
      return fail();
    }
  }
  FitResult result;
  if (!FitCoefficients(points, result, error)) {
    return fail();
  }
  out << FitReport(points, result);
  return 0;
}
