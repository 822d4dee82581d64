// Every filter kind through the real program, on two probes of one device, with every output on at
// once: the record, MQTT (Debian's mosquitto), InfluxDB 1.6, /metrics of --http and the
// Prometheus textfile. Each output must hold each value under its own probe: a filter that lost a
// sample's probe, or that mixed two probes' samples, shows as a value under no probe, one probe's
// value under the other's name, a series shared by both or points that overwrite each other.
//
// The rows' runs go side by side against one broker and one InfluxDB (a database each), so the
// table costs about one run's few seconds of wall time: the probes are hot (short charges), and a
// run is stopped (SIGTERM) once each output has what its row needs.
#include <gtest/gtest.h>
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "publish/Discovery.h"
#include "publish/MqttSettings.h"
#include "record/RecordSample.h"
#include "rtl/ProbeCoefficients.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/InfluxFixture.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/RecordFile.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

using namespace std::chrono_literals;

// Two probes on the inputs of one device, far enough apart that a value made of both (a mean or
// an ema across them lies between) is neither's; hot, so that a charge takes milliseconds.
constexpr char kDevice[] = "sim:cts=100,dsr=141,steady";
struct ProbeOfTheDevice {
  const char* name;
  const char* input;
  double celsius;
};
const ProbeOfTheDevice kProbes[] = {{"cellar", "cts", 100.0}, {"living", "dsr", 141.0}};
// A steady simulated probe's sample lies within a few thousandths of a degree of its temperature
// (more at 141 °C, where a microsecond of charge is most of a hundredth), or where the machine
// disturbed its cycle more (a loaded machine, six runs at once) within its own bound.
constexpr double kWithinCelsius = 0.05;
double BoundCelsius(const RecordSample& sample) {
  const double lnCharge = std::log(sample.chargeMicroseconds);
  return sample.uncertaintyMicroseconds * kDefaultCoefficientA /
         (sample.chargeMicroseconds * lnCharge * lnCharge);
}
// The record, the state and the line protocol write 4 decimals, the metrics as many as needed.
constexpr double kSameReading = 0.5e-4;

struct OutputsRow {
  const char* name;
  std::vector<std::string> filters;
  std::size_t shown;    // the cycles each probe measures before the run is stopped, at least
  std::size_t atLeast;  // the values each probe then has in every output
  std::size_t atMost;   // and at most
  bool held = false;    // every value of a probe is its first again
};
std::ostream& operator<<(std::ostream& os, const OutputsRow& row) {
  return os << row.name;
}

// One row's run: its files, its ports, its database, its ids, the program.
struct RowRun {
  explicit RowRun(const OutputsRow& r, std::size_t index)
      : row(r), prefix("r" + std::to_string(index)), database(prefix + "_filtered") {}

  std::string ProbeId(const ProbeOfTheDevice& probe) const { return prefix + "-" + probe.name; }

  const OutputsRow& row;
  const std::string prefix;
  const std::string database;
  TemporaryDirectory directory;
  int httpPort = FreeLoopbackPort();
  std::unique_ptr<ChildProcess> measure;
  std::string metrics;   // the latest /metrics read while it ran
  std::string textfile;  // the textfile read at the same time
  bool ready = false;    // every output had what the row needs, and the run was stopped
};

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
const std::vector<OutputsRow> kRows = {
    {"Median", {"median:2"}, 2, 1, kAny},
    {"Mean", {"mean:2"}, 2, 1, kAny},
    {"Ema", {"ema:0.5"}, 2, 2, kAny},
    // Both probes' samples of a cycle come at the same time: one throttle for both would pass
    // the first probe's and hold the other's back for the whole minute.
    {"Throttle", {"throttle:60"}, 2, 1, 1},
    // Steady probes never move by a degree: the first value of each and nothing after it, where
    // one delta for both would pass every sample (they are 41 °C apart).
    {"Delta", {"delta:1"}, 2, 1, 1},
    // The held value again with the next cycle, about 0.5 s on (alone, a heartbeat passes every
    // sample); a new value there would be a delta that let it through.
    {"HeartbeatAfterDelta", {"delta:1", "heartbeat:0.4"}, 2, 2, 2, true},
};

