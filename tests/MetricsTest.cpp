// The probes' state and its texts: the exposition against a table of states (escaping, a stale
// probe, counters, the probe of --port named by its device), the same texts read by Debian's
// promtool, and the JSON of the latest samples.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

ProbeMetrics Filled(const ExpositionRow& row) {
  ProbeMetrics metrics(1.0);
  for (const auto& [probe, result] : row.counted) {
    metrics.Count("d", probe, result);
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
                       "vintrel_charge_microseconds{probe=\"sim:21\",device=\"sim:21\"} 95831.25",
                       "vintrel_uncertainty_microseconds{probe=\"sim:21\",device=\"sim:21\"} 6.10",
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
                      {"celsius{probe=\"old\"", "microseconds{probe=\"old\""}},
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
        ExpositionRow{"TheSameNameOnTwoDevicesIsTwoProbes",
                      {{kAt, "a", 1.0, 2.0, 3.0, "p"}, {kAt, "b", 1.0, 7.0, 3.0, "p"}},
                      {},
                      kAt,
                      {"vintrel_temperature_celsius{probe=\"p\",device=\"a\"} 2.0000",
                       "vintrel_temperature_celsius{probe=\"p\",device=\"b\"} 7.0000"},
                      {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Metrics, EachFamilyHasItsHelpAndTypeAndItsLinesTogether) {
  ProbeMetrics metrics(1.0);
  metrics.Take({kAt, "a", 1.0, 2.0, 3.0, "p"});
  metrics.Take({kAt, "b", 1.0, 2.0, 3.0, "q"});
  metrics.Count("a", "p", CycleResult::kShown);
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
    EXPECT_TRUE(line.starts_with(order.back() + "{")) << line << " under " << order.back();
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "vintrel_temperature_celsius", "vintrel_charge_microseconds",
                       "vintrel_uncertainty_microseconds", "vintrel_last_sample_timestamp_seconds",
                       "vintrel_cycles_total", "vintrel_build_info"}));
}

TEST(Metrics, NextStaleAtIsTheEarliestFreshProbesEnd) {
  ProbeMetrics metrics(2.0);
  EXPECT_FALSE(metrics.NextStaleAt(kAt).has_value());
  metrics.Take({kAt, "d", 1.0, 2.0, 3.0, "p"});
  metrics.Take({kAt + 1000, "d", 1.0, 2.0, 3.0, "q"});
  ASSERT_TRUE(metrics.NextStaleAt(kAt).has_value());
  const std::int64_t at = *metrics.NextStaleAt(kAt);
  EXPECT_EQ(at, kAt + 6001);
  EXPECT_FALSE(metrics.Probes()[0].StaleAt(at - 1));
  EXPECT_TRUE(metrics.Probes()[0].StaleAt(at));
  EXPECT_EQ(*metrics.NextStaleAt(at), kAt + 7001) << "the stale one no longer counts";
}

TEST(Metrics, PromtoolReadsTheTextOfEveryKindOfState) {
  ProbeMetrics metrics(1.0);
  metrics.Take({kAt, "/dev/a\\b\"c\nd", 1.0, 2.0, 3.0, "p"});
  metrics.Take({kAt - 10'000, "sim", 1.0, 2.0, 3.0});
  metrics.Count("x", "never-sampled", CycleResult::kDisturbed);
  ExpectPromtoolReads(MetricsText(metrics.Probes(), kAt, "0.1.0\"x"));
  ExpectPromtoolReads(MetricsText({}, kAt, "0.1.0"));
}

TEST(Metrics, LatestJsonHasTheRecordsFieldsAndWhetherEachIsStale) {
  ProbeMetrics metrics(1.0);
  EXPECT_EQ(LatestJson(metrics.Probes(), kAt), "[]");
  metrics.Count("x", "counted-only", CycleResult::kShown);
  metrics.Take({kAt, "sim", 95831.25, 21.0003, 6.1});
  metrics.Take({kAt - 5000, "d", 1.0, 2.0, 3.0, "p"});
  EXPECT_EQ(LatestJson(metrics.Probes(), kAt),
            "[{\"time\":\"2026-12-16T07:24:01.123Z\",\"device\":\"sim\",\"charge_us\":95831.25,"
            "\"temperature_c\":21.0003,\"uncertainty_us\":6.10,\"stale\":false},"
            "{\"time\":\"2026-12-16T07:23:56.123Z\",\"device\":\"d\",\"probe\":\"p\","
            "\"charge_us\":1.00,\"temperature_c\":2.0000,\"uncertainty_us\":3.00,\"stale\":true}]");
}

}  // namespace
