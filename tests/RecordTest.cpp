// The record: a sample in each of its formats, the times, the numbers in every locale, and the
// appending writer on real files, on a file-size limit that makes writes fail or fall short, on
// an append-only file that cannot be cut back, and on a sink that fails when the test says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "PtyFixture.h"
#include "record/RecordReader.h"
#include "record/RecordSample.h"
#include "record/RecordWriter.h"
#include "record/SampleOutput.h"
#include "rtl/PrintableText.h"
#include "tests/NameTable.h"
#include "testsupport/RecordFile.h"

namespace {

RecordSample Steady() {
  return {1'797'405'841'123, "sim:21,steady", 95'831.254, 21.00034, 6.1};
}

RecordSample Named(const char* probe) {
  RecordSample sample = Steady();
  sample.probe = probe;
  return sample;
}

struct FormatRow {
  const char* name;
  RecordSample sample;
  RecordFormat format;
  const char* line;
};
std::ostream& operator<<(std::ostream& os, const FormatRow& row) {
  return os << row.name;
}

class Formats : public testing::TestWithParam<FormatRow> {};

TEST_P(Formats, WriteOneLineWithTheResolutionKept) {
  EXPECT_EQ(FormatSample(GetParam().sample, GetParam().format), GetParam().line);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Rows, Formats,
    testing::Values(
        FormatRow{"Csv", Steady(), RecordFormat::kCsv,
                  "2026-12-16T07:24:01.123Z,\"sim:21,steady\",95831.25,21.0003,6.10\n"},
        FormatRow{"CsvQuotesACommaAndDoublesQuotes",
                  {0, "/dev/serial/by-id/usb-\"FTDI\",x", 1.0, -20.5, 0.0},
                  RecordFormat::kCsv,
                  "1970-01-01T00:00:00.000Z,\"/dev/serial/by-id/usb-\"\"FTDI\"\",x\",1.00,"
                  "-20.5000,0.00\n"},
        FormatRow{"CsvEmptyFieldForANonFiniteValue",
                  {0, "sim", kNaN, 1.0, 2.0},
                  RecordFormat::kCsv,
                  "1970-01-01T00:00:00.000Z,sim,,1.0000,2.00\n"},
        FormatRow{"JsonLines", Steady(), RecordFormat::kJsonLines,
                  "{\"time\":\"2026-12-16T07:24:01.123Z\",\"device\":\"sim:21,steady\","
                  "\"charge_us\":95831.25,\"temperature_c\":21.0003,\"uncertainty_us\":6.10}\n"},
        FormatRow{"JsonEscapes",
                  {0, "a\"b\\c\nd", 1.0, kNaN, 2.0},
                  RecordFormat::kJsonLines,
                  "{\"time\":\"1970-01-01T00:00:00.000Z\",\"device\":\"a\\\"b\\\\c\\u000ad\","
                  "\"charge_us\":1.00,\"temperature_c\":null,\"uncertainty_us\":2.00}\n"},
        FormatRow{"Influx", Steady(), RecordFormat::kInflux,
                  "vintrel,device=sim:21\\,steady temperature_c=21.0003,charge_us=95831.25,"
                  "uncertainty_us=6.10 1797405841123000000\n"},
        FormatRow{"InfluxEscapesTagsAndLeavesOutANonFiniteField",
                  {5, "my probe=1", 1.0, kNaN, 2.0},
                  RecordFormat::kInflux,
                  "vintrel,device=my\\ probe\\=1 charge_us=1.00,uncertainty_us=2.00 5000000\n"},
        FormatRow{"CsvWithAProbeInTheLastField", Named("bed_2-north"), RecordFormat::kCsv,
                  "2026-12-16T07:24:01.123Z,\"sim:21,steady\",95831.25,21.0003,6.10,"
                  "bed_2-north\n"},
        FormatRow{"JsonLinesWithAProbeAfterTheDevice", Named("bed_2-north"),
                  RecordFormat::kJsonLines,
                  "{\"time\":\"2026-12-16T07:24:01.123Z\",\"device\":\"sim:21,steady\","
                  "\"probe\":\"bed_2-north\",\"charge_us\":95831.25,\"temperature_c\":21.0003,"
                  "\"uncertainty_us\":6.10}\n"},
        FormatRow{"InfluxWithAProbeTagAfterTheDeviceTag", Named("bed_2-north"),
                  RecordFormat::kInflux,
                  "vintrel,device=sim:21\\,steady,probe=bed_2-north temperature_c=21.0003,"
                  "charge_us=95831.25,uncertainty_us=6.10 1797405841123000000\n"},
        FormatRow{"InfluxTagsSortedWhenTheProbeSortsBeforeTheDevice",
                  {5, "zz", 1.0, 2.0, 3.0, "a"},
                  RecordFormat::kInflux,
                  "vintrel,device=zz,probe=a temperature_c=2.0000,charge_us=1.00,"
                  "uncertainty_us=3.00 5000000\n"}),
    [](const testing::TestParamInfo<FormatRow>& row) { return std::string(row.param.name); });

// A CSV line is written in the layout of its record, whatever the sample carries: in a record with
// the probe column a sample without a probe has that field empty; in one without it, a probe has
// no place. The other formats do not depend on a layout.
struct LayoutRow {
  const char* name;
  RecordSample sample;
  RecordFormat format;
  CsvLayout layout;
  const char* line;
};
std::ostream& operator<<(std::ostream& os, const LayoutRow& row) {
  return os << row.name;
}

class CsvLayouts : public testing::TestWithParam<LayoutRow> {};

TEST_P(CsvLayouts, GiveEveryLineTheFieldsOfItsRecord) {
  EXPECT_EQ(FormatSample(GetParam().sample, GetParam().format, GetParam().layout), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CsvLayouts,
    testing::Values(
        LayoutRow{"WithoutAProbeInTheOldLayout", Steady(), RecordFormat::kCsv,
                  CsvLayout::kWithoutProbe,
                  "2026-12-16T07:24:01.123Z,\"sim:21,steady\",95831.25,21.0003,6.10\n"},
        LayoutRow{"WithoutAProbeInTheProbeLayout", Steady(), RecordFormat::kCsv,
                  CsvLayout::kWithProbe,
                  "2026-12-16T07:24:01.123Z,\"sim:21,steady\",95831.25,21.0003,6.10,\n"},
        LayoutRow{"WithAProbeInTheProbeLayout", Named("left"), RecordFormat::kCsv,
                  CsvLayout::kWithProbe,
                  "2026-12-16T07:24:01.123Z,\"sim:21,steady\",95831.25,21.0003,6.10,left\n"},
        LayoutRow{"WithAProbeInTheOldLayout", Named("left"), RecordFormat::kCsv,
                  CsvLayout::kWithoutProbe,
                  "2026-12-16T07:24:01.123Z,\"sim:21,steady\",95831.25,21.0003,6.10\n"},
        LayoutRow{"JsonLinesWithoutAProbeInAnyLayout", Steady(), RecordFormat::kJsonLines,
                  CsvLayout::kWithProbe,
                  "{\"time\":\"2026-12-16T07:24:01.123Z\",\"device\":\"sim:21,steady\","
                  "\"charge_us\":95831.25,\"temperature_c\":21.0003,\"uncertainty_us\":6.10}\n"},
        LayoutRow{"InfluxWithAProbeInAnyLayout", Named("left"), RecordFormat::kInflux,
                  CsvLayout::kWithoutProbe,
                  "vintrel,device=sim:21\\,steady,probe=left temperature_c=21.0003,"
                  "charge_us=95831.25,uncertainty_us=6.10 1797405841123000000\n"}),
    [](const testing::TestParamInfo<LayoutRow>& row) { return std::string(row.param.name); });

// The MQTT payload's topic names where a reading comes from: its JSON has neither the device nor
// the probe.
TEST(SampleJson, WithoutTheDeviceLeavesOutTheProbeToo) {
  EXPECT_EQ(SampleJson(Named("left"), false), SampleJson(Steady(), false));
  EXPECT_EQ(SampleJson(Steady(), false),
            "{\"time\":\"2026-12-16T07:24:01.123Z\",\"charge_us\":95831.25,"
            "\"temperature_c\":21.0003,\"uncertainty_us\":6.10}");
}

struct NameRow {
  const char* why;
  std::string text;
  bool name;
};
std::ostream& operator<<(std::ostream& os, const NameRow& row) {
  return os << row.why << " \"" << PrintableText(row.text) << '"';
}

class ProbeNames : public testing::TestWithParam<NameRow> {};

// A name is any printable UTF-8 text of up to 64 characters that every output carries back as it
// is; ids keep their narrower rule in the probes file.
TEST_P(ProbeNames, ArePrintableUtf8ThatEveryFormatCarries) {
  EXPECT_EQ(IsProbeName(GetParam().text), GetParam().name);
  EXPECT_EQ(CheckProbeName(GetParam().text).Ok(), GetParam().name);
  if (!GetParam().name) {
    EXPECT_FALSE(CheckProbeName(GetParam().text).Message().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProbeNames,
    testing::Values(NameRow{"ascii", "left", true}, NameRow{"anId", "Bed_2-north", true},
                    NameRow{"oneDigit", "0", true},
                    NameRow{"umlauts",
                            "Gew\xC3\xA4"
                            "chshaus S\xC3\xBC"
                            "d",
                            true},
                    NameRow{"spaceInside", "bed 2", true},
                    NameRow{"punctuation", "a,b=c \"d\" <e> & f#;", true},
                    NameRow{"backslashBeforeALetter", "C:\\Temp", true},
                    NameRow{"emoji", "\xF0\x9F\x8C\xB1 Beet", true},
                    NameRow{"sixtyFourCharacters",
                            std::string(32, 'a') +
                                [] {
                                  std::string umlauts;
                                  for (int i = 0; i < 32; ++i) {
                                    umlauts += "\xC3\xA4";
                                  }
                                  return umlauts;
                                }(),
                            true},
                    NameRow{"sixtyFiveCharacters", std::string(65, 'a'), false},
                    NameRow{"empty", "", false}, NameRow{"leadingSpace", " bed", false},
                    NameRow{"trailingSpace", "bed ", false}, NameRow{"lineBreak", "a\nb", false},
                    NameRow{"tab", "a\tb", false},
                    NameRow{"delete",
                            "a\x7F"
                            "b",
                            false},
                    NameRow{"c1Control",
                            "a\xC2\x85"
                            "b",
                            false},
                    NameRow{"lineSeparator",
                            "a\xE2\x80\xA8"
                            "b",
                            false},
                    NameRow{"rightToLeftOverride",
                            "a\xE2\x80\xAE"
                            "b",
                            false},
                    NameRow{"byteOrderMark",
                            "\xEF\xBB\xBF"
                            "a",
                            false},
                    NameRow{"notUtf8",
                            "b\xE9"
                            "d",
                            false},
                    NameRow{"overlong", "\xC0\xAF", false}, NameRow{"cutShort", "a\xC3", false},
                    NameRow{"backslashAtTheEnd", "a\\", false},
                    NameRow{"backslashBeforeASpace", "a\\ b", false},
                    NameRow{"backslashBeforeAComma", "a\\,b", false},
                    NameRow{"twoBackslashes", "a\\\\b", false}),
    [](const testing::TestParamInfo<NameRow>& row) { return std::string(row.param.why); });

struct HeaderRow {
  const char* name;
  const char* line;
  std::optional<CsvLayout> layout;
};
std::ostream& operator<<(std::ostream& os, const HeaderRow& row) {
  return os << row.name;
}

class CsvHeaders : public testing::TestWithParam<HeaderRow> {};

TEST_P(CsvHeaders, TellTheLayoutOfTheirRecord) {
  EXPECT_EQ(CsvLayoutOf(GetParam().line), GetParam().layout);
  EXPECT_EQ(BeginsRecordOf(GetParam().line, RecordFormat::kCsv), GetParam().layout.has_value());
  if (GetParam().layout) {
    EXPECT_TRUE(std::string(GetParam().line).starts_with(CsvHeaderOf(*GetParam().layout)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CsvHeaders,
    testing::Values(
        HeaderRow{"WithoutAProbe", "time,device,charge_us,temperature_c,uncertainty_us",
                  CsvLayout::kWithoutProbe},
        HeaderRow{"WithAProbe", "time,device,charge_us,temperature_c,uncertainty_us,probe",
                  CsvLayout::kWithProbe},
        HeaderRow{"WithACarriageReturn", "time,device,charge_us,temperature_c,uncertainty_us\r",
                  CsvLayout::kWithoutProbe},
        HeaderRow{"WithAProbeAndACarriageReturn",
                  "time,device,charge_us,temperature_c,uncertainty_us,probe\r",
                  CsvLayout::kWithProbe},
        HeaderRow{"TheProbeBesideTheDevice",
                  "time,device,probe,charge_us,temperature_c,uncertainty_us", std::nullopt},
        HeaderRow{"AnotherColumnAtTheEnd", "time,device,charge_us,temperature_c,uncertainty_us,x",
                  std::nullopt},
        HeaderRow{"Empty", "", std::nullopt}),
    [](const testing::TestParamInfo<HeaderRow>& row) { return std::string(row.param.name); });

// Every number field of every format is a number of that format (digits, one point, the
// decimals) or its missing value, whatever the size of the value; the MQTT payload is the JSON
// object without the device.
enum class Written { kCsv, kJsonLines, kInflux, kMqttPayload };

struct HugeRow {
  const char* name;
  RecordSample sample;
  Written written;
};
std::ostream& operator<<(std::ostream& os, const HugeRow& row) {
  return os << row.name;
}

// The text of field `name` (0 charge, 1 temperature, 2 uncertainty) in `line`; nullopt when the
// line leaves it out.
std::optional<std::string> FieldOf(const std::string& line, Written written, int field) {
  static const char* const kNames[] = {"charge_us", "temperature_c", "uncertainty_us"};
  std::smatch match;
  if (written == Written::kCsv) {
    std::vector<std::string> fields;
    std::stringstream in(line.substr(0, line.size() - 1));
    for (std::string each; std::getline(in, each, ',');) {
      fields.push_back(each);
    }
    if (fields.size() == 4) {
      fields.emplace_back();  // the last field is empty
    }
    return fields.size() == 5 ? std::optional(fields[static_cast<std::size_t>(field) + 2])
                              : std::nullopt;
  }
  const std::string name = kNames[field];
  const std::regex pattern(written == Written::kInflux ? "[ ,]" + name + "=([^, ]*)"
                                                       : "\"" + name + "\":([^,}]*)");
  if (!std::regex_search(line, match, pattern)) {
    return std::nullopt;
  }
  return match[1].str();
}

class HugeValues : public testing::TestWithParam<HugeRow> {};

TEST_P(HugeValues, AreWrittenAsNumbersInFullOrAsTheMissingValue) {
  const HugeRow& row = GetParam();
  std::string line;
  switch (row.written) {
    case Written::kCsv:
      line = FormatSample(row.sample, RecordFormat::kCsv);
      break;
    case Written::kJsonLines:
      line = FormatSample(row.sample, RecordFormat::kJsonLines);
      break;
    case Written::kInflux:
      line = FormatSample(row.sample, RecordFormat::kInflux);
      break;
    case Written::kMqttPayload:
      line = SampleJson(row.sample, false) + "\n";
      break;
  }
  ASSERT_TRUE(std::regex_match(line, std::regex("[ -~]*\n"))) << "not printable: " << line;
  const double values[] = {row.sample.chargeMicroseconds, row.sample.temperatureCelsius,
                           row.sample.uncertaintyMicroseconds};
  for (int field = 0; field < 3; ++field) {
    const double value = values[field];
    const std::optional<std::string> text = FieldOf(line, row.written, field);
    if (!std::isfinite(value)) {
      const char* missing = row.written == Written::kCsv ? "" : "null";
      if (row.written == Written::kInflux) {
        EXPECT_FALSE(text.has_value()) << line;
      } else {
        EXPECT_EQ(text, missing) << line;
      }
      continue;
    }
    ASSERT_TRUE(text.has_value()) << "field " << field << " missing: " << line;
    const int decimals = field == 1 ? 4 : 2;
    EXPECT_TRUE(
        std::regex_match(*text, std::regex("-?[0-9]+\\.[0-9]{" + std::to_string(decimals) + "}")))
        << *text;
    EXPECT_EQ(std::strtod(text->c_str(), nullptr), value) << *text;
  }
}

constexpr double kLargest = std::numeric_limits<double>::max();

INSTANTIATE_TEST_SUITE_P(
    Rows, HugeValues,
    testing::Values(
        HugeRow{"CsvTemperature", {0, "sim", 95'822.12, 1e70, 13.53}, Written::kCsv},
        HugeRow{"JsonTemperature", {0, "sim", 95'822.12, 1e70, 13.53}, Written::kJsonLines},
        HugeRow{"InfluxTemperature", {0, "sim", 95'822.12, 1e70, 13.53}, Written::kInflux},
        HugeRow{"MqttTemperature", {0, "sim", 95'822.12, 1e70, 13.53}, Written::kMqttPayload},
        HugeRow{"CsvLargestOfAll", {0, "sim", kLargest, -kLargest, kNaN}, Written::kCsv},
        HugeRow{"JsonLargestOfAll", {0, "sim", kLargest, -kLargest, kNaN}, Written::kJsonLines},
        HugeRow{"InfluxLargestOfAll", {0, "sim", kLargest, -kLargest, kNaN}, Written::kInflux},
        HugeRow{"MqttLargestOfAll", {0, "sim", kLargest, -kLargest, kNaN}, Written::kMqttPayload},
        HugeRow{"CsvJustTooLongForSixtyFourBytes", {0, "sim", 1e60, -1e59, 1e61}, Written::kCsv}),
    [](const testing::TestParamInfo<HugeRow>& row) { return std::string(row.param.name); });

struct HoldsRow {
  const char* name;
  double celsius;
  bool held;
};
std::ostream& operator<<(std::ostream& os, const HoldsRow& row) {
  return os << row.name;
}

class RecordTemperatures : public testing::TestWithParam<HoldsRow> {};

TEST_P(RecordTemperatures, AreFiniteAndWithinAMillionDegrees) {
  EXPECT_EQ(RecordHoldsTemperature(GetParam().celsius), GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RecordTemperatures,
    testing::Values(HoldsRow{"Room", 21.0, true}, HoldsRow{"Cold", -273.15, true},
                    HoldsRow{"AMillion", 1e6, true}, HoldsRow{"MinusAMillion", -1e6, true},
                    HoldsRow{"JustAboveAMillion", 1'000'000.0001, false},
                    HoldsRow{"JustBelowMinusAMillion", -1'000'000.0001, false},
                    HoldsRow{"Huge", 8.7e68, false},
                    HoldsRow{"Infinite", std::numeric_limits<double>::infinity(), false},
                    HoldsRow{"NotANumber", kNaN, false}),
    [](const testing::TestParamInfo<HoldsRow>& row) { return std::string(row.param.name); });

// The device tag of the line protocol as InfluxDB (1.x) and VictoriaMetrics both read it back:
// a comma, an equals sign and a space are escaped; any other backslash is written as it is, unless
// it stands before one of those, before another backslash or at the end, where the two servers
// read it differently (or InfluxDB not at all), and it is left out.
struct TagRow {
  const char* name;
  const char* device;
  const char* tag;
};
std::ostream& operator<<(std::ostream& os, const TagRow& row) {
  return os << row.name;
}

class InfluxTags : public testing::TestWithParam<TagRow> {};

TEST_P(InfluxTags, AreReadBackTheSameByEveryServer) {
  RecordSample sample = Steady();
  sample.device = GetParam().device;
  const std::string line = FormatSample(sample, RecordFormat::kInflux);
  const std::string head = "vintrel,device=";
  const std::string tail = " temperature_c=21.0003,charge_us=95831.25,uncertainty_us=6.10 ";
  ASSERT_TRUE(line.starts_with(head)) << line;
  const std::size_t end = line.find(tail);
  ASSERT_NE(end, std::string::npos) << line;
  EXPECT_EQ(line.substr(head.size(), end - head.size()), GetParam().tag);
}

INSTANTIATE_TEST_SUITE_P(Rows, InfluxTags,
                         testing::Values(TagRow{"Path", "/dev/ttyUSB0", "/dev/ttyUSB0"},
                                         TagRow{"Comma", "sim:21,steady", "sim:21\\,steady"},
                                         TagRow{"SpaceAndEquals", "my probe=1", "my\\ probe\\=1"},
                                         TagRow{"LineBreaksAsSpaces", "a\nb\rc", "a\\ b\\ c"},
                                         TagRow{"Backslash", "x\\y", "x\\y"},
                                         TagRow{"BackslashesApart", "C:\\dev\\tty", "C:\\dev\\tty"},
                                         TagRow{"TrailingBackslash", "x\\", "x"},
                                         TagRow{"TrailingBackslashes", "x\\\\", "x"},
                                         TagRow{"TwoBackslashes", "a\\\\b", "a\\b"},
                                         TagRow{"BackslashBeforeAComma", "x\\,y", "x\\,y"},
                                         TagRow{"BackslashBeforeASpace", "x\\ y", "x\\ y"},
                                         TagRow{"BackslashBeforeEquals", "x\\=y", "x\\=y"}),
                         [](const testing::TestParamInfo<TagRow>& row) {
                           return std::string(row.param.name);
                         });

struct TimeRow {
  std::int64_t milliseconds;
  const char* text;
};
std::ostream& operator<<(std::ostream& os, const TimeRow& row) {
  return os << row.text;
}

class Times : public testing::TestWithParam<TimeRow> {};

TEST_P(Times, AreIso8601InUtc) {
  EXPECT_EQ(Iso8601Utc(GetParam().milliseconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Rows, Times,
                         testing::Values(TimeRow{0, "1970-01-01T00:00:00.000Z"},
                                         TimeRow{951'782'400'000, "2000-02-29T00:00:00.000Z"},
                                         TimeRow{1'709'251'199'999, "2024-02-29T23:59:59.999Z"},
                                         TimeRow{4'102'444'800'001, "2100-01-01T00:00:00.001Z"},
                                         TimeRow{-1, "1969-12-31T23:59:59.999Z"}));

// The global locale's comma never reaches a record.
TEST(RecordNumbers, UseAPointUnderACommaLocale) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  }
  const std::string line = FormatSample(Steady(), RecordFormat::kCsv);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(line, "2026-12-16T07:24:01.123Z,\"sim:21,steady\",95831.25,21.0003,6.10\n");
}

// A sink that fails with ENOSPC while `full`, and keeps what it was given.
struct Disk {
  bool full = false;
  std::vector<std::string> lines;
  int Append(const std::string& line) {
    if (full) {
      return ENOSPC;
    }
    lines.push_back(line);
    return 0;
  }
};

RecordWriter WriterOn(Disk& disk, std::size_t limit) {
  return RecordWriter(
      "greenhouse.csv", [&disk](const std::string& l) { return disk.Append(l); }, limit);
}

TEST(RecordWriter, KeepsLinesWhileWritesFailAndWritesThemInOrderOnceItWorks) {
  Disk disk;
  RecordWriter writer = WriterOn(disk, 100);
  EXPECT_EQ(writer.Add("1\n"), "");
  disk.full = true;
  EXPECT_EQ(writer.Add("2\n"),
            "Cannot write to greenhouse.csv: No space left on device. The readings are kept (a day "
            "of them at most) and written once it works again");
  EXPECT_EQ(writer.Add("3\n"), "") << "the failure is told once";
  EXPECT_EQ(writer.Add("4\n"), "");
  EXPECT_EQ(writer.Waiting(), 3u);
  disk.full = false;
  EXPECT_EQ(writer.Add("5\n"),
            "Writing to greenhouse.csv works again: 3 readings were written late");
  EXPECT_EQ(disk.lines, (std::vector<std::string>{"1\n", "2\n", "3\n", "4\n", "5\n"}));
  EXPECT_EQ(writer.Waiting(), 0u);
  EXPECT_EQ(writer.Add("6\n"), "") << "the recovery is told once";
  disk.full = true;
  EXPECT_NE(writer.Add("7\n"), "") << "a new spell of failure is told again";
}

TEST(RecordWriter, DropsTheOldestBeyondItsBoundAndSaysHowMany) {
  Disk disk;
  RecordWriter writer = WriterOn(disk, 3);
  disk.full = true;
  for (int i = 1; i <= 7; ++i) {
    writer.Add(std::to_string(i) + "\n");
  }
  EXPECT_EQ(writer.Waiting(), 3u);
  disk.full = false;
  EXPECT_EQ(writer.Add("8\n"),
            "Writing to greenhouse.csv works again: 3 readings were written late, and 4 of the "
            "oldest were dropped");
  EXPECT_EQ(disk.lines, (std::vector<std::string>{"5\n", "6\n", "7\n", "8\n"}));
}

// The end of a run writes what waits; a reopened record writes its predecessor's backlog first,
// with the spell of failure carried over, so the recovery is told once and nothing twice.
TEST(RecordWriter, FlushesAtTheEndAndHandsItsBacklogToAWriterOpenedAnew) {
  Disk old;
  Disk fresh;
  RecordWriter before = WriterOn(old, 100);
  EXPECT_EQ(before.Flush(), "") << "nothing waits";
  old.full = true;
  before.Add("1\n");
  before.Add("2\n");
  RecordWriter after = WriterOn(fresh, 100);
  after.TakeOver(before);
  EXPECT_EQ(before.Waiting(), 0u);
  EXPECT_EQ(after.Waiting(), 2u);
  EXPECT_EQ(after.Flush(), "Writing to greenhouse.csv works again: 2 readings were written late");
  EXPECT_EQ(fresh.lines, (std::vector<std::string>{"1\n", "2\n"}));
  EXPECT_TRUE(old.lines.empty());
  EXPECT_EQ(after.Add("3\n"), "");
  old.full = false;
  EXPECT_EQ(before.Flush(), "") << "the old writer kept nothing to write twice";
  EXPECT_TRUE(old.lines.empty());
}

// What the end of a run says when writes still fail: the waiting lines and those dropped in
// this spell of failure, with the last reason; nothing once writing works again. A write given up
// at a stop (ECANCELED) is no failure to tell while the run goes on.
TEST(RecordWriter, CountsTheLinesNeverWrittenForTheEndOfARun) {
  Disk disk;
  RecordWriter writer = WriterOn(disk, 3);
  disk.full = true;
  for (int i = 1; i <= 5; ++i) {
    writer.Add(std::to_string(i) + "\n");
  }
  EXPECT_EQ(writer.Flush(), "");
  EXPECT_EQ(writer.Unwritten(), 5u);
  EXPECT_EQ(writer.UnwrittenMessage(),
            "5 readings were not written to greenhouse.csv: No space left on device");
  disk.full = false;
  writer.Flush();
  EXPECT_EQ(writer.Unwritten(), 0u);

  int result = ECANCELED;
  RecordWriter stopped(
      "the standard output", [&result](const std::string&) { return result; }, 100);
  EXPECT_EQ(stopped.Add("1\n"), "");
  EXPECT_EQ(stopped.Flush(), "");
  EXPECT_EQ(stopped.UnwrittenMessage(),
            "1 readings were not written to the standard output: it took nothing more before the "
            "stop");
}

std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(OpenRecord, WritesTheCsvHeaderOnceAndAppendsAfterIt) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  {
    Result<std::unique_ptr<RecordWriter>> opened = OpenRecord(path, RecordFormat::kCsv);
    ASSERT_TRUE(opened.Ok()) << opened.Message();
    (*opened)->Add(FormatSample(Steady(), RecordFormat::kCsv));
  }
  {
    Result<std::unique_ptr<RecordWriter>> again = OpenRecord(path, RecordFormat::kCsv);
    ASSERT_TRUE(again.Ok()) << again.Message();
    (*again)->Add(FormatSample(Steady(), RecordFormat::kCsv));
  }
  const std::string line = FormatSample(Steady(), RecordFormat::kCsv);
  EXPECT_EQ(Read(path), std::string(kCsvHeader) + "\n" + line + line);
}

TEST(OpenRecord, WritesTheHeaderIntoAnEmptyFile) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/empty.csv";
  std::ofstream(path).close();
  ASSERT_TRUE(OpenRecord(path, RecordFormat::kCsv).Ok());
  EXPECT_EQ(Read(path), std::string(kCsvHeader) + "\n");
}

struct RefusedRow {
  const char* name;
  const char* content;
  RecordFormat format;
};
std::ostream& operator<<(std::ostream& os, const RefusedRow& row) {
  return os << row.name;
}

class RefusedFile : public testing::TestWithParam<RefusedRow> {};

// Formats are never mixed: a file that holds anything else is refused and left as it was.
TEST_P(RefusedFile, IsLeftAsItWas) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/other";
  std::ofstream(path) << GetParam().content;
  const Result<std::unique_ptr<RecordWriter>> opened = OpenRecord(path, GetParam().format);
  EXPECT_FALSE(opened.Ok());
  EXPECT_NE(opened.Message().find(path + " holds something other than a"), std::string::npos)
      << opened.Message();
  EXPECT_EQ(Read(path), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedFile,
    testing::Values(RefusedRow{"AnotherHeader", "time,temp\n1,2\n", RecordFormat::kCsv},
                    RefusedRow{"JsonForCsv", "{\"time\":1}\n", RecordFormat::kCsv},
                    RefusedRow{"CsvForJson", "time,device,charge_us,temperature_c,uncertainty_us\n",
                               RecordFormat::kJsonLines},
                    RefusedRow{"CsvForInflux",
                               "time,device,charge_us,temperature_c,uncertainty_us\n",
                               RecordFormat::kInflux},
                    RefusedRow{"AnEmptyFirstLine", "\n", RecordFormat::kCsv}),
    [](const testing::TestParamInfo<RefusedRow>& row) { return std::string(row.param.name); });

TEST(OpenRecord, SaysWhyAFileCannotBeOpened) {
  EXPECT_EQ(OpenRecord("/nonexistent/vintrel/readings.csv", RecordFormat::kCsv).Message(),
            "Cannot open the record /nonexistent/vintrel/readings.csv: No such file or directory");
  TemporaryDirectory directory;
  EXPECT_EQ(OpenRecord(directory.Path(), RecordFormat::kCsv).Message(),
            "Cannot open the record " + directory.Path() + ": Is a directory");
}

// RLIMIT_FSIZE for this process while it lives, with SIGXFSZ ignored: a write that would pass
// the limit falls short at it, and one that begins at it fails with EFBIG, as a full disk's do.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    savedAction_ = signal(SIGXFSZ, SIG_IGN);
    Set(bytes);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, savedAction_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  void Set(rlim_t bytes) {
    const rlimit limit{bytes, saved_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0) << std::strerror(errno);
  }
  void Lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
  sighandler_t savedAction_ = SIG_DFL;
};

// A file whose end may not be cut off: the append-only attribute (chattr +a), which lets a
// write with O_APPEND through and makes ftruncate fail with EPERM. Setting it needs root and a
// file system that has it; Error() says why not. The attribute is cleared again at the end, so
// the file can be removed.
class AppendOnly {
 public:
  explicit AppendOnly(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    error_ = fd_ < 0 ? errno : Change(true);
  }
  ~AppendOnly() {
    if (fd_ >= 0) {
      Change(false);
      close(fd_);
    }
  }
  AppendOnly(const AppendOnly&) = delete;
  AppendOnly& operator=(const AppendOnly&) = delete;

  int Error() const { return error_; }
  void Clear() { EXPECT_EQ(Change(false), 0); }

 private:
  int Change(bool on) {
    int flags = 0;
    if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      return errno;
    }
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    return ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
  }
  int fd_;
  int error_ = 0;
};

const char kFileTooLarge[] =
    ": File too large. The readings are kept (a day of them at most) and written once it works "
    "again";

// A file that takes no more (here its size limit) fails each write: told once, the readings
// wait, and a new record whose header cannot be written is refused.
TEST(OpenRecord, AFullFileIsToldOnceAndTheReadingsWait) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.jsonl";
  Result<std::unique_ptr<RecordWriter>> opened = OpenRecord(path, RecordFormat::kJsonLines);
  ASSERT_TRUE(opened.Ok()) << opened.Message();
  {
    const FileSizeLimit limit(0);
    EXPECT_EQ((*opened)->Add(FormatSample(Steady(), RecordFormat::kJsonLines)),
              "Cannot write to " + path + kFileTooLarge);
    EXPECT_EQ((*opened)->Add(FormatSample(Steady(), RecordFormat::kJsonLines)), "");
    EXPECT_EQ((*opened)->Waiting(), 2u);
    const std::string csv = directory.Path() + "/new.csv";
    EXPECT_EQ(OpenRecord(csv, RecordFormat::kCsv).Message(),
              "Cannot write to " + csv + ": File too large");
  }
  EXPECT_EQ(Read(path), "");
}

// A line that the file takes only in part is cut back to where it began. When even the cut-back
// fails, the part stays in the file: the line waits, and each later attempt cuts first, so no
// line is ever written after a part of one; once the cut works, the lines follow whole.
TEST(OpenRecord, APartOfALineThatCannotBeCutOffIsCutBeforeTheNextWrite) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.jsonl";
  Result<std::unique_ptr<RecordWriter>> opened = OpenRecord(path, RecordFormat::kJsonLines);
  ASSERT_TRUE(opened.Ok()) << opened.Message();
  RecordWriter& writer = **opened;
  RecordSample sample = Steady();
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    lines.push_back(FormatSample(sample, RecordFormat::kJsonLines));
    sample.unixMilliseconds += 1000;
  }
  EXPECT_EQ(writer.Add(lines[0]), "");
  AppendOnly appendOnly(path);
  if (appendOnly.Error() != 0) {
    GTEST_SKIP() << "cannot make " << path << " append-only: " << std::strerror(appendOnly.Error());
  }
  FileSizeLimit limit(lines[0].size() + 10);
  EXPECT_EQ(writer.Add(lines[1]),
            "Cannot write to " + path +
                ": No space left on device. The readings are kept (a day of them at most) and "
                "written once it works again");
  EXPECT_EQ(Read(path), lines[0] + lines[1].substr(0, 10)) << "the kernel took ten bytes";
  limit.Lift();
  EXPECT_EQ(writer.Add(lines[2]), "");
  EXPECT_EQ(writer.Waiting(), 2u);
  EXPECT_EQ(Read(path), lines[0] + lines[1].substr(0, 10))
      << "nothing may follow the part while it cannot be cut off";
  appendOnly.Clear();
  EXPECT_EQ(writer.Add(lines[3]),
            "Writing to " + path + " works again: 2 readings were written late");
  EXPECT_EQ(Read(path), lines[0] + lines[1] + lines[2] + lines[3]);
}

// A record whose last line has no break (a part of a line that could not be cut off before the
// program ended, or a header typed without one) gets one before the first sample, which is
// therefore never glued to it.
TEST(OpenRecord, EndsALastLineWithoutItsBreakBeforeTheFirstSample) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  std::ofstream(path) << kCsvHeader;
  Result<std::unique_ptr<RecordWriter>> opened = OpenRecord(path, RecordFormat::kCsv);
  ASSERT_TRUE(opened.Ok()) << opened.Message();
  const std::string line = FormatSample(Steady(), RecordFormat::kCsv);
  EXPECT_EQ((*opened)->Add(line), "");
  EXPECT_EQ((*opened)->Add(line), "");
  EXPECT_EQ(Read(path), std::string(kCsvHeader) + "\n" + line + line);
}

struct NoFileRow {
  const char* name;
  std::function<std::string(const std::string& directory)> make;  // makes it; gives its path
  const char* why;                                                // what the refusal says
};
std::ostream& operator<<(std::ostream& os, const NoFileRow& row) {
  return os << row.name;
}

class NoRegularFile : public testing::TestWithParam<NoFileRow> {};

// Only a regular file is a record, and a symbolic link is never followed: one placed by another
// user could make a root run write where that user may not. Nothing is made or written.
TEST_P(NoRegularFile, IsRefusedAndNothingIsWritten) {
  TemporaryDirectory directory;
  const std::string path = GetParam().make(directory.Path());
  // A FIFO with a reader, so that a write-only open of it would not block.
  const int reader =
      std::filesystem::is_fifo(path) ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  const Result<std::unique_ptr<RecordWriter>> opened = OpenRecord(path, RecordFormat::kCsv);
  char byte = 0;
  const ssize_t read = reader >= 0 ? ::read(reader, &byte, 1) : -1;
  if (reader >= 0) {
    close(reader);
  }
  EXPECT_FALSE(opened.Ok());
  EXPECT_EQ(opened.Message(), "Cannot open the record " + path + ": " + GetParam().why);
  EXPECT_FALSE(std::filesystem::exists(directory.Path() + "/target.csv"))
      << "the link's target was made";
  EXPECT_EQ(Read(directory.Path() + "/record.csv"), std::string(kCsvHeader) + "\n");
  EXPECT_LE(read, 0) << "something was written into the FIFO";
}

// Each directory holds a record, record.csv, that a link may point to.
std::string WithRecord(const std::string& directory) {
  std::ofstream(directory + "/record.csv") << kCsvHeader << "\n";
  return directory;
}

const char kLink[] =
    "it is a symbolic link, and a record is never opened through one; name the "
    "file itself";
const char kNotRegular[] = "it is no regular file (a FIFO, a device or a socket); name a file";

INSTANTIATE_TEST_SUITE_P(
    Rows, NoRegularFile,
    testing::Values(NoFileRow{"ALinkToAFileNotYetMade",
                              [](const std::string& d) {
                                const std::string link = WithRecord(d) + "/link.csv";
                                std::filesystem::create_symlink(d + "/target.csv", link);
                                return link;
                              },
                              kLink},
                    NoFileRow{"ALinkToARecord",
                              [](const std::string& d) {
                                const std::string link = WithRecord(d) + "/link.csv";
                                std::filesystem::create_symlink(d + "/record.csv", link);
                                return link;
                              },
                              kLink},
                    NoFileRow{"AFifo",
                              [](const std::string& d) {
                                const std::string fifo = WithRecord(d) + "/fifo.csv";
                                EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
                                return fifo;
                              },
                              kNotRegular},
                    NoFileRow{"ADevice",
                              [](const std::string& d) {
                                WithRecord(d);
                                return std::string("/dev/null");
                              },
                              kNotRegular},
                    NoFileRow{"ADirectory",
                              [](const std::string& d) { return WithRecord(d) + "/."; },
                              "Is a directory"}),
    [](const testing::TestParamInfo<NoFileRow>& row) { return std::string(row.param.name); });

// ---- Appending to a record of either layout ----

const std::string kOldHeader = std::string(kCsvHeader) + "\n";
const std::string kProbeHeader = std::string(kCsvProbeHeader) + "\n";
const std::string kEarlier = "1970-01-01T00:00:00.000Z,sim,1.00,20.0000,2.00";

// The two samples a run writes: of one probe (its device's), or of two named ones.
std::vector<RecordSample> RunSamples(RecordProbes probes) {
  if (probes == RecordProbes::kUnnamed) {
    return {{1000, "sim", 1.0, 21.0, 2.0}, {2000, "sim", 1.0, 22.0, 2.0}};
  }
  return {{1000, "sim", 1.0, 21.0, 2.0, "left"}, {1000, "sim:30", 1.0, 30.0, 2.0, "right"}};
}

const std::string kOneProbeLines =
    "1970-01-01T00:00:01.000Z,sim,1.00,21.0000,2.00\n"
    "1970-01-01T00:00:02.000Z,sim,1.00,22.0000,2.00\n";
const std::string kOneProbeLinesWithTheColumn =
    "1970-01-01T00:00:01.000Z,sim,1.00,21.0000,2.00,\n"
    "1970-01-01T00:00:02.000Z,sim,1.00,22.0000,2.00,\n";
const std::string kNamedLines =
    "1970-01-01T00:00:01.000Z,sim,1.00,21.0000,2.00,left\n"
    "1970-01-01T00:00:01.000Z,sim:30,1.00,30.0000,2.00,right\n";

struct AppendRow {
  const char* name;
  std::optional<std::string> before;  // the file's text; nullopt: there is no file
  RecordProbes probes;
  std::optional<std::string> after;  // the file once the run wrote; nullopt: refused
};
std::ostream& operator<<(std::ostream& os, const AppendRow& row) {
  return os << row.name;
}

class Appending : public testing::TestWithParam<AppendRow> {};

// A record is never rewritten: a run of one probe writes today's header into a new file and
// appends to a record of either layout in that layout; a run of several named probes writes the
// probe header into a new file, appends to a record with the column, and is refused one without
// it, which stays as it was. What was written reads back with the probes.
TEST_P(Appending, KeepsTheLayoutOfTheRecordOrRefusesIt) {
  const AppendRow& row = GetParam();
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  if (row.before) {
    std::ofstream(path, std::ios::binary) << *row.before;
  }
  Result<std::unique_ptr<SampleOutput>> output =
      SampleOutput::Open(path, RecordFormat::kCsv, row.probes);
  if (!row.after) {
    ASSERT_FALSE(output.Ok());
    EXPECT_EQ(output.Message(),
              path +
                  " is a record without a probe column (its header is "
                  "\"time,device,charge_us,temperature_c,uncertainty_us\"), so it cannot take the "
                  "readings of several named probes; name a new file for them, and this one "
                  "stays as it is");
    EXPECT_EQ(Read(path), *row.before);
    return;
  }
  ASSERT_TRUE(output.Ok()) << output.Message();
  const std::vector<RecordSample> samples = RunSamples(row.probes);
  for (const RecordSample& sample : samples) {
    EXPECT_EQ((*output)->Write(sample), "");
  }
  EXPECT_EQ(Read(path), *row.after);
  const RecordFile read = ReadRecordFile(path);
  ASSERT_TRUE(read.read) << read.fault;
  ASSERT_GE(read.samples.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const RecordSample& back = read.samples[read.samples.size() - samples.size() + i];
    EXPECT_EQ(back.device, samples[i].device);
    EXPECT_EQ(back.probe, samples[i].probe);
    EXPECT_EQ(back.temperatureCelsius, samples[i].temperatureCelsius);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Appending,
    testing::Values(
        AppendRow{"NewFileOneProbe", std::nullopt, RecordProbes::kUnnamed,
                  kOldHeader + kOneProbeLines},
        AppendRow{"NewFileSeveralProbes", std::nullopt, RecordProbes::kNamed,
                  kProbeHeader + kNamedLines},
        AppendRow{"EmptyFileOneProbe", "", RecordProbes::kUnnamed, kOldHeader + kOneProbeLines},
        AppendRow{"EmptyFileSeveralProbes", "", RecordProbes::kNamed, kProbeHeader + kNamedLines},
        AppendRow{"OldHeaderOneProbe", kOldHeader + kEarlier + "\n", RecordProbes::kUnnamed,
                  kOldHeader + kEarlier + "\n" + kOneProbeLines},
        AppendRow{"OldHeaderSeveralProbesRefused", kOldHeader + kEarlier + "\n",
                  RecordProbes::kNamed, std::nullopt},
        AppendRow{"OldHeaderOnlySeveralProbesRefused", kOldHeader, RecordProbes::kNamed,
                  std::nullopt},
        AppendRow{"ProbeHeaderOneProbe", kProbeHeader + kEarlier + ",left\n",
                  RecordProbes::kUnnamed,
                  kProbeHeader + kEarlier + ",left\n" + kOneProbeLinesWithTheColumn},
        AppendRow{"ProbeHeaderSeveralProbes", kProbeHeader + kEarlier + ",left\n",
                  RecordProbes::kNamed, kProbeHeader + kEarlier + ",left\n" + kNamedLines}),
    [](const testing::TestParamInfo<AppendRow>& row) { return std::string(row.param.name); });

// A probe's name with every character that one of the formats escapes is read back as it is: from
// a CSV record's line by the record's own reader (the chart's), from a JSON line by Python's json.
TEST(RecordFormats, CarryANameThatReadsBackAsItIs) {
  const RecordSample sample(1'797'405'841'123, "/dev/ttyUSB0", 95'831.25, 21.0003, 6.1,
                            kNameToEscape);
  std::string csv = FormatSample(sample, RecordFormat::kCsv);
  csv.pop_back();
  RecordSample read;
  ASSERT_TRUE(ParseCsvSample(csv, CsvLayout::kWithProbe, read)) << csv;
  EXPECT_EQ(read.probe, kNameToEscape);
  EXPECT_EQ(read.device, sample.device);
  EXPECT_EQ(JsonValueByPython(FormatSample(sample, RecordFormat::kJsonLines), "d['probe']"),
            kNameToEscape);
  EXPECT_EQ(FormatSample(sample, RecordFormat::kInflux),
            "vintrel,device=/dev/ttyUSB0,probe=Gew\xC3\xA4"
            "chshaus\\ S\xC3\xBC"
            "d\\,\\ \"Nord\"\\ "
            "C:\\Temp\\ x\\=1\\ <b>&amp;</b> temperature_c=21.0003,charge_us=95831.25,"
            "uncertainty_us=6.10 1797405841123000000\n");
}

struct KindRow {
  const char* name;
  RecordFormat format;
  bool namedRecord;  // whether the record's first reading names its probe
  RecordProbes run;
  bool taken;
};
std::ostream& operator<<(std::ostream& os, const KindRow& row) {
  return os << row.name;
}

class RecordKinds : public testing::TestWithParam<KindRow> {};

// A record is of one kind in every format: one that a run of one probe began refuses a run of
// named probes, in JSON lines and the line protocol as in CSV, though their lines could each carry
// a name; a record of named probes takes a run of one probe in every format, as CSV does (its
// probe field empty). What is refused is left as it was.
TEST_P(RecordKinds, AreTheSameForEveryFormat) {
  const KindRow& row = GetParam();
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings";
  const std::string first = FormatSample(
      RecordSample(1'000, "sim:a\",\"probe\":x", 1.0, 20.0, 2.0, row.namedRecord ? "left" : ""),
      row.format);
  const std::string header =
      row.format == RecordFormat::kCsv ? (row.namedRecord ? kProbeHeader : kOldHeader) : "";
  std::ofstream(path) << header << first;
  EXPECT_EQ(RecordLayoutOf(row.format == RecordFormat::kCsv ? header.substr(0, header.size() - 1)
                                                            : first.substr(0, first.size() - 1),
                           row.format),
            row.namedRecord ? CsvLayout::kWithProbe : CsvLayout::kWithoutProbe);
  Result<std::unique_ptr<SampleOutput>> output = SampleOutput::Open(path, row.format, row.run);
  ASSERT_EQ(output.Ok(), row.taken) << output.Message();
  if (!row.taken) {
    EXPECT_NE(output.Message().find("name a new file for them"), std::string::npos)
        << output.Message();
    EXPECT_EQ(Read(path), header + first);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RecordKinds,
    testing::Values(
        KindRow{"CsvOfOneProbeRefusesNamed", RecordFormat::kCsv, false, RecordProbes::kNamed,
                false},
        KindRow{"JsonOfOneProbeRefusesNamed", RecordFormat::kJsonLines, false, RecordProbes::kNamed,
                false},
        KindRow{"InfluxOfOneProbeRefusesNamed", RecordFormat::kInflux, false, RecordProbes::kNamed,
                false},
        KindRow{"CsvOfNamedTakesOne", RecordFormat::kCsv, true, RecordProbes::kUnnamed, true},
        KindRow{"JsonOfNamedTakesOne", RecordFormat::kJsonLines, true, RecordProbes::kUnnamed,
                true},
        KindRow{"InfluxOfNamedTakesOne", RecordFormat::kInflux, true, RecordProbes::kUnnamed, true},
        KindRow{"JsonOfNamedTakesNamed", RecordFormat::kJsonLines, true, RecordProbes::kNamed,
                true},
        KindRow{"InfluxOfNamedTakesNamed", RecordFormat::kInflux, true, RecordProbes::kNamed,
                true}),
    [](const testing::TestParamInfo<KindRow>& row) { return std::string(row.param.name); });

// A rotated record is opened anew in the layout the run writes, whatever a run of its kind would
// choose for a new file; a record of the other layout put in its place is refused, and the run
// goes on in the file it had.
TEST(SampleOutput, AReopenedRecordKeepsTheLayoutOfTheRun) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  const std::string rotated = directory.Path() + "/readings.csv.1";
  std::ofstream(path) << kProbeHeader;
  Result<std::unique_ptr<SampleOutput>> output =
      SampleOutput::Open(path, RecordFormat::kCsv, RecordProbes::kUnnamed);
  ASSERT_TRUE(output.Ok()) << output.Message();
  const std::vector<RecordSample> samples = RunSamples(RecordProbes::kUnnamed);
  EXPECT_EQ((*output)->Write(samples[0]), "");
  std::filesystem::rename(path, rotated);
  EXPECT_EQ((*output)->Reopen(), "");
  EXPECT_EQ((*output)->Write(samples[1]), "");
  const std::string first = "1970-01-01T00:00:01.000Z,sim,1.00,21.0000,2.00,\n";
  const std::string second = "1970-01-01T00:00:02.000Z,sim,1.00,22.0000,2.00,\n";
  EXPECT_EQ(Read(rotated), kProbeHeader + first);
  EXPECT_EQ(Read(path), kProbeHeader + second);

  std::filesystem::rename(path, rotated);
  std::ofstream(path) << kOldHeader;
  EXPECT_EQ((*output)->Reopen(),
            path +
                " is a record without a probe column (its header is "
                "\"time,device,charge_us,temperature_c,uncertainty_us\"), so it cannot take the "
                "readings of several named probes; name a new file for them, and this one stays "
                "as it is; going on with the file as it was opened");
  EXPECT_EQ((*output)->Write(samples[0]), "");
  EXPECT_EQ(Read(path), kOldHeader);
  EXPECT_EQ(Read(rotated), kProbeHeader + second + first);
}

// OpenRecord's lines are the caller's, of the layout without the probe column: a record with the
// column is refused rather than given lines of five fields.
TEST(OpenRecord, RefusesARecordWithTheProbeColumn) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  std::ofstream(path) << kProbeHeader;
  EXPECT_EQ(OpenRecord(path, RecordFormat::kCsv).Message(),
            path +
                " is a record with a probe column (its header is "
                "\"time,device,charge_us,temperature_c,uncertainty_us,probe\"), and these readings "
                "are written without one; name a new file for them, and this one stays as it is");
  EXPECT_EQ(Read(path), kProbeHeader);
  EXPECT_TRUE(OpenRecord(path, RecordFormat::kJsonLines).Message().find("holds something other") !=
              std::string::npos)
      << "a CSV record of either layout is no JSON lines record";
}

// A run's record read back refuses a line whose probe field is no name, and says which.
TEST(RecordFile, NamesALineWhoseProbeIsNoName) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  std::ofstream(path) << kProbeHeader << kEarlier << ",left\n" << kEarlier << ",bed\t2\n";
  const RecordFile read = ReadRecordFile(path);
  EXPECT_FALSE(read.read);
  EXPECT_EQ(read.fault, "line 3 of the record is not a sample: " + kEarlier + ",bed\t2");
}

}  // namespace