// The GET of `path` from 127.0.0.1:`port`; empty when there was no 200.
std::string HttpGet(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(2, 0);
  const httplib::Result got = client.Get(path);
  return got && got->status == 200 ? got->body : std::string();
}

std::string FileText(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The values of `metric`'s series in Prometheus's text, by their probe label ("" for a series
// without one); `result` picks the series of vintrel_cycles_total with that label.
std::map<std::string, std::vector<double>> SeriesByProbe(const std::string& text,
                                                         const std::string& metric,
                                                         const std::string& result = "") {
  std::map<std::string, std::vector<double>> series;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(metric + "{")) {
      continue;
    }
    const std::size_t close = line.rfind('}');
    if (close == std::string::npos) {
      continue;
    }
    const std::string labels = line.substr(metric.size() + 1, close - metric.size() - 1);
    if (!result.empty() && labels.find("result=\"" + result + "\"") == std::string::npos) {
      continue;
    }
    std::string probe;
    if (const std::size_t at = labels.find("probe=\""); at != std::string::npos) {
      probe = labels.substr(at + 7, labels.find('"', at + 7) - at - 7);
    }
    series[probe].push_back(std::stod(line.substr(close + 1)));
  }
  return series;
}

bool EachProbeHasATemperature(const std::string& text) {
  const auto temperatures = SeriesByProbe(text, "vintrel_temperature_celsius");
  return std::all_of(std::begin(kProbes), std::end(kProbes), [&](const ProbeOfTheDevice& probe) {
    return temperatures.count(probe.name) != 0;
  });
}

// The record as it stands, by probe; empty while it cannot be read whole.
std::map<std::string, std::vector<RecordSample>> RecordByProbe(const std::string& path) {
  std::map<std::string, std::vector<RecordSample>> byProbe;
  const RecordFile record = ReadRecordFile(path);
  if (record.read) {
    for (const RecordSample& sample : record.samples) {
      byProbe[sample.probe].push_back(sample);
    }
  }
  return byProbe;
}

// Whether the run has measured and written what its row needs, with a /metrics and a textfile
// that have each probe's temperature. The latest of both is kept for the checks.
bool Enough(RowRun& run) {
  run.metrics = HttpGet(run.httpPort, "/metrics");
  run.textfile = FileText(run.directory.File("vintrel.prom"));
  const auto shown = SeriesByProbe(run.metrics, "vintrel_cycles_total", "shown");
  const auto record = RecordByProbe(run.directory.File("record.csv"));
  for (const ProbeOfTheDevice& probe : kProbes) {
    const auto cycles = shown.find(probe.name);
    const auto samples = record.find(probe.name);
    if (cycles == shown.end() || cycles->second.empty() ||
        cycles->second.front() < static_cast<double>(run.row.shown) || samples == record.end() ||
        samples->second.size() < run.row.atLeast) {
      return false;
    }
  }
  return EachProbeHasATemperature(run.metrics) && EachProbeHasATemperature(run.textfile);
}

// Each series of the text's temperatures is one probe's, and holds one of the values the
// record has for it.
void ExpectTemperaturesUnderTheirProbes(
    const std::string& what, const std::string& text,
    const std::map<std::string, std::vector<RecordSample>>& record) {
  const auto temperatures = SeriesByProbe(text, "vintrel_temperature_celsius");
  EXPECT_EQ(temperatures.size(), std::size(kProbes)) << what << ":\n" << text;
  for (const auto& [probe, values] : temperatures) {
    ASSERT_EQ(values.size(), 1u) << what << ": the series of '" << probe << "':\n" << text;
    const auto written = record.find(probe);
    ASSERT_NE(written, record.end()) << what << ": a series of '" << probe << "'";
    const bool known = std::any_of(
        written->second.begin(), written->second.end(), [&](const RecordSample& sample) {
          return std::abs(sample.temperatureCelsius - values[0]) < kSameReading;
        });
    EXPECT_TRUE(known) << what << ": " << probe << " at " << values[0]
                       << " °C, a value the record never had for it:\n"
                       << text;
  }
}

