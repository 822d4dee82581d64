#pragma once
// Where readings are published: the broker named by a URL, the login, the topics of one probe.
// Pure C++, so every rule is testable without a broker.
//
//   mqtt://[USER@]HOST[:PORT][/BASE]    plain TCP, port 1883 by default
//   mqtts://[USER@]HOST[:PORT][/BASE]   TLS, port 8883 by default
//
// A password is never part of the URL, where every user of the machine could read it in the
// process list; it comes from a file or the environment (ReadMqttPassword).
#include <string>

inline constexpr char kMqttPasswordVariable[] = "VINTREL_MQTT_PASSWORD";

struct MqttSettings {
  bool tls = false;
  std::string user;  // empty: no login
  std::string password;
  std::string host;
  int port = 1883;
  std::string base;    // the topics' prefix; empty: DefaultBase of the host and the device
  std::string caFile;  // for TLS; empty: the system's certificate store
  std::string discoveryPrefix = "homeassistant";
  bool discovery = true;
};

// Reads `url` into `settings` (the other fields are left alone). False, with `error` saying what
// is wrong, for an unknown scheme, a missing host, a port that is not a number from 1 to 65535,
// a password in the URL, or a BASE that holds the wildcards '+' or '#' or an empty level.
bool ParseMqttUrl(const std::string& url, MqttSettings& settings, std::string& error);

// The password: the first line of `passwordFile` when one is named, else `environmentValue`
// (the value of VINTREL_MQTT_PASSWORD, null when unset), else none. False, with `error`, for a
// file that cannot be read or is empty.
bool ReadMqttPassword(const std::string& passwordFile, const char* environmentValue,
                      std::string& password, std::string& error);

// `text` with every character outside [a-zA-Z0-9_-] written as '_': "sim:21,steady" gives
// "sim_21_steady". Empty text gives "_".
std::string MqttIdPart(const std::string& text);

// A probe's id: the device's last path element ("/dev/serial/by-id/usb-FTDI..." gives its name,
// "sim:21" gives "sim_21"), made of [a-zA-Z0-9_-] only.
std::string DeviceId(const std::string& device);

// The id of one probe on one machine, for Home Assistant's unique_id: "<host>_<device id>".
std::string SensorId(const std::string& hostName, const std::string& device);

// "vintrel/<host>/<device id>", each part by MqttIdPart.
std::string DefaultBase(const std::string& hostName, const std::string& device);

// The broker as messages name it: "mqtt://localhost:1883" (never the password).
std::string BrokerText(const MqttSettings& settings);
