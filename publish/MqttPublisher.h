#pragma once
// Publishes one probe's readings to an MQTT broker with libmosquitto, on a thread of its own, so
// that a slow or absent broker never lengthens a pass of a wait or a cycle.
//
// At every connect it publishes the Home Assistant discovery config (retained, unless turned
// off) and "online" at BASE/status (retained; "offline" is the will, so a killed program or a
// pulled cable shows as offline, and it is published again at a clean stop), and subscribes to
// Home Assistant's status, whose "online" makes it publish the config again. Every sample goes to
// BASE/state with QoS 1 as JSON (StatePayload, in the config's unit), in order.
//
// A publisher of a named probe (PublisherConfig's probeName) has that probe's topics and entity
// (see Discovery.h) and takes only the samples whose probe is that name, passing over the others
// in Take without queueing them: the publishers of a run's probes share one fan-out, each with a
// connection of its own. Without a name it takes every sample, as a run of one probe has them.
//
// Samples wait in a queue of their own until the broker has acknowledged them, so none is lost
// to a dropped connection (one may come twice, as QoS 1 allows); beyond the bound the oldest are
// dropped and counted. A connection that fails is tried again after 1 s, doubling up to 60 s,
// each time with a new client, so no state of a dead connection lingers. Each change of state is
// reported once. The config's expiry is the staleness of metrics/Staleness.h, at the longest
// latest charge of the probes on its device (which share its cycle; a named probe's publisher
// is handed the samples of them all) and after the filters: a sample that makes it longer
// publishes the config again, before that sample's state, with the longer one (it never
// shortens).
//
// It speaks MQTT 5 and tells the broker the largest packet it takes (about 1 kB), so that no
// client of the broker can make it read a huge message: the broker drops such a message instead
// of sending it. A broker that speaks only MQTT 3.1.1 refuses the connection.
//
// Stop ends any wait for the broker within a loop pass (50 ms), also while a broker that took the
// connection never answers it; a connect that fails is said at once, not at the end of that wait.
// What it does not bound: the resolution of a host name, which libmosquitto does blocking.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filter/Filter.h"
#include "publish/Discovery.h"
#include "publish/MqttSettings.h"
#include "rtl/Result.h"
#include "sink/SampleSink.h"

// Two shown cycles a second at the most: an hour of them.
inline constexpr std::size_t kHourOfSamples = 2 * 3'600;

struct PublisherConfig {
  MqttSettings settings;
  std::string hostName;  // this machine's, for the default topics and the ids
  std::string device;    // the probe's device as the user named it
  std::string identity;  // what the ids and default topics are made of; empty: the device
  // A named probe's name (the samples it takes, its entity's name) and id (its topics and
  // unique_id; empty: the name). Both empty: the one probe of `device`; the id alone counts for
  // nothing.
  std::string probeName;
  std::string probeId;
  double intervalSeconds = 1.0;  // --every
  std::vector<Filter> filters;   // what the samples passed, which spaces them further
  double chargeSeconds = 0.1;    // the charge the first config's expiry allows for
  std::string version;
  TemperatureUnit unit = TemperatureUnit::kCelsius;  // what the state adds and Home Assistant shows
  std::size_t backlogLimit = kHourOfSamples;
  std::chrono::milliseconds firstRetry{1'000};
  std::chrono::milliseconds lastRetry{60'000};
  std::chrono::milliseconds stopGrace{2'000};  // for the waiting samples and "offline" at Stop
};

class MqttPublisher final : public SampleSink {
 public:
  explicit MqttPublisher(PublisherConfig config);  // starts connecting at once
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  void Take(const RecordSample& sample) override;
  std::vector<SinkReport> TakeReports() override;
  void Stop() override;

  const ProbeTopics& Topics() const { return topics_; }

  // For tests and benchmarks.
  struct Counts {
    std::size_t waiting = 0;         // queued, not yet acknowledged
    std::uint64_t dropped = 0;       // the oldest, beyond the bound
    std::uint64_t delivered = 0;     // acknowledged by the broker
    std::uint64_t attempts = 0;      // connections tried
    std::uint64_t connects = 0;      // connections made
    std::size_t largestMessage = 0;  // the largest payload received
    bool connected = false;
  };
  Counts Snapshot() const;

  // libmosquitto's callbacks; not for other callers.
  void OnConnect(int code);
  void OnDisconnect(int code);
  void OnPublish(int mid);
  void OnMessage(const std::string& topic, const std::string& payload);
  void OnLog(int level, const char* text);

 private:
  struct Waiting {
    std::uint64_t number = 0;  // in the order of Publish
    std::string payload;
    int mid = 0;  // 0: not handed to this connection yet
  };
  enum class Failing { kNo, kConnect, kLost, kRefused };

  struct DestroyClient {
    void operator()(struct mosquitto* client) const;
  };
  using Client = std::unique_ptr<struct mosquitto, DestroyClient>;

  void Run();
  bool Session();  // true when it was connected at some point
  // A new client with its options, callbacks, TLS, will and login, connecting (not yet
  // connected), or why it cannot be.
  Result<Client> StartClient();
  // Runs the connection of `client` until it fails or a Stop has sent what waits and "offline":
  // the broker's answer, the config, the samples. True when it was connected at some point.
  bool Converse(struct mosquitto* client);
  void Connected(struct mosquitto* client);
  void SendWaiting(struct mosquitto* client);
  void GoOffline(struct mosquitto* client);
  void Fail(Failing kind, const std::string& reason);
  bool StopAsked();
  std::string DiscoveryNow();
  void Say(const std::string& text, bool failure);
  std::string Reason(int code) const;

  PublisherConfig config_;
  ProbeTopics topics_;
  std::string clientId_;

  mutable std::mutex mutex_;  // guards everything below
  int expireAfter_ = 0;       // the config's expiry, in seconds; 0: none
  // The latest charge (s) of each probe of the device, by the probe's name.
  std::vector<std::pair<std::string, double>> deviceCharges_;
  std::string discovery_;  // the config
  bool configChanged_ = false;
  std::condition_variable wake_;
  std::deque<Waiting> waiting_;
  std::vector<SinkReport> reports_;
  Counts counts_;
  std::uint64_t droppedInSpell_ = 0;
  std::uint64_t nextNumber_ = 1;
  int inFlight_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;

  // The network thread's own.
  bool connackSeen_ = false;
  int connackCode_ = 0;
  bool rediscover_ = false;
  int offlineMid_ = -1;
  bool offlineAcked_ = false;
  bool everConnected_ = false;
  Failing failing_ = Failing::kNo;
  std::string lastError_;  // libmosquitto's last error line (TLS and the like)

  std::thread thread_;
};
