// The real program measuring the named probes of a probes file, publishing to the real broker
// (Debian's mosquitto on 127.0.0.1 at a free port), and a record of before named probes that a
// run of one probe still appends to and the chart still draws.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "publish/Discovery.h"
#include "publish/MqttSettings.h"
#include "record/RecordSample.h"
#include "rtl/ProbeCoefficients.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/RecordFile.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

QJsonObject JsonObjectOf(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

struct NamedProbe {
  const char* name;
  const char* id;
  const char* device;
  const char* input;
  double celsius;  // what the simulated probe is at
  double within;   // how far a sample may be from it
};

constexpr char kFourProbes[] = "sim:cts=5,dsr=21,dcd=40,ri=60,steady";
constexpr char kOneProbe[] = "sim:-10,steady";

const std::vector<NamedProbe> kProbes = {
    {"cellar", "house-cellar", kFourProbes, "cts", 5.0, 0.005},
    {"living", "house-living", kFourProbes, "dsr", 21.0, 0.005},
    {"boiler", "boiler", kFourProbes, "dcd", 40.0, 0.005},
    {"flue", "boiler-flue", kFourProbes, "ri", 60.0, 0.01},
    {"garden", "garden", kOneProbe, "any", -10.0, 0.005},
};

// A probes file that `vintrel probes` refuses, `vintrel measure --probes` refuses alike, with the
// same message naming the file and the line, exit 2, before any port opens or any record is
// made: a device with a NUL (which would go raw into the records), a bad simulated probe, and
// one device written two ways (a link and its node, which the run would open twice).
struct RefusedRow {
  const char* name;
  std::string text;  // "DIR" stands for the test's folder
  std::string err;   // after "vintrel: FILE:", "DIR" for the folder
};
std::ostream& operator<<(std::ostream& os, const RefusedRow& row) {
  return os << row.name;
}

class RefusedProbesFile : public testing::TestWithParam<RefusedRow> {};

TEST_P(RefusedProbesFile, IsRefusedByBothCommandsAlike) {
  const RefusedRow& row = GetParam();
  TemporaryDirectory directory;
  const auto placed = [&directory](std::string text) {
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) {
      text.replace(at, 3, directory.Path());
    }
    return text;
  };
  std::ofstream(directory.File("ttyUSB0")) << "";
  ASSERT_EQ(::symlink(directory.File("ttyUSB0").c_str(), directory.File("by-id").c_str()), 0);
  const std::string file = directory.File("probes.conf");
  std::ofstream(file, std::ios::binary) << placed(row.text);
  const std::string record = directory.File("record.csv");
  const std::string said = "vintrel: " + file + ":" + placed(row.err) + "\n";
  const ChildOutcome listed =
      RunChild(VINTREL_BINARY, {"probes", file}, {}, std::chrono::seconds(30));
  EXPECT_EQ(listed.ExitCode(), 2);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err, said);
  const ChildOutcome measured =
      RunChild(VINTREL_BINARY, {"measure", "--probes", file, "--count", "1", "--output", record},
               {}, std::chrono::seconds(30));
  EXPECT_EQ(measured.ExitCode(), 2);
  EXPECT_EQ(measured.err, said);
  EXPECT_FALSE(std::ifstream(record).good()) << "no record made";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedProbesFile,
    testing::Values(
        RefusedRow{"ANul", std::string("[a]\ndevice = sim:21\0,steady\n", 28),
                   "2: the device of [a], 'sim:21\\x00,steady', holds a control character or a "
                   "byte that is not UTF-8; write the device's path as /dev has it"},
        RefusedRow{"ABadSimulatedProbe", "[a]\ninput = cts\ndevice = sim:abc\n",
                   "3: the device of [a], 'sim:abc', is a bad simulated probe: write sim, "
                   "sim:TEMP or sim:TEMP,steady with TEMP in °C above -215 (above -273.15 with "
                   ",ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd and ri once "
                   "(also with ,steady or ,ntc), each also with ,usb=cached[:MS] or "
                   ",usb=query[:MS]"},
        RefusedRow{"OneDeviceWrittenTwoWays",
                   "[a]\ndevice = DIR/by-id\ninput = cts\n[b]\ndevice = DIR/ttyUSB0\ninput = dsr\n",
                   "5: [b] and [a] (line 2) name one device two ways, 'DIR/ttyUSB0' and "
                   "'DIR/by-id' (both DIR/ttyUSB0); write it alike for both"}),
    [](const testing::TestParamInfo<RefusedRow>& row) { return std::string(row.param.name); });

