// The trend's store and its reduction to pixel columns, and a record file read back and followed
// while it grows: all without Qt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "record/RecordReader.h"
#include "record/RecordSample.h"
#include "rtl/PointDecimal.h"
#include "rtl/Result.h"
#include "tests/PtyFixture.h"
#include "trend/TrendStore.h"
#include "trend/TrendTicks.h"

namespace {

constexpr std::int64_t kStart = 1'797'400'000'000;  // 2026-12-16, in ms

TrendStore EverySecond(int count, float (*temperature)(int)) {
  TrendStore store;
  for (int i = 0; i < count; ++i) {
    store.Add({kStart + i * 1000LL, temperature(i)});
  }
  return store;
}

TEST(TrendStore, KeepsSamplesInOrderAndThirtyDaysBehindTheNewest) {
  TrendStore store;
  store.Add({kStart + 2000, 2.0F});
  store.Add({kStart, 0.0F});
  store.Add({kStart + 1000, 1.0F});
  ASSERT_EQ(store.Size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(store.At(i).unixMilliseconds, kStart + static_cast<std::int64_t>(i) * 1000);
  }
  store.Add({kStart + kTrendKeptMilliseconds + 1500, 9.0F});
  EXPECT_EQ(store.Size(), 2u) << "the samples older than 30 days before the newest left";
  EXPECT_EQ(store.Oldest().unixMilliseconds, kStart + 2000);
  EXPECT_LE(sizeof(TrendSample), 32u);
}

// More samples than columns: each column holds the least and greatest of its samples, a band.
TEST(ReduceToColumns, GivesABandWhereSamplesOutnumberThePixels) {
  const TrendStore store = EverySecond(86'400, [](int i) { return i % 2 == 0 ? 20.0F : 22.0F; });
  const std::vector<TrendColumn> columns =
      ReduceToColumns(store, kStart, kStart + 86'399'000, 800, 10'000);
  ASSERT_EQ(columns.size(), 800u);
  for (const TrendColumn& column : columns) {
    EXPECT_EQ(column.least, 20.0F);
    EXPECT_EQ(column.greatest, 22.0F);
    EXPECT_FALSE(column.gapBefore);
  }
}

// Fewer samples than columns: one column a sample, its own value; a long pause opens a gap.
TEST(ReduceToColumns, GivesEverySampleAndLeavesAGapOpen) {
  TrendStore store = EverySecond(10, [](int i) { return 20.0F + static_cast<float>(i); });
  store.Add({kStart + 60'000, 40.0F});
  const std::vector<TrendColumn> columns =
      ReduceToColumns(store, kStart, kStart + 60'000, 800, GapFor(store));
  ASSERT_EQ(columns.size(), 11u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(columns[i].least, 20.0F + static_cast<float>(i));
    EXPECT_EQ(columns[i].greatest, columns[i].least);
    EXPECT_FALSE(columns[i].gapBefore);
  }
  EXPECT_TRUE(columns[10].gapBefore) << "51 s between samples a second apart";
  EXPECT_EQ(GapFor(store), 10'000);
  EXPECT_TRUE(ReduceToColumns(store, kStart + 20'000, kStart + 30'000, 800, 10'000).empty());
}

TEST(ReduceToColumns, ASpanReadsOnlyItsSamples) {
  const TrendStore store = EverySecond(3'600, [](int i) { return static_cast<float>(i); });
  const auto [from, to] = SpanBounds(store, kTenMinutes, 0);
  EXPECT_EQ(to, kStart + 3'599'000);
  EXPECT_EQ(from, to - kTenMinutes);
  const TrendFigures figures = FiguresWithin(store, from, to);
  ASSERT_TRUE(figures.found);
  EXPECT_EQ(figures.latest, 3'599.0F);
  EXPECT_EQ(figures.least, 2'999.0F);
  EXPECT_EQ(figures.greatest, 3'599.0F);
  EXPECT_EQ(SpanBounds(store, kAllSpan, 0).first, kStart);
  const Result<std::int64_t> day = ParseSpan("1d");
  EXPECT_TRUE(day.Ok()) << day.Message();
  EXPECT_EQ(day.Ok() ? *day : 0, kOneDay);
  EXPECT_FALSE(ParseSpan("2h").Ok());
}

// The probes of one chart share its span: it ends at the newest sample of any, and the whole span
// begins at the oldest of any; an empty store moves neither end, and none gives the empty span.
TEST(SpanBounds, SeveralStoresShareOneSpan) {
  TrendStore early;
  early.Add({kStart, 20.0F});
  early.Add({kStart + 60'000, 20.5F});
  TrendStore late;
  late.Add({kStart + 30'000, 21.0F});
  late.Add({kStart + 900'000, 21.5F});
  const TrendStore empty;
  const std::vector<const TrendStore*> stores{&early, &empty, &late};
  EXPECT_EQ(SpanBounds(stores, kTenMinutes, 0),
            std::make_pair(kStart + 900'000 - kTenMinutes, kStart + 900'000));
  EXPECT_EQ(SpanBounds(stores, kAllSpan, 0), std::make_pair(kStart, kStart + 900'000));
  EXPECT_EQ(SpanBounds(std::vector<const TrendStore*>{&empty}, kOneHour, kStart),
            SpanBounds(empty, kOneHour, kStart));
  EXPECT_EQ(SpanBounds(std::vector<const TrendStore*>{&late}, kAllSpan, 0),
            SpanBounds(late, kAllSpan, 0));
}

// The figures of a redraw come from the columns it reduced the span to: the same as from the
// samples, for spans wider and narrower than the columns, with gaps, and for an empty span.
TEST(TrendFigures, FromTheColumnsAreThoseOfTheSamples) {
  TrendStore store;
  for (int i = 0; i < 5'000; ++i) {
    if (i % 1'000 < 900) {  // a gap of 100 s every 1,000
      store.Add({kStart + i * 1000LL, static_cast<float>(20.0 + std::sin(i / 50.0) + i % 7 * 0.1)});
    }
  }
  struct Span {
    std::int64_t from, to;
    int columns;
  };
  for (const Span span :
       {Span{kStart, kStart + 5'000'000, 700}, Span{kStart, kStart + 5'000'000, 3},
        Span{kStart + 950'000, kStart + 1'200'000, 2'000},
        Span{kStart + 905'000, kStart + 990'000, 100}}) {
    const std::vector<TrendColumn> columns =
        ReduceToColumns(store, span.from, span.to, span.columns, GapFor(store));
    const TrendFigures fromSamples = FiguresWithin(store, span.from, span.to);
    const TrendFigures fromColumns = FiguresWithin(store, span.from, span.to, columns);
    EXPECT_EQ(fromColumns.found, fromSamples.found) << span.from << " " << span.columns;
    EXPECT_EQ(fromColumns.latest, fromSamples.latest) << span.from << " " << span.columns;
    EXPECT_EQ(fromColumns.least, fromSamples.least) << span.from << " " << span.columns;
    EXPECT_EQ(fromColumns.greatest, fromSamples.greatest) << span.from << " " << span.columns;
  }
}

// ---- Ticks on round values and round times ----

struct ValueTickRow {
  const char* name;
  double least;
  double greatest;
  int most;
  double first;
  double step;
  int count;
  int decimals;
};
std::ostream& operator<<(std::ostream& os, const ValueTickRow& row) {
  return os << row.name << ": [" << row.least << ", " << row.greatest << "] at most " << row.most;
}

class ValueTicksTable : public testing::TestWithParam<ValueTickRow> {};

TEST_P(ValueTicksTable, FallOnOneTwoOrFiveTimesAPowerOfTen) {
  const ValueTickRow& row = GetParam();
  const ValueTicks ticks = RoundValueTicks(row.least, row.greatest, row.most);
  EXPECT_DOUBLE_EQ(ticks.first, row.first);
  EXPECT_DOUBLE_EQ(ticks.step, row.step);
  EXPECT_EQ(ticks.count, row.count);
  EXPECT_EQ(ticks.decimals, row.decimals);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ValueTicksTable,
    testing::Values(ValueTickRow{"Degrees", 16.3, 23.7, 10, 17.0, 1.0, 7, 0},
                    ValueTickRow{"WithTheAxisMargin", 15.56, 24.44, 10, 16.0, 1.0, 9, 0},
                    ValueTickRow{"FewerTicksTakeTwo", 15.56, 24.44, 6, 16.0, 2.0, 5, 0},
                    ValueTickRow{"Hundredths", 20.95, 21.05, 6, 20.96, 0.02, 5, 2},
                    ValueTickRow{"Tenths", 20.93, 21.41, 6, 21.0, 0.1, 5, 1},
                    ValueTickRow{"AcrossZero", -3.2, 4.1, 5, -2.0, 2.0, 4, 0},
                    ValueTickRow{"Hundreds", 0.0, 1000.0, 5, 0.0, 500.0, 3, 0},
                    ValueTickRow{"EndsOnTicks", 18.0, 24.0, 7, 18.0, 1.0, 7, 0}),
    [](const testing::TestParamInfo<ValueTickRow>& param) {
      return std::string(param.param.name);
    });

struct TimeTickRow {
  const char* name;
  const char* from;  // UTC
  const char* to;
  int most;
  int offsetMinutes;               // local time ahead of UTC
  std::vector<const char*> ticks;  // UTC
  TimeLabel label;
};
std::ostream& operator<<(std::ostream& os, const TimeTickRow& row) {
  return os << row.name << ": " << row.from << " to " << row.to << " at most " << row.most
            << ", UTC+" << row.offsetMinutes << " min";
}

class TimeTicksTable : public testing::TestWithParam<TimeTickRow> {};

TEST_P(TimeTicksTable, FallOnRoundTimesInLocalTime) {
  const TimeTickRow& row = GetParam();
  std::int64_t from = 0;
  std::int64_t to = 0;
  ASSERT_TRUE(ParseIso8601Utc(row.from, from));
  ASSERT_TRUE(ParseIso8601Utc(row.to, to));
  const TimeTicks ticks = RoundTimeTicks(from, to, row.most, row.offsetMinutes * 60'000LL);
  std::vector<std::string> shown;
  for (const std::int64_t at : ticks.at) {
    shown.push_back(Iso8601Utc(at));
  }
  EXPECT_EQ(shown, std::vector<std::string>(row.ticks.begin(), row.ticks.end()));
  EXPECT_EQ(ticks.label, row.label);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TimeTicksTable,
    testing::Values(TimeTickRow{"TenMinutesEveryTwo",
                                "2026-11-23T09:05:30.000Z",
                                "2026-11-23T09:15:30.000Z",
                                7,
                                0,
                                {"2026-11-23T09:06:00.000Z", "2026-11-23T09:08:00.000Z",
                                 "2026-11-23T09:10:00.000Z", "2026-11-23T09:12:00.000Z",
                                 "2026-11-23T09:14:00.000Z"},
                                TimeLabel::kMinutes},
                    TimeTickRow{"AnHourEveryTen",
                                "2026-11-23T22:59:13.000Z",
                                "2026-11-23T23:59:13.000Z",
                                7,
                                0,
                                {"2026-11-23T23:00:00.000Z", "2026-11-23T23:10:00.000Z",
                                 "2026-11-23T23:20:00.000Z", "2026-11-23T23:30:00.000Z",
                                 "2026-11-23T23:40:00.000Z", "2026-11-23T23:50:00.000Z"},
                                TimeLabel::kMinutes},
                    TimeTickRow{"HalfAMinuteInSeconds",
                                "2026-11-23T09:00:00.500Z",
                                "2026-11-23T09:00:30.500Z",
                                7,
                                0,
                                {"2026-11-23T09:00:05.000Z", "2026-11-23T09:00:10.000Z",
                                 "2026-11-23T09:00:15.000Z", "2026-11-23T09:00:20.000Z",
                                 "2026-11-23T09:00:25.000Z", "2026-11-23T09:00:30.000Z"},
                                TimeLabel::kSeconds},
                    TimeTickRow{"ADayEverySixHours",
                                "2026-11-22T11:59:00.000Z",
                                "2026-11-23T11:59:00.000Z",
                                7,
                                0,
                                {"2026-11-22T12:00:00.000Z", "2026-11-22T18:00:00.000Z",
                                 "2026-11-23T00:00:00.000Z", "2026-11-23T06:00:00.000Z"},
                                TimeLabel::kDayAndMinutes},
                    TimeTickRow{"LocalMidnightAnHourAhead",
                                "2026-11-22T11:59:00.000Z",
                                "2026-11-23T11:59:00.000Z",
                                7,
                                60,
                                {"2026-11-22T17:00:00.000Z", "2026-11-22T23:00:00.000Z",
                                 "2026-11-23T05:00:00.000Z", "2026-11-23T11:00:00.000Z"},
                                TimeLabel::kDayAndMinutes},
                    TimeTickRow{"FullHoursHalfAnHourAhead",
                                "2026-11-23T00:00:00.000Z",
                                "2026-11-23T04:00:00.000Z",
                                5,
                                330,
                                {"2026-11-23T00:30:00.000Z", "2026-11-23T01:30:00.000Z",
                                 "2026-11-23T02:30:00.000Z", "2026-11-23T03:30:00.000Z"},
                                TimeLabel::kMinutes},
                    TimeTickRow{"FifteenDaysEveryOther",
                                "2026-11-08T11:59:00.000Z",
                                "2026-11-23T11:59:00.000Z",
                                8,
                                0,
                                {"2026-11-09T00:00:00.000Z", "2026-11-11T00:00:00.000Z",
                                 "2026-11-13T00:00:00.000Z", "2026-11-15T00:00:00.000Z",
                                 "2026-11-17T00:00:00.000Z", "2026-11-19T00:00:00.000Z",
                                 "2026-11-21T00:00:00.000Z", "2026-11-23T00:00:00.000Z"},
                                TimeLabel::kDay},
                    TimeTickRow{"FifteenDaysOnMondays",
                                "2026-11-08T11:59:00.000Z",
                                "2026-11-23T11:59:00.000Z",
                                7,
                                0,
                                {"2026-11-09T00:00:00.000Z", "2026-11-16T00:00:00.000Z",
                                 "2026-11-23T00:00:00.000Z"},
                                TimeLabel::kDay}),
    [](const testing::TestParamInfo<TimeTickRow>& param) { return std::string(param.param.name); });

// ---- The record read back ----

struct TimeRow {
  const char* text;
  bool good;
};
std::ostream& operator<<(std::ostream& os, const TimeRow& row) {
  return os << row.text;
}

class RecordTimes : public testing::TestWithParam<TimeRow> {};

TEST_P(RecordTimes, ReadBackWhatTheRecordWrites) {
  std::int64_t milliseconds = 0;
  EXPECT_EQ(ParseIso8601Utc(GetParam().text, milliseconds), GetParam().good);
  if (GetParam().good) {
    EXPECT_EQ(Iso8601Utc(milliseconds), GetParam().text);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordTimes,
                         testing::Values(TimeRow{"2026-12-16T07:24:01.123Z", true},
                                         TimeRow{"1970-01-01T00:00:00.000Z", true},
                                         TimeRow{"1969-12-31T23:59:59.999Z", true},
                                         TimeRow{"2024-02-29T12:00:00.500Z", true},
                                         TimeRow{"2026-12-16T07:24:01.123", false},
                                         TimeRow{"2026-12-16 07:24:01.123Z", false},
                                         TimeRow{"2026-13-16T07:24:01.123Z", false},
                                         TimeRow{"2026-12-16T07:24:01.12Z", false},
                                         TimeRow{"", false}));

TEST(RecordLines, ReadBackWhatTheRecordWritesAndRefuseWhatItDoesNot) {
  const RecordSample written{kStart + 123, "sim:21,steady", 95'831.25, 21.0003, 6.1};
  RecordSample read;
  std::string line = FormatSample(written, RecordFormat::kCsv);
  line.pop_back();
  ASSERT_TRUE(ParseCsvSample(line, read)) << line;
  EXPECT_EQ(read.unixMilliseconds, written.unixMilliseconds);
  EXPECT_EQ(read.device, "sim:21,steady");
  EXPECT_DOUBLE_EQ(read.chargeMicroseconds, 95'831.25);
  EXPECT_DOUBLE_EQ(read.temperatureCelsius, 21.0003);
  ASSERT_TRUE(ParseCsvSample("2026-12-16T07:24:01.123Z,\"a \"\"b\"\"\",1.00,,2.00", read));
  EXPECT_EQ(read.device, "a \"b\"");
  EXPECT_TRUE(std::isnan(read.temperatureCelsius));
  for (const char* broken : {"2026-12-16T07:24:01.123Z,sim,95831.25,21.0003",
                             "2026-12-16T07:24:01.123Z,sim,95831.25,21,0003,6.10",
                             "2026-12-16T07:24:01.123Z,\"sim,95831.25,21.0003,6.10",
                             "yesterday,sim,95831.25,21.0003,6.10", kCsvHeader}) {
    EXPECT_FALSE(ParseCsvSample(broken, read)) << broken;
  }
}

// The chart's reading of a line takes the same lines and the same temperatures, to the bit, as
// the number parser of the rest of the program (a plain decimal is read on a shorter path).
TEST(RecordLines, APointReadsTheSameTemperatureAsTheNumberParser) {
  for (const char* number : {"21.0016",
                             "-0.0001",
                             "95823.49",
                             "0.1",
                             "0.3",
                             "123456789012345",
                             "1234567890.12345",
                             "12345678901234567",
                             "0.000000000000001",
                             "1e3",
                             "+2.5",
                             "1.",
                             ".5",
                             "007.50",
                             "-0",
                             "2.2250738585072014e-308",
                             "-",
                             "1..2",
                             "1-2",
                             " 1",
                             "inf",
                             "nan"}) {
    const std::string line = std::string("2026-12-16T07:24:01.123Z,sim,1.00,") + number + ",2.00";
    double expected = 0.0;
    const bool parsed = ParsePointDecimal(number, expected);
    RecordPoint point;
    ASSERT_EQ(ParseCsvPoint(line, point), parsed) << number;
    RecordSample sample;
    ASSERT_EQ(ParseCsvSample(line, sample), parsed) << number;
    if (parsed) {
      EXPECT_EQ(std::memcmp(&point.temperatureCelsius, &expected, sizeof expected), 0)
          << number << ": " << point.temperatureCelsius << " against " << expected;
      EXPECT_EQ(point.unixMilliseconds, sample.unixMilliseconds);
    }
  }
}

// A line of either layout read as the record's header says: the probe's field is the last of
// six, a name or empty; any other text there, or the other layout's count of fields, makes the
// line no sample. The chart's reading takes the same lines with the same probe.
struct LayoutLineRow {
  const char* name;
  CsvLayout layout;
  const char* line;
  bool sample;
  const char* probe;
};
std::ostream& operator<<(std::ostream& os, const LayoutLineRow& row) {
  return os << row.name;
}

class LayoutLines : public testing::TestWithParam<LayoutLineRow> {};

TEST_P(LayoutLines, AreReadWithTheirProbeOrRefused) {
  const LayoutLineRow& row = GetParam();
  RecordSample sample;
  ASSERT_EQ(ParseCsvSample(row.line, row.layout, sample), row.sample) << row.line;
  RecordPoint point;
  std::string probe = "unset";
  ASSERT_EQ(ParseCsvPoint(row.line, row.layout, point, probe), row.sample) << row.line;
  if (row.sample) {
    EXPECT_EQ(sample.probe, row.probe);
    EXPECT_EQ(probe, row.probe);
    EXPECT_EQ(point.probe, 0u);
    EXPECT_EQ(sample.device, "sim");
    EXPECT_DOUBLE_EQ(sample.temperatureCelsius, 21.0003);
    EXPECT_DOUBLE_EQ(point.temperatureCelsius, 21.0003);
    EXPECT_DOUBLE_EQ(sample.uncertaintyMicroseconds, 6.1);
    EXPECT_EQ(point.unixMilliseconds, sample.unixMilliseconds);
  }
  if (row.layout == CsvLayout::kWithoutProbe) {
    EXPECT_EQ(ParseCsvSample(row.line, sample), row.sample) << "the layout of today's records";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LayoutLines,
    testing::Values(
        LayoutLineRow{"FiveFieldsWithoutProbe", CsvLayout::kWithoutProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10", true, ""},
        LayoutLineRow{"SixFieldsWithoutProbe", CsvLayout::kWithoutProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,left", false, ""},
        LayoutLineRow{"AProbe", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,bed_2-north", true,
                      "bed_2-north"},
        LayoutLineRow{"AnEmptyProbe", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,", true, ""},
        LayoutLineRow{"AQuotedProbe", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,\"left\"", true, "left"},
        LayoutLineRow{"FiveFieldsWithProbe", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10", false, ""},
        LayoutLineRow{"SevenFieldsWithProbe", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,left,right", false, ""},
        LayoutLineRow{"AProbeWithASpace", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,bed 2", true, "bed 2"},
        LayoutLineRow{"AProbeWithAComma", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,\"a,b\"", true, "a,b"},
        LayoutLineRow{"AProbeWithAQuote", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,\"a\"\"b\"", true,
                      "a\"b"},
        LayoutLineRow{"AProbeNotAscii", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,\xC3\xA9t\xC3\xA9", true,
                      "\xC3\xA9t\xC3\xA9"},
        LayoutLineRow{"AProbeWithATab", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,bed\t2", false, ""},
        LayoutLineRow{"AProbeNotUtf8", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,b\xE9"
                      "d",
                      false, ""},
        LayoutLineRow{"AProbeEndingInASpace", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,\"bed \"", false, ""},
        LayoutLineRow{"AQuoteOutOfPlaceInTheProbe", CsvLayout::kWithProbe,
                      "2026-12-16T07:24:01.123Z,sim,95831.25,21.0003,6.10,le\"ft", false, ""},
        LayoutLineRow{"TheProbeHeader", CsvLayout::kWithProbe, kCsvProbeHeader, false, ""}),
    [](const testing::TestParamInfo<LayoutLineRow>& row) { return std::string(row.param.name); });

// A follower's samples gathered into `samples`, block by block.
RecordFollower::Take Into(std::vector<RecordPoint>& samples) {
  return [&samples](std::span<const RecordPoint> points) {
    samples.insert(samples.end(), points.begin(), points.end());
  };
}

// One poll into `samples`; `error` is what the user is told when it fails.
bool Polled(RecordFollower& follower, std::vector<RecordPoint>& samples, std::string& error) {
  const Result<> polled = follower.Poll(Into(samples));
  error = polled.Message();
  return polled.Ok();
}

// A record being written by a running measurement: whole lines are read as they come, a line
// still being written waits for its end, broken lines are counted, and a rotated (shorter) file
// is read from its start again.
TEST(RecordFollower, ReadsTheLinesAddedSinceItLastLookedAndCountsBrokenOnes) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  std::ofstream file(path);
  file << kCsvHeader << "\n" << FormatSample({kStart, "sim", 1.0, 20.0, 1.0}, RecordFormat::kCsv);
  file.flush();
  RecordFollower follower(path);
  std::vector<RecordPoint> samples;
  std::string error;
  ASSERT_TRUE(Polled(follower, samples, error)) << error;
  EXPECT_EQ(samples.size(), 1u);
  std::string next = FormatSample({kStart + 1000, "sim", 1.0, 21.0, 1.0}, RecordFormat::kCsv);
  file << next.substr(0, 10) << std::flush;
  ASSERT_TRUE(Polled(follower, samples, error));
  EXPECT_EQ(samples.size(), 1u) << "half a line waits";
  file << next.substr(10) << "garbage\n" << std::flush;
  ASSERT_TRUE(Polled(follower, samples, error));
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_DOUBLE_EQ(samples[1].temperatureCelsius, 21.0);
  EXPECT_EQ(samples[1].unixMilliseconds, kStart + 1000);
  EXPECT_EQ(follower.BrokenLines(), 1u);
  file.close();

  std::ofstream(path) << kCsvHeader << "\n"
                      << FormatSample({kStart + 5000, "sim", 1.0, 25.0, 1.0}, RecordFormat::kCsv);
  samples.clear();
  ASSERT_TRUE(Polled(follower, samples, error));
  ASSERT_EQ(samples.size(), 1u) << "the rotated file is read from its start";
  EXPECT_DOUBLE_EQ(samples[0].temperatureCelsius, 25.0);
  EXPECT_TRUE(follower.Following());
}

// A record with the probe column: each point carries its probe's number, the same for every line
// of that probe and 0 for a sample without one, and the follower names it; a line whose probe is
// no name is skipped and counted. A numbered probe keeps its number when the file is rotated,
// whichever header the new one has.
TEST(RecordFollower, ReadsTheProbeOfEachLineUnderTheProbeHeader) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  {
    std::ofstream file(path);
    file << kCsvProbeHeader << "\n"
         << FormatSample({kStart, "sim", 1.0, 20.0, 1.0, "left"}, RecordFormat::kCsv)
         << FormatSample({kStart, "sim:30", 1.0, 30.0, 1.0, "right"}, RecordFormat::kCsv)
         << FormatSample({kStart + 1000, "sim", 1.0, 21.0, 1.0, "left"}, RecordFormat::kCsv)
         << FormatSample({kStart + 1000, "sim", 1.0, 22.0, 1.0}, RecordFormat::kCsv,
                         CsvLayout::kWithProbe)
         << "2026-12-16T07:24:01.123Z,sim,1.00,23.0000,1.00,bed\t2\n"
         << "2026-12-16T07:24:01.123Z,sim,1.00,24.0000,1.00\n"
         << FormatSample({kStart + 2000, "sim", 1.0, 25.0, 1.0,
                          "S\xC3\xBC"
                          "d, \"2\""},
                         RecordFormat::kCsv);
  }
  RecordFollower follower(path);
  std::vector<RecordPoint> samples;
  std::string error;
  ASSERT_TRUE(Polled(follower, samples, error)) << error;
  ASSERT_EQ(samples.size(), 5u);
  EXPECT_EQ(follower.BrokenLines(), 2u);
  const std::vector<std::string> probes{"left", "right", "left", "",
                                        "S\xC3\xBC"
                                        "d, \"2\""};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(follower.ProbeName(samples[i].probe), probes[i]) << i;
  }
  EXPECT_EQ(samples[0].probe, samples[2].probe);
  EXPECT_NE(samples[0].probe, samples[1].probe);
  EXPECT_EQ(samples[3].probe, 0u);
  EXPECT_DOUBLE_EQ(samples[1].temperatureCelsius, 30.0);

  // Each file is shorter than the one before, so the follower takes it for a rotated one.
  std::ofstream(path) << kCsvHeader << "\n"
                      << FormatSample({kStart + 5000, "sim", 1.0, 25.0, 1.0}, RecordFormat::kCsv)
                      << FormatSample({kStart + 6000, "sim", 1.0, 25.0, 1.0}, RecordFormat::kCsv);
  std::vector<RecordPoint> rotated;
  ASSERT_TRUE(Polled(follower, rotated, error)) << error;
  ASSERT_EQ(rotated.size(), 2u) << "a record of today's header after the rotation";
  EXPECT_EQ(rotated[0].probe, 0u);
  std::ofstream(path) << kCsvProbeHeader << "\n"
                      << FormatSample({kStart, "sim", 1.0, 20.0, 1.0, "right"}, RecordFormat::kCsv);
  rotated.clear();
  ASSERT_TRUE(Polled(follower, rotated, error)) << error;
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(rotated[0].probe, samples[1].probe) << "right keeps its number";
}

// The names a follower keeps are bounded: a line of a probe beyond kMostRecordProbes others is
// skipped and counted, and the probes already named are still read.
TEST(RecordFollower, TellsApartABoundedNumberOfProbes) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  {
    std::ofstream file(path);
    file << kCsvProbeHeader << "\n";
    for (std::size_t i = 0; i <= kMostRecordProbes; ++i) {
      file << FormatSample({kStart, "sim", 1.0, 20.0, 1.0, "p" + std::to_string(i)},
                           RecordFormat::kCsv);
    }
    file << FormatSample({kStart, "sim", 1.0, 20.0, 1.0, "p0"}, RecordFormat::kCsv);
  }
  RecordFollower follower(path);
  std::vector<RecordPoint> samples;
  std::string error;
  ASSERT_TRUE(Polled(follower, samples, error)) << error;
  ASSERT_EQ(samples.size(), kMostRecordProbes + 1);
  EXPECT_EQ(follower.BrokenLines(), 1u);
  EXPECT_EQ(follower.ProbeName(samples.back().probe), "p0");
  EXPECT_EQ(follower.ProbeName(samples[kMostRecordProbes - 1].probe),
            "p" + std::to_string(kMostRecordProbes - 1));
}

// Lines across the reader's blocks are read whole; a line longer than any sample's (here 10 kB,
// and a hole of 64 MiB in a sparse file) is one broken line and the samples after it are read.
TEST(RecordFollower, ReadsLinesAcrossBlocksAndSkipsOverlongOnes) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  {
    std::ofstream file(path, std::ios::binary);
    file << kCsvHeader << "\n";
    for (int i = 0; i < 30'000; ++i) {  // about 1.6 MB: more than a block
      file << FormatSample({kStart + i * 1000LL, "sim:21,steady", 95'000.0, 21.0, 6.0},
                           RecordFormat::kCsv);
    }
    file << std::string(10'000, 'x') << "\n";
    file << FormatSample({kStart + 40'000'000, "sim", 1.0, 22.0, 1.0}, RecordFormat::kCsv);
    file << "2026";  // a line cut off: then a hole, then the rest of it and one more sample
    file.seekp(64LL << 20, std::ios::cur);
    file << "\n" << FormatSample({kStart + 50'000'000, "sim", 1.0, 23.0, 1.0}, RecordFormat::kCsv);
  }
  RecordFollower follower(path);
  std::vector<RecordPoint> samples;
  std::string error;
  ASSERT_TRUE(Polled(follower, samples, error)) << error;
  ASSERT_EQ(samples.size(), 30'002u);
  for (std::size_t i = 1; i < 30'000; ++i) {
    ASSERT_EQ(samples[i].unixMilliseconds, kStart + static_cast<std::int64_t>(i) * 1000) << i;
  }
  EXPECT_DOUBLE_EQ(samples[30'000].temperatureCelsius, 22.0);
  EXPECT_DOUBLE_EQ(samples[30'001].temperatureCelsius, 23.0);
  EXPECT_EQ(follower.BrokenLines(), 2u);
}

// What is no record is refused at the first look, each with its reason: a missing file, another
// text, an empty file, a directory, a device. A record with a UTF-8 byte order mark is one.
TEST(RecordFollower, RefusesAFileThatIsMissingOrNoRecord) {
  TemporaryDirectory directory;
  std::vector<RecordPoint> samples;
  std::string error;
  RecordFollower missing(directory.Path() + "/none.csv");
  EXPECT_FALSE(Polled(missing, samples, error));
  EXPECT_EQ(error,
            "cannot read the record " + directory.Path() + "/none.csv: No such file or directory");
  const std::string notes = directory.Path() + "/notes.txt";
  std::ofstream(notes) << "shopping list\nmilk\n";
  RecordFollower other(notes);
  EXPECT_FALSE(Polled(other, samples, error));
  EXPECT_NE(error.find("is not a record of readings"), std::string::npos) << error;
  const std::string empty = directory.Path() + "/empty.csv";
  std::ofstream{empty};
  RecordFollower nothing(empty);
  EXPECT_FALSE(Polled(nothing, samples, error));
  EXPECT_EQ(error, empty + " is empty: it holds no record of readings");
  RecordFollower folder(directory.Path());
  EXPECT_FALSE(Polled(folder, samples, error));
  EXPECT_EQ(error, directory.Path() + " is a directory, not a record of readings");
  RecordFollower device("/dev/zero");
  EXPECT_FALSE(Polled(device, samples, error));
  EXPECT_EQ(error, "/dev/zero is a device, not a record of readings");
  EXPECT_TRUE(samples.empty());

  const std::string marked = directory.Path() + "/marked.csv";
  std::ofstream(marked) << "\xEF\xBB\xBF" << kCsvHeader << "\r\n"
                        << FormatSample({kStart, "sim", 1.0, 20.0, 1.0}, RecordFormat::kCsv);
  RecordFollower bom(marked);
  ASSERT_TRUE(Polled(bom, samples, error)) << error;
  EXPECT_EQ(samples.size(), 1u);
}

// The probe header is a record's first line as today's is: after a byte order mark, with a
// carriage return, and as the only line of a file, without its break, that a run has just begun.
TEST(RecordFollower, TakesTheProbeHeaderAsItTakesTodays) {
  TemporaryDirectory directory;
  std::vector<RecordPoint> samples;
  std::string error;
  const std::string marked = directory.Path() + "/marked.csv";
  std::ofstream(marked) << "\xEF\xBB\xBF" << kCsvProbeHeader << "\r\n"
                        << FormatSample({kStart, "sim", 1.0, 20.0, 1.0, "left"},
                                        RecordFormat::kCsv);
  RecordFollower bom(marked);
  ASSERT_TRUE(Polled(bom, samples, error)) << error;
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(bom.ProbeName(samples[0].probe), "left");
  const std::string begun = directory.Path() + "/begun.csv";
  std::ofstream(begun) << kCsvProbeHeader;
  RecordFollower header(begun);
  ASSERT_TRUE(Polled(header, samples, error)) << error;
  std::ofstream(begun, std::ios::app)
      << "\n"
      << FormatSample({kStart, "sim", 1.0, 20.0, 1.0, "right"}, RecordFormat::kCsv);
  samples.clear();
  ASSERT_TRUE(Polled(header, samples, error)) << error;
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(header.ProbeName(samples[0].probe), "right");
  EXPECT_EQ(header.BrokenLines(), 0u);

  const std::string beside = directory.Path() + "/beside.csv";
  std::ofstream(beside) << "time,device,probe,charge_us,temperature_c,uncertainty_us\n";
  RecordFollower other(beside);
  EXPECT_FALSE(Polled(other, samples, error));
  EXPECT_EQ(error, beside +
                       " is not a record of readings: its first line is neither "
                       "\"time,device,charge_us,temperature_c,uncertainty_us\" nor "
                       "\"time,device,charge_us,temperature_c,uncertainty_us,probe\"");
}

}  // namespace
