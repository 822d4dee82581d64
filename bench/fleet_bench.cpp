// What a fleet of `vintrel measure` processes on one machine costs the servers they feed, and
// whether those servers keep up. For 10, 25 and 50 processes (testsupport/MeasureFleet.h): each
// measures its own steady simulated probe every second, publishes to one broker (Debian's
// mosquitto on 127.0.0.1, with one subscriber to every state topic) and serves /metrics, which
// one Prometheus (Debian's, on 127.0.0.1) scrapes every second. Once every process's series is
// in Prometheus, a measuring window of kWindow begins; at its ends the processor time (utime +
// stime from /proc/PID/stat) of the broker, of each process and of Prometheus is read, with the
// samples the subscriber received and the scrapes Prometheus counted
// (prometheus_target_interval_length_seconds_count). Then every process is stopped with SIGTERM,
// which lets it deliver what it took, and its record is set against what the subscriber received
// over the whole run: samples missing, repeated, out of order.
//
// The figures, per size: the series present, the delivery's faults, the broker's processor time
// per sample received (its one subscriber's delivery included), each process's per sample it
// published (the median and the worst), Prometheus's per scrape; and how the per-sample and
// per-scrape costs of 50 processes compare with those of 10.
//
//   fleet_bench [benchmark flags] VINTREL
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/MeasureFleet.h"
#include "testsupport/PrometheusFixture.h"

