#pragma once
// Where readings are published: the broker named by a URL, the login, the topics of one probe.
// Pure C++, so every rule is testable without a broker.
//
//   mqtt://[USER@]HOST[:PORT][/BASE]    plain TCP, port 1883 by default
//   mqtts://[USER@]HOST[:PORT][/BASE]   TLS, port 8883 by default
//
// A password is never part of the URL, where every user of the machine could read it in the
// process list; it comes from a file (ReadPasswordFile) or the environment
// (MqttPasswordFromEnvironment).
#include <string>

#include "rtl/Result.h"

inline constexpr char kMqttPasswordVariable[] = "VINTREL_MQTT_PASSWORD";

struct MqttSettings {
  bool tls = false;
  std::string user;  // empty: no login
  std::string password;
  std::string host;
  int port = 1883;
  // The topics' prefix (a named probe's topics are under BASE/<probe id>); empty: DefaultBase of
  // the host and the device, or DefaultProbeBase of the host and the probe.
  std::string base;
  std::string caFile;  // for TLS; empty: the system's certificate store
  std::string discoveryPrefix = "homeassistant";
  // Where Home Assistant says "online" when it starts (its birth message), whatever the
  // discovery prefix.
  std::string homeAssistantStatusTopic = "homeassistant/status";
  bool discovery = true;
};

// The settings that `url` gives (the other fields as MqttSettings has them), or what is wrong:
// an unknown scheme, a '?', a space or a control character anywhere, a missing
// host or one that is neither a host name nor an IP address (999.999.999.999), a port that is
// not a number from 1 to 65535, a password in the URL, or a BASE that holds the wildcards '+' or
// '#' or an empty level, or begins with '$' (the broker's own topics, such as $SYS).
Result<MqttSettings> ParseMqttUrl(const std::string& url);

// The password that the environment gives: `environmentValue` (the value of
// VINTREL_MQTT_PASSWORD, null when unset), else none. A password file is ReadPasswordFile's.
std::string MqttPasswordFromEnvironment(const char* environmentValue);

// `text` with every character outside [a-zA-Z0-9_-] written as '_': "sim:21,steady" gives
// "sim_21_steady". Empty text gives "_".
std::string MqttIdPart(const std::string& text);

// FNV-1a (64 bits) of `text`, as 16 lower-case hex digits: the same on every run, build and
// machine.
std::string StableHash(const std::string& text);

// `text` by MqttIdPart, and when that lost anything, '_' and the first 8 hex digits of
// StableHash(text): "pi" gives "pi", "green house" gives "green_house_" and 8 digits.
std::string MqttIdOf(const std::string& text);

// A probe's id, made of [a-zA-Z0-9_-] only: a device /dev/NAME whose NAME keeps every character
// gives NAME ("/dev/ttyUSB0" gives "ttyUSB0"); any other text gives its last path element by
// MqttIdPart, '_' and 8 hex digits of the whole text's StableHash ("sim:21" gives "sim_21_"
// and 8 digits), so different texts give different ids.
std::string DeviceId(const std::string& device);

// The id of one probe on one machine, for Home Assistant's unique_id:
// "vintrel_<MqttIdOf(host)>_<DeviceId(device)>".
std::string SensorId(const std::string& hostName, const std::string& device);

// "vintrel/<MqttIdOf(host)>/<DeviceId(device)>".
std::string DefaultBase(const std::string& hostName, const std::string& device);

// The id of a named probe, for Home Assistant's unique_id: "vintrel_<MqttIdOf(probeId)>", the
// same on any host and port, so that the probe's entity follows its id.
std::string ProbeSensorId(const std::string& probeId);

// "vintrel/<MqttIdOf(host)>/<MqttIdOf(probeId)>": a named probe's topics.
std::string DefaultProbeBase(const std::string& hostName, const std::string& probeId);

// The broker as messages name it: "mqtt://localhost:1883" (never the password).
std::string BrokerText(const MqttSettings& settings);

// Whether `topic` can be a topic this program publishes to or listens on, or why not: empty, a
// wildcard ('+', '#'), an empty level, or a '$' at the start. `what` names it in the text ("the
// discovery prefix").
Result<> CheckTopic(const std::string& topic, const std::string& what);
