#include "settings/SettingsFile.h"

#include <cerrno>

#include "platform/OsError.h"
#include "platform/TextFile.h"
#include "rtl/PrintableText.h"

namespace {

// A settings file is a few lines: one of a megabyte, or a line of 4 KiB, is some other file.
constexpr TextFile::Limits kLimits{1 << 20, 4096, false};

// How much of a bad line a message repeats.
constexpr std::size_t kShownText = 80;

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

Result<std::vector<Setting>> ReadSettings(const std::string& path) {
  const std::string shownPath = PrintableText(path);
  const TextFile::Opened opened = TextFile::Open(path, kLimits);
  std::vector<Setting> settings;
  if (opened.error == ENOENT) {
    return settings;
  }
  if (!opened.file) {
    return Failure{shownPath + ": cannot be read: " + TextFileOpenProblem(opened, kLimits)};
  }
  std::string text;
  for (int number = 1;; ++number) {
    const TextFile::Read read = opened.file->Next(text);
    const std::string where = shownPath + ":" + std::to_string(number) + ": ";
    if (read == TextFile::Read::kEnd) {
      break;
    }
    if (read == TextFile::Read::kTooLong) {
      return Failure{where + "the line is longer than " + ByteCountText(kLimits.maxLine) +
                     "; is this the settings file?"};
    }
    if (read == TextFile::Read::kTooLarge) {
      return Failure{shownPath + ": cannot be read: it holds more than " +
                     ByteCountText(kLimits.maxSize)};
    }
    if (read == TextFile::Read::kFailed) {
      return Failure{shownPath + ": cannot be read: " + OsErrorText(opened.file->Error())};
    }
    const std::string line = Trimmed(text);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line == "[vintrel]") {
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      return Failure{where + "'" + PrintableText(line, kShownText) +
                     "' is not a setting; write key = value"};
    }
    Setting setting{Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1)), number};
    if (!Known(setting.key)) {
      return Failure{where + "unknown setting '" + PrintableText(setting.key, kShownText) +
                     "'; the settings are com1, com2, record, mqtt and chart"};
    }
    if (setting.value.empty()) {
      return Failure{where + setting.key + " has no value"};
    }
    bool truth = false;
    if (setting.key == "chart" && !Truth(setting.value, truth)) {
      return Failure{where + "chart is true or false, not '" +
                     PrintableText(setting.value, kShownText) + "'"};
    }
    settings.push_back(setting);
  }
  return settings;
}

std::vector<std::string> SettingArguments(const Setting& setting) {
  if (setting.key == "chart") {
    bool truth = false;
    Truth(setting.value, truth);
    return truth ? std::vector<std::string>{"--chart"} : std::vector<std::string>{};
  }
  return {"--" + setting.key + "=" + setting.value};
}
