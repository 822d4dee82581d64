#include "publish/MqttSettings.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "rtl/AddressText.h"

namespace {

bool PortFrom(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::stoi(text);
  if (value < 1 || value > 65535) {
    return false;
  }
  port = value;
  return true;
}

bool GoodBase(const std::string& base) {
  if (base.find_first_of("+#") != std::string::npos || base.find("//") != std::string::npos) {
    return false;
  }
  return base.empty() || (base.front() != '/' && base.back() != '/');
}

bool AllOf(const std::string& text, const char* characters) {
  return text.find_first_not_of(characters) == std::string::npos;
}

// Labels of letters, digits, '-' and '_' between dots (a last dot allowed), none beginning or
// ending with '-'.
bool GoodHostName(const std::string& host) {
  const std::string name = host.ends_with(".") ? host.substr(0, host.size() - 1) : host;
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string label = name.substr(start, dot == std::string::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !AllOf(label, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")) {
      return false;
    }
    if (dot == std::string::npos) {
      return true;
    }
    start = dot + 1;
  }
}

}  // namespace

Result<MqttSettings> ParseMqttUrl(const std::string& url) {
  const std::size_t schemeEnd = url.find("://");
  const std::string scheme = schemeEnd == std::string::npos ? "" : url.substr(0, schemeEnd);
  if (scheme != "mqtt" && scheme != "mqtts") {
    return Failure{"'" + url +
                   "' is not an MQTT URL: write mqtt://[USER@]HOST[:PORT][/BASE] or mqtts://..."};
  }
  for (const char c : url) {
    if (c == '?' || static_cast<unsigned char>(c) <= ' ' || c == '\x7f') {
      const std::string what = c == '?' ? "a '?'" : c == ' ' ? "a space" : "a control character";
      return Failure{"the MQTT URL '" + url + "' holds " + what +
                     "; write mqtt://[USER@]HOST[:PORT][/BASE], with no query and no spaces"};
    }
  }
  std::string rest = url.substr(schemeEnd + 3);
  std::string base;
  if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
    base = rest.substr(slash + 1);
    rest.resize(slash);
  }
  std::string user;
  if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
    user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (user.find(':') != std::string::npos) {
      return Failure{
          "the MQTT URL holds a password, which every user of this machine could read in the "
          "process list; put it in a file named by --mqtt-password-file FILE, or in the "
          "environment variable " +
          std::string(kMqttPasswordVariable)};
    }
    if (user.empty()) {
      return Failure{"the MQTT URL '" + url + "' has an '@' but no user before it"};
    }
  }
  std::string host = rest;
  std::string portText;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      return Failure{"the MQTT URL '" + url + "' has an IPv6 address without its closing ']'"};
    }
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) {
      return Failure{"the MQTT URL '" + url + "' has text after the address: '" + after + "'"};
    }
    portText = after.empty() ? "" : after.substr(1);
    if (after == ":") {
      portText = "-";
    }
  } else if (const std::size_t colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
    if (portText.empty()) {
      portText = "-";
    }
  }
  if (host.empty()) {
    return Failure{"the MQTT URL '" + url + "' names no host"};
  }
  const bool bracketed = rest.starts_with("[");
  const bool numeric = !bracketed && AllOf(host, "0123456789.");
  if (bracketed ? !IsIpv6Address(host) : numeric ? !IsIpv4Address(host) : !GoodHostName(host)) {
    return Failure{"the MQTT URL '" + url + "' has the host '" + host + "', which is " +
                   (bracketed ? "not an IPv6 address"
                    : numeric ? "not an IPv4 address (four numbers from 0 to 255)"
                              : "not a host name (letters, digits, '-' and '.')")};
  }
  int port = scheme == "mqtts" ? 8883 : 1883;
  if (!portText.empty() && !PortFrom(portText, port)) {
    return Failure{"the MQTT URL '" + url + "' has the port '" + (portText == "-" ? "" : portText) +
                   "'; a port is a number from 1 to 65535"};
  }
  if (!GoodBase(base)) {
    return Failure{"the MQTT URL '" + url + "' has the topic base '" + base +
                   "'; a base is levels separated by '/', without '+' or '#'"};
  }
  if (base.starts_with("$")) {
    return Failure{
        "the MQTT URL '" + url + "' has the topic base '" + base +
        "'; topics beginning with '$' are the broker's own ($SYS), where no client publishes"};
  }
  MqttSettings settings;
  settings.tls = scheme == "mqtts";
  settings.user = user;
  settings.host = host;
  settings.port = port;
  settings.base = base;
  return settings;
}

std::string MqttPasswordFromEnvironment(const char* environmentValue) {
  return environmentValue != nullptr ? environmentValue : "";
}

std::string MqttIdPart(const std::string& text) {
  if (text.empty()) {
    return "_";
  }
  std::string id = text;
  for (char& c : id) {
    const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!good) {
      c = '_';
    }
  }
  return id;
}

std::string StableHash(const std::string& text) {
  std::uint64_t hash = 14'695'981'039'346'656'037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1'099'511'628'211ULL;
  }
  char digits[17] = {};
  std::snprintf(digits, sizeof digits, "%016" PRIx64, hash);
  return digits;
}

std::string MqttIdOf(const std::string& text) {
  const std::string id = MqttIdPart(text);
  return id == text ? id : id + "_" + StableHash(text).substr(0, 8);
}

std::string DeviceId(const std::string& device) {
  const std::size_t slash = device.find_last_of('/');
  const std::string id = MqttIdPart(slash == std::string::npos ? device : device.substr(slash + 1));
  return device == "/dev/" + id ? id : id + "_" + StableHash(device).substr(0, 8);
}

std::string SensorId(const std::string& hostName, const std::string& device) {
  return "vintrel_" + MqttIdOf(hostName) + "_" + DeviceId(device);
}

std::string DefaultBase(const std::string& hostName, const std::string& device) {
  return "vintrel/" + MqttIdOf(hostName) + "/" + DeviceId(device);
}

std::string ProbeSensorId(const std::string& probeId) {
  return "vintrel_" + MqttIdOf(probeId);
}

std::string DefaultProbeBase(const std::string& hostName, const std::string& probeId) {
  return "vintrel/" + MqttIdOf(hostName) + "/" + MqttIdOf(probeId);
}

std::string BrokerText(const MqttSettings& settings) {
  const bool v6 = settings.host.find(':') != std::string::npos;
  return std::string(settings.tls ? "mqtts://" : "mqtt://") +
         (settings.user.empty() ? "" : settings.user + "@") + (v6 ? "[" : "") + settings.host +
         (v6 ? "]" : "") + ":" + std::to_string(settings.port);
}

Result<> CheckTopic(const std::string& topic, const std::string& what) {
  if (topic.empty() || !GoodBase(topic)) {
    return Failure{"'" + topic + "' is not " + what + " (levels separated by '/', no '+' or '#')"};
  }
  if (topic.starts_with("$")) {
    return Failure{"'" + topic + "' is not " + what +
                   ": topics beginning with '$' are the broker's own ($SYS)"};
  }
  return {};
}
