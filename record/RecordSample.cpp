#include "record/RecordSample.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "rtl/PointDecimal.h"

namespace {

// RFC 4180: a field with a comma, a quote or a line break is quoted, its quotes doubled.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    return text;
  }
  std::string quoted = "\"";
  for (const char c : text) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  return quoted + "\"";
}

// A tag value of the line protocol, written so that InfluxDB (1.6) and VictoriaMetrics read back
// the same text: a comma, an equals sign and a space are escaped with a backslash, and every other
// character stands as it is, a backslash too ("x\y" is read as x\y by both). The two servers
// differ only where a backslash of the text would come right before another backslash, before an
// escaped character or at the end: InfluxDB takes a backslash before a space, comma or equals
// sign as an escape whatever precedes it, and so cannot end a tag in one at all ("x\\" fails the
// line with 400), and keeps "\\" as two backslashes, while VictoriaMetrics reads "\\" as one and
// counts them. There the backslash is left out, the nearest text that both read alike: "x\" is
// written x, "a\\b" a\b and "x\,y" x\,y (read x,y). A line break cannot be escaped either, so it
// is written as a space.
std::string InfluxTag(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
    if (c == '\\') {
      const char next = i + 1 < text.size() ? text[i + 1] : '\\';
      if (next == '\\' || next == ',' || next == '=' || next == ' ' || next == '\n' ||
          next == '\r') {
        continue;
      }
    } else if (c == ',' || c == '=' || c == ' ') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string Number(double value, int decimals, const char* missing) {
  return std::isfinite(value) ? PointDecimalText(value, decimals) : missing;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool IsProbeName(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    const bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!name) {
      return false;
    }
  }
  return true;
}

std::optional<CsvLayout> CsvLayoutOf(std::string_view firstLine) {
  if (firstLine.ends_with('\r')) {
    firstLine.remove_suffix(1);
  }
  if (firstLine == kCsvHeader) {
    return CsvLayout::kWithoutProbe;
  }
  if (firstLine == kCsvProbeHeader) {
    return CsvLayout::kWithProbe;
  }
  return std::nullopt;
}

const char* CsvHeaderOf(CsvLayout layout) {
  return layout == CsvLayout::kWithProbe ? kCsvProbeHeader : kCsvHeader;
}

std::string SampleJson(const RecordSample& sample, bool withDevice) {
  return "{\"time\":" + JsonString(Iso8601Utc(sample.unixMilliseconds)) +
         (withDevice ? ",\"device\":" + JsonString(sample.device) : std::string()) +
         (withDevice && !sample.probe.empty() ? ",\"probe\":" + JsonString(sample.probe)
                                              : std::string()) +
         ",\"charge_us\":" + Number(sample.chargeMicroseconds, 2, "null") +
         ",\"temperature_c\":" + Number(sample.temperatureCelsius, 4, "null") +
         ",\"uncertainty_us\":" + Number(sample.uncertaintyMicroseconds, 2, "null") + "}";
}

std::string Iso8601Utc(std::int64_t unixMilliseconds) {
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds{unixMilliseconds}};
  const sys_days date = floor<days>(time);
  const year_month_day civil{date};
  const hh_mm_ss<milliseconds> clock{time - date};
  char text[128];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<int>(civil.year()), static_cast<unsigned>(civil.month()),
                static_cast<unsigned>(civil.day()), static_cast<long long>(clock.hours().count()),
                static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()),
                static_cast<long long>(clock.subseconds().count()));
  return text;
}

std::string FormatSample(const RecordSample& sample, RecordFormat format) {
  return FormatSample(sample, format,
                      sample.probe.empty() ? CsvLayout::kWithoutProbe : CsvLayout::kWithProbe);
}

std::string FormatSample(const RecordSample& sample, RecordFormat format, CsvLayout layout) {
  const std::string time = Iso8601Utc(sample.unixMilliseconds);
  switch (format) {
    case RecordFormat::kCsv:
      return time + "," + CsvField(sample.device) + "," + Number(sample.chargeMicroseconds, 2, "") +
             "," + Number(sample.temperatureCelsius, 4, "") + "," +
             Number(sample.uncertaintyMicroseconds, 2, "") +
             (layout == CsvLayout::kWithProbe ? std::string(",").append(CsvField(sample.probe))
                                              : std::string()) +
             "\n";
    case RecordFormat::kJsonLines:
      return SampleJson(sample, true) + "\n";
    case RecordFormat::kInflux: {
      std::string fields;
      const auto field = [&fields](const char* name, double value, int decimals) {
        if (!std::isfinite(value)) {
          return;
        }
        if (!fields.empty()) {
          fields += ',';
        }
        fields += name;
        fields += '=';
        fields += PointDecimalText(value, decimals);
      };
      field("temperature_c", sample.temperatureCelsius, 4);
      field("charge_us", sample.chargeMicroseconds, 2);
      field("uncertainty_us", sample.uncertaintyMicroseconds, 2);
      return "vintrel,device=" + InfluxTag(sample.device) +
             (sample.probe.empty() ? std::string() : ",probe=" + InfluxTag(sample.probe)) + " " +
             fields + " " + std::to_string(sample.unixMilliseconds) + "000000\n";
    }
  }
  return {};
}

bool BeginsRecordOf(const std::string& firstLine, RecordFormat format) {
  switch (format) {
    case RecordFormat::kCsv:
      return CsvLayoutOf(firstLine).has_value();
    case RecordFormat::kJsonLines:
      return firstLine.starts_with("{");
    case RecordFormat::kInflux:
      return firstLine.starts_with("vintrel,");
  }
  return false;
}
