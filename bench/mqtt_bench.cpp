// What publishing to an MQTT broker costs the measurement, and what a broker that goes away does
// to it. Every broker is Debian's mosquitto on 127.0.0.1 at a free port with its config in a
// temporary folder (testsupport/BrokerFixture.h), started and stopped here; nothing leaves the
// loopback address.
//
// BM_WaitPassPublishing: one pass of the window's wait with a publisher at work against the same
// wait without one. Two TForm1s on Qt's platform, each on a pseudo-terminal of its own behind
// which the input comes on at the kPassesPerCycle-th status read after DTR went up (as in
// wait_bench), so a cycle lasts about a millisecond, is shown, and its rest does not sleep. The
// first form has the program's own publisher factory (MakePublisher, as --mqtt URL gives it)
// pointed at a live broker, with a subscriber to the probe's state topic, so every shown cycle
// goes out with QoS 1 and comes back to the subscriber: hundreds a second, far more than the
// window's two, which keeps the publisher's thread and the broker busy on the other core. The
// second form has no publisher. The two take turns, in alternating order, round after round;
// the figure is the median of the rounds' ratios of their passes. Beside it: what CycleShown
// (the record and the Publish call, after the stop stamp) takes in the publishing form, and
// whether every shown cycle reached the subscriber.
//
// BM_BrokerOutage: `vintrel measure --port sim:21,steady --mqtt URL --count 26 --output FILE`
// as a child process. Once the subscriber has seen kKillAfter samples the broker is killed
// (SIGKILL, as a crash or a pulled cable); kOutage later it is started again on the same port,
// and the publisher finds it at its next retry (1, 2, 4, 8 s after the loss). The shown
// temperatures before, during and after the outage, from the record, are set against a shorter
// run without --mqtt that follows (the two one after the other, so neither takes a processor
// from the other); the subscriber's messages say whether every sample arrived, and in order,
// once the broker was back.
//
// BM_OutageBacklog: an MqttPublisher pointed at a port where nothing listens takes the samples
// of a long outage at once: 600 (ten minutes of measure at one a second), 1,200 (ten minutes of
// the window at two a second), then up to twice its bound of kHourOfSamples, where the oldest
// are dropped. The process's resident memory and its heap (mallinfo2) are read before the
// publisher is made and at each point.
//
// BM_HostileBroker: what a broker that misbehaves costs. A client of the broker leaves 100 MB
// retained on homeassistant/status; a publisher then connects, subscribes there and is told
// "online": the process's resident memory, sampled every 2 ms from before the publisher is made
// until it has published its config twice, against before. A listener that takes connections
// and never answers (testsupport/BrokerFixture.h's DeadPeer): how long Stop takes 300 ms into the
// wait for its answer, over TCP and TLS, and the share of a core the process uses during 2 s of a
// TLS handshake it never answers, and during 3 s of mqtts:// to a port where nothing listens.
//
//   mqtt_bench [benchmark flags] VINTREL
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/InfluxOutput.h"
#include "app/Publishing.h"
#include "bench/BenchSupport.h"
#include "bench/DrainingForm.h"
#include "bench/FormPump.h"
#include "bench/QtBenchMain.h"
#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "http/MetricsServer.h"
#include "influx/InfluxSettings.h"
#include "influx/InfluxWriter.h"
#include "metrics/PrometheusTextfile.h"
#include "platform/HostName.h"
#include "platform/ProbeDevice.h"
#include "platform/SimulatedProbe.h"
#include "publish/Discovery.h"
#include "publish/MqttPublisher.h"
#include "publish/MqttSettings.h"
#include "record/RecordSample.h"
#include "sink/RecordSink.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/BuiltHttpModule.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/PtyProbe.h"
#include "testsupport/RecordFile.h"
#include "window/temperature.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 2001;
constexpr int kWarmUpCycles = 20;
constexpr int kPassesPerCycle = 1000;

constexpr char kProbeDevice[] = "sim:21,steady";
constexpr double kProbeTemperature = 21.0;
constexpr char kOutageSamples[] = "26";
constexpr std::size_t kOutageSampleCount = 26;
constexpr char kControlSamples[] = "20";
constexpr std::size_t kControlSampleCount = 20;
constexpr std::size_t kKillAfter = 8;
constexpr auto kOutage = std::chrono::seconds(12);
constexpr auto kLongestChildRun = std::chrono::seconds(90);

std::string vintrelPath;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "mqtt_bench: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double Microseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

std::int64_t UnixMillisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Largest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

MqttSettings SettingsOf(const Broker& broker) {
  Result<MqttSettings> settings = ParseMqttUrl(broker.Url());
  if (!settings) {
    Fail("the broker's URL " + broker.Url() + ": " + settings.Message());
  }
  return std::move(*settings);
}

MqttSettings SettingsOf(int port) {
  Result<MqttSettings> settings = ParseMqttUrl("mqtt://127.0.0.1:" + std::to_string(port));
  if (!settings) {
    Fail("the URL of port " + std::to_string(port) + ": " + settings.Message());
  }
  return std::move(*settings);
}

// The topic a probe's readings go to, as the program names it for this machine.
std::string StateTopic(const MqttSettings& settings, const std::string& device) {
  return TopicsOf(settings, HostName(), device).state;
}

// ---- A pass of the wait, with and without a publisher ----

DeviceOpenResult OpenCharging(const std::string& device) {
  return ::OpenCharging(device, kPassesPerCycle);
}

