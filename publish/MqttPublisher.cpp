#include "publish/MqttPublisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "metrics/Staleness.h"
#include "platform/OsError.h"
#include "rtl/PrintableText.h"

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kMostInFlight = 20;
constexpr int kLoopMilliseconds = 50;
constexpr std::chrono::seconds kConnackTimeout{15};
// A loop pass before the connection is made that returns sooner than this waits out the rest:
// libmosquitto's loop returns at once while a TLS handshake is pending, and would spin.
constexpr std::chrono::milliseconds kLeastConnectingPass{10};
// What the publisher receives: acknowledgements and Home Assistant's "online". The broker is
// told to send nothing larger.
constexpr int kMostPacketBytesBesidesTheTopic = 1'024;

// MQTT 5's refusals as MQTT 3.1.1's texts tell them, where one of those says the same.
std::string RefusalText(int code) {
  switch (code) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
      return mosquitto_connack_string(CONNACK_REFUSED_PROTOCOL_VERSION);
    case MQTT_RC_CLIENTID_NOT_VALID:
      return mosquitto_connack_string(CONNACK_REFUSED_IDENTIFIER_REJECTED);
    case MQTT_RC_SERVER_UNAVAILABLE:
      return mosquitto_connack_string(CONNACK_REFUSED_SERVER_UNAVAILABLE);
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
      return mosquitto_connack_string(CONNACK_REFUSED_BAD_USERNAME_PASSWORD);
    case MQTT_RC_NOT_AUTHORIZED:
      return mosquitto_connack_string(CONNACK_REFUSED_NOT_AUTHORIZED);
    default:
      return std::string("Connection Refused: ") + mosquitto_reason_string(code);
  }
}

// Whether the client's socket is dead before the broker answered: an error pending on it, or a
// hang-up with nothing left to read. libmosquitto's loop does not tell this while a TLS handshake
// is pending (it returns success at once, again and again), and may have consumed the errno.
bool ConnectionDead(struct mosquitto* client, int& error) {
  const int fd = mosquitto_socket(client);
  if (fd < 0) {
    return false;
  }
  socklen_t length = sizeof error;
  error = 0;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
    return true;
  }
  pollfd watched{fd, POLLOUT, 0};
  if (poll(&watched, 1, 0) != 1 || (watched.revents & (POLLHUP | POLLERR)) == 0) {
    return false;
  }
  char next = 0;
  return recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

MqttPublisher* Self(void* object) {
  return static_cast<MqttPublisher*>(object);
}

extern "C" void ConnectCallback(struct mosquitto*, void* object, int code) {
  Self(object)->OnConnect(code);
}
extern "C" void DisconnectCallback(struct mosquitto*, void* object, int code) {
  Self(object)->OnDisconnect(code);
}
extern "C" void PublishCallback(struct mosquitto*, void* object, int mid) {
  Self(object)->OnPublish(mid);
}
extern "C" void MessageCallback(struct mosquitto*, void* object,
                                const struct mosquitto_message* message) {
  const char* payload = static_cast<const char*>(message->payload);
  Self(object)->OnMessage(message->topic != nullptr ? message->topic : "",
                          payload != nullptr
                              ? std::string(payload, static_cast<std::size_t>(message->payloadlen))
                              : std::string());
}
extern "C" void LogCallback(struct mosquitto*, void* object, int level, const char* text) {
  Self(object)->OnLog(level, text);
}

int Send(struct mosquitto* client, int* mid, const std::string& topic, const std::string& payload,
         bool retain) {
  return mosquitto_publish(client, mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, retain);
}

// A named probe's id, its name when none is given; empty for the one probe of a device.
std::string ProbeIdOf(const PublisherConfig& config) {
  if (config.probeName.empty()) {
    return {};
  }
  return config.probeId.empty() ? config.probeName : config.probeId;
}

// Unique on the broker: a named probe's unique_id is the same on every host, so the host is in
// its client's id, and the process, so that a second run on one machine does not take over the
// first one's connection.
std::string ClientIdOf(const PublisherConfig& config, const ProbeTopics& topics) {
  const std::string probeId = ProbeIdOf(config);
  const std::string pid = std::to_string(getpid());
  if (probeId.empty()) {
    return "vintrel-" + topics.id + "-" + pid;
  }
  return "vintrel-" + MqttIdOf(config.hostName) + "-" + MqttIdOf(probeId) + "-" + pid;
}

}  // namespace

