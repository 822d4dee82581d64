#pragma once
// The topics of one probe and its Home Assistant discovery message: a retained config at
// "<prefix>/sensor/<id>/config" that makes the probe appear as a temperature sensor, with its
// availability, so that a stopped or killed program shows as unavailable.
#include <string>

struct ProbeTopics {
  std::string id;                   // SensorId: unique_id and the discovery topic's node
  std::string state;                // BASE/state: one JSON message a shown reading
  std::string availability;         // BASE/status: "online" / "offline", retained
  std::string discovery;            // <prefix>/sensor/<id>/config
  std::string homeAssistantStatus;  // <prefix>/status: "online" when Home Assistant starts
};

// `base` empty: DefaultBase(hostName, device).
ProbeTopics TopicsOf(const std::string& base, const std::string& discoveryPrefix,
                     const std::string& hostName, const std::string& device);

// How long Home Assistant keeps the last reading before it shows the sensor as unavailable:
// three intervals, and 10 s at least, in whole seconds.
int ExpireAfterSeconds(double intervalSeconds);

// The discovery config (JSON): name, unique_id, state_topic, value_template, device_class,
// unit_of_measurement "°C", state_class, availability_topic with its payloads, expire_after and
// a device block (identifiers, name, model, manufacturer, sw_version).
std::string DiscoveryPayload(const ProbeTopics& topics, const std::string& hostName,
                             const std::string& device, double intervalSeconds,
                             const std::string& version);

inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";