// The program's TForm1: the start caption's repaint is dispatched before the wait begins, and
// each CycleShown is timed.
class BenchForm final : public bench::DrainingForm {
 public:
  using DrainingForm::DrainingForm;
  void CycleShown(double chargeMicroseconds) override {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const long waitsBefore = usage.ru_nvcsw;
    const Clock::time_point before = Clock::now();
    DrainingForm::CycleShown(chargeMicroseconds);
    shownMicroseconds.push_back(Microseconds(before, Clock::now()));
    getrusage(RUSAGE_THREAD, &usage);
    shownWaits += usage.ru_nvcsw != waitsBefore ? 1 : 0;
  }
  std::vector<double> shownMicroseconds;
  int shownWaits = 0;  // the calls in which the thread gave up the processor (a lock, a write)
};

// The share of `values` above `limit`.
double ShareAbove(const std::vector<double>& values, double limit) {
  const auto above =
      std::count_if(values.begin(), values.end(), [&](double v) { return v > limit; });
  return values.empty() ? 0.0 : static_cast<double>(above) / static_cast<double>(values.size());
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[at];
}

// A GET of `path` from 127.0.0.1:`port`: the answer's status, or 0 without one.
int HttpGet(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(2, 0);
  const httplib::Result got = client.Get(path);
  return got ? got->status : 0;
}

