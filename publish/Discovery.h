#pragma once
// The topics of one probe and its Home Assistant discovery message: a retained config at
// "<prefix>/sensor/<id>/config" that makes the probe appear as a temperature sensor, with its
// availability, so that a stopped or killed program shows as unavailable.
//
// Home Assistant names an entity "<device name> <entity name>"; the config names the device
// ("Vintrel /dev/ttyUSB0 on pi") and gives the entity no name of its own (null), so the sensor
// is called once what the device is called.
//
// A named probe (a probes file's section, up to four on one serial adapter) is an entity of its
// own in the device of its adapter:
//   - its topics are "vintrel/<host id>/<probe id>/state" and ".../status"; under a base that
//     the user gave, "BASE/<probe id>/state" and ".../status", so that the probes of one run
//     never share a topic;
//   - unique_id and the discovery topic's node are "vintrel_<probe id>": moving the probe to
//     another port or host keeps its entity, as long as its id stays (so two hosts that publish
//     to one Home Assistant must not give two probes one id);
//   - its entity id is one a user can type, "sensor.vintrel_<probe id>" (DefaultEntityId), given
//     as default_entity_id, the key that Home Assistant takes for it since 2025.10 (object_id,
//     its forerunner, is ignored since 2026.4); Home Assistant keeps the id once the entity is
//     made, and a user may rename it there;
//   - the device block is the adapter's (identifiers "vintrel_<host id>_<device id>"), so the
//     probes of one adapter are the entities of one device, with a short name: "Vintrel
//     ttyUSB0 on HOST", the last part of the device's path (of a simulated probe, "sim");
//   - the entity is named by the probe's name (any text, JSON-escaped), and Home Assistant shows
//     "Vintrel ttyUSB0 on HOST NAME".
// A probe's id of letters, digits, '_' and '-' (as a probes file has it) is used as it is; any
// other text by MqttIdOf. An unnamed probe's topics and config are what they have always been.
#include <string>

#include "model/TemperatureUnit.h"
#include "publish/MqttSettings.h"
#include "record/RecordSample.h"

struct ProbeTopics {
  std::string id;            // unique_id and the discovery topic's node: SensorId, or ProbeSensorId
  std::string deviceId;      // the device block's identifier: SensorId of the adapter
  std::string state;         // BASE/state: one JSON message a shown reading
  std::string availability;  // BASE/status: "online" / "offline", retained
  std::string discovery;     // <prefix>/sensor/<id>/config
  std::string homeAssistantStatus;  // Home Assistant's birth topic: "online" when it starts
};

// The topics of the probe whose ids are made of `identity` (the device, or its stable name):
// the settings' base, or DefaultBase(hostName, identity) when it is empty. With a `probeId`, the
// topics of that named probe on that device: the settings' base with "/<probe id>" after it, or
// DefaultProbeBase(hostName, probeId); id ProbeSensorId(probeId), deviceId still the device's.
ProbeTopics TopicsOf(const MqttSettings& settings, const std::string& hostName,
                     const std::string& identity, const std::string& probeId = {});

// How long Home Assistant keeps the last reading before it shows the sensor as unavailable, in
// whole seconds, from `staleAfterSeconds` (metrics/Staleness.h: three of the filters' gaps at the
// probe's real interval, which the metrics and the live page call stale too): that rounded up,
// and 30 s at least, since Home Assistant counts from a message's arrival through a broker (a
// reconnect, a retry of QoS 1) and keeps every change in its history. 0 where it is infinite (a
// delta without a heartbeat passes nothing while a probe stays steady): the config then has no
// expiry, and the availability topic alone tells that the program has stopped.
int ExpireAfterSeconds(double staleAfterSeconds);

// The entity id that a named probe's config suggests: "sensor." and its unique_id in lower case,
// each run of characters other than letters and digits one '_', none at the end, as Home
// Assistant's entity ids are ("vintrel_Bed-2" gives sensor.vintrel_bed_2).
std::string DefaultEntityId(const ProbeTopics& topics);

// The discovery config (JSON): name null (or `probeName` for a named probe), unique_id (and
// default_entity_id for a named probe),
// state_topic, value_template, device_class, unit_of_measurement "°C", state_class,
// suggested_display_precision 2, qos 1, availability_topic with its payloads, expire_after (none
// when `expireAfterSeconds` is 0) and a device block (identifiers [deviceId], name "Vintrel
// DEVICE on HOST" or for a named probe the short "Vintrel ttyUSB0 on HOST", model, manufacturer,
// sw_version). A run of one probe (no `probeName`) has the config it always had, byte for byte.
// With °F or K the template takes the state's temperature_f or temperature_k and the unit is "°F"
// or "K".
std::string DiscoveryPayload(const ProbeTopics& topics, const std::string& hostName,
                             const std::string& device, int expireAfterSeconds,
                             const std::string& version,
                             TemperatureUnit unit = TemperatureUnit::kCelsius,
                             const std::string& probeName = {});

// A reading as BASE/state carries it: the record's JSON without the device (SampleJson), and with
// °F or K one more key, temperature_f or temperature_k, with 4 decimals; temperature_c stays, so
// a reader of °C needs no change.
std::string StatePayload(const RecordSample& sample,
                         TemperatureUnit unit = TemperatureUnit::kCelsius);

inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";
