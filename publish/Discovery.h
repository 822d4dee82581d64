#pragma once
// The topics of one probe and its Home Assistant discovery message: a retained config at
// "<prefix>/sensor/<id>/config" that makes the probe appear as a temperature sensor, with its
// availability, so that a stopped or killed program shows as unavailable.
//
// Home Assistant names an entity "<device name> <entity name>"; the config names the device
// ("Vintrel /dev/ttyUSB0 on pi") and gives the entity no name of its own (null), so the sensor
// is called once what the device is called.
#include <string>

#include "model/TemperatureUnit.h"
#include "publish/MqttSettings.h"
#include "record/RecordSample.h"

struct ProbeTopics {
  std::string id;                   // SensorId: unique_id and the discovery topic's node
  std::string state;                // BASE/state: one JSON message a shown reading
  std::string availability;         // BASE/status: "online" / "offline", retained
  std::string discovery;            // <prefix>/sensor/<id>/config
  std::string homeAssistantStatus;  // Home Assistant's birth topic: "online" when it starts
};

// The topics of the probe whose ids are made of `identity` (the device, or its stable name):
// the settings' base, or DefaultBase(hostName, identity) when it is empty.
ProbeTopics TopicsOf(const MqttSettings& settings, const std::string& hostName,
                     const std::string& identity);

// How long Home Assistant keeps the last reading before it shows the sensor as unavailable, in
// whole seconds: three gaps of the cadence (the interval, or the charge and the 500 ms rest
// when they take longer) and one charge more, 30 s at least and three days at most, so that a
// loaded machine's late cycles never trip it.
int ExpireAfterSeconds(double intervalSeconds, double chargeSeconds);

// The discovery config (JSON): name null, unique_id, state_topic, value_template, device_class,
// unit_of_measurement "°C", state_class, suggested_display_precision 2, qos 1, availability_topic
// with its payloads, expire_after and a device block (identifiers, name "Vintrel DEVICE on HOST",
// model, manufacturer, sw_version). With °F or K the template takes the state's temperature_f or
// temperature_k and the unit is "°F" or "K".
std::string DiscoveryPayload(const ProbeTopics& topics, const std::string& hostName,
                             const std::string& device, int expireAfterSeconds,
                             const std::string& version,
                             TemperatureUnit unit = TemperatureUnit::kCelsius);

// A reading as BASE/state carries it: the record's JSON without the device (SampleJson), and with
// °F or K one more key, temperature_f or temperature_k, with 4 decimals; temperature_c stays, so
// a reader of °C needs no change.
std::string StatePayload(const RecordSample& sample,
                         TemperatureUnit unit = TemperatureUnit::kCelsius);

inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";