// What the window's loop publishes to besides MQTT when every output is on: a record file,
// InfluxDB's write API (a VictoriaMetrics that this starts on 127.0.0.1), the metrics server,
// which a thread scrapes every 100 ms (its /metrics, /api/v1/latest and the page's trend), and
// the node_exporter text file. Stop ends the scraper and the server it started.
class EveryOutput {
 public:
  void AddTo(BenchForm& form) {
    const int victoriaPort = FreeLoopbackPort();
    victoria_ = std::make_unique<ChildProcess>(
        "/usr/bin/victoria-metrics",
        std::vector<std::string>{"-httpListenAddr=127.0.0.1:" + std::to_string(victoriaPort),
                                 "-storageDataPath=" + directory_.File("victoria"),
                                 "-loggerLevel=ERROR"},
        QuietOptions());
    const Clock::time_point starting = Clock::now();
    while (HttpGet(victoriaPort, "/health") != 200) {
      if (!victoria_->Started() || Seconds(starting, Clock::now()) > 10.0) {
        Fail("victoria-metrics did not answer on port " + std::to_string(victoriaPort));
      }
      QThread::msleep(20);
    }
    Result<InfluxSettings> influx =
        ParseInfluxUrl("http://127.0.0.1:" + std::to_string(victoriaPort) + "/write?db=vintrel");
    if (!influx) {
      Fail(influx.Message());
    }
    Result<InfluxSinkFactory> writer = MakeInfluxSinkFactory(*influx, 1.0);
    if (!writer) {
      Fail(writer.Message());
    }
    form.AddSink((*writer)(1));
    Result<std::unique_ptr<RecordSink>> record =
        RecordSink::Open(directory_.File("record.csv"), RecordFormat::kCsv);
    if (!record) {
      Fail(record.Message());
    }
    form.AddSink(std::move(*record));
    form.AddSink(std::make_unique<PrometheusTextfile>(directory_.File("vintrel.prom"),
                                                      SampleCadence{1.0, {}},
                                                      std::vector<MetricsProbe>{}, "bench"));
    ListenAddress address;
    address.port = FreeLoopbackPort();
    Result<std::unique_ptr<MetricsServer>> server =
        MetricsServer::Start(BuiltHttpServerModule(), address, SampleCadence{1.0, {}}, {}, "bench");
    if (!server) {
      Fail(server.Message());
    }
    form.AddSink(std::move(*server));
    scraper_ = std::thread([this, port = address.port] {
      while (!stop_.load()) {
        for (const char* path : {"/metrics", "/api/v1/latest", "/api/v1/trend"}) {
          scrapes_ += HttpGet(port, path) == 200 ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  // The scrapes answered so far.
  int Scrapes() const { return scrapes_.load(); }
  void Stop() {
    stop_.store(true);
    if (scraper_.joinable()) {
      scraper_.join();
    }
    victoria_.reset();
  }
  ~EveryOutput() { Stop(); }

 private:
  TemporaryDirectory directory_{"vintrel-bench-outputs"};
  std::unique_ptr<ChildProcess> victoria_;
  std::thread scraper_;
  std::atomic<bool> stop_{false};
  std::atomic<int> scrapes_{0};
};

// The window's loop with every shown cycle published to a local broker (and, with
// `everyOutput`, to every other output: EveryOutput) against the same loop on a second port
// without any, in alternating rounds.
void WaitPassRounds(benchmark::State& state, bool everyOutput) {
  std::vector<std::string> boxes;
  SetErrorBoxPresenter(
      [&boxes](const std::string&, const std::string& text) { boxes.push_back(text); });
  Broker broker;
  if (!broker.Start()) {
    Fail("mosquitto did not start on port " + std::to_string(broker.Port()));
  }
  const MqttSettings settings = SettingsOf(broker);
  const Pty pty;
  const Pty quietPty;
  if (pty.Error() != 0 || quietPty.Error() != 0) {
    Fail("openpty failed");
  }
  const std::string topic = StateTopic(settings, pty.SlavePath());
  Subscriber subscriber(broker.Port(), topic);
  if (!subscriber.Subscribed()) {
    Fail("the subscriber did not subscribe to " + topic);
  }

  BenchForm* form = nullptr;
  BenchForm* quietForm = nullptr;
  MqttPublisher* publisher = nullptr;
  bool recording = false;
  std::vector<double> passes;
  std::vector<double> quietPasses;
  const auto passOf = [](const TForm1& f) {
    return static_cast<double>(f.StopStamp - f.StartStamp) / ClockMHz / kPassesPerCycle;
  };
  auto rest = [&](unsigned) {
    if (recording) {
      passes.push_back(passOf(*form));
    }
    bench::Drain();
    form->SetRunState(kStoppedCaption);
  };
  auto quietRest = [&](unsigned) {
    if (recording) {
      quietPasses.push_back(passOf(*quietForm));
    }
    bench::Drain();
    quietForm->SetRunState(kStoppedCaption);
  };
  form = new BenchForm(PortNames{pty.SlavePath(), pty.SlavePath()}, OpenCharging,
                       CycleTiming{GetTimeStamp, rest, GetTimeStamp, SteadyNanoseconds});
  quietForm = new BenchForm(PortNames{quietPty.SlavePath(), quietPty.SlavePath()}, OpenCharging,
                            CycleTiming{GetTimeStamp, quietRest, GetTimeStamp, SteadyNanoseconds});
  form->AddSinkPerDevice([&settings, &publisher](const std::string& device) {
    std::unique_ptr<SampleSink> made = MakePublisher(settings, device, 1.0);
    publisher = dynamic_cast<MqttPublisher*>(made.get());
    return made;
  });
  EveryOutput outputs;
  if (everyOutput) {
    outputs.AddTo(*form);
  }
  form->show();
  quietForm->show();
  bench::Settle();
  form->Button1Click();  // Calibrate
  form->Button3Click();  // Open COM1
  quietForm->Button3Click();
  bench::Settle();

  // The publisher is made at the first shown cycle; the rounds begin once it is connected.
  const Clock::time_point connecting = Clock::now();
  for (;;) {
    form->Button7Click();
    if (publisher != nullptr && publisher->Snapshot().connected) {
      break;
    }
    if (Seconds(connecting, Clock::now()) > 10.0) {
      Fail("the publisher did not connect to " + broker.Url() + " within 10 s");
    }
    QThread::msleep(10);
  }
  const double connectSeconds = Seconds(connecting, Clock::now());
  for (int i = 0; i < kWarmUpCycles; ++i) {
    form->Button7Click();
    quietForm->Button7Click();
  }
  form->shownMicroseconds.clear();
  const std::uint64_t measuredBefore = form->CyclesMeasured;
  const std::uint64_t quietMeasuredBefore = quietForm->CyclesMeasured;
  const std::uint64_t shownBefore = form->CyclesShown;
  const std::uint64_t deliveredBefore = publisher->Snapshot().delivered;
  recording = true;
  const Clock::time_point started = Clock::now();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        form->Button7Click();
        quietForm->Button7Click();
      } else {
        quietForm->Button7Click();
        form->Button7Click();
      }
    }
  }
  const double roundsSeconds = Seconds(started, Clock::now());
  recording = false;
  const MqttPublisher::Counts atEnd = publisher->Snapshot();
  publisher->Stop();  // sends what waits, as a closing window does
  const MqttPublisher::Counts stopped = publisher->Snapshot();
  const std::uint64_t published = form->CyclesShown;
  subscriber.Has(topic, static_cast<std::size_t>(published), std::chrono::milliseconds(10'000));
  const std::size_t received = subscriber.On(topic).size();

  if (form->CyclesMeasured - measuredBefore != static_cast<std::uint64_t>(kRounds) ||
      quietForm->CyclesMeasured - quietMeasuredBefore != static_cast<std::uint64_t>(kRounds) ||
      passes.size() != static_cast<std::size_t>(kRounds) ||
      quietPasses.size() != static_cast<std::size_t>(kRounds)) {
    Fail("the loops ran " + std::to_string(passes.size()) + " and " +
         std::to_string(quietPasses.size()) + " of " + std::to_string(kRounds) + " cycles");
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    ratios.push_back(passes[i] / quietPasses[i]);
  }
  const double roundsPublished = static_cast<double>(form->CyclesShown - shownBefore);
  std::printf("platform %s; broker %s; the publisher connected after %.3f s\n",
              QGuiApplication::platformName().toStdString().c_str(), broker.Url().c_str(),
              connectSeconds);
  std::printf(
      "pass, µs: median %.3f publishing, %.3f not (mean %.3f / %.3f, worst %.3f / %.3f); "
      "median ratio %.4f, ratio of means %.4f\n",
      bench::Median(passes), bench::Median(quietPasses), bench::Mean(passes),
      bench::Mean(quietPasses), Largest(passes), Largest(quietPasses), bench::Median(ratios),
      bench::Mean(passes) / bench::Mean(quietPasses));
  std::printf(
      "%d rounds in %.3f s: %.0f shown cycles published (%.0f a second), %llu acknowledged in "
      "them; at their end %zu waiting, %llu dropped\n",
      kRounds, roundsSeconds, roundsPublished, roundsPublished / roundsSeconds,
      static_cast<unsigned long long>(atEnd.delivered - deliveredBefore), atEnd.waiting,
      static_cast<unsigned long long>(atEnd.dropped));
  std::printf(
      "after Stop: %llu of %llu shown cycles acknowledged, %zu waiting, %llu dropped, %llu "
      "connects; the subscriber received %zu\n",
      static_cast<unsigned long long>(stopped.delivered),
      static_cast<unsigned long long>(published), stopped.waiting,
      static_cast<unsigned long long>(stopped.dropped),
      static_cast<unsigned long long>(stopped.connects), received);
  const std::vector<double>& shown = form->shownMicroseconds;
  std::printf(
      "CycleShown with the publisher, µs: median %.2f, 99th percentile %.2f, worst %.2f over "
      "%zu; %.1f %% over 100 µs; %d gave up the processor\n",
      bench::Median(shown), Percentile(shown, 0.99), Largest(shown), shown.size(),
      100.0 * ShareAbove(shown, 100.0), form->shownWaits);
  for (const std::string& box : boxes) {
    std::printf("the window said: %s\n", box.c_str());
  }

  state.counters["rounds"] = kRounds;
  state.counters["passes_per_cycle"] = kPassesPerCycle;
  state.counters["pass_us"] = bench::Median(passes);
  state.counters["quiet_pass_us"] = bench::Median(quietPasses);
  state.counters["pass_ratio"] = bench::Median(ratios);
  state.counters["mean_ratio"] = bench::Mean(passes) / bench::Mean(quietPasses);
  state.counters["shown"] = roundsPublished;
  state.counters["quiet_shown"] = static_cast<double>(quietForm->CyclesShown);
  state.counters["published_per_s"] = roundsPublished / roundsSeconds;
  state.counters["published"] = static_cast<double>(published);
  state.counters["delivered"] = static_cast<double>(stopped.delivered);
  state.counters["received"] = static_cast<double>(received);
  state.counters["dropped"] = static_cast<double>(stopped.dropped);
  state.counters["waiting_at_end"] = static_cast<double>(atEnd.waiting);
  state.counters["cycle_shown_median_us"] = bench::Median(form->shownMicroseconds);
  state.counters["cycle_shown_max_us"] = Largest(shown);
  state.counters["cycle_shown_p99_us"] = Percentile(shown, 0.99);
  state.counters["cycle_shown_over_100us"] = ShareAbove(shown, 100.0);
  state.counters["cycle_shown_waits"] = form->shownWaits;
  state.counters["boxes"] = static_cast<double>(boxes.size());
  state.counters["scrapes"] = outputs.Scrapes();

  outputs.Stop();
  delete quietForm;
  delete form;
  SetErrorBoxPresenter({});
  broker.Kill(SIGTERM);
}

void BM_WaitPassPublishing(benchmark::State& state) {
  WaitPassRounds(state, false);
}

void BM_WaitPassEveryOutput(benchmark::State& state) {
  WaitPassRounds(state, true);
}

// ---- A broker outage during vintrel measure ----

// Runs `args` with the standard output on /dev/null and the standard error read as it comes.
std::unique_ptr<ChildProcess> StartMeasure(const std::vector<std::string>& args) {
  ChildOptions options;
  options.out = ChildOptions::Stream::kDiscard;
  auto child = std::make_unique<ChildProcess>(
      args[0], std::vector<std::string>(args.begin() + 1, args.end()), options);
  if (!child->Started()) {
    Fail(child->StartError());
  }
  return child;
}

void EndMeasure(ChildProcess& child, Clock::time_point deadline) {
  const auto left =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (!child.AwaitExit(left)) {
    child.Kill();
    Fail("vintrel measure did not end in time; it said:\n" + child.Err());
  }
  if (child.ExitCode() != 0) {
    Fail("vintrel measure ended with status " + std::to_string(child.WaitStatus()) +
         "; it said:\n" + child.Err());
  }
}

bool NumberAfter(const std::string& text, const std::string& label, double& value) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) {
    return false;
  }
  const char* first = text.data() + at + label.size();
  return std::from_chars(first, text.data() + text.size(), value).ec == std::errc();
}

struct Reading {
  std::string time;  // as the sample gives it: 2026-12-16T07:24:01.123Z
  double temperature = 0.0;
  double charge = 0.0;  // µs; from the record only
  double bound = 0.0;   // µs; from the record only
};

// The record's samples, read by the record's own parser.
std::vector<Reading> ReadRecord(const std::string& path) {
  const RecordFile record = ReadRecordFile(path);
  if (!record.read) {
    Fail(record.fault);
  }
  std::vector<Reading> readings;
  for (const RecordSample& sample : record.samples) {
    readings.push_back({Iso8601Utc(sample.unixMilliseconds), sample.temperatureCelsius,
                        sample.chargeMicroseconds, sample.uncertaintyMicroseconds});
  }
  return readings;
}

// A state message: {"time":"...","charge_us":...,"temperature_c":...,"uncertainty_us":...}.
Reading ReadMessage(const std::string& payload) {
  static const std::string kTime = "\"time\":\"";
  Reading reading;
  const std::size_t at = payload.find(kTime);
  const std::size_t end = at == std::string::npos ? at : payload.find('"', at + kTime.size());
  if (end == std::string::npos ||
      !NumberAfter(payload, "\"temperature_c\":", reading.temperature)) {
    Fail("a state message is not a sample: " + payload);
  }
  reading.time = payload.substr(at + kTime.size(), end - at - kTime.size());
  return reading;
}

// The sample farthest from the probe's temperature.
const Reading& Worst(const std::vector<Reading>& readings) {
  return *std::max_element(readings.begin(), readings.end(),
                           [](const Reading& a, const Reading& b) {
                             return std::abs(a.temperature - kProbeTemperature) <
                                    std::abs(b.temperature - kProbeTemperature);
                           });
}

double LargestDeviation(const std::vector<Reading>& readings) {
  double largest = 0.0;
  for (const Reading& reading : readings) {
    largest = std::max(largest, std::abs(reading.temperature - kProbeTemperature));
  }
  return largest;
}

void BM_BrokerOutage(benchmark::State& state) {
  Broker broker;
  if (!broker.Start()) {
    Fail("mosquitto did not start on port " + std::to_string(broker.Port()));
  }
  const std::string topic = StateTopic(SettingsOf(broker), kProbeDevice);
  Subscriber subscriber(broker.Port(), topic);
  if (!subscriber.Subscribed()) {
    Fail("the subscriber did not subscribe to " + topic);
  }
  const TemporaryDirectory directory;
  const std::string outagePath = directory.Path() + "/outage.csv";
  const std::string controlPath = directory.Path() + "/control.csv";

  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<ChildProcess> control;
  std::size_t receivedAtKill = 0;
  std::string killTime;
  std::string reconnectTime;
  double restartSeconds = 0.0;
  double resubscribedSeconds = -1.0;
  double reconnectSeconds = -1.0;
  bool restarted = false;
  double outageRunSeconds = 0.0;
  double controlRunSeconds = 0.0;
  for (auto _ : state) {
    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = started + kLongestChildRun;
    child = StartMeasure({vintrelPath, "measure", "--port", kProbeDevice, "--mqtt", broker.Url(),
                          "--count", kOutageSamples, "--summary", "--output", outagePath});
    Clock::time_point killed{};
    while (!child->Ended() && Clock::now() < deadline) {
      child->Pump(std::chrono::milliseconds(20));
      const std::size_t received = subscriber.On(topic).size();
      if (killTime.empty() && received >= kKillAfter) {
        broker.Kill(SIGKILL);
        killed = Clock::now();
        killTime = Iso8601Utc(UnixMillisecondsNow());
        receivedAtKill = received;
      } else if (!killTime.empty() && !restarted && Clock::now() - killed >= kOutage) {
        if (!broker.Start()) {
          Fail("mosquitto did not start again on port " + std::to_string(broker.Port()));
        }
        restarted = true;
        restartSeconds = Seconds(killed, Clock::now());
        // The subscriber's second subscription, on its new connection: the queued samples must
        // find it there.
        if (subscriber.Subscribed(2)) {
          resubscribedSeconds = Seconds(killed, Clock::now());
        }
      }
      if (restarted && reconnectTime.empty() && received > receivedAtKill) {
        reconnectTime = Iso8601Utc(UnixMillisecondsNow());
        reconnectSeconds = Seconds(killed, Clock::now());
      }
    }
    EndMeasure(*child, deadline);
    outageRunSeconds = Seconds(started, Clock::now());
    const Clock::time_point controlStarted = Clock::now();
    control = StartMeasure({vintrelPath, "measure", "--port", kProbeDevice, "--count",
                            kControlSamples, "--summary", "--output", controlPath});
    EndMeasure(*control, Clock::now() + kLongestChildRun);
    controlRunSeconds = Seconds(controlStarted, Clock::now());
  }
  if (!restarted) {
    Fail("the run ended before the broker was started again; it said:\n" + child->Err());
  }
  subscriber.Has(topic, kOutageSampleCount, std::chrono::milliseconds(3000));
  std::printf("vintrel measure with the outage said:\n%s", child->Err().c_str());
  std::printf("vintrel measure without MQTT said:\n%s", control->Err().c_str());

  const std::vector<Reading> samples = ReadRecord(outagePath);
  const std::vector<Reading> controlSamples = ReadRecord(controlPath);
  if (samples.size() != kOutageSampleCount || controlSamples.size() != kControlSampleCount) {
    Fail("the runs wrote " + std::to_string(samples.size()) + " and " +
         std::to_string(controlSamples.size()) + " samples of " + kOutageSamples + " and " +
         kControlSamples);
  }
  // "cycles: 40 measured, 26 shown; measured again: 14 disturbed, ..."
  double measured = 0.0;
  double disturbed = 0.0;
  double controlMeasured = 0.0;
  double controlDisturbed = 0.0;
  if (!NumberAfter(child->Err(), "cycles: ", measured) ||
      !NumberAfter(child->Err(), "measured again: ", disturbed) ||
      !NumberAfter(control->Err(), "cycles: ", controlMeasured) ||
      !NumberAfter(control->Err(), "measured again: ", controlDisturbed)) {
    Fail("vintrel measure printed no summary of its cycles");
  }
  std::vector<Reading> before, during, after;
  for (const Reading& sample : samples) {
    if (sample.time < killTime) {
      before.push_back(sample);
    } else if (reconnectTime.empty() || sample.time < reconnectTime) {
      during.push_back(sample);
    } else {
      after.push_back(sample);
    }
  }

  // What the subscriber saw: each sample once (QoS 1 may send one twice), in the record's order.
  const std::vector<Subscriber::Message> messages = subscriber.On(topic);
  std::vector<std::string> arrived;  // the first of each sample's messages
  std::set<std::string> seen;
  std::size_t duplicates = 0;
  std::size_t afterRestart = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Reading reading = ReadMessage(messages[i].payload);
    if (i >= receivedAtKill) {
      ++afterRestart;
    }
    if (!seen.insert(reading.time).second) {
      ++duplicates;
      continue;
    }
    arrived.push_back(reading.time);
  }
  std::size_t outOfOrder = 0;
  for (std::size_t i = 1; i < arrived.size(); ++i) {
    outOfOrder += arrived[i] < arrived[i - 1] ? 1 : 0;
  }
  std::size_t missing = 0;
  std::size_t duringArrived = 0;
  for (const Reading& sample : samples) {
    missing += seen.count(sample.time) == 0 ? 1 : 0;
  }
  for (const Reading& sample : during) {
    duringArrived += seen.count(sample.time) != 0 ? 1 : 0;
  }
  double queuedSaid = -1.0;  // "connected to URL again; N waiting readings follow"
  for (std::size_t at = child->Err().find(" again; "); at != std::string::npos;
       at = child->Err().find(" again; ", at + 1)) {
    if (NumberAfter(child->Err().substr(at), " again; ", queuedSaid)) {
      break;
    }
  }

  const double deviation = LargestDeviation(samples);
  const double controlDeviation = LargestDeviation(controlSamples);
  // Each sample against the probe's own charge: a shown charge is off by at most its bound.
  const double probeCharge = SimulatedChargeMicroseconds(kProbeTemperature);
  std::printf("the samples with the outage (charge error against %.2f µs, and the bound):\n",
              probeCharge);
  for (const Reading& sample : samples) {
    const char* phase = sample.time < killTime                                 ? "before"
                        : reconnectTime.empty() || sample.time < reconnectTime ? "outage"
                                                                               : "after";
    std::printf("  %s %-6s T %.4f °C, charge %+.2f µs, bound %.2f µs\n", sample.time.c_str(), phase,
                sample.temperature, sample.charge - probeCharge, sample.bound);
  }
  const Reading& worst = Worst(samples);
  const Reading& controlWorst = Worst(controlSamples);
  const int worstPhase = worst.time < killTime                                 ? 0
                         : reconnectTime.empty() || worst.time < reconnectTime ? 1
                                                                               : 2;
  std::printf(
      "the farthest sample with the outage: %s, charge %+.2f µs, bound %.2f µs; without MQTT: "
      "charge %+.2f µs, bound %.2f µs\n",
      worst.time.c_str(), worst.charge - probeCharge, worst.bound,
      controlWorst.charge - probeCharge, controlWorst.bound);
  std::printf(
      "broker killed after %zu samples reached the subscriber, started again %.2f s later; the "
      "subscriber back at %.2f s, the publisher's first message at %.2f s (after the kill)\n",
      receivedAtKill, restartSeconds, resubscribedSeconds, reconnectSeconds);
  std::printf(
      "max |T-21|, °C: %.4f over the run (%zu before the kill %.4f, %zu in the outage %.4f, %zu "
      "after %.4f); %.4f without MQTT\n",
      deviation, before.size(), LargestDeviation(before), during.size(), LargestDeviation(during),
      after.size(), LargestDeviation(after), controlDeviation);
  std::printf(
      "the subscriber: %zu messages, %zu samples of %zu (%zu missing, %zu twice, %zu out of "
      "order); %zu messages after the restart, %zu of the %zu samples of the outage; the program "
      "said %.0f waiting\n",
      messages.size(), arrived.size(), samples.size(), missing, duplicates, outOfOrder,
      afterRestart, duringArrived, during.size(), queuedSaid);

  std::printf(
      "cycles: %.0f measured for %zu samples, %.0f disturbed, with the outage (%.1f s); %.0f for "
      "%zu, %.0f disturbed, without MQTT (%.1f s)\n",
      measured, samples.size(), disturbed, outageRunSeconds, controlMeasured, controlSamples.size(),
      controlDisturbed, controlRunSeconds);

  state.counters["samples"] = static_cast<double>(samples.size());
  state.counters["control_samples"] = static_cast<double>(controlSamples.size());
  state.counters["cycles"] = measured;
  state.counters["disturbed"] = disturbed;
  state.counters["control_cycles"] = controlMeasured;
  state.counters["control_disturbed"] = controlDisturbed;
  state.counters["run_s"] = outageRunSeconds;
  state.counters["control_run_s"] = controlRunSeconds;
  state.counters["max_dev_C"] = deviation;
  state.counters["control_max_dev_C"] = controlDeviation;
  state.counters["dev_limit_C"] = controlDeviation + 0.001;
  state.counters["worst_phase"] = worstPhase;  // 0 before the kill, 1 in the outage, 2 after
  state.counters["worst_charge_error_us"] = worst.charge - probeCharge;
  state.counters["worst_bound_us"] = worst.bound;
  state.counters["control_worst_charge_error_us"] = controlWorst.charge - probeCharge;
  state.counters["control_worst_bound_us"] = controlWorst.bound;
  state.counters["before_max_dev_C"] = LargestDeviation(before);
  state.counters["outage_max_dev_C"] = LargestDeviation(during);
  state.counters["after_max_dev_C"] = LargestDeviation(after);
  state.counters["before_samples"] = static_cast<double>(before.size());
  state.counters["outage_samples"] = static_cast<double>(during.size());
  state.counters["after_samples"] = static_cast<double>(after.size());
  state.counters["killed_after"] = static_cast<double>(receivedAtKill);
  state.counters["restart_s"] = restartSeconds;
  state.counters["resubscribed_s"] = resubscribedSeconds;
  state.counters["reconnect_s"] = reconnectSeconds;
  state.counters["messages"] = static_cast<double>(messages.size());
  state.counters["received"] = static_cast<double>(arrived.size());
  state.counters["missing"] = static_cast<double>(missing);
  state.counters["duplicates"] = static_cast<double>(duplicates);
  state.counters["out_of_order"] = static_cast<double>(outOfOrder);
  state.counters["after_restart"] = static_cast<double>(afterRestart);
  state.counters["outage_arrived"] = static_cast<double>(duringArrived);
  state.counters["queued_said"] = queuedSaid;
  broker.Kill(SIGTERM);
}

// ---- The backlog of a long outage ----

struct Memory {
  double residentKb = 0.0;
  double heapKb = 0.0;  // allocated, by malloc's count
};

Memory MemoryNow() {
  std::ifstream statm("/proc/self/statm");
  double size = 0.0;
  double resident = 0.0;
  if (!(statm >> size >> resident)) {
    Fail("cannot read /proc/self/statm");
  }
  const struct mallinfo2 heap = mallinfo2();
  return {resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0,
          static_cast<double>(heap.uordblks + heap.hblkhd) / 1024.0};
}

void BM_OutageBacklog(benchmark::State& state) {
  const int port = FreeLoopbackPort();
  if (AcceptsConnections(port)) {
    Fail("something listens on port " + std::to_string(port));
  }
  const std::vector<std::size_t> points = {600, 1'200, kHourOfSamples, 2 * kHourOfSamples};
  struct Point {
    Memory memory;
    MqttPublisher::Counts counts;
  };
  std::vector<Point> seen;
  Memory start;
  std::size_t payloadBytes = 0;
  std::uint64_t attempts = 0;
  std::vector<SinkReport> reports;
  for (auto _ : state) {
    start = MemoryNow();
    std::unique_ptr<SampleSink> made = MakePublisher(SettingsOf(port), kProbeDevice, 1.0);
    auto* publisher = dynamic_cast<MqttPublisher*>(made.get());
    if (publisher == nullptr) {
      Fail("MakePublisher made no MqttPublisher");
    }
    // Its first connection refused and said so, as at the start of an outage.
    if (!WaitFor([&] {
          for (SinkReport& report : made->TakeReports()) {
            reports.push_back(report);
          }
          return publisher->Snapshot().attempts >= 1 && !reports.empty();
        })) {
      Fail("the publisher reported no failure to connect to port " + std::to_string(port));
    }
    RecordSample sample{UnixMillisecondsNow(), kProbeDevice,
                        SimulatedChargeMicroseconds(kProbeTemperature), kProbeTemperature, 5.43};
    payloadBytes = SampleJson(sample, false).size();
    std::size_t published = 0;
    for (const std::size_t point : points) {
      for (; published < point; ++published) {
        sample.unixMilliseconds += 500;
        sample.temperatureCelsius = kProbeTemperature + 1e-4 * static_cast<double>(published % 7);
        sample.uncertaintyMicroseconds = 4.0 + 0.01 * static_cast<double>(published % 300);
        made->Take(sample);
      }
      seen.push_back({MemoryNow(), publisher->Snapshot()});
    }
    attempts = publisher->Snapshot().attempts;
    made->Stop();
    for (SinkReport& report : made->TakeReports()) {
      reports.push_back(report);
    }
  }
  for (const SinkReport& report : reports) {
    std::printf("the publisher said: %s\n", report.text.c_str());
  }
  std::printf("no broker on port %d; %llu connections tried; a state message is %zu B\n", port,
              static_cast<unsigned long long>(attempts), payloadBytes);
  const char* names[] = {"600", "1200", "7200", "14400"};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& p = seen[i];
    const double rss = p.memory.residentKb - start.residentKb;
    const double heap = p.memory.heapKb - start.heapKb;
    std::printf(
        "%zu published: %zu waiting, %llu dropped; RSS +%.1f kB, heap +%.1f kB (%.0f B a waiting "
        "sample)\n",
        points[i], p.counts.waiting, static_cast<unsigned long long>(p.counts.dropped), rss, heap,
        p.counts.waiting != 0 ? 1024.0 * heap / static_cast<double>(p.counts.waiting) : 0.0);
    const std::string suffix = std::string("_") + names[i];
    state.counters["rss_MB" + suffix] = rss / 1024.0;
    state.counters["heap_MB" + suffix] = heap / 1024.0;
    state.counters["waiting" + suffix] = static_cast<double>(p.counts.waiting);
    state.counters["dropped" + suffix] = static_cast<double>(p.counts.dropped);
  }
  const Point& bound = seen.back();
  state.counters["bytes_per_waiting"] = bound.counts.waiting != 0
                                            ? 1024.0 * (bound.memory.heapKb - start.heapKb) /
                                                  static_cast<double>(bound.counts.waiting)
                                            : 0.0;
  state.counters["payload_bytes"] = static_cast<double>(payloadBytes);
  state.counters["bound"] = static_cast<double>(kHourOfSamples);
  state.counters["attempts"] = static_cast<double>(attempts);
}
// The backlog first, on a heap that nothing before it has left room in.
// ---- A broker that misbehaves ----

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

PublisherConfig HostileConfig(bool tls, int port) {
  PublisherConfig config;
  config.settings = SettingsOf(port);
  config.settings.tls = tls;
  config.hostName = HostName();
  config.device = kProbeDevice;
  config.version = "bench";
  return config;
}

// The share of a core the process uses over `span`, while `publisher` works.
double CoreShare(std::chrono::milliseconds span) {
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  return (CpuSeconds() - cpu) / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_HostileBroker(benchmark::State& state) {
  double rssGrowthMb = 0.0;
  double stopMs[2] = {0.0, 0.0};
  double handshakeCore = 0.0;
  double closedPortCore = 0.0;
  std::size_t largest = 0;
  for (auto _ : state) {
    {
      Broker broker;
      if (!broker.Start()) {
        Fail("mosquitto did not start");
      }
      Subscriber subscriber(broker.Port());
      if (!subscriber.Subscribed()) {
        Fail("the subscriber was not subscribed");
      }
      subscriber.Send("homeassistant/status", std::string(100'000'000, 'x'), true);
      if (!subscriber.Has("homeassistant/status", 1, std::chrono::milliseconds(30'000))) {
        Fail("the broker did not take the 100 MB message");
      }
      const double before = MemoryNow().residentKb;
      double most = before;
      MqttPublisher publisher(HostileConfig(false, broker.Port()));
      const std::string discovery = publisher.Topics().discovery;
      const auto sampled = [&](std::size_t configs) {
        return WaitFor(
            [&] {
              most = std::max(most, MemoryNow().residentKb);
              return subscriber.On(discovery).size() >= configs;
            },
            std::chrono::milliseconds(30'000));
      };
      if (!sampled(1)) {
        Fail("the publisher published no config");
      }
      subscriber.Send("homeassistant/status", "online");
      if (!sampled(2)) {
        Fail("the publisher did not hear \"online\"");
      }
      largest = publisher.Snapshot().largestMessage;
      rssGrowthMb = (most - before) / 1024.0;
    }
    for (const bool tls : {false, true}) {
      DeadPeer peer;
      MqttPublisher publisher(HostileConfig(tls, peer.Port()));
      WaitFor([&] { return publisher.Snapshot().attempts >= 1; });
      if (tls) {
        handshakeCore = CoreShare(std::chrono::milliseconds(2'000));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      const auto start = Clock::now();
      publisher.Stop();
      stopMs[tls ? 1 : 0] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    MqttPublisher closed(HostileConfig(true, FreeLoopbackPort()));
    closedPortCore = CoreShare(std::chrono::milliseconds(3'000));
  }
  std::printf(
      "100 MB retained on homeassistant/status: RSS +%.1f MB, largest message received %zu B; "
      "Stop in the wait for CONNACK: %.1f ms (TCP), %.1f ms (TLS); a core: %.1f %% in an "
      "unanswered TLS handshake, %.1f %% against a closed mqtts:// port\n",
      rssGrowthMb, largest, stopMs[0], stopMs[1], 100.0 * handshakeCore, 100.0 * closedPortCore);
  state.counters["retained_rss_growth_MB"] = rssGrowthMb;
  state.counters["largest_message_B"] = static_cast<double>(largest);
  state.counters["stop_dead_tcp_ms"] = stopMs[0];
  state.counters["stop_dead_tls_ms"] = stopMs[1];
  state.counters["core_dead_tls_handshake"] = handshakeCore;
  state.counters["core_closed_tls_port"] = closedPortCore;
}

// ---- InfluxDB: what waits at its bound, and a stop while a post hangs ----

// The writer of a run of 28 probes at --every 0.5 (its backlog at the bound of 200,000 lines) to a
// port where nothing listens, handed 200,000 readings: the memory they take. Then vintrel measure
// against a listener that takes the connection and never answers, stopped by SIGTERM while its
// post hangs, three times: how long the stop takes.
void BM_InfluxHostileServer(benchmark::State& state) {
  double backlogMb = 0.0;
  double bytesPerLine = 0.0;
  std::size_t waiting = 0;
  double worstStopMs = 0.0;
  int exitCode = -1;
  for (auto _ : state) {
    {
      Result<InfluxSettings> settings = ParseInfluxUrl(
          "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/write?db=vintrel");
      if (!settings) {
        Fail(settings.Message());
      }
      Result<InfluxSinkFactory> factory = MakeInfluxSinkFactory(*settings, 0.5);
      if (!factory) {
        Fail(factory.Message());
      }
      std::unique_ptr<SampleSink> writer = InfluxSinkFor(*factory, 28)();
      malloc_trim(0);
      const Memory before = MemoryNow();
      RecordSample sample{
          UnixMillisecondsNow(), "/dev/ttyUSB0", SimulatedChargeMicroseconds(kProbeTemperature),
          kProbeTemperature,     5.43,           "cellar"};
      for (std::size_t i = 0; i < kInfluxMostWaitingLines; ++i) {
        sample.unixMilliseconds += 500;
        writer->Take(sample);
      }
      const Memory after = MemoryNow();
      backlogMb = (after.residentKb - before.residentKb) / 1024.0;
      bytesPerLine =
          (after.heapKb - before.heapKb) * 1024.0 / static_cast<double>(kInfluxMostWaitingLines);
      writer->Stop();
      waiting = static_cast<std::size_t>(writer->Undelivered());
    }
    for (int run = 0; run < 3; ++run) {
      DeadPeer peer;
      std::unique_ptr<ChildProcess> measure = StartMeasure(
          {vintrelPath, "measure", "--port", kProbeDevice, "--every", "0.2", "--influx",
           "http://127.0.0.1:" + std::to_string(peer.Port()) + "/write?db=vintrel"});
      // Calibration, a first reading and its batch's second: the post is under way by then.
      std::this_thread::sleep_for(std::chrono::milliseconds(3'500));
      const auto stopped = Clock::now();
      measure->Signal(SIGTERM);
      if (!measure->AwaitExit(std::chrono::milliseconds(10'000))) {
        measure->Kill();
        Fail("vintrel measure did not end after SIGTERM; it said:\n" + measure->Err());
      }
      worstStopMs = std::max(
          worstStopMs, std::chrono::duration<double, std::milli>(Clock::now() - stopped).count());
      exitCode = measure->ExitCode();
    }
  }
  std::printf(
      "InfluxDB backlog at its bound: %zu lines waited, RSS +%.1f MB, heap %.0f B a line; "
      "vintrel measure stopped while a post hangs: worst %.0f ms of 3, exit status %d\n",
      waiting, backlogMb, bytesPerLine, worstStopMs, exitCode);
  state.counters["backlog_lines"] = static_cast<double>(waiting);
  state.counters["backlog_rss_MB"] = backlogMb;
  state.counters["backlog_bytes_per_line"] = bytesPerLine;
  state.counters["stop_hanging_post_ms"] = worstStopMs;
  state.counters["stop_exit_status"] = exitCode;
}

BENCHMARK(BM_OutageBacklog)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InfluxHostileServer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileBroker)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitPassPublishing)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WaitPassEveryOutput)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BrokerOutage)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return bench::QtMain(argc, argv, 1, "usage: mqtt_bench [benchmark flags] VINTREL",
                       [](char** arguments) { vintrelPath = arguments[0]; });
}
