#include "record/RecordSample.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "rtl/PointDecimal.h"
#include "rtl/PrintableText.h"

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

Result<> CheckProbeName(std::string_view text) {
  if (text.empty()) {
    return Failure{"is empty"};
  }
  if (text.front() == ' ' || text.back() == ' ') {
    return Failure{"begins or ends with a space"};
  }
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++characters) {
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) {
      return Failure{"holds a byte that is not UTF-8; save the file as UTF-8"};
    }
    if (characters == kLongestProbeName) {
      return Failure{"is longer than " + std::to_string(kLongestProbeName) + " characters"};
    }
    auto code = static_cast<char32_t>(static_cast<unsigned char>(text[i]));
    if (length > 1) {
      code &= static_cast<char32_t>(0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
      }
    }
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    const bool separator = code == 0x2028 || code == 0x2029;
    const bool direction = (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    if (control || separator || direction || code == 0xFEFF) {
      return Failure{
          "holds a control character (or a line separator, a direction mark, a byte order "
          "mark); write it of letters, digits, spaces and punctuation"};
    }
    if (code == '\\') {
      const char next = i + 1 < text.size() ? text[i + 1] : '\\';
      if (next == '\\' || next == ',' || next == '=' || next == ' ') {
        return Failure{
            "holds a backslash before a space, a comma, an equals sign or another backslash, or "
            "at its end, which InfluxDB's line protocol cannot carry; leave that backslash out"};
      }
    }
    i += length;
  }
  return {};
}

bool IsProbeName(std::string_view text) {
  return static_cast<bool>(CheckProbeName(text));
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

std::optional<CsvLayout> RecordLayoutOf(std::string_view firstLine, RecordFormat format) {
  switch (format) {
    case RecordFormat::kCsv:
      return CsvLayoutOf(firstLine);
    case RecordFormat::kJsonLines: {
      // {"time":"...","device":"..." and then ,"probe": or not: the device's string is passed
      // over escape by escape, so that no text inside it is taken for a key.
      constexpr std::string_view kDevice = "\"device\":\"";
      std::size_t at = firstLine.find(kDevice);
      if (!firstLine.starts_with("{") || at == std::string_view::npos) {
        return std::nullopt;
      }
      for (at += kDevice.size(); at < firstLine.size() && firstLine[at] != '"'; ++at) {
        at += firstLine[at] == '\\' ? 1 : 0;
      }
      if (at >= firstLine.size()) {
        return std::nullopt;
      }
      return firstLine.substr(at + 1).starts_with(",\"probe\":") ? CsvLayout::kWithProbe
                                                                 : CsvLayout::kWithoutProbe;
    }
    case RecordFormat::kInflux: {
      // The tags run to the first space that no backslash escapes; a probe tag is one of them.
      if (!firstLine.starts_with("vintrel,")) {
        return std::nullopt;
      }
      for (std::size_t at = 0; at < firstLine.size(); ++at) {
        if (firstLine[at] == '\\') {
          ++at;
        } else if (firstLine[at] == ' ') {
          break;
        } else if (firstLine[at] == ',' && firstLine.substr(at + 1).starts_with("probe=")) {
          return CsvLayout::kWithProbe;
        }
      }
      return CsvLayout::kWithoutProbe;
    }
  }
  return std::nullopt;
}
