#include "publish/Discovery.h"

#include <algorithm>
#include <cmath>

#include "publish/MqttSettings.h"
#include "record/RecordSample.h"

ProbeTopics TopicsOf(const std::string& base, const std::string& discoveryPrefix,
                     const std::string& hostName, const std::string& device) {
  const std::string root = base.empty() ? DefaultBase(hostName, device) : base;
  ProbeTopics topics;
  topics.id = SensorId(hostName, device);
  topics.state = root + "/state";
  topics.availability = root + "/status";
  topics.discovery = discoveryPrefix + "/sensor/" + topics.id + "/config";
  topics.homeAssistantStatus = discoveryPrefix + "/status";
  return topics;
}

int ExpireAfterSeconds(double intervalSeconds) {
  const double seconds = std::ceil(3.0 * intervalSeconds);
  return seconds > 10.0 ? static_cast<int>(std::min(seconds, 3.0 * 86'400.0)) : 10;
}

std::string DiscoveryPayload(const ProbeTopics& topics, const std::string& hostName,
                             const std::string& device, double intervalSeconds,
                             const std::string& version) {
  const std::string name = "Vintrel " + device + " on " + hostName;
  return "{\"name\":" + JsonString(name) + ",\"unique_id\":" + JsonString(topics.id) +
         ",\"state_topic\":" + JsonString(topics.state) +
         ",\"value_template\":\"{{ value_json.temperature_c }}\"" +
         ",\"device_class\":\"temperature\",\"unit_of_measurement\":\"°C\"" +
         ",\"state_class\":\"measurement\",\"availability_topic\":" +
         JsonString(topics.availability) + ",\"payload_available\":\"" + kOnline +
         "\",\"payload_not_available\":\"" + kOffline +
         "\",\"expire_after\":" + std::to_string(ExpireAfterSeconds(intervalSeconds)) +
         ",\"device\":{\"identifiers\":[" + JsonString(topics.id) +
         "],\"name\":" + JsonString(name) +
         ",\"model\":\"RC probe on a serial port's control lines\",\"manufacturer\":\"Vintrel\""
         ",\"sw_version\":" +
         JsonString(version) + "}}";
}
