#pragma once
// One shown cycle as the record keeps it, and its three line formats. Pure C++: the numbers are
// written with "." whatever the locale (PointDecimalText), temperatures with 4 decimals and times
// with 2, so a line keeps the measurement's resolution and reads the same everywhere.
//
//   CSV (RFC 4180, after the header below):  2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10
//   JSON lines: {"time":"2026-12-16T07:24:01.123Z","device":"sim","charge_us":95831.25,...}
//   InfluxDB line protocol:  vintrel,device=sim temperature_c=21.0003,charge_us=95831.25,
//                            uncertainty_us=6.10 1797405841123000000
// A finite value is written with all its digits, however large; one that is not finite is
// written as an empty CSV field, as null in JSON and left out of the line protocol, which has no
// way to say it. A device text is written so that it reads back as it is, but in the line
// protocol, where a backslash that no server could read back is left out (see InfluxTag).
#include <cstdint>
#include <string>

struct RecordSample {
  std::int64_t unixMilliseconds = 0;  // UTC, from the system clock
  std::string device;
  double chargeMicroseconds = 0.0;
  double temperatureCelsius = 0.0;
  double uncertaintyMicroseconds = 0.0;  // the cycle's bound
};

// Whether a temperature is one that a record holds as a reading: finite and within a million
// degrees either way. A charge whose formula gives one beyond that (A or B off by powers of ten)
// tells no temperature; it is said as a failed conversion and not written, so that no format
// carries a 70-digit number that its readers would take for a reading.
inline constexpr double kRecordTemperatureLimit = 1e6;  // °C
inline bool RecordHoldsTemperature(double celsius) {
  return celsius >= -kRecordTemperatureLimit && celsius <= kRecordTemperatureLimit;
}

enum class RecordFormat { kCsv, kJsonLines, kInflux };

inline constexpr char kCsvHeader[] = "time,device,charge_us,temperature_c,uncertainty_us";

// "2026-12-16T07:24:01.123Z" for milliseconds since 1970 in UTC (negative ones too).
std::string Iso8601Utc(std::int64_t unixMilliseconds);

// The sample as one line of `format`, ending in "\n".
std::string FormatSample(const RecordSample& sample, RecordFormat format);

// The sample as one JSON object without a line break: the JSON line's, or without the device
// for a message whose topic already names it.
std::string SampleJson(const RecordSample& sample, bool withDevice);

// `text` as a JSON string, quoted, with quotes, backslashes and control characters escaped.
std::string JsonString(const std::string& text);

// Whether `firstLine` (without its line break) is what a record of `format` begins with: the CSV
// header, a JSON object, or a "vintrel," line; so that formats are never mixed in one file.
bool BeginsRecordOf(const std::string& firstLine, RecordFormat format);
