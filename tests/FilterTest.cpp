// The filters of `vintrel measure --filter`: their texts, each filter and chains of them on
// samples whose times and values the rows give, the bounds that the values carry, and the sink
// that puts a chain in front of another.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "filter/Filter.h"
#include "filter/FilterChain.h"
#include "filter/FilterSink.h"

namespace {

constexpr std::int64_t kStart = 1'797'400'000'000;  // the rows' second 0, in Unix milliseconds

// A sample of the probe "attic" on "sim", `seconds` after the rows' start, at `celsius`, with a
// charge time that falls with the temperature along a line (so that a mean or a median of charges
// is the line's at the mean or median temperature) and the bound `bound`.
RecordSample At(double seconds, double celsius, double bound = 3.0) {
  return {kStart + std::llround(seconds * 1000.0),
          "sim",
          200'000.0 - 5'000.0 * celsius,
          celsius,
          bound,
          "attic"};
}

std::vector<Filter> Parsed(const std::vector<std::string>& texts) {
  std::vector<Filter> filters;
  for (const std::string& text : texts) {
    Result<Filter> filter = ParseFilter(text);
    EXPECT_TRUE(filter) << text << ": " << filter.Message();
    if (filter) {
      filters.push_back(*filter);
    }
  }
  return filters;
}

std::string Describe(const RecordSample& sample) {
  return "{" + std::to_string(static_cast<double>(sample.unixMilliseconds - kStart) / 1000.0) +
         " s, " + std::to_string(sample.temperatureCelsius) + " °C, " +
         std::to_string(sample.chargeMicroseconds) + " us, ±" +
         std::to_string(sample.uncertaintyMicroseconds) + " us}";
}

// ---- The texts ----

struct TextRow {
  const char* name;
  const char* text;
  Filter expected;    // when good
  const char* error;  // empty: good
};
std::ostream& operator<<(std::ostream& os, const TextRow& row) {
  return os << row.name;
}

class FilterTexts : public testing::TestWithParam<TextRow> {};

TEST_P(FilterTexts, AreReadOrRefusedSayingWhatToWrite) {
  const TextRow& row = GetParam();
  const Result<Filter> parsed = ParseFilter(row.text);
  if (std::string(row.error).empty()) {
    ASSERT_TRUE(parsed) << parsed.Message();
    EXPECT_EQ(*parsed, row.expected);
    const Result<Filter> again = ParseFilter(FilterText(*parsed));
    ASSERT_TRUE(again) << FilterText(*parsed);
    EXPECT_EQ(*again, *parsed) << FilterText(*parsed);
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.Message(), row.error);
  }
}

