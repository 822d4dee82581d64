#include "app/InfluxOutput.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>

#include "influx/InfluxTransport.h"
#include "influx/InfluxWriter.h"
#include "publish/PasswordFile.h"

namespace {

// The secret from `file` when one is named, else from the environment variable; "" for none.
Result<std::string> Secret(const std::string& file, const char* variable, const std::string& what,
                           std::string& warning) {
  if (file.empty()) {
    const char* value = std::getenv(variable);
    return std::string(value != nullptr ? value : "");
  }
  Result<FilePassword> read = ReadPasswordFile(file, what);
  if (!read) {
    return std::move(read).TakeFailure();
  }
  warning = std::move(read->warning);
  return std::move(read->password);
}

}  // namespace

Result<CompletedInflux> CompleteInflux(const CommandLine& line) {
  CompletedInflux completed{*line.influx, {}};
  InfluxSettings& settings = completed.settings;
  if (settings.api == InfluxApi::kV2) {
    Result<std::string> token =
        Secret(line.influxTokenFile, kInfluxTokenVariable, "InfluxDB token", completed.warning);
    if (!token) {
      return std::move(token).TakeFailure();
    }
    settings.token = std::move(*token);
  } else if (!settings.user.empty()) {
    Result<std::string> password = Secret(line.influxPasswordFile, kInfluxPasswordVariable,
                                          "InfluxDB password", completed.warning);
    if (!password) {
      return std::move(password).TakeFailure();
    }
    settings.password = std::move(*password);
  }
  if (!settings.caFile.empty() && !std::ifstream(settings.caFile)) {
    return Failure{"cannot read the CA certificate " + settings.caFile};
  }
  return completed;
}

Result<InfluxSinkFactory> MakeInfluxSinkFactory(const InfluxSettings& settings,
                                                double everySeconds) {
  Result<std::unique_ptr<InfluxTransport>> transport = MakeCurlTransport(settings);
  if (!transport) {
    return std::move(transport).TakeFailure();
  }
  InfluxWriterConfig config;
  config.serverText = InfluxServerText(settings);
  // A probe shows a reading once a cycle at the most, and a cycle is never shorter than --every
  // nor than the rest after its charge.
  const double cycleSeconds = std::max(everySeconds, static_cast<double>(kRestNanoseconds) / 1e9);
  auto held = std::make_shared<std::unique_ptr<InfluxTransport>>(std::move(*transport));
  return InfluxSinkFactory([config = std::move(config), held, cycleSeconds](
                               std::size_t probes) mutable -> std::unique_ptr<SampleSink> {
    const InfluxBacklog backlog = InfluxBacklogFor(probes, cycleSeconds);
    config.backlogLimit = backlog.lines;
    config.backlogLasts = backlog.lasts;
    return std::make_unique<InfluxWriter>(config, std::move(*held));
  });
}

SinkFactory InfluxSinkFor(const InfluxSinkFactory& factory, std::size_t probes) {
  if (!factory) {
    return {};
  }
  return [factory, probes] { return factory(probes); };
}
