#include "settings/SettingsFile.h"

#include <filesystem>
#include <fstream>

namespace {

constexpr const char* kKeys[] = {"com1", "com2", "record", "mqtt", "chart"};

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool Known(const std::string& key) {
  for (const char* known : kKeys) {
    if (key == known) {
      return true;
    }
  }
  return false;
}

bool Truth(const std::string& value, bool& truth) {
  if (value == "true" || value == "yes" || value == "on" || value == "1") {
    truth = true;
    return true;
  }
  if (value == "false" || value == "no" || value == "off" || value == "0") {
    truth = false;
    return true;
  }
  return false;
}

}  // namespace

std::string SettingsPath(const char* xdgConfigHome, const char* home) {
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') {
    return std::string(xdgConfigHome) + "/vintrel/vintrel.conf";
  }
  if (home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.config/vintrel/vintrel.conf";
  }
  return {};
}

bool ReadSettings(const std::string& path, std::vector<Setting>& settings, std::string& error) {
  std::error_code failed;
  if (!std::filesystem::exists(path, failed) && !failed) {
    return true;
  }
  std::ifstream file(path);
  if (failed || !file || std::filesystem::is_directory(path, failed)) {
    error = path + ": cannot be read";
    return false;
  }
  std::string text;
  for (int number = 1; std::getline(file, text); ++number) {
    const std::string line = Trimmed(text);
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (line.empty() || line.front() == '#' || line.front() == ';' || line == "[vintrel]") {
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      error = where + "'" + line + "' is not a setting; write key = value";
      return false;
    }
    Setting setting{Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1)), number};
    if (!Known(setting.key)) {
      error = where + "unknown setting '" + setting.key +
              "'; the settings are com1, com2, record, mqtt and chart";
      return false;
    }
    if (setting.value.empty()) {
      error = where + setting.key + " has no value";
      return false;
    }
    bool truth = false;
    if (setting.key == "chart" && !Truth(setting.value, truth)) {
      error = where + "chart is true or false, not '" + setting.value + "'";
      return false;
    }
    settings.push_back(setting);
  }
  return true;
}

std::vector<std::string> SettingArguments(const Setting& setting) {
  if (setting.key == "chart") {
    bool truth = false;
    Truth(setting.value, truth);
    return truth ? std::vector<std::string>{"--chart"} : std::vector<std::string>{};
  }
  return {"--" + setting.key + "=" + setting.value};
}
