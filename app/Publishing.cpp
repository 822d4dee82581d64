#include "app/Publishing.h"

#include <cstdlib>
#include <fstream>
#include <utility>

#include "platform/HostName.h"
#include "platform/SerialAdapters.h"
#include "publish/MqttPublisher.h"
#include "publish/PasswordFile.h"

Result<CompletedMqtt> CompleteMqtt(const CommandLine& line) {
  CompletedMqtt completed{*line.mqtt, {}};
  MqttSettings& settings = completed.settings;
  if (!line.mqttPasswordFile.empty()) {
    Result<FilePassword> read = ReadPasswordFile(line.mqttPasswordFile);
    if (!read) {
      return std::move(read).TakeFailure();
    }
    completed.warning = std::move(read->warning);
    settings.password = std::move(read->password);
  } else {
    settings.password = MqttPasswordFromEnvironment(std::getenv(kMqttPasswordVariable));
  }
  if (!settings.caFile.empty() && !std::ifstream(settings.caFile)) {
    return Failure{"cannot read the CA certificate " + settings.caFile};
  }
  return completed;
}

namespace {

PublisherConfig ConfigOf(const MqttSettings& settings, const std::string& device,
                         double intervalSeconds, TemperatureUnit unit,
                         const std::vector<Filter>& filters) {
  PublisherConfig config;
  config.settings = settings;
  config.hostName = HostName();
  config.device = device;
  config.identity = StableSerialName(device).value_or(device);
  config.intervalSeconds = intervalSeconds;
  config.filters = filters;
  config.version = VINTREL_VERSION;
  config.unit = unit;
  return config;
}

}  // namespace

std::unique_ptr<SampleSink> MakePublisher(const MqttSettings& settings, const std::string& device,
                                          double intervalSeconds, TemperatureUnit unit,
                                          const std::vector<Filter>& filters) {
  return std::make_unique<MqttPublisher>(
      ConfigOf(settings, device, intervalSeconds, unit, filters));
}

std::unique_ptr<SampleSink> MakeProbePublisher(const MqttSettings& settings,
                                               const std::string& device,
                                               const std::string& probeName,
                                               const std::string& probeId, double intervalSeconds,
                                               TemperatureUnit unit,
                                               const std::vector<Filter>& filters) {
  PublisherConfig config = ConfigOf(settings, device, intervalSeconds, unit, filters);
  config.probeName = probeName;
  config.probeId = probeId;
  return std::make_unique<MqttPublisher>(std::move(config));
}
