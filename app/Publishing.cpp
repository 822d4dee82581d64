#include "app/Publishing.h"

#include <cstdlib>
#include <fstream>
#include <utility>

#include "platform/HostName.h"
#include "platform/SerialAdapters.h"
#include "publish/MqttPublisher.h"
#include "publish/PasswordFile.h"

bool CompleteMqtt(const CommandLine& line, MqttSettings& settings, std::string& warning,
                  std::string& error) {
  settings = *line.mqtt;
  if (!line.mqttPasswordFile.empty()) {
    Result<FilePassword> read = ReadPasswordFile(line.mqttPasswordFile);
    if (!read) {
      error = read.Message();
      return false;
    }
    warning = std::move(read->warning);
    settings.password = std::move(read->password);
  } else {
    settings.password = MqttPasswordFromEnvironment(std::getenv(kMqttPasswordVariable));
  }
  if (!settings.caFile.empty() && !std::ifstream(settings.caFile)) {
    error = "cannot read the CA certificate " + settings.caFile;
    return false;
  }
  return true;
}

std::unique_ptr<SampleSink> MakePublisher(const MqttSettings& settings, const std::string& device,
                                          double intervalSeconds) {
  PublisherConfig config;
  config.settings = settings;
  config.hostName = HostName();
  config.device = device;
  config.identity = StableSerialName(device).value_or(device);
  config.intervalSeconds = intervalSeconds;
  config.version = VINTREL_VERSION;
  return std::make_unique<MqttPublisher>(config);
}
