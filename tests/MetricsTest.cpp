// The probes' state and its texts: the exposition against a table of states (escaping, a stale
// probe, counters, the probe of --port named by its device, the run's probes from the start),
// the rule of when a probe is silent and its reading stale against a table of cadences, the same
// texts read by Debian's promtool, and the JSON of the latest samples.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "filter/Filter.h"
#include "metrics/ProbeMetrics.h"
#include "tests/PromtoolCheck.h"

namespace {

constexpr std::int64_t kAt = 1'797'405'841'123;  // 2026-12-16T07:24:01.123Z

struct ExpositionRow {
  const char* name;
  std::vector<RecordSample> samples;
  std::vector<std::pair<std::string, CycleResult>> counted;  // probe (device "d"), result
  std::int64_t now;
  std::vector<std::string> present;  // lines the text holds
  std::vector<std::string> absent;   // texts it does not hold
};

std::ostream& operator<<(std::ostream& os, const ExpositionRow& row) {
  return os << row.name;
}

// Every second, without filters.
const SampleCadence kEverySecond{1.0, {}};
constexpr std::int64_t kStart = kAt - 10'000;  // when the run began to wait for its probes

ProbeMetrics Filled(const ExpositionRow& row) {
  ProbeMetrics metrics(kEverySecond, {}, kStart);
  for (const auto& [probe, result] : row.counted) {
    metrics.Count("d", probe, result, row.now);
  }
  for (const RecordSample& sample : row.samples) {
    metrics.Take(sample);
  }
  return metrics;
}

class Exposition : public ::testing::TestWithParam<ExpositionRow> {};

TEST_P(Exposition, HoldsTheLinesOfItsState) {
  const ExpositionRow& row = GetParam();
  const std::string text = MetricsText(Filled(row).Probes(), row.now, "0.1.0");
  for (const std::string& line : row.present) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\nin\n" << text;
  }
  for (const std::string& part : row.absent) {
    EXPECT_EQ(text.find(part), std::string::npos) << part << "\nin\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, Exposition,
    ::testing::Values(
        ExpositionRow{"TheProbeOfPortIsNamedByItsDevice",
                      {{kAt, "sim:21", 95831.25, 21.00031, 6.1}},
                      {},
                      kAt + 500,
                      {"vintrel_temperature_celsius{probe=\"sim:21\",device=\"sim:21\"} 21.0003",
                       "vintrel_charge_seconds{probe=\"sim:21\",device=\"sim:21\"} 0.09583125",
                       "vintrel_uncertainty_seconds{probe=\"sim:21\",device=\"sim:21\"} "
                       "0.00000610",
                       "vintrel_probe_up{probe=\"sim:21\",device=\"sim:21\"} 1",
                       "vintrel_probe_state_since_timestamp_seconds{probe=\"sim:21\","
                       "device=\"sim:21\"} 1797405841.123",
                       "vintrel_exposition_timestamp_seconds 1797405841.623",
                       "vintrel_last_sample_timestamp_seconds{probe=\"sim:21\",device=\"sim:21\"} "
                       "1797405841.123",
                       "vintrel_build_info{version=\"0.1.0\"} 1"},
                      {}},
        ExpositionRow{"LabelValuesEscapeBackslashQuoteAndLineFeed",
                      {{kAt, "/dev/a\\b\"c\nd", 1.0, 2.0, 3.0, "p"}},
                      {},
                      kAt,
                      {"vintrel_temperature_celsius{probe=\"p\",device=\"/dev/a\\\\b\\\"c\\nd\"} "
                       "2.0000"},
                      {"c\nd"}},
        ExpositionRow{"AStaleProbeHasNoReadingButKeepsItsTimestamp",
                      {{kAt, "d", 1.0, 2.0, 3.0, "old"}, {kAt + 3000, "d", 1.0, 5.0, 3.0, "new"}},
                      {},
                      kAt + 3001,
                      {"vintrel_temperature_celsius{probe=\"new\",device=\"d\"} 5.0000",
                       "vintrel_last_sample_timestamp_seconds{probe=\"old\",device=\"d\"} "
                       "1797405841.123"},
                      {"celsius{probe=\"old\"", "charge_seconds{probe=\"old\"",
                       "uncertainty_seconds{probe=\"old\""}},
        ExpositionRow{"AProbeThreeIntervalsOldIsStillFresh",
                      {{kAt, "d", 1.0, 2.0, 3.0, "p"}},
                      {},
                      kAt + 3000,
                      {"vintrel_temperature_celsius{probe=\"p\",device=\"d\"} 2.0000"},
                      {}},
        ExpositionRow{"CyclesAreCountedByResultWithZerosForTheOthers",
                      {},
                      {{"p", CycleResult::kShown},
                       {"p", CycleResult::kShown},
                       {"p", CycleResult::kDisturbed},
                       {"q", CycleResult::kLate},
                       {"q", CycleResult::kEdgeInSleep}},
                      kAt,
                      {"vintrel_cycles_total{probe=\"p\",device=\"d\",result=\"shown\"} 2",
                       "vintrel_cycles_total{probe=\"p\",device=\"d\",result=\"disturbed\"} 1",
                       "vintrel_cycles_total{probe=\"p\",device=\"d\",result=\"late\"} 0",
                       "vintrel_cycles_total{probe=\"q\",device=\"d\",result=\"late\"} 1",
                       "vintrel_cycles_total{probe=\"q\",device=\"d\",result=\"edge_in_sleep\"} 1",
                       "vintrel_cycles_total{probe=\"q\",device=\"d\",result=\"shown\"} 0",
                       "# TYPE vintrel_cycles_total counter"},
                      {"vintrel_temperature_celsius{", "vintrel_last_sample_timestamp_seconds{"}},
        ExpositionRow{"AProbeThatFellSilentIsDownSinceItsLastEdge",
                      {{kAt, "d", 1.0, 2.0, 3.0, "p"}},
                      {},
                      kAt + 3001,
                      {"vintrel_probe_up{probe=\"p\",device=\"d\"} 0",
                       "vintrel_probe_state_since_timestamp_seconds{probe=\"p\",device=\"d\"} "
                       "1797405841.123",
                       "vintrel_last_sample_timestamp_seconds{probe=\"p\",device=\"d\"} "
                       "1797405841.123"},
                      {"vintrel_temperature_celsius{"}},
        ExpositionRow{"TheSameNameOnTwoDevicesIsTwoProbes",
                      {{kAt, "a", 1.0, 2.0, 3.0, "p"}, {kAt, "b", 1.0, 7.0, 3.0, "p"}},
                      {},
                      kAt,
                      {"vintrel_temperature_celsius{probe=\"p\",device=\"a\"} 2.0000",
                       "vintrel_temperature_celsius{probe=\"p\",device=\"b\"} 7.0000"},
                      {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Metrics, EachFamilyHasItsHelpAndTypeAndItsLinesTogether) {
  ProbeMetrics metrics(kEverySecond, {}, kStart);
  metrics.Take({kAt, "a", 1.0, 2.0, 3.0, "p"});
  metrics.Take({kAt, "b", 1.0, 2.0, 3.0, "q"});
  metrics.Count("a", "p", CycleResult::kShown, kAt);
  const std::string text = MetricsText(metrics.Probes(), kAt, "0.1.0");
  std::vector<std::string> order;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    std::string family;
    if (line.starts_with("# HELP ")) {
      family = line.substr(7, line.find(' ', 7) - 7);
      order.push_back(family);
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      ASSERT_TRUE(line.starts_with("# TYPE " + order.back() + " ")) << line;
      continue;
    }
    ASSERT_FALSE(order.empty()) << line;
    EXPECT_TRUE(line.starts_with(order.back() + "{") || line.starts_with(order.back() + " "))
        << line << " under " << order.back();
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "vintrel_temperature_celsius", "vintrel_charge_seconds",
                       "vintrel_uncertainty_seconds", "vintrel_last_sample_timestamp_seconds",
                       "vintrel_probe_up", "vintrel_probe_state_since_timestamp_seconds",
                       "vintrel_cycles_total", "vintrel_exposition_timestamp_seconds",
                       "vintrel_build_info"}));
}

TEST(Metrics, NextChangeAtIsTheEarliestEndOfAnAnswerOrAReading) {
  ProbeMetrics metrics({2.0, {}}, {}, kStart);
  EXPECT_FALSE(metrics.NextChangeAt(kAt).has_value());
  metrics.Take({kAt, "d", 1.0, 2.0, 3.0, "p"});
  metrics.Take({kAt + 1000, "e", 1.0, 2.0, 3.0, "q"});
  ASSERT_TRUE(metrics.NextChangeAt(kAt).has_value());
  const std::int64_t at = *metrics.NextChangeAt(kAt);
  EXPECT_EQ(at, kAt + 6001);
  EXPECT_FALSE(metrics.Probes()[0].StaleAt(at - 1));
  EXPECT_TRUE(metrics.Probes()[0].StaleAt(at));
  EXPECT_FALSE(metrics.Probes()[0].AnsweringAt(at));
  EXPECT_EQ(*metrics.NextChangeAt(at), kAt + 7001) << "the silent one no longer counts";
  EXPECT_FALSE(metrics.NextChangeAt(kAt + 7001).has_value());
}

// Every probe of the run is in the text before it has answered: down since the run began, its
// cycles at zero; the one probe of --port named by its device.
TEST(Metrics, EveryProbeOfTheRunHasItsSeriesFromTheStart) {
  const ProbeMetrics metrics(kEverySecond, {{"", "sim:21"}, {"cellar", "/dev/ttyUSB0"}}, kStart);
  const std::string text = MetricsText(metrics.Probes(), kAt, "0.1.0");
  for (const std::string line :
       {"vintrel_probe_up{probe=\"sim:21\",device=\"sim:21\"} 0",
        "vintrel_probe_up{probe=\"cellar\",device=\"/dev/ttyUSB0\"} 0",
        "vintrel_probe_state_since_timestamp_seconds{probe=\"cellar\",device=\"/dev/ttyUSB0\"} "
        "1797405831.123",
        "vintrel_cycles_total{probe=\"cellar\",device=\"/dev/ttyUSB0\",result=\"shown\"} 0"}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\nin\n" << text;
  }
  EXPECT_EQ(text.find("vintrel_temperature_celsius{"), std::string::npos) << text;
  EXPECT_EQ(LatestJson(metrics.Probes(), kAt), "[]");
}

// Answers again after a silence: up since its first edge after it, not since the first of all.
TEST(Metrics, AnswersAgainSinceTheFirstEdgeAfterASilence) {
  ProbeMetrics metrics(kEverySecond, {{"p", "d"}}, kStart);
  metrics.Count("d", "p", CycleResult::kShown, kAt);
  metrics.Take({kAt, "d", 1.0, 2.0, 3.0, "p"});
  metrics.Count("d", "p", CycleResult::kDisturbed, kAt + 1000);
  EXPECT_EQ(metrics.Probes()[0].StateSinceAt(kAt + 1500), kAt);
  EXPECT_FALSE(metrics.Probes()[0].AnsweringAt(kAt + 4001));
  EXPECT_EQ(metrics.Probes()[0].StateSinceAt(kAt + 4001), kAt + 1000);
  metrics.Count("d", "p", CycleResult::kShown, kAt + 60'000);
  EXPECT_TRUE(metrics.Probes()[0].AnsweringAt(kAt + 60'000));
  EXPECT_EQ(metrics.Probes()[0].StateSinceAt(kAt + 60'500), kAt + 60'000);
}

// The rule of Staleness.h at the probe's real interval. A row's samples and edges are of probe
// "p" on device "d" unless they name others; times are after kAt.
struct StaleRow {
  const char* name;
  double every;
  std::vector<Filter> filters;
  std::vector<RecordSample> samples;  // times after kAt
  std::vector<std::int64_t> edges;    // of p, after kAt: cycles counted without a sample
  std::int64_t now;                   // after kAt
  bool answering;
  bool stale;
};
std::ostream& operator<<(std::ostream& os, const StaleRow& row) {
  return os << row.name;
}

RecordSample Charged(std::int64_t after, double chargeSeconds, std::string probe = "p",
                     std::string device = "d") {
  return {kAt + after, std::move(device), chargeSeconds * 1e6, 21.0, 1.0, std::move(probe)};
}

class StaleRule : public ::testing::TestWithParam<StaleRow> {};

TEST_P(StaleRule, FollowsTheRealIntervalAndTheFiltersGap) {
  const StaleRow& row = GetParam();
  ProbeMetrics metrics({row.every, row.filters}, {{"p", "d"}}, kStart);
  for (const RecordSample& sample : row.samples) {
    metrics.Take(sample);
  }
  for (const std::int64_t edge : row.edges) {
    metrics.Count("d", "p", CycleResult::kDisturbed, kAt + edge);
  }
  const ProbeStatus& probe = metrics.Probes()[0];
  ASSERT_EQ(probe.probe, "p");
  EXPECT_EQ(probe.AnsweringAt(kAt + row.now), row.answering);
  EXPECT_EQ(probe.StaleAt(kAt + row.now), row.stale);
  const std::string text = MetricsText(metrics.Probes(), kAt + row.now, "t");
  EXPECT_EQ(text.find("vintrel_temperature_celsius{probe=\"p\"") == std::string::npos, row.stale)
      << text;
}

const std::vector<Filter> kMeanOf10{{Filter::Kind::kMean, 10.0}};
const std::vector<Filter> kDelta{{Filter::Kind::kDelta, 0.5}};

INSTANTIATE_TEST_SUITE_P(
    Metrics, StaleRule,
    ::testing::Values(
        // --every 0.1 on a 220 ms charge: a 0.72 s cycle, three of which are 2.16 s.
        StaleRow{"AShortEveryWaitsForTheChargeAndItsRest",
                 0.1,
                 {},
                 {Charged(0, 0.22)},
                 {},
                 2'150,
                 true,
                 false},
        StaleRow{
            "AShortEveryAfterThreeRealCycles", 0.1, {}, {Charged(0, 0.22)}, {}, 2'170, false, true},
        // A cold probe's 3.5 s charge at the default --every 1: a 4 s cycle.
        StaleRow{
            "AColdProbeAtTheDefaultEvery", 1.0, {}, {Charged(0, 3.5)}, {}, 11'900, true, false},
        StaleRow{
            "AColdProbeAfterThreeOfItsCycles", 1.0, {}, {Charged(0, 3.5)}, {}, 12'100, false, true},
        // The neighbours of one device wait for its longest charge; another device's do not.
        StaleRow{"TheLongestChargeOfItsDevicePacesIt",
                 1.0,
                 {},
                 {Charged(0, 3.5, "q"), Charged(0, 0.1)},
                 {},
                 11'900,
                 true,
                 false},
        StaleRow{"AnotherDevicesChargeDoesNot",
                 1.0,
                 {},
                 {Charged(0, 3.5, "q", "e"), Charged(0, 0.1)},
                 {},
                 3'100,
                 false,
                 true},
        // mean:10 at --every 0.1 on a 220 ms charge: a mean every 7.2 s, while its edges come.
        StaleRow{"AMeansReadingLastsThreeOfItsGapsWhileTheProbeAnswers",
                 0.1,
                 kMeanOf10,
                 {Charged(0, 0.22)},
                 {2'000, 4'000, 8'000, 12'000, 16'000, 20'000},
                 21'500,
                 true,
                 false},
        StaleRow{"AMeansReadingAfterThreeOfItsGaps",
                 0.1,
                 kMeanOf10,
                 {Charged(0, 0.22)},
                 {2'000, 4'000, 8'000, 12'000, 16'000, 20'000},
                 21'700,
                 true,
                 true},
        // A delta passes nothing while the probe is steady: its reading holds while the edges
        // come, and goes once they stop.
        StaleRow{"ADeltasReadingHoldsWhileTheProbeAnswers",
                 1.0,
                 kDelta,
                 {Charged(0, 0.1)},
                 {600'000},
                 602'000,
                 true,
                 false},
        StaleRow{"ADeltasReadingGoesWhenTheProbeFallsSilent",
                 1.0,
                 kDelta,
                 {Charged(0, 0.1)},
                 {600'000},
                 603'100,
                 false,
                 true},
        // Cycles measured again keep the reading: the probe answers, though no new one is shown.
        StaleRow{"CyclesMeasuredAgainKeepTheReadingWhileTheProbeAnswers",
                 1.0,
                 {},
                 {Charged(0, 0.1)},
                 {2'500, 5'000, 7'500},
                 9'000,
                 true,
                 false},
        StaleRow{
            "ThreeCyclesWithoutAnEdgeEndIt", 1.0, {}, {Charged(0, 0.1)}, {}, 3'100, false, true},
        // Edges 2.5 s apart (its neighbours measured again on a loaded machine): three of those
        // gaps are its real intervals, not three cycles of 1 s.
        StaleRow{"ThePaceOfItsEdgesIsItsRealInterval",
                 1.0,
                 {},
                 {Charged(0, 0.1)},
                 {2'500, 5'000, 7'500},
                 14'900,
                 true,
                 false},
        StaleRow{"ThreeOfItsPacesWithoutAnEdgeEndIt",
                 1.0,
                 {},
                 {Charged(0, 0.1)},
                 {2'500, 5'000, 7'500},
                 15'100,
                 false,
                 true},
        // A silence is no pace: the first edge after a minute starts a new spell at the cycle's.
        StaleRow{"ASilenceIsNoPace", 1.0, {}, {Charged(0, 0.1)}, {60'000}, 63'100, false, true},
        // A probe that has never answered.
        StaleRow{"NeverAnswered", 1.0, {}, {}, {}, 0, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Clean: no finding of promtool's lint either (every family in its base unit).
TEST(Metrics, PromtoolReadsTheTextOfEveryKindOfState) {
  ProbeMetrics metrics(kEverySecond, {{"never", "/dev/ttyUSB1"}}, kStart);
  metrics.Take({kAt, "/dev/a\\b\"c\nd", 1.0, 2.0, 3.0, "p"});
  metrics.Take({kAt - 10'000, "sim", 1.0, 2.0, 3.0});
  metrics.Count("x", "never-sampled", CycleResult::kDisturbed, kAt);
  ExpectPromtoolReads(MetricsText(metrics.Probes(), kAt, "0.1.0\"x"));
  ExpectPromtoolReads(MetricsText(metrics.Probes(), kAt, "0.1.0", true));
  ExpectPromtoolReads(MetricsText({}, kAt, "0.1.0"));
}

TEST(Metrics, LatestJsonHasTheRecordsFieldsAndWhetherEachIsStale) {
  ProbeMetrics metrics(kEverySecond, {}, kStart);
  EXPECT_EQ(LatestJson(metrics.Probes(), kAt), "[]");
  metrics.Count("x", "counted-only", CycleResult::kShown, kAt);
  metrics.Take({kAt, "sim", 95831.25, 21.0003, 6.1});
  metrics.Take({kAt - 5000, "d", 1.0, 2.0, 3.0, "p"});
  EXPECT_EQ(LatestJson(metrics.Probes(), kAt),
            "[{\"time\":\"2026-12-16T07:24:01.123Z\",\"device\":\"sim\",\"charge_us\":95831.25,"
            "\"temperature_c\":21.0003,\"uncertainty_us\":6.10,\"stale\":false},"
            "{\"time\":\"2026-12-16T07:23:56.123Z\",\"device\":\"d\",\"probe\":\"p\","
            "\"charge_us\":1.00,\"temperature_c\":2.0000,\"uncertainty_us\":3.00,\"stale\":true}]");
}

}  // namespace