MqttPublisher::MqttPublisher(PublisherConfig config)
    : config_(std::move(config)),
      topics_(TopicsOf(config_.settings, config_.hostName,
                       config_.identity.empty() ? config_.device : config_.identity,
                       ProbeIdOf(config_))),
      clientId_(ClientIdOf(config_, topics_)),
      expireAfter_(ExpireAfterSeconds(
          StaleAfterSeconds({config_.intervalSeconds, config_.filters}, config_.chargeSeconds))),
      discovery_(DiscoveryPayload(topics_, config_.hostName, config_.device, expireAfter_,
                                  config_.version, config_.unit, config_.probeName)) {
  InitLibrary();
  thread_ = std::thread([this] { Run(); });
}

MqttPublisher::~MqttPublisher() {
  Stop();
}

void MqttPublisher::Take(const RecordSample& sample) {
  const bool mine = config_.probeName.empty() || sample.probe == config_.probeName;
  if (!mine && sample.device != config_.device) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (stopping_) {
    return;
  }
  // The probes of one device share its cycle: the longest latest charge among them paces it.
  const double charge = sample.chargeMicroseconds / 1'000'000.0;
  const auto known = std::find_if(deviceCharges_.begin(), deviceCharges_.end(),
                                  [&](const auto& entry) { return entry.first == sample.probe; });
  if (known != deviceCharges_.end()) {
    known->second = charge;
  } else {
    deviceCharges_.emplace_back(sample.probe, charge);
  }
  double longest = config_.chargeSeconds;
  for (const auto& entry : deviceCharges_) {
    longest = std::isfinite(entry.second) ? std::max(longest, entry.second) : longest;
  }
  const int expiry =
      ExpireAfterSeconds(StaleAfterSeconds({config_.intervalSeconds, config_.filters}, longest));
  if (expireAfter_ != 0 && (expiry == 0 || expiry > expireAfter_)) {
    expireAfter_ = expiry;
    discovery_ = DiscoveryPayload(topics_, config_.hostName, config_.device, expiry,
                                  config_.version, config_.unit, config_.probeName);
    configChanged_ = true;
  }
  if (!mine) {
    return;
  }
  std::string payload = StatePayload(sample, config_.unit);
  waiting_.push_back({nextNumber_++, std::move(payload), 0});
  while (waiting_.size() > config_.backlogLimit) {
    if (waiting_.front().mid != 0) {
      --inFlight_;
    }
    waiting_.pop_front();
    ++counts_.dropped;
    ++droppedInSpell_;
  }
  counts_.waiting = waiting_.size();
}

std::vector<SinkReport> MqttPublisher::TakeReports() {
  std::lock_guard lock(mutex_);
  return std::exchange(reports_, {});
}

void MqttPublisher::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      return;
    }
    stopping_ = true;
    stopped_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

MqttPublisher::Counts MqttPublisher::Snapshot() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool MqttPublisher::StopAsked() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::string MqttPublisher::DiscoveryNow() {
  std::lock_guard lock(mutex_);
  configChanged_ = false;
  return discovery_;
}

// A named probe's publisher has a connection of its own, so what it says names the probe: a run
// of 60 probes says 60 different lines, each of one connection.
void MqttPublisher::Say(const std::string& text, bool failure) {
  const std::string from = config_.probeName.empty()
                               ? "MQTT: "
                               : "MQTT (probe " + PrintableText(config_.probeName) + "): ";
  std::lock_guard lock(mutex_);
  reports_.push_back({from + text, failure});
}

namespace {

// libmosquitto's texts end in a full stop, ours are followed by more.
std::string WithoutFullStop(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string MqttPublisher::Reason(int code) const {
  if (code == MOSQ_ERR_ERRNO) {
    return OsErrorText(errno);
  }
  if (code == MOSQ_ERR_TLS && !lastError_.empty()) {
    return "TLS failed: " + WithoutFullStop(lastError_);
  }
  if (code == MOSQ_ERR_TLS) {
    return "TLS failed";
  }
  return WithoutFullStop(mosquitto_strerror(code));
}

// Told once a spell: the first failure after a connection (or at the start), not each retry.
void MqttPublisher::Fail(Failing kind, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    counts_.connected = false;
  }
  if (failing_ != Failing::kNo) {
    return;
  }
  failing_ = kind;
  const std::string broker = BrokerText(config_.settings);
  const std::string keep = ". Trying again; the readings wait (an hour of them at most)";
  switch (kind) {
    case Failing::kRefused:
      Say(broker + " refused the connection: " + reason + keep, true);
      break;
    case Failing::kLost:
      Say("lost the connection to " + broker + ": " + reason + keep, true);
      break;
    case Failing::kConnect:
    case Failing::kNo:
      Say("cannot connect to " + broker + ": " + reason + keep, true);
      break;
  }
}

void MqttPublisher::Run() {
  std::chrono::milliseconds pause = config_.firstRetry;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
    }
    if (Session()) {
      pause = config_.firstRetry;
    }
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, pause, [this] { return stopping_; })) {
      return;
    }
    pause = std::min(pause * 2, config_.lastRetry);
  }
}

