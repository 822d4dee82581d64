// The trend's store and its reduction to pixel columns, and a record file read back and followed
// while it grows: all without Qt.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <ostream>

#include "record/RecordReader.h"
#include "record/RecordSample.h"
#include "tests/PtyFixture.h"
#include "trend/TrendStore.h"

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
  std::int64_t span = 0;
  EXPECT_TRUE(ParseSpan("1d", span));
  EXPECT_EQ(span, kOneDay);
  EXPECT_FALSE(ParseSpan("2h", span));
}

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

// A record being written by a running measurement: whole lines are read as they come, a line
// still being written waits for its end, broken lines are counted, and a rotated (shorter) file
// is read from its start again.
TEST(RecordFollower, ReadsTheLinesAddedSinceItLastLookedAndCountsBrokenOnes) {
  TempDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  std::ofstream file(path);
  file << kCsvHeader << "\n" << FormatSample({kStart, "sim", 1.0, 20.0, 1.0}, RecordFormat::kCsv);
  file.flush();
  RecordFollower follower(path);
  std::vector<RecordSample> samples;
  std::string error;
  ASSERT_TRUE(follower.Poll(samples, error)) << error;
  EXPECT_EQ(samples.size(), 1u);
  std::string next = FormatSample({kStart + 1000, "sim", 1.0, 21.0, 1.0}, RecordFormat::kCsv);
  file << next.substr(0, 10) << std::flush;
  ASSERT_TRUE(follower.Poll(samples, error));
  EXPECT_EQ(samples.size(), 1u) << "half a line waits";
  file << next.substr(10) << "garbage\n" << std::flush;
  ASSERT_TRUE(follower.Poll(samples, error));
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_DOUBLE_EQ(samples[1].temperatureCelsius, 21.0);
  EXPECT_EQ(follower.BrokenLines(), 1u);
  file.close();

  std::ofstream(path) << kCsvHeader << "\n"
                      << FormatSample({kStart + 5000, "sim", 1.0, 25.0, 1.0}, RecordFormat::kCsv);
  samples.clear();
  ASSERT_TRUE(follower.Poll(samples, error));
  ASSERT_EQ(samples.size(), 1u) << "the rotated file is read from its start";
  EXPECT_DOUBLE_EQ(samples[0].temperatureCelsius, 25.0);
}

TEST(RecordFollower, RefusesAFileThatIsMissingOrNoRecord) {
  TempDirectory directory;
  std::vector<RecordSample> samples;
  std::string error;
  RecordFollower missing(directory.Path() + "/none.csv");
  EXPECT_FALSE(missing.Poll(samples, error));
  EXPECT_EQ(error, "cannot read the record " + directory.Path() + "/none.csv");
  const std::string notes = directory.Path() + "/notes.txt";
  std::ofstream(notes) << "shopping list\nmilk\n";
  RecordFollower other(notes);
  EXPECT_FALSE(other.Poll(samples, error));
  EXPECT_NE(error.find("is not a record of readings"), std::string::npos) << error;
  EXPECT_TRUE(samples.empty());
}

}  // namespace