// The points of the database by their probe tag ("" for a point without one): time and
// temperature, oldest first.
std::map<std::string, std::vector<std::pair<std::int64_t, double>>> PointsByProbe(
    const std::string& answer, std::string& device) {
  std::map<std::string, std::vector<std::pair<std::int64_t, double>>> points;
  const QJsonArray series = QJsonDocument::fromJson(QByteArray::fromStdString(answer))
                                .object()["results"]
                                .toArray()[0]
                                .toObject()["series"]
                                .toArray();
  for (const QJsonValue& one : series) {
    const QJsonArray columns = one.toObject()["columns"].toArray();
    const auto column = [&](const char* name) -> qsizetype {
      for (qsizetype i = 0; i < columns.size(); ++i) {
        if (columns[i].toString() == QLatin1String(name)) {
          return i;
        }
      }
      return -1;
    };
    const qsizetype time = column("time"), probe = column("probe"),
                    temperature = column("temperature_c"), deviceTag = column("device");
    if (time < 0 || temperature < 0 || deviceTag < 0) {
      continue;
    }
    for (const QJsonValue& row : one.toObject()["values"].toArray()) {
      const QJsonArray values = row.toArray();
      device = values[deviceTag].toString().toStdString();
      points[probe < 0 ? std::string() : values[probe].toString().toStdString()].emplace_back(
          static_cast<std::int64_t>(values[time].toDouble()), values[temperature].toDouble());
    }
  }
  return points;
}

void CheckEveryOutput(RowRun& run, Subscriber& subscriber, InfluxFixture& influx) {
  const OutputsRow& row = run.row;
  EXPECT_TRUE(run.ready) << "the outputs did not come to what the row needs: /metrics\n"
                         << run.metrics << "\n"
                         << run.measure->Err();

  // The record: every line under one of the two probes, each near its own temperature.
  const RecordFile record = ReadRecordFile(run.directory.File("record.csv"));
  ASSERT_TRUE(record.read) << record.fault;
  EXPECT_EQ(record.layout, CsvLayout::kWithProbe);
  std::map<std::string, std::vector<RecordSample>> byProbe;
  for (const RecordSample& sample : record.samples) {
    EXPECT_EQ(sample.device, kDevice);
    byProbe[sample.probe].push_back(sample);
  }
  EXPECT_EQ(byProbe.count(""), 0u) << "lines without their probe";
  for (const ProbeOfTheDevice& probe : kProbes) {
    SCOPED_TRACE(probe.name);
    const std::vector<RecordSample>& samples = byProbe[probe.name];
    EXPECT_GE(samples.size(), row.atLeast);
    EXPECT_LE(samples.size(), row.atMost);
    for (const RecordSample& sample : samples) {
      if (row.held) {
        EXPECT_EQ(sample.chargeMicroseconds, samples.front().chargeMicroseconds);
        EXPECT_EQ(sample.temperatureCelsius, samples.front().temperatureCelsius);
      }
      EXPECT_NEAR(sample.temperatureCelsius, probe.celsius,
                  std::max(kWithinCelsius, BoundCelsius(sample) + 0.001))
          << "bound " << sample.uncertaintyMicroseconds << " us";
    }

    // MQTT: the probe's own state topic has each of its lines, in order.
    const std::string topic =
        TopicsOf(MqttSettings{}, HostNameForTest(), kDevice, run.ProbeId(probe)).state;
    subscriber.Has(topic, samples.size());
    const std::vector<Subscriber::Message> states = subscriber.On(topic);
    EXPECT_EQ(states.size(), samples.size()) << topic;
    for (std::size_t i = 0; i < std::min(states.size(), samples.size()); ++i) {
      const QJsonObject state =
          QJsonDocument::fromJson(QByteArray::fromStdString(states[i].payload)).object();
      EXPECT_EQ(state["time"].toString().toStdString(), Iso8601Utc(samples[i].unixMilliseconds))
          << states[i].payload;
      EXPECT_NEAR(state["temperature_c"].toDouble(), samples[i].temperatureCelsius, kSameReading)
          << states[i].payload;
    }
  }

  // InfluxDB: a point for each line, under its probe's tag; none overwrote another.
  std::string device;
  const auto points =
      PointsByProbe(influx.Query(run.database, "SELECT * FROM vintrel ORDER BY time"), device);
  EXPECT_EQ(device, kDevice);
  EXPECT_EQ(points.count(""), 0u) << "points without their probe";
  for (const ProbeOfTheDevice& probe : kProbes) {
    SCOPED_TRACE(probe.name);
    const std::vector<RecordSample>& samples = byProbe[probe.name];
    const auto found = points.find(probe.name);
    if (found == points.end()) {
      ADD_FAILURE() << "no point under the probe's tag";
      continue;
    }
    EXPECT_EQ(found->second.size(), samples.size());
    for (std::size_t i = 0; i < std::min(found->second.size(), samples.size()); ++i) {
      EXPECT_EQ(found->second[i].first, samples[i].unixMilliseconds) << i;
      EXPECT_NEAR(found->second[i].second, samples[i].temperatureCelsius, kSameReading) << i;
    }
  }

  // Prometheus, served and written: one series a probe, each with a value of its own probe.
  ExpectTemperaturesUnderTheirProbes("/metrics", run.metrics, byProbe);
  ExpectTemperaturesUnderTheirProbes("the textfile", run.textfile, byProbe);
}

