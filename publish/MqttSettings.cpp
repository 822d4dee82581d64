#include "publish/MqttSettings.h"

#include <fstream>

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

}  // namespace

bool ParseMqttUrl(const std::string& url, MqttSettings& settings, std::string& error) {
  const std::size_t schemeEnd = url.find("://");
  const std::string scheme = schemeEnd == std::string::npos ? "" : url.substr(0, schemeEnd);
  if (scheme != "mqtt" && scheme != "mqtts") {
    error =
        "'" + url + "' is not an MQTT URL: write mqtt://[USER@]HOST[:PORT][/BASE] or mqtts://...";
    return false;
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
      error =
          "the MQTT URL holds a password, which every user of this machine could read in the "
          "process list; put it in a file named by --mqtt-password-file FILE, or in the "
          "environment variable " +
          std::string(kMqttPasswordVariable);
      return false;
    }
    if (user.empty()) {
      error = "the MQTT URL '" + url + "' has an '@' but no user before it";
      return false;
    }
  }
  std::string host = rest;
  std::string portText;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      error = "the MQTT URL '" + url + "' has an IPv6 address without its closing ']'";
      return false;
    }
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) {
      error = "the MQTT URL '" + url + "' has text after the address: '" + after + "'";
      return false;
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
    error = "the MQTT URL '" + url + "' names no host";
    return false;
  }
  int port = scheme == "mqtts" ? 8883 : 1883;
  if (!portText.empty() && !PortFrom(portText, port)) {
    error = "the MQTT URL '" + url + "' has the port '" + (portText == "-" ? "" : portText) +
            "'; a port is a number from 1 to 65535";
    return false;
  }
  if (!GoodBase(base)) {
    error = "the MQTT URL '" + url + "' has the topic base '" + base +
            "'; a base is levels separated by '/', without '+' or '#'";
    return false;
  }
  settings.tls = scheme == "mqtts";
  settings.user = user;
  settings.host = host;
  settings.port = port;
  settings.base = base;
  return true;
}

bool ReadMqttPassword(const std::string& passwordFile, const char* environmentValue,
                      std::string& password, std::string& error) {
  if (passwordFile.empty()) {
    password = environmentValue != nullptr ? environmentValue : "";
    return true;
  }
  std::ifstream file(passwordFile);
  std::string line;
  if (!file) {
    error = "cannot read the MQTT password from " + passwordFile + ": it cannot be opened";
    return false;
  }
  if (!std::getline(file, line) || line.empty() || line == "\r") {
    error = "cannot read the MQTT password from " + passwordFile + ": the file is empty";
    return false;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  password = line;
  return true;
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

std::string DeviceId(const std::string& device) {
  const std::size_t slash = device.find_last_of('/');
  return MqttIdPart(slash == std::string::npos ? device : device.substr(slash + 1));
}

std::string SensorId(const std::string& hostName, const std::string& device) {
  return MqttIdPart(hostName) + "_" + DeviceId(device);
}

std::string DefaultBase(const std::string& hostName, const std::string& device) {
  return "vintrel/" + MqttIdPart(hostName) + "/" + DeviceId(device);
}

std::string BrokerText(const MqttSettings& settings) {
  const bool v6 = settings.host.find(':') != std::string::npos;
  return std::string(settings.tls ? "mqtts://" : "mqtt://") +
         (settings.user.empty() ? "" : settings.user + "@") + (v6 ? "[" : "") + settings.host +
         (v6 ? "]" : "") + ":" + std::to_string(settings.port);
}