void MqttPublisher::DestroyClient::operator()(struct mosquitto* client) const {
  mosquitto_destroy(client);
}

bool MqttPublisher::Session() {
  Result<Client> client = StartClient();
  if (!client) {
    Fail(Failing::kConnect, client.Message());
    return false;
  }
  return Converse(client->get());
}

Result<MqttPublisher::Client> MqttPublisher::StartClient() {
  Client made(mosquitto_new(clientId_.c_str(), true, this));
  struct mosquitto* client = made.get();
  if (client == nullptr) {
    return Failure{"no MQTT client could be made (out of memory)"};
  }
  {
    std::lock_guard lock(mutex_);
    ++counts_.attempts;
    for (Waiting& sample : waiting_) {
      sample.mid = 0;
    }
    inFlight_ = 0;
  }
  connackSeen_ = false;
  connackCode_ = 0;
  rediscover_ = false;
  offlineMid_ = -1;
  offlineAcked_ = false;
  lastError_.clear();

  const MqttSettings& settings = config_.settings;
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_callback_set(client, ConnectCallback);
  mosquitto_disconnect_callback_set(client, DisconnectCallback);
  mosquitto_publish_callback_set(client, PublishCallback);
  mosquitto_message_callback_set(client, MessageCallback);
  mosquitto_log_callback_set(client, LogCallback);
  if (!settings.user.empty()) {
    mosquitto_username_pw_set(client, settings.user.c_str(),
                              settings.password.empty() ? nullptr : settings.password.c_str());
  }
  mosquitto_will_set(client, topics_.availability.c_str(), static_cast<int>(std::strlen(kOffline)),
                     kOffline, 1, true);
  if (settings.tls) {
    int code = MOSQ_ERR_SUCCESS;
    if (settings.caFile.empty()) {
      code = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    } else {
      code = mosquitto_tls_set(client, settings.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (code != MOSQ_ERR_SUCCESS) {
      return Failure{"cannot use the certificates of " +
                     (settings.caFile.empty() ? std::string("the system") : settings.caFile) +
                     ": " + Reason(code)};
    }
  }
  // libmosquitto 2.0 takes CONNECT properties only in its blocking connect, which could hold a
  // Stop for the minutes of a connect to a host that never answers; it keeps them for the
  // client's later connects, though, also when that connect is refused at once for a port of -1
  // (before any network), so the non-blocking connect below sends them.
  mosquitto_property* properties = nullptr;
  mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                               static_cast<std::uint32_t>(kMostPacketBytesBesidesTheTopic +
                                                          topics_.homeAssistantStatus.size()));
  mosquitto_connect_bind_v5(client, settings.host.c_str(), -1, kKeepAliveSeconds, nullptr,
                            properties);
  mosquitto_property_free_all(&properties);
  if (const int code =
          mosquitto_connect_async(client, settings.host.c_str(), settings.port, kKeepAliveSeconds);
      code != MOSQ_ERR_SUCCESS) {
    return Failure{Reason(code)};
  }
  return made;
}

bool MqttPublisher::Converse(struct mosquitto* client) {
  const MqttSettings& settings = config_.settings;
  const auto connackDeadline = std::chrono::steady_clock::now() + kConnackTimeout;
  bool connected = false;
  for (;;) {
    const auto passStart = std::chrono::steady_clock::now();
    const int code = mosquitto_loop(client, kLoopMilliseconds, 1);
    if (connackSeen_ && connackCode_ != 0) {
      Fail(Failing::kRefused, WithoutFullStop(RefusalText(connackCode_)));
      return connected;
    }
    if (code != MOSQ_ERR_SUCCESS) {
      Fail(connected ? Failing::kLost : Failing::kConnect, Reason(code));
      return connected;
    }
    if (!connected && connackSeen_) {
      connected = true;
      Connected(client);
    }
    if (!connected) {
      if (int error = 0; ConnectionDead(client, error)) {
        Fail(Failing::kConnect, error != 0 ? OsErrorText(error)
                                           : "the connection was refused or closed before the "
                                             "broker answered");
        return false;
      }
      if (std::chrono::steady_clock::now() > connackDeadline) {
        Fail(Failing::kConnect, "no answer within 15 s");
        return false;
      }
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, passStart + kLeastConnectingPass, [this] { return stopping_; })) {
        return false;
      }
      continue;
    }
    bool changed = false;
    {
      std::lock_guard lock(mutex_);
      changed = configChanged_;
    }
    if ((rediscover_ || changed) && settings.discovery) {
      rediscover_ = false;
      Send(client, nullptr, topics_.discovery, DiscoveryNow(), true);
    }
    SendWaiting(client);
    if (StopAsked()) {
      GoOffline(client);
      return true;
    }
  }
}

