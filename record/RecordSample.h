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
//
// A sample of a named probe carries its name: as a last CSV field under a header that ends in
// ",probe" (kCsvProbeHeader), as a "probe" key after the device in JSON, and as a probe tag after
// the device tag in the line protocol (tags sorted by key, as InfluxDB asks for). A sample without
// a probe is written as it always was. The CSV column comes last, not beside the device, so that
// the five columns a record has always had keep their places: a user's `cut -d, -f4` or a
// spreadsheet's column D is the temperature in both layouts, where a column beside the device
// would move every number one place on. A reader that knows only kCsvHeader (an earlier vintrel's
// chart and appending writer) refuses the new header rather than misread it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rtl/Result.h"

struct RecordSample {
  RecordSample() = default;
  // {time, device, charge, temperature, uncertainty}, and the probe's name after them when there
  // is one.
  RecordSample(std::int64_t time, std::string deviceText, double charge, double temperature,
               double uncertainty, std::string probeName = {})
      : unixMilliseconds(time),
        device(std::move(deviceText)),
        chargeMicroseconds(charge),
        temperatureCelsius(temperature),
        uncertaintyMicroseconds(uncertainty),
        probe(std::move(probeName)) {}

  std::int64_t unixMilliseconds = 0;  // UTC, from the system clock
  std::string device;
  double chargeMicroseconds = 0.0;
  double temperatureCelsius = 0.0;
  double uncertaintyMicroseconds = 0.0;  // the cycle's bound
  // The probe's name (IsProbeName) in a run of several; empty in a run of one probe, which its
  // device names.
  std::string probe;
};

// Whether `text` is a probe's name: 1 to kLongestProbeName characters of well-formed UTF-8
// ("Gewächshaus Süd", "Küche 2", "Room #2, north"), without a control character (C0, DEL, C1),
// a line or paragraph separator (U+2028, U+2029), a bidirectional embedding, override or isolate
// (U+202A-U+202E, U+2066-U+2069) or a byte order mark (U+FEFF), neither beginning nor ending in
// a space, and without a backslash before a space, a comma, an equals sign or another backslash
// or at its end, which InfluxDB's line protocol cannot carry (see InfluxTag). Such a name prints as
// it is on a terminal and in a message, and every format below writes it so that its reader gets it
// back as it is (CSV quoting, JSON escapes, the line protocol's backslashes); an output with a
// narrower alphabet (MQTT topics, Home Assistant's ids) uses the probe's id instead (see
// probes/ProbesFile.h).
inline constexpr std::size_t kLongestProbeName = 64;  // characters
bool IsProbeName(std::string_view text);

// The same, with what is wrong with a text that is not a name, said of the name ("is longer than
// 64 characters", "begins or ends with a space").
Result<> CheckProbeName(std::string_view text);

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
inline constexpr char kCsvProbeHeader[] =
    "time,device,charge_us,temperature_c,uncertainty_us,probe";

// The two layouts of a CSV record: the five fields under kCsvHeader, or six under kCsvProbeHeader,
// where the last is the probe's name or empty for a sample without one. A file keeps the layout
// of its header; every line of it has that header's fields.
enum class CsvLayout { kWithoutProbe, kWithProbe };

// The layout that the first line of a CSV record (without its line break; a "\r" before it is
// passed over) stands for; nullopt for a line that is neither header.
std::optional<CsvLayout> CsvLayoutOf(std::string_view firstLine);

// The header of `layout`'s records.
const char* CsvHeaderOf(CsvLayout layout);

// "2026-12-16T07:24:01.123Z" for milliseconds since 1970 in UTC (negative ones too).
std::string Iso8601Utc(std::int64_t unixMilliseconds);

// The sample as one line of `format`, ending in "\n", with its probe where it has one: a CSV
// line of six fields then, of the layout kWithProbe.
std::string FormatSample(const RecordSample& sample, RecordFormat format);

// The same line for a CSV record of `layout`, whatever the sample carries: in kWithProbe the last
// field is the probe, empty for a sample without one; in kWithoutProbe the probe is left out, as
// that layout has no place for it (a run of named probes is never given such a file; see
// OpenRecordFor). Other formats are written as FormatSample writes them.
std::string FormatSample(const RecordSample& sample, RecordFormat format, CsvLayout layout);

// The sample as one JSON object without a line break: the JSON line's, or without the device
// and the probe for a message whose topic already names where it comes from.
std::string SampleJson(const RecordSample& sample, bool withDevice);

// `text` as a JSON string, quoted, with quotes, backslashes and control characters escaped.
std::string JsonString(const std::string& text);

// Whether the record of `format` that begins with `firstLine` (without its line break) holds the
// readings of named probes (kWithProbe) or of one probe (kWithoutProbe): a CSV record by its
// header, a JSON lines one by a "probe" key after the device of its first line, a line protocol
// one by a probe tag in its first line; nullopt for a line that begins no record of `format`.
std::optional<CsvLayout> RecordLayoutOf(std::string_view firstLine, RecordFormat format);

// Whether `firstLine` (without its line break) is what a record of `format` begins with: either
// CSV header, a JSON object, or a "vintrel," line; so that formats are never mixed in one file.
bool BeginsRecordOf(const std::string& firstLine, RecordFormat format);
