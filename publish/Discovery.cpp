#include "publish/Discovery.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rtl/PointDecimal.h"

namespace {

constexpr double kLeastExpirySeconds = 30.0;

// The device's own part of a named probe's device name: the last part of its path
// ("ttyUSB0", "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"), or of a simulated probe's text the
// word before its settings ("sim").
std::string ShortDevice(const std::string& device) {
  const std::size_t slash = device.find_last_of('/');
  if (slash != std::string::npos && slash + 1 < device.size()) {
    return device.substr(slash + 1);
  }
  const std::size_t colon = device.find(':');
  return colon == std::string::npos || colon == 0 ? device : device.substr(0, colon);
}

}  // namespace

std::string DefaultEntityId(const ProbeTopics& topics) {
  std::string id = "sensor.";
  for (const char c : topics.id) {
    char kept = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((kept >= 'a' && kept <= 'z') || (kept >= '0' && kept <= '9'))) {
      kept = '_';
    }
    if (kept == '_' && (id.back() == '_' || id.back() == '.')) {
      continue;
    }
    id += kept;
  }
  while (id.back() == '_') {
    id.pop_back();
  }
  return id;
}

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
  const bool named = !probeName.empty();
  const std::string name = "Vintrel " + (named ? ShortDevice(device) : device) + " on " + hostName;
  // Home Assistant takes the entity id a config suggests from default_entity_id since 2025.10;
  // object_id, which did so before, was deprecated then and is ignored since 2026.4. A release
  // before 2025.10 passes the key over and makes the id of the entity's name, as it always did.
  return "{\"name\":" + (named ? JsonString(probeName) : std::string("null")) +
         ",\"unique_id\":" + JsonString(topics.id) +
         (named ? ",\"default_entity_id\":" + JsonString(DefaultEntityId(topics)) : std::string()) +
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
