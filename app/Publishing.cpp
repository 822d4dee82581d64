#include "app/Publishing.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "platform/HostName.h"
#include "platform/OsError.h"
#include "platform/SerialAdapters.h"
#include "platform/TextFile.h"
#include "publish/MqttPublisher.h"
#include "rtl/PrintableText.h"

PasswordFileRead ReadPasswordFile(const std::string& path) {
  // A password is one short line; a pipe is taken, for `--mqtt-password-file <(pass show mqtt)`.
  constexpr TextFile::Limits kLimits{64 << 10, 4096, true};
  const std::string shown = PrintableText(path);
  const std::string cannot = "cannot read the MQTT password from " + shown + ": ";
  PasswordFileRead result;
  const TextFile::Opened opened = TextFile::Open(path, kLimits);
  if (!opened.file) {
    result.error = cannot + TextFileOpenProblem(opened, kLimits);
    return result;
  }
  std::string line;
  switch (opened.file->Next(line)) {
    case TextFile::Read::kLine:
      break;
    case TextFile::Read::kEnd:
      result.error = cannot + "the file is empty";
      return result;
    case TextFile::Read::kTooLong:
      result.error = cannot + "its first line is longer than " + ByteCountText(kLimits.maxLine);
      return result;
    case TextFile::Read::kTooLarge:
      result.error = cannot + "it holds more than " + ByteCountText(kLimits.maxSize);
      return result;
    case TextFile::Read::kFailed:
      result.error = cannot + OsErrorText(opened.file->Error());
      return result;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.empty()) {
    result.error = cannot + "its first line is empty";
    return result;
  }
  if (opened.kind == TextFile::Kind::kRegular && (opened.permissions & 077u) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", opened.permissions);
    result.warning = "the MQTT password file " + shown + " can be read by " +
                     ((opened.permissions & 070u) != 0 && (opened.permissions & 07u) != 0
                          ? "its group and by others"
                      : (opened.permissions & 070u) != 0 ? "its group"
                                                         : "others") +
                     " (mode " + mode + "); make it yours alone with chmod 600 " + shown;
  }
  result.read = true;
  result.password = std::move(line);
  return result;
}

bool CompleteMqtt(const CommandLine& line, MqttSettings& settings, std::string& warning,
                  std::string& error) {
  settings = *line.mqtt;
  if (!line.mqttPasswordFile.empty()) {
    PasswordFileRead read = ReadPasswordFile(line.mqttPasswordFile);
    if (!read.read) {
      error = std::move(read.error);
      return false;
    }
    warning = std::move(read.warning);
    settings.password = std::move(read.password);
  } else if (!ReadMqttPassword({}, std::getenv(kMqttPasswordVariable), settings.password, error)) {
    return false;
  }
  if (!settings.caFile.empty() && !std::ifstream(settings.caFile)) {
    error = "cannot read the CA certificate " + settings.caFile;
    return false;
  }
  return true;
}

std::unique_ptr<SampleSink> MakePublisher(const MqttSettings& settings,
                                               const std::string& device, double intervalSeconds) {
  PublisherConfig config;
  config.settings = settings;
  config.hostName = HostName();
  config.device = device;
  config.identity = StableSerialName(device).value_or(device);
  config.intervalSeconds = intervalSeconds;
  config.version = VINTREL_VERSION;
  return std::make_unique<MqttPublisher>(config);
}
