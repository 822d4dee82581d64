// Five `vintrel measure` processes on one machine, each publishing to one real broker (Debian's
// mosquitto) and scraped by one real Prometheus (Debian's), all on 127.0.0.1: every process's
// probe is a series in Prometheus, and every sample each process recorded reaches a subscriber
// of its state topic once and in the order it was measured.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport/BrokerFixture.h"
#include "testsupport/MeasureFleet.h"
#include "testsupport/PrometheusFixture.h"

namespace {

constexpr int kProcesses = 5;

// How many times `text` occurs in `in`.
std::size_t Occurrences(const std::string& in, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) {
    ++count;
  }
  return count;
}

TEST(AFleet, IsScrapedAndDeliveredWholeFromEveryProcess) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port(), "vintrel/#");
  ASSERT_TRUE(subscriber.Subscribed());

  MeasureFleet fleet(VINTREL_BINARY, kProcesses, "0.2", broker.Url());
  for (const FleetMember& member : fleet.Members()) {
    ASSERT_TRUE(member.process->Started()) << member.process->StartError();
  }
  ASSERT_TRUE(fleet.Serving(std::chrono::seconds(10)));

  Prometheus prometheus(fleet.HttpPorts());
  ASSERT_TRUE(prometheus.Started()) << prometheus.StartError();
  std::string answer;
  const bool everySeries = WaitFor(
      [&] {
        if (!prometheus.Query("vintrel_temperature_celsius", answer)) {
          return false;
        }
        for (const FleetMember& member : fleet.Members()) {
          if (answer.find("\"device\":\"" + member.device + "\"") == std::string::npos) {
            return false;
          }
        }
        return true;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(everySeries) << answer << "\n" << prometheus.Err();
  EXPECT_EQ(Occurrences(answer, "\"__name__\":\"vintrel_temperature_celsius\""),
            static_cast<std::size_t>(kProcesses))
      << answer;
  EXPECT_TRUE(prometheus.Stop());

  // Every process has published a few samples by now; SIGTERM lets each deliver what it took.
  for (const FleetMember& member : fleet.Members()) {
    EXPECT_TRUE(subscriber.Has(member.stateTopic, 2)) << member.device;
  }
  std::string fault;
  EXPECT_TRUE(fleet.Stop(std::chrono::seconds(10), fault)) << fault;
  for (const FleetMember& member : fleet.Members()) {
    const std::vector<std::string> recorded = MeasureFleet::RecordedTimes(member, fault);
    ASSERT_EQ(fault, "");
    ASSERT_GE(recorded.size(), 2u) << member.device;
    // The process has ended, so its last messages are with the broker or the subscriber.
    subscriber.Has(member.stateTopic, recorded.size());
    const std::vector<std::string> received = StateTimes(subscriber.On(member.stateTopic));
    const Delivery delivery = CompareDelivery(recorded, received);
    EXPECT_EQ(received, recorded) << member.device << ": " << delivery.missing << " missing, "
                                  << delivery.duplicates << " repeated, " << delivery.outOfOrder
                                  << " out of order, " << delivery.unknown << " never recorded";
  }
}

// The comparison the fleet's delivery is judged by, on sequences of known faults.
struct DeliveryRow {
  const char* name;
  std::vector<std::string> recorded;
  std::vector<std::string> received;
  Delivery expected;
};

void PrintTo(const DeliveryRow& row, std::ostream* os) {
  *os << row.name;
}

class Deliveries : public ::testing::TestWithParam<DeliveryRow> {};

TEST_P(Deliveries, CountEachFaultOnce) {
  const DeliveryRow& row = GetParam();
  const Delivery got = CompareDelivery(row.recorded, row.received);
  EXPECT_EQ(got.recorded, row.recorded.size());
  EXPECT_EQ(got.received, row.received.size());
  EXPECT_EQ(got.missing, row.expected.missing);
  EXPECT_EQ(got.duplicates, row.expected.duplicates);
  EXPECT_EQ(got.outOfOrder, row.expected.outOfOrder);
  EXPECT_EQ(got.unknown, row.expected.unknown);
  EXPECT_EQ(got.Exact(), row.recorded == row.received);
}

Delivery Faults(std::size_t missing, std::size_t duplicates, std::size_t outOfOrder,
                std::size_t unknown) {
  Delivery delivery;
  delivery.missing = missing;
  delivery.duplicates = duplicates;
  delivery.outOfOrder = outOfOrder;
  delivery.unknown = unknown;
  return delivery;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Deliveries,
    ::testing::Values(DeliveryRow{"Whole", {"a", "b", "c"}, {"a", "b", "c"}, Faults(0, 0, 0, 0)},
                      DeliveryRow{"Nothing", {"a", "b"}, {}, Faults(2, 0, 0, 0)},
                      DeliveryRow{"Missing", {"a", "b", "c"}, {"a", "c"}, Faults(1, 0, 0, 0)},
                      DeliveryRow{"Repeated", {"a", "b"}, {"a", "b", "b", "a"}, Faults(0, 2, 0, 0)},
                      DeliveryRow{"Swapped", {"a", "b", "c"}, {"b", "a", "c"}, Faults(0, 0, 1, 0)},
                      DeliveryRow{"Foreign", {"a"}, {"a", "z"}, Faults(0, 0, 0, 1)}),
    [](const ::testing::TestParamInfo<DeliveryRow>& row) { return row.param.name; });

}  // namespace