void MqttPublisher::Connected(struct mosquitto* client) {
  if (config_.settings.discovery) {
    Send(client, nullptr, topics_.discovery, DiscoveryNow(), true);
    mosquitto_subscribe(client, nullptr, topics_.homeAssistantStatus.c_str(), 1);
  }
  Send(client, nullptr, topics_.availability, kOnline, true);
  std::size_t waiting = 0;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    ++counts_.connects;
    counts_.connected = true;
    waiting = waiting_.size();
    dropped = std::exchange(droppedInSpell_, 0);
  }
  const std::string broker = BrokerText(config_.settings);
  if (!everConnected_) {
    everConnected_ = true;
    if (failing_ == Failing::kNo) {
      Say("connected to " + broker, false);
      return;
    }
  }
  if (failing_ != Failing::kNo) {
    std::string text = "connected to " + broker + " again; " + std::to_string(waiting) +
                       " waiting readings follow";
    if (dropped != 0) {
      text += ", and " + std::to_string(dropped) + " of the oldest were dropped";
    }
    Say(text, false);
  }
  failing_ = Failing::kNo;
}

// The samples are handed to libmosquitto outside the lock, so that Publish on the measuring
// thread never waits for the network; they are found again by their number, since Publish may
// have dropped some meanwhile (an acknowledgement of a dropped one then finds nothing).
void MqttPublisher::SendWaiting(struct mosquitto* client) {
  std::vector<std::pair<std::uint64_t, std::string>> batch;
  {
    std::lock_guard lock(mutex_);
    for (const Waiting& sample : waiting_) {
      if (inFlight_ + static_cast<int>(batch.size()) >= kMostInFlight) {
        break;
      }
      if (sample.mid == 0) {
        batch.emplace_back(sample.number, sample.payload);
      }
    }
  }
  std::vector<std::pair<std::uint64_t, int>> sent;
  for (const auto& [number, payload] : batch) {
    int mid = 0;
    if (Send(client, &mid, topics_.state, payload, false) != MOSQ_ERR_SUCCESS) {
      break;  // the loop's next call says why
    }
    sent.emplace_back(number, mid);
  }
  std::lock_guard lock(mutex_);
  auto it = waiting_.begin();
  for (const auto& [number, mid] : sent) {
    while (it != waiting_.end() && it->number < number) {
      ++it;
    }
    if (it != waiting_.end() && it->number == number) {
      it->mid = mid;
      ++inFlight_;
    }
  }
}

// The samples that wait go first, then "offline", each for as long as the grace allows.
void MqttPublisher::GoOffline(struct mosquitto* client) {
  const auto deadline = std::chrono::steady_clock::now() + config_.stopGrace;
  for (;;) {
    SendWaiting(client);
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        break;
      }
    }
    if (std::chrono::steady_clock::now() > deadline ||
        mosquitto_loop(client, kLoopMilliseconds, 1) != MOSQ_ERR_SUCCESS) {
      break;
    }
  }
  if (Send(client, &offlineMid_, topics_.availability, kOffline, true) == MOSQ_ERR_SUCCESS) {
    while (!offlineAcked_ && std::chrono::steady_clock::now() < deadline &&
           mosquitto_loop(client, kLoopMilliseconds, 1) == MOSQ_ERR_SUCCESS) {
    }
  }
  mosquitto_disconnect(client);
  mosquitto_loop(client, 0, 1);
}

void MqttPublisher::OnConnect(int code) {
  connackSeen_ = true;
  connackCode_ = code;
}

void MqttPublisher::OnDisconnect(int) {
  std::lock_guard lock(mutex_);
  counts_.connected = false;
}

void MqttPublisher::OnPublish(int mid) {
  if (mid == offlineMid_) {
    offlineAcked_ = true;
    return;
  }
  std::lock_guard lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->mid == mid) {
      waiting_.erase(it);
      --inFlight_;
      ++counts_.delivered;
      counts_.waiting = waiting_.size();
      return;
    }
  }
}

void MqttPublisher::OnMessage(const std::string& topic, const std::string& payload) {
  {
    std::lock_guard lock(mutex_);
    counts_.largestMessage = std::max(counts_.largestMessage, payload.size());
  }
  if (topic == topics_.homeAssistantStatus && payload == kOnline) {
    rediscover_ = true;
  }
}

void MqttPublisher::OnLog(int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
    lastError_ = text;
  }
}