TEST(FilteredOutputs, EveryFilterKindKeepsEachValueUnderItsOwnProbeInEveryOutput) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  InfluxFixture influx;
  ASSERT_TRUE(influx.Ready());

  std::vector<std::unique_ptr<RowRun>> runs;
  for (const OutputsRow& row : kRows) {
    auto run = std::make_unique<RowRun>(row, runs.size());
    ASSERT_TRUE(influx.CreateDatabase(run->database)) << row;
    const std::string probes = run->directory.File("probes.conf");
    {
      std::ofstream file(probes);
      for (const ProbeOfTheDevice& probe : kProbes) {
        file << "[" << probe.name << "]\ndevice = " << kDevice << "\ninput = " << probe.input
             << "\nid = " << run->ProbeId(probe) << "\n\n";
      }
    }
    std::vector<std::string> arguments = {"measure",
                                          "--probes",
                                          probes,
                                          "--every",
                                          "0.5",
                                          "--output",
                                          run->directory.File("record.csv"),
                                          "--mqtt",
                                          broker.Url(),
                                          "--influx",
                                          influx.WriteUrl(run->database),
                                          "--http",
                                          std::to_string(run->httpPort),
                                          "--prometheus-textfile",
                                          run->directory.File("vintrel.prom")};
    for (const std::string& filter : row.filters) {
      arguments.insert(arguments.end(), {"--filter", filter});
    }
    run->measure = std::make_unique<ChildProcess>(VINTREL_BINARY, arguments);
    ASSERT_TRUE(run->measure->Started()) << run->measure->StartError();
    runs.push_back(std::move(run));
  }

  // Each run until its outputs have what its row needs (or 20 s have passed), then stopped.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (bool waiting = true; waiting && std::chrono::steady_clock::now() < deadline;) {
    waiting = false;
    for (const std::unique_ptr<RowRun>& run : runs) {
      run->measure->Pump(0ms);
      if (run->ready || run->measure->Ended()) {
        continue;
      }
      if (Enough(*run)) {
        run->ready = true;
        run->measure->Signal(SIGTERM);
      } else {
        waiting = true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  for (const std::unique_ptr<RowRun>& run : runs) {
    if (!run->ready) {
      run->measure->Signal(SIGTERM);
    }
  }

  for (const std::unique_ptr<RowRun>& run : runs) {
    SCOPED_TRACE(testing::PrintToString(run->row) + " (" +
                 testing::PrintToString(run->row.filters) + ")");
    ASSERT_TRUE(run->measure->AwaitExit(15s)) << run->measure->Err();
    EXPECT_EQ(DescribeWaitStatus(run->measure->WaitStatus()), "exited with 0")
        << run->measure->Err();
    CheckEveryOutput(*run, subscriber, influx);
  }
}

}  // namespace
