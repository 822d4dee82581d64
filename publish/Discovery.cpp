#include "publish/Discovery.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rtl/PointDecimal.h"

namespace {

constexpr double kLeastExpirySeconds = 30.0;

}  // namespace

ProbeTopics TopicsOf(const MqttSettings& settings, const std::string& hostName,
                     const std::string& identity, const std::string& probeId) {
  const bool named = !probeId.empty();
  std::string root;
  if (!named) {
    root = settings.base.empty() ? DefaultBase(hostName, identity) : settings.base;
  } else {
    root = settings.base.empty() ? DefaultProbeBase(hostName, probeId)
                                 : settings.base + "/" + MqttIdOf(probeId);
  }
  ProbeTopics topics;
  topics.deviceId = SensorId(hostName, identity);
  topics.id = named ? ProbeSensorId(probeId) : topics.deviceId;
  topics.state = root + "/state";
  topics.availability = root + "/status";
  topics.discovery = settings.discoveryPrefix + "/sensor/" + topics.id + "/config";
  topics.homeAssistantStatus = settings.homeAssistantStatusTopic;
  return topics;
}

int ExpireAfterSeconds(double staleAfterSeconds) {
  if (!std::isfinite(staleAfterSeconds)) {
    return 0;
  }
  const double seconds = std::max(std::ceil(staleAfterSeconds), kLeastExpirySeconds);
  return seconds < static_cast<double>(std::numeric_limits<int>::max())
             ? static_cast<int>(seconds)
             : std::numeric_limits<int>::max();
}

std::string DiscoveryPayload(const ProbeTopics& topics, const std::string& hostName,
                             const std::string& device, int expireAfterSeconds,
                             const std::string& version, TemperatureUnit unit,
                             const std::string& probeName) {
  const std::string name = "Vintrel " + device + " on " + hostName;
  return "{\"name\":" + (probeName.empty() ? std::string("null") : JsonString(probeName)) +
         ",\"unique_id\":" + JsonString(topics.id) +
         ",\"state_topic\":" + JsonString(topics.state) + ",\"value_template\":\"{{ value_json." +
         UnitKey(unit) + " }}\"" + ",\"device_class\":\"temperature\",\"unit_of_measurement\":\"" +
         UnitSymbol(unit) + "\"" +
         ",\"state_class\":\"measurement\",\"suggested_display_precision\":2,\"qos\":1" +
         ",\"availability_topic\":" + JsonString(topics.availability) +
         ",\"payload_available\":\"" + kOnline + "\",\"payload_not_available\":\"" + kOffline +
         "\"" +
         (expireAfterSeconds > 0 ? ",\"expire_after\":" + std::to_string(expireAfterSeconds)
                                 : std::string()) +
         ",\"device\":{\"identifiers\":[" + JsonString(topics.deviceId) +
         "],\"name\":" + JsonString(name) +
         ",\"model\":\"RC probe on a serial port's control lines\",\"manufacturer\":\"Vintrel\""
         ",\"sw_version\":" +
         JsonString(version) + "}}";
}

std::string StatePayload(const RecordSample& sample, TemperatureUnit unit) {
  std::string payload = SampleJson(sample, false);
  if (unit == TemperatureUnit::kCelsius || payload.empty() || payload.back() != '}') {
    return payload;
  }
  const double value = FromCelsius(sample.temperatureCelsius, unit);
  payload.insert(payload.size() - 1,
                 std::string(",\"") + UnitKey(unit) +
                     "\":" + (std::isfinite(value) ? PointDecimalText(value, 4) : "null"));
  return payload;
}
