#include "settings/SettingsFile.h"

#include <utility>

#include "settings/IniFile.h"

namespace {

constexpr const char* kKeys[] = {"com1", "com2", "record", "mqtt", "chart", "reconnect"};

// The keys that stand for a flag, true or false.
bool IsSwitch(const std::string& key) {
  return key == "chart" || key == "reconnect";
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

Result<std::vector<Setting>> ReadSettings(const std::string& path) {
  std::vector<Setting> settings;
  const IniFileOptions options{
      .fileKind = "the settings file", .missingIsEmpty = true, .trailingComments = false};
  Result<> read = ReadIniFile(path, options, [&settings](const IniLine& line) -> Result<> {
    if (line.kind == IniLine::Kind::kSection && line.key == "vintrel") {
      return {};
    }
    if (line.kind != IniLine::Kind::kPair) {
      return Failure{line.where + "'" + IniText(line.text) +
                     "' is not a setting; write key = value"};
    }
    Setting setting{line.key, line.value, line.number};
    if (!Known(setting.key)) {
      return Failure{line.where + "unknown setting '" + IniText(setting.key) +
                     "'; the settings are com1, com2, record, mqtt, chart and reconnect"};
    }
    if (setting.value.empty()) {
      return Failure{line.where + setting.key + " has no value"};
    }
    bool truth = false;
    if (IsSwitch(setting.key) && !Truth(setting.value, truth)) {
      return Failure{line.where + setting.key + " is true or false, not '" +
                     IniText(setting.value) + "'"};
    }
    settings.push_back(std::move(setting));
    return {};
  });
  if (!read) {
    return std::move(read).TakeFailure();
  }
  return settings;
}

std::vector<std::string> SettingArguments(const Setting& setting) {
  if (IsSwitch(setting.key)) {
    bool truth = false;
    Truth(setting.value, truth);
    return truth ? std::vector<std::string>{"--" + setting.key} : std::vector<std::string>{};
  }
  return {"--" + setting.key + "=" + setting.value};
}