namespace {

const char* vintrelPath = nullptr;
constexpr auto kWindow = std::chrono::seconds(30);

// utime + stime of `pid` in seconds; 0 when it cannot be read.
double CpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0.0;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0.0, stime = 0.0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) {
      utime = std::stod(field);
    } else if (number == 15) {
      stime = std::stod(field);
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The scrapes Prometheus has made so far, from its own /metrics; -1 when it does not say.
double Scrapes(Prometheus& prometheus) {
  std::string body;
  if (!prometheus.Get("/metrics", body)) {
    return -1.0;
  }
  const std::string name = "prometheus_target_interval_length_seconds_count";
  for (std::size_t at = body.find(name); at != std::string::npos; at = body.find(name, at + 1)) {
    if (at > 0 && body[at - 1] != '\n') {
      continue;
    }
    const std::size_t end = body.find('\n', at);
    const std::string line = body.substr(at, end - at);
    return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return -1.0;
}

// The members whose device is a label of a series in `answer`.
int SeriesPresent(const std::string& answer, const std::vector<FleetMember>& members) {
  int present = 0;
  for (const FleetMember& member : members) {
    present += answer.find("\"device\":\"" + member.device + "\"") != std::string::npos ? 1 : 0;
  }
  return present;
}

struct FleetFigures {
  int series = 0;
  Delivery delivery;  // summed over the processes
  double samples = 0.0;
  double brokerMicrosecondsPerSample = 0.0;
  double serviceMedianMicrosecondsPerSample = 0.0;
  double serviceWorstMicrosecondsPerSample = 0.0;
  double scrapes = 0.0;
  double prometheusMicrosecondsPerScrape = 0.0;
  double windowSeconds = 0.0;
  bool ok = false;
  std::string fault;
};

FleetFigures RunFleet(int size) {
  FleetFigures figures;
  Broker broker("allow_anonymous true\nmax_queued_messages 100000\n");
  if (!broker.Start()) {
    figures.fault = "the broker did not start";
    return figures;
  }
  Subscriber subscriber(broker.Port(), "vintrel/#");
  subscriber.Subscribed();
  MeasureFleet fleet(vintrelPath, size, "1", broker.Url());
  std::vector<FleetMember>& members = fleet.Members();
  if (!fleet.Serving(std::chrono::seconds(60))) {
    figures.fault = "not every process served /metrics";
    return figures;
  }
  Prometheus prometheus(fleet.HttpPorts());
  std::string answer;
  WaitFor(
      [&] {
        return prometheus.Query("vintrel_temperature_celsius", answer) &&
               SeriesPresent(answer, members) == size;
      },
      std::chrono::seconds(60));

  const auto counts = [&] {
    std::vector<double> c;
    for (const FleetMember& member : members) {
      c.push_back(static_cast<double>(subscriber.On(member.stateTopic).size()));
    }
    return c;
  };
  const auto cpus = [&] {
    std::vector<double> c;
    for (const FleetMember& member : members) {
      c.push_back(CpuSeconds(member.process->Pid()));
    }
    return c;
  };
  const double brokerBefore = CpuSeconds(broker.Pid());
  const double prometheusBefore = CpuSeconds(prometheus.Pid());
  const double scrapesBefore = Scrapes(prometheus);
  const std::vector<double> servicesBefore = cpus();
  const std::vector<double> countsBefore = counts();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const double brokerAfter = CpuSeconds(broker.Pid());
  const double prometheusAfter = CpuSeconds(prometheus.Pid());
  const double scrapesAfter = Scrapes(prometheus);
  const std::vector<double> servicesAfter = cpus();
  const std::vector<double> countsAfter = counts();
  figures.windowSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  if (prometheus.Query("vintrel_temperature_celsius", answer)) {
    figures.series = SeriesPresent(answer, members);
  }
  prometheus.Stop();
  fleet.Stop(std::chrono::seconds(30), figures.fault);

  std::vector<double> perSample;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const double published = countsAfter[i] - countsBefore[i];
    figures.samples += published;
    if (published > 0) {
      perSample.push_back(1e6 * (servicesAfter[i] - servicesBefore[i]) / published);
    }
    const std::vector<std::string> recorded =
        MeasureFleet::RecordedTimes(members[i], figures.fault);
    subscriber.Has(members[i].stateTopic, recorded.size(), std::chrono::seconds(10));
    const Delivery one =
        CompareDelivery(recorded, StateTimes(subscriber.On(members[i].stateTopic)));
    figures.delivery.recorded += one.recorded;
    figures.delivery.received += one.received;
    figures.delivery.missing += one.missing;
    figures.delivery.duplicates += one.duplicates;
    figures.delivery.outOfOrder += one.outOfOrder;
    figures.delivery.unknown += one.unknown;
  }
  if (figures.samples > 0) {
    figures.brokerMicrosecondsPerSample = 1e6 * (brokerAfter - brokerBefore) / figures.samples;
  }
  if (!perSample.empty()) {
    figures.serviceMedianMicrosecondsPerSample = bench::Median(perSample);
    figures.serviceWorstMicrosecondsPerSample =
        *std::max_element(perSample.begin(), perSample.end());
  }
  figures.scrapes = scrapesBefore >= 0 && scrapesAfter >= 0
                        ? scrapesAfter - scrapesBefore
                        : static_cast<double>(size) * figures.windowSeconds;
  if (figures.scrapes > 0) {
    figures.prometheusMicrosecondsPerScrape =
        1e6 * (prometheusAfter - prometheusBefore) / figures.scrapes;
  }
  figures.ok = true;
  return figures;
}

void BM_Fleet(benchmark::State& state) {
  std::map<int, FleetFigures> bySize;
  for (auto _ : state) {
    for (const int size : {10, 25, 50}) {
      bySize[size] = RunFleet(size);
    }
  }
  for (const auto& [size, figures] : bySize) {
    const std::string n = "_" + std::to_string(size);
    const Delivery& d = figures.delivery;
    std::printf(
        "%d processes: %d series; %zu recorded, %zu received, %zu missing, %zu repeated, %zu out "
        "of order, %zu never recorded; window %.1f s, %.0f samples, %.0f scrapes; broker %.1f "
        "µs/sample, service median %.1f worst %.1f µs/sample, Prometheus %.1f µs/scrape%s%s\n",
        size, figures.series, d.recorded, d.received, d.missing, d.duplicates, d.outOfOrder,
        d.unknown, figures.windowSeconds, figures.samples, figures.scrapes,
        figures.brokerMicrosecondsPerSample, figures.serviceMedianMicrosecondsPerSample,
        figures.serviceWorstMicrosecondsPerSample, figures.prometheusMicrosecondsPerScrape,
        figures.fault.empty() ? "" : "; ", figures.fault.c_str());
    state.counters["processes" + n] = size;
    state.counters["series" + n] = figures.series;
    state.counters["recorded" + n] = static_cast<double>(d.recorded);
    state.counters["received" + n] = static_cast<double>(d.received);
    state.counters["missing" + n] = static_cast<double>(d.missing);
    state.counters["duplicates" + n] = static_cast<double>(d.duplicates);
    state.counters["out_of_order" + n] = static_cast<double>(d.outOfOrder);
    state.counters["unknown" + n] = static_cast<double>(d.unknown);
    state.counters["window_samples" + n] = figures.samples;
    state.counters["scrapes" + n] = figures.scrapes;
    state.counters["broker_us_per_sample" + n] = figures.brokerMicrosecondsPerSample;
    state.counters["service_median_us_per_sample" + n] = figures.serviceMedianMicrosecondsPerSample;
    state.counters["service_worst_us_per_sample" + n] = figures.serviceWorstMicrosecondsPerSample;
    state.counters["prometheus_us_per_scrape" + n] = figures.prometheusMicrosecondsPerScrape;
    state.counters["ran" + n] = figures.ok ? 1 : 0;
  }
  const auto growth = [&](double FleetFigures::*figure) {
    const double small = bySize[10].*figure;
    return small > 0 ? bySize[50].*figure / small : 0.0;
  };
  state.counters["broker_growth_50_10"] = growth(&FleetFigures::brokerMicrosecondsPerSample);
  state.counters["service_growth_50_10"] =
      growth(&FleetFigures::serviceMedianMicrosecondsPerSample);
  state.counters["prometheus_growth_50_10"] =
      growth(&FleetFigures::prometheusMicrosecondsPerScrape);
  std::printf(
      "per sample, 50 against 10: broker %.2f x, service (median) %.2f x; per scrape, "
      "Prometheus %.2f x\n",
      state.counters["broker_growth_50_10"].value, state.counters["service_growth_50_10"].value,
      state.counters["prometheus_growth_50_10"].value);
}
BENCHMARK(BM_Fleet)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: fleet_bench [benchmark flags] VINTREL\n");
    return 2;
  }
  vintrelPath = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
