#include "app/Publishing.h"

#include <cstdlib>
#include <fstream>

#include "platform/HostName.h"
#include "platform/SerialAdapters.h"
#include "publish/MqttPublisher.h"

bool CompleteMqtt(const CommandLine& line, MqttSettings& settings, std::string& error) {
  settings = *line.mqtt;
  if (!ReadMqttPassword(line.mqttPasswordFile, std::getenv(kMqttPasswordVariable),
                        settings.password, error)) {
    return false;
  }
  if (!settings.caFile.empty() && !std::ifstream(settings.caFile)) {
    error = "cannot read the CA certificate " + settings.caFile;
    return false;
  }
  return true;
}

std::unique_ptr<SamplePublisher> MakePublisher(const MqttSettings& settings,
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