// Five probes on two devices, four on the inputs of one and one on the other: each probe's
// samples are its own temperature's, each in its own line of the record under its name, and
// each is its own Home Assistant entity with the id of the file, in one device per adapter.
TEST(NamedProbes, FiveProbesOnTwoDevicesGiveTheirOwnSamplesLinesAndEntities) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  TemporaryDirectory directory;
  const std::string file = directory.Path() + "/probes.conf";
  {
    std::ofstream probes(file);
    for (const NamedProbe& probe : kProbes) {
      probes << "[" << probe.name << "]\ndevice = " << probe.device << "\ninput = " << probe.input
             << "\nid = " << probe.id << "\n\n";
    }
  }
  const std::string record = directory.Path() + "/readings.csv";
  constexpr int kCount = 4;
  ChildProcess measure(VINTREL_BINARY,
                       {"measure", "--probes", file, "--count", std::to_string(kCount), "--every",
                        "0.2", "--output", record, "--mqtt", broker.Url()});
  ASSERT_TRUE(measure.AwaitExit(std::chrono::seconds(60))) << measure.Err();
  ASSERT_EQ(DescribeWaitStatus(measure.WaitStatus()), "exited with 0") << measure.Err();

  const RecordFile written = ReadRecordFile(record);
  ASSERT_TRUE(written.read) << written.fault;
  EXPECT_EQ(written.layout, CsvLayout::kWithProbe);
  std::map<std::string, std::vector<RecordSample>> byProbe;
  for (const RecordSample& sample : written.samples) {
    byProbe[sample.probe].push_back(sample);
  }
  EXPECT_EQ(byProbe.size(), kProbes.size());

  const std::string host = HostNameForTest();
  std::map<std::string, std::string> adapterOf;  // device -> its Home Assistant identifiers
  std::set<std::string> adapters;
  for (const NamedProbe& probe : kProbes) {
    const std::vector<RecordSample>& samples = byProbe[probe.name];
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(kCount)) << probe.name;
    // Each sample within the figure, or where the machine disturbed its cycle more (a loaded
    // machine: a shown bound goes up to 20 µs, 0.03 °C at 60 °C) within its own bound; the
    // probe's median within the figure whatever the load.
    std::vector<double> temperatures;
    for (const RecordSample& sample : samples) {
      EXPECT_EQ(sample.device, probe.device);
      const double lnCharge = std::log(sample.chargeMicroseconds);
      const double boundCelsius = sample.uncertaintyMicroseconds * kDefaultCoefficientA /
                                  (sample.chargeMicroseconds * lnCharge * lnCharge);
      EXPECT_NEAR(sample.temperatureCelsius, probe.celsius,
                  std::max(probe.within, boundCelsius + 0.001))
          << probe.name << ", bound " << sample.uncertaintyMicroseconds << " us";
      temperatures.push_back(sample.temperatureCelsius);
    }
    std::sort(temperatures.begin(), temperatures.end());
    EXPECT_NEAR((temperatures[(kCount - 1) / 2] + temperatures[kCount / 2]) / 2.0, probe.celsius,
                probe.within)
        << probe.name;
    const ProbeTopics topics = TopicsOf(MqttSettings{}, host, probe.device, probe.id);
    EXPECT_EQ(topics.state, "vintrel/" + host + "/" + probe.id + "/state");
    ASSERT_TRUE(subscriber.Has(topics.state, kCount)) << probe.name << measure.Err();
    const std::vector<Subscriber::Message> states = subscriber.On(topics.state);
    ASSERT_EQ(states.size(), static_cast<std::size_t>(kCount)) << probe.name;
    for (std::size_t i = 0; i < states.size(); ++i) {
      EXPECT_DOUBLE_EQ(JsonObjectOf(states[i].payload)["temperature_c"].toDouble(),
                       std::round(samples[i].temperatureCelsius * 1e4) / 1e4)
          << states[i].payload;
    }
    ASSERT_TRUE(subscriber.Has(topics.discovery, 1)) << probe.name;
    const QJsonObject config = JsonObjectOf(subscriber.On(topics.discovery)[0].payload);
    EXPECT_EQ(config["unique_id"].toString().toStdString(), std::string("vintrel_") + probe.id);
    EXPECT_EQ(config["name"].toString().toStdString(), probe.name);
    const std::string identifiers =
        QJsonDocument(config["device"].toObject()["identifiers"].toArray()).toJson().toStdString();
    if (const auto known = adapterOf.find(probe.device); known != adapterOf.end()) {
      EXPECT_EQ(identifiers, known->second) << probe.name;
    } else {
      adapterOf[probe.device] = identifiers;
      adapters.insert(identifiers);
    }
  }
  EXPECT_EQ(adapters.size(), 2u);  // one Home Assistant device a serial adapter
}

// A record of the five fields is appended to by a run of one probe in its own layout, and the
// chart still draws it.
TEST(NamedProbes, ARecordOfBeforeIsStillAppendedToAndCharted) {
  TemporaryDirectory directory;
  const std::string record = directory.Path() + "/old.csv";
  const std::string old = std::string(kCsvHeader) +
                          "\n2026-11-30T10:00:00.000Z,/dev/ttyUSB0,95831.25,21.0000,1.02\n"
                          "2026-11-30T10:00:01.000Z,/dev/ttyUSB0,95830.75,21.0001,1.01\n";
  std::ofstream(record, std::ios::binary) << old;
  const ChildOutcome measured = RunChild(
      VINTREL_BINARY,
      {"measure", "--port", "sim:21,steady", "--count", "2", "--every", "0.2", "--output", record},
      {}, std::chrono::seconds(30));
  ASSERT_EQ(measured.ExitCode(), 0) << measured.err;
  std::stringstream whole;
  whole << std::ifstream(record).rdbuf();
  EXPECT_TRUE(whole.str().starts_with(old));
  const RecordFile appended = ReadRecordFile(record);
  ASSERT_TRUE(appended.read) << appended.fault;
  EXPECT_EQ(appended.layout, CsvLayout::kWithoutProbe);
  ASSERT_EQ(appended.samples.size(), 4u);
  for (std::size_t i = 2; i < appended.samples.size(); ++i) {
    EXPECT_EQ(appended.samples[i].device, "sim:21,steady");
    EXPECT_NEAR(appended.samples[i].temperatureCelsius, 21.0, 0.005);
  }

  const std::string picture = directory.Path() + "/trend.png";
  ChildOptions chart;
  chart.unsetVariables = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  const ChildOutcome drawn = RunChild(VINTREL_BINARY, {"chart", record, "--png", picture}, chart,
                                      std::chrono::seconds(30));
  ASSERT_EQ(drawn.ExitCode(), 0) << drawn.err;
  std::ifstream png(picture, std::ios::binary);
  char signature[8] = {};
  png.read(signature, sizeof signature);
  EXPECT_EQ(std::string(signature, sizeof signature), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