using K = Filter::Kind;
INSTANTIATE_TEST_SUITE_P(
    Rows, FilterTexts,
    testing::Values(
        TextRow{"Median", "median:5", {K::kMedian, 5.0}, ""},
        TextRow{"MeanOfTheLargestWindow", "mean:10000", {K::kMean, 10'000.0}, ""},
        TextRow{"EmaOfOne", "ema:1", {K::kEma, 1.0}, ""},
        TextRow{"EmaWithAnExponent", "ema:2.5e-1", {K::kEma, 0.25}, ""},
        TextRow{"ThrottleOfZero", "throttle:0", {K::kThrottle, 0.0}, ""},
        TextRow{"ThrottleOfAWeek", "throttle:604800", {K::kThrottle, 604'800.0}, ""},
        TextRow{"Delta", "delta:0.25", {K::kDelta, 0.25}, ""},
        TextRow{"Heartbeat", "heartbeat:60", {K::kHeartbeat, 60.0}, ""},
        TextRow{"UnknownName",
                "average:3",
                {},
                "'average:3' is not a filter: write median:N, mean:N, ema:ALPHA, "
                "throttle:SECONDS, delta:CELSIUS or heartbeat:SECONDS"},
        TextRow{"UpperCaseName",
                "Median:3",
                {},
                "'Median:3' is not a filter: write median:N, mean:N, ema:ALPHA, "
                "throttle:SECONDS, delta:CELSIUS or heartbeat:SECONDS"},
        TextRow{"Empty",
                "",
                {},
                "'' is not a filter: write median:N, mean:N, ema:ALPHA, throttle:SECONDS, "
                "delta:CELSIUS or heartbeat:SECONDS"},
        TextRow{"NoNumber",
                "median",
                {},
                "'median' needs its N: write median:N with N a whole number from 1 to 10000"},
        TextRow{"NothingAfterTheColon",
                "heartbeat:",
                {},
                "'heartbeat:' needs its SECONDS: write heartbeat:SECONDS with SECONDS a number "
                "of seconds above 0 and up to 604800"},
        TextRow{"NotANumber",
                "mean:three",
                {},
                "'mean:three': N 'three' is not a number (write it with a '.' as the decimal "
                "point)"},
        TextRow{"DecimalComma",
                "ema:0,5",
                {},
                "'ema:0,5': ALPHA '0,5' is not a number (write it with a '.' as the decimal "
                "point)"},
        TextRow{
            "WindowOfZero", "median:0", {}, "'median:0': N must be a whole number from 1 to 10000"},
        TextRow{"WindowTooLarge",
                "mean:10001",
                {},
                "'mean:10001': N must be a whole number from 1 to 10000"},
        TextRow{"WindowNotWhole",
                "median:2.5",
                {},
                "'median:2.5': N must be a whole number from 1 to 10000"},
        TextRow{"WindowWithAnExponent",
                "mean:1e2",
                {},
                "'mean:1e2': N must be a whole number from 1 to 10000"},
        TextRow{"EmaOfZero", "ema:0", {}, "'ema:0': ALPHA must be a number above 0 and at most 1"},
        TextRow{"EmaAboveOne",
                "ema:1.5",
                {},
                "'ema:1.5': ALPHA must be a number above 0 and at most 1"},
        TextRow{"NegativeThrottle",
                "throttle:-1",
                {},
                "'throttle:-1': SECONDS must be a number of seconds from 0 to 604800"},
        TextRow{"ThrottleBeyondAWeek",
                "throttle:604801",
                {},
                "'throttle:604801': SECONDS must be a number of seconds from 0 to 604800"},
        TextRow{"NegativeDelta",
                "delta:-0.5",
                {},
                "'delta:-0.5': CELSIUS must be a number of degrees, 0 or more"},
        TextRow{"HeartbeatOfZero",
                "heartbeat:0",
                {},
                "'heartbeat:0': SECONDS must be a number of seconds above 0 and up to 604800"},
        TextRow{"NegativeHeartbeat",
                "heartbeat:-5",
                {},
                "'heartbeat:-5': SECONDS must be a number of seconds above 0 and up to 604800"}),
    [](const testing::TestParamInfo<TextRow>& row) { return std::string(row.param.name); });

// ---- Each filter and chains of them ----

struct ChainRow {
  const char* name;
  std::vector<std::string> filters;
  std::vector<RecordSample> in;
  std::vector<RecordSample> out;
};
std::ostream& operator<<(std::ostream& os, const ChainRow& row) {
  return os << row.name;
}

class Chains : public testing::TestWithParam<ChainRow> {};

TEST_P(Chains, PassOnWhatEachFilterInTurnLetsThroughWithAnHonestBound) {
  const ChainRow& row = GetParam();
  FilterChain chain(Parsed(row.filters));
  std::vector<RecordSample> out;
  for (const RecordSample& sample : row.in) {
    for (RecordSample& passed : chain.Take(sample)) {
      out.push_back(std::move(passed));
    }
  }
  std::string got;
  for (const RecordSample& sample : out) {
    got += Describe(sample) + " ";
  }
  ASSERT_EQ(out.size(), row.out.size()) << got;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const RecordSample& expected = row.out[i];
    EXPECT_EQ(out[i].unixMilliseconds, expected.unixMilliseconds) << i << ": " << got;
    EXPECT_EQ(out[i].device, expected.device) << i;
    EXPECT_EQ(out[i].probe, expected.probe) << i;
    EXPECT_NEAR(out[i].temperatureCelsius, expected.temperatureCelsius, 1e-9) << i << ": " << got;
    EXPECT_NEAR(out[i].chargeMicroseconds, expected.chargeMicroseconds, 1e-6) << i << ": " << got;
    EXPECT_NEAR(out[i].uncertaintyMicroseconds, expected.uncertaintyMicroseconds, 1e-9)
        << i << ": " << got;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Chains,
    testing::Values(
        ChainRow{"NoFilterPassesEverySample",
                 {},
                 {At(0, 21.0), At(1, 22.0)},
                 {At(0, 21.0), At(1, 22.0)}},
        // The middle by temperature, the window's largest bound, the last sample's time.
        ChainRow{"MedianGivesOneValueForEveryNWithTheLargestBound",
                 {"median:3"},
                 {At(1, 21.0, 3.0), At(2, 23.0, 5.0), At(3, 22.0, 4.0), At(4, 20.0, 2.0),
                  At(5, 20.5, 9.0), At(6, 19.0, 1.0), At(7, 30.0, 1.0)},
                 {At(3, 22.0, 5.0), At(6, 20.0, 9.0)}},
        ChainRow{"MedianOfAnEvenWindowIsTheMeanOfTheMiddlePair",
                 {"median:4"},
                 {At(1, 20.0, 1.0), At(2, 23.0, 2.0), At(3, 21.0, 7.0), At(4, 22.0, 3.0)},
                 {At(4, 21.5, 7.0)}},
        ChainRow{"MedianOfOnePassesEverySample",
                 {"median:1"},
                 {At(1, 20.0, 1.0), At(2, 23.0, 2.0)},
                 {At(1, 20.0, 1.0), At(2, 23.0, 2.0)}},
        ChainRow{"MeanGivesOneValueForEveryNWithTheMeanBound",
                 {"mean:3"},
                 {At(1, 21.0, 3.0), At(2, 22.0, 6.0), At(3, 26.0, 9.0), At(4, 20.0, 1.0),
                  At(5, 20.0, 1.0)},
                 {At(3, 23.0, 6.0)}},
        ChainRow{"EmaBlendsEverySampleAndItsBoundAlike",
                 {"ema:0.5"},
                 {At(1, 20.0, 4.0), At(2, 22.0, 8.0), At(3, 22.0, 8.0)},
                 {At(1, 20.0, 4.0), At(2, 21.0, 6.0), At(3, 21.5, 7.0)}},
        ChainRow{"EmaOfOnePassesEverySampleAsItIs",
                 {"ema:1"},
                 {At(1, 20.0, 4.0), At(2, 22.0, 8.0)},
                 {At(1, 20.0, 4.0), At(2, 22.0, 8.0)}},
        ChainRow{"ThrottlePassesAtMostOneValuePerPeriod",
                 {"throttle:2"},
                 {At(0, 20.0), At(1, 21.0), At(1.999, 22.0), At(2, 23.0), At(3, 24.0),
                  At(4.5, 25.0), At(5, 26.0)},
                 {At(0, 20.0), At(2, 23.0), At(4.5, 25.0)}},
        ChainRow{"ThrottleStartsAnewWhenTheClockIsSetBack",
                 {"throttle:10"},
                 {At(100, 20.0), At(101, 21.0), At(50, 22.0), At(55, 23.0), At(60, 24.0)},
                 {At(100, 20.0), At(50, 22.0), At(60, 24.0)}},
        ChainRow{"DeltaPassesTheFirstThenOnlyAMoveOfAtLeastItsDegrees",
                 {"delta:0.5"},
                 {At(0, 21.0), At(1, 21.25), At(2, 21.5), At(3, 21.75), At(4, 21.0), At(5, 20.4)},
                 {At(0, 21.0), At(2, 21.5), At(4, 21.0), At(5, 20.4)}},
        ChainRow{"DeltaCountsADecimalDifferenceAsItIsWritten",
                 {"delta:0.1"},
                 {At(0, 21.2), At(1, 21.3), At(2, 21.35), At(3, 21.4)},
                 {At(0, 21.2), At(1, 21.3), At(3, 21.4)}},
        ChainRow{"HeartbeatAlonePassesEverySampleAndRepeatsNothing",
                 {"heartbeat:2"},
                 {At(0, 21.0), At(1, 21.0), At(5, 22.0)},
                 {At(0, 21.0), At(1, 21.0), At(5, 22.0)}},
        // The held value again, with the time of the sample that made it due; a value that moves
        // passes at once and starts the period anew.
        ChainRow{"HeartbeatAfterDeltaRepeatsTheHeldValueEveryPeriod",
                 {"delta:1", "heartbeat:3"},
                 {At(0, 21.0, 4.0), At(1, 21.1), At(2, 21.2), At(3, 21.3), At(4, 22.5, 6.0),
                  At(5, 22.4), At(6, 22.6), At(7, 22.7), At(8, 22.8)},
                 {At(0, 21.0, 4.0), At(3, 21.0, 4.0), At(4, 22.5, 6.0), At(7, 22.5, 6.0)}},
        ChainRow{"HeartbeatShorterThanAMillisecondNeverRepeatsASampleAtItsOwnTime",
                 {"heartbeat:0.0001"},
                 {At(0, 21.0), At(1, 21.0)},
                 {At(0, 21.0), At(1, 21.0)}},
        ChainRow{"HeartbeatCountsItsPeriodFromASampleBeforeTheLastPassed",
                 {"delta:5", "heartbeat:3"},
                 {At(100, 21.0), At(50, 21.0), At(52, 21.0), At(53, 21.0)},
                 {At(100, 21.0), At(53, 21.0)}},
        // The same samples through the same two filters in both orders: the median of each
        // window (21.0, 21.2, 21.6), of which the delta passes those that moved; or the delta
        // first, which passes 21.0, 20.0, 22.0, 21.2 and 21.7, and a median of the first three.
        ChainRow{"MedianThenDeltaFiltersTheMedians",
                 {"median:3", "delta:0.5"},
                 {At(1, 21.0), At(2, 20.0), At(3, 22.0), At(4, 21.2), At(5, 21.1), At(6, 21.3),
                  At(7, 21.6), At(8, 21.5), At(9, 21.7)},
                 {At(3, 21.0), At(9, 21.6)}},
        ChainRow{"DeltaThenMedianTakesTheMedianOfWhatTheDeltaPassed",
                 {"delta:0.5", "median:3"},
                 {At(1, 21.0), At(2, 20.0), At(3, 22.0), At(4, 21.2), At(5, 21.1), At(6, 21.3),
                  At(7, 21.6), At(8, 21.5), At(9, 21.7)},
                 {At(3, 21.0)}},
        // A window of windows: the bound of a mean of medians is the mean of their largest.
        ChainRow{"MeanOfMediansCarriesTheMeanOfTheirLargestBounds",
                 {"median:3", "mean:2"},
                 {At(1, 20.0, 1.0), At(2, 21.0, 2.0), At(3, 22.0, 3.0), At(4, 24.0, 5.0),
                  At(5, 23.0, 7.0), At(6, 25.0, 1.0)},
                 {At(6, 22.5, 5.0)}}),
    [](const testing::TestParamInfo<ChainRow>& row) { return std::string(row.param.name); });

// ---- The sink ----

// A sink that keeps what it is given and answers the pass-through calls as the test sets it.
class KeepingSink final : public SampleSink {
 public:
  void Take(const RecordSample& sample) override { taken.push_back(sample); }
  void Reopen() override { ++reopens; }
  void Stop() override { ++stops; }
  std::vector<SinkReport> TakeReports() override { return std::exchange(reports, {}); }
  std::uint64_t Undelivered() const override { return undelivered; }
  bool Gone() const override { return gone; }

  std::vector<RecordSample> taken;
  std::vector<SinkReport> reports;
  int reopens = 0;
  int stops = 0;
  std::uint64_t undelivered = 0;
  bool gone = false;
};

TEST(FilterSink, HandsOnWhatTheChainPassesCountsItAndPassesEverythingElseThrough) {
  KeepingSink next;
  FilterSink sink(Parsed({"mean:2"}), next);
  for (int second = 0; second < 5; ++second) {
    sink.Take(At(second, 20.0 + second));
  }
  ASSERT_EQ(next.taken.size(), 2u);
  EXPECT_DOUBLE_EQ(next.taken[0].temperatureCelsius, 20.5);
  EXPECT_DOUBLE_EQ(next.taken[1].temperatureCelsius, 22.5);
  EXPECT_EQ(sink.Passed(), 2u);

  next.reports = {{"cannot write", true}};
  next.undelivered = 3;
  next.gone = true;
  sink.Reopen();
  EXPECT_EQ(next.reopens, 1);
  const std::vector<SinkReport> reports = sink.TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "cannot write");
  EXPECT_TRUE(reports[0].failure);
  EXPECT_EQ(sink.Undelivered(), 3u);
  EXPECT_TRUE(sink.Gone());
  sink.Stop();
  EXPECT_EQ(next.stops, 1);
  EXPECT_EQ(next.taken.size(), 2u) << "the fifth sample's window is not full";
}

TEST(FilterSink, WithoutFiltersHandsOnEverySample) {
  KeepingSink next;
  FilterSink sink({}, next);
  sink.Take(At(0, 21.0));
  sink.Take(At(1, 21.0));
  EXPECT_EQ(next.taken.size(), 2u);
  EXPECT_EQ(sink.Passed(), 2u);
}

// ---- Two probes of one device through one sink ----

constexpr char kTwoProbeDevice[] = "sim:cts=5,dsr=40";

// The samples of two probes on the inputs of one device, taken in the same cycles (so at the same
// times), "cellar" near 5 °C and "living" near 40 °C, one a second for six seconds.
std::vector<RecordSample> TwoProbesInterleaved() {
  const double cellar[] = {5.0, 5.4, 4.8, 5.9, 5.1, 6.5};
  const double living[] = {40.0, 40.2, 41.5, 39.0, 40.1, 42.0};
  std::vector<RecordSample> samples;
  for (int second = 0; second < 6; ++second) {
    for (auto [probe, celsius] :
         {std::pair{"cellar", cellar[second]}, {"living", living[second]}}) {
      RecordSample sample = At(second, celsius, celsius / 10.0);
      sample.device = kTwoProbeDevice;
      sample.probe = probe;
      samples.push_back(sample);
    }
  }
  return samples;
}

struct TwoProbeRow {
  const char* name;
  std::vector<std::string> filters;
  std::size_t cellarOut;  // the values that come out for each probe
  std::size_t livingOut;
};
std::ostream& operator<<(std::ostream& os, const TwoProbeRow& row) {
  return os << row.name;
}

class TwoProbesThroughOneSink : public testing::TestWithParam<TwoProbeRow> {};

// Each probe's values are those of a chain that saw its samples alone, each under its own probe
// and device: a mean or a median never takes in the other probe's samples, an ema never blends
// them, and a throttle, a delta or a heartbeat keeps its last time or value for each probe.
TEST_P(TwoProbesThroughOneSink, FilterEachProbeOnItsOwnAndKeepItsName) {
  const TwoProbeRow& row = GetParam();
  const std::vector<Filter> filters = Parsed(row.filters);
  KeepingSink next;
  FilterSink sink(filters, next);
  std::map<std::string, FilterChain> alone;
  std::map<std::string, std::vector<RecordSample>> expected;
  for (const RecordSample& sample : TwoProbesInterleaved()) {
    sink.Take(sample);
    FilterChain& chain = alone.try_emplace(sample.probe, filters).first->second;
    for (RecordSample& passed : chain.Take(sample)) {
      expected[sample.probe].push_back(std::move(passed));
    }
  }
  std::map<std::string, std::vector<RecordSample>> got;
  for (const RecordSample& sample : next.taken) {
    EXPECT_EQ(sample.device, kTwoProbeDevice) << Describe(sample);
    got[sample.probe].push_back(sample);
  }
  EXPECT_EQ(got.count(""), 0u) << "values without their probe";
  ASSERT_EQ(expected["cellar"].size(), row.cellarOut);
  ASSERT_EQ(expected["living"].size(), row.livingOut);
  EXPECT_EQ(sink.Passed(), row.cellarOut + row.livingOut);
  for (const char* probe : {"cellar", "living"}) {
    const std::vector<RecordSample>& want = expected[probe];
    const std::vector<RecordSample>& have = got[probe];
    ASSERT_EQ(have.size(), want.size()) << probe;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(have[i].unixMilliseconds, want[i].unixMilliseconds) << probe << " " << i;
      EXPECT_DOUBLE_EQ(have[i].temperatureCelsius, want[i].temperatureCelsius)
          << probe << " " << i << ": " << Describe(have[i]);
      EXPECT_DOUBLE_EQ(have[i].chargeMicroseconds, want[i].chargeMicroseconds) << probe << " " << i;
      EXPECT_DOUBLE_EQ(have[i].uncertaintyMicroseconds, want[i].uncertaintyMicroseconds)
          << probe << " " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TwoProbesThroughOneSink,
    testing::Values(TwoProbeRow{"Median", {"median:3"}, 2, 2},
                    TwoProbeRow{"Mean", {"mean:2"}, 3, 3}, TwoProbeRow{"Ema", {"ema:0.5"}, 6, 6},
                    // Both probes' samples come at the same time: one throttle for both would
                    // pass the first probe's and hold the other's back.
                    TwoProbeRow{"Throttle", {"throttle:2"}, 3, 3},
                    // Between the probes every sample moves by 35 °C.
                    TwoProbeRow{"Delta", {"delta:0.5"}, 4, 5},
                    TwoProbeRow{"HeartbeatAfterDelta", {"delta:5", "heartbeat:2"}, 3, 3},
                    TwoProbeRow{"HeartbeatAlone", {"heartbeat:2"}, 6, 6},
                    TwoProbeRow{"MeanOfMedians", {"median:2", "mean:3"}, 1, 1}),
    [](const testing::TestParamInfo<TwoProbeRow>& row) { return std::string(row.param.name); });

// ---- The gap that Home Assistant is told ----

struct GapRow {
  const char* name;
  std::vector<std::string> filters;
  double every;
  double gap;
};
std::ostream& operator<<(std::ostream& os, const GapRow& row) {
  return os << row.name;
}

class Gaps : public testing::TestWithParam<GapRow> {};

TEST_P(Gaps, AreTheLongestTimeBetweenTwoValuesOutOfTheChain) {
  const GapRow& row = GetParam();
  EXPECT_DOUBLE_EQ(LongestGapSeconds(Parsed(row.filters), row.every), row.gap);
}

constexpr double kNever = std::numeric_limits<double>::infinity();
INSTANTIATE_TEST_SUITE_P(
    Rows, Gaps,
    testing::Values(
        GapRow{"NoFilter", {}, 2.0, 2.0},
        GapRow{"WindowsMultiply", {"median:3", "mean:10"}, 0.5, 15.0},
        GapRow{"EmaKeepsTheInterval", {"ema:0.1"}, 2.0, 2.0},
        GapRow{"ThrottleAddsItsPeriod", {"throttle:60"}, 1.0, 61.0},
        GapRow{"DeltaMayHoldBackForever", {"delta:0.1"}, 1.0, kNever},
        GapRow{"HeartbeatAfterDeltaBoundsIt", {"delta:0.1", "heartbeat:30"}, 1.0, 31.0},
        GapRow{"HeartbeatAfterAWindowKeepsTheShorter", {"mean:10", "heartbeat:60"}, 2.0, 20.0},
        GapRow{"DeltaAfterHeartbeatMayStillHoldBack", {"heartbeat:30", "delta:0.1"}, 1.0, kNever}),
    [](const testing::TestParamInfo<GapRow>& row) { return std::string(row.param.name); });

}  // namespace
