// Program entry. Reads the command line, then runs what it names: `vintrel measure`,
// `vintrel fit` and `vintrel probes` here, without Qt, so that a headless service stays small; the
// window and `vintrel chart` in the program beside this one (vintrel-window), which it becomes by
// exec with the same arguments, so the process, its id and its name stay the user's. A bad line
// ends the program before either.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/CommandLine.h"
#include "app/InfluxOutput.h"
#include "app/OwnFiles.h"
#include "app/Publishing.h"
#include "filter/Filter.h"
#include "http/MetricsServer.h"
#include "http/ServerModule.h"
#include "metrics/PrometheusTextfile.h"
#include "platform/DescriptorLimit.h"
#include "platform/OsError.h"
#include "platform/RunSignals.h"
#include "probes/ProbesFile.h"
#include "rtl/PrintableText.h"
#include "service/Fit.h"
#include "service/MeasureService.h"
#include "sink/SinkFanOut.h"

namespace {

int RunWindow(char** argv) {
  const std::optional<std::string> program =
      FindWindowProgram(SelfExecutablePath(), {VINTREL_INSTALLED_WINDOW});
  if (!program) {
    std::cerr << "vintrel: cannot start the window: its program vintrel-window is neither beside "
                 "this one nor at "
              << VINTREL_INSTALLED_WINDOW << "; install vintrel again\n";
    return 1;
  }
  execv(program->c_str(), argv);
  std::cerr << "vintrel: cannot start the window (" << PrintableText(*program)
            << "): " << OsErrorText(errno) << "\n";
  return 1;
}

// The sinks of each factory that is set, in one fan-out; no factory when none is.
SinkFactory Joined(std::vector<SinkFactory> factories) {
  std::erase_if(factories, [](const SinkFactory& factory) { return !factory; });
  if (factories.empty()) {
    return {};
  }
  return [factories] {
    auto sinks = std::make_unique<SinkFanOut>();
    for (const SinkFactory& factory : factories) {
      sinks->Add(factory());
    }
    return sinks;
  };
}

int RunMeasureCommand(const CommandLine& line) {
  const MeasureOptions& options = line.measure;
  // Before any output opens its files and connections (DescriptorLimit.h says why).
  if (std::uint64_t files = 0; const int error = RaiseDescriptorLimit(files)) {
    std::cerr << "vintrel: warning: cannot raise the limit of open files to the hard one ("
              << OsErrorText(error) << "); going on with " << files << "\n";
  }
  SinkFactory publisher;
  ProbeSinkFactory probePublisher;
  if (line.mqtt) {
    Result<CompletedMqtt> completed = CompleteMqtt(line);
    if (!completed) {
      std::cerr << "vintrel: " << PrintableText(completed.Message()) << "\n";
      return 2;
    }
    if (!completed->warning.empty()) {
      std::cerr << "vintrel: warning: " << PrintableText(completed->warning) << "\n";
    }
    MqttSettings mqtt = std::move(completed->settings);
    // Home Assistant's expiry is of the readings that reach the broker, which filters thin out.
    publisher = [mqtt, &options] {
      return MakePublisher(mqtt, options.port, options.everySeconds, options.unit, options.filters);
    };
    probePublisher = [mqtt, &options](const ProbeEntry& probe) {
      return MakeProbePublisher(mqtt, probe.device, probe.name, probe.id, options.everySeconds,
                                options.unit, options.filters);
    };
  }
  // One InfluxDB writer serves every probe of the run.
  InfluxSinkFactory influx;
  if (line.influx) {
    Result<CompletedInflux> completed = CompleteInflux(line);
    if (!completed) {
      std::cerr << "vintrel: " << PrintableText(completed.Message()) << "\n";
      return 2;
    }
    if (!completed->warning.empty()) {
      std::cerr << "vintrel: warning: " << PrintableText(completed->warning) << "\n";
    }
    Result<InfluxSinkFactory> writer =
        MakeInfluxSinkFactory(completed->settings, options.everySeconds);
    if (!writer) {
      std::cerr << "vintrel: --influx: " << PrintableText(writer.Message()) << "\n";
      return 1;
    }
    influx = std::move(*writer);
  }
  // The sinks that serve every probe of the run at once, each of which knows the run's probes
  // from the start (filled in below, before any sink is made).
  const SampleCadence cadence{options.everySeconds, options.filters};
  std::vector<MetricsProbe> runProbes;
  SinkFactory textfile;
  if (!line.prometheusTextfile.empty()) {
    textfile = [&line, &cadence, &runProbes] {
      return std::make_unique<PrometheusTextfile>(line.prometheusTextfile, cadence, runProbes,
                                                  VINTREL_VERSION);
    };
  }
  // The server listens before any port opens, so that an address that cannot be had ends the
  // run before it measures; the sink factory hands it over once.
  const auto serving = [&line, &cadence, &runProbes]() -> Result<SinkFactory> {
    if (!line.http) {
      return SinkFactory{};
    }
    const std::optional<std::string> path =
        FindHttpServerModule(SelfExecutablePath(), {VINTREL_INSTALLED_HTTP_MODULE});
    if (!path) {
      return Failure{
          "--http: the HTTP server module vintrel-http.so is neither beside this program nor "
          "at " VINTREL_INSTALLED_HTTP_MODULE "; install vintrel again"};
    }
    Result<const HttpServerModule*> module = LoadHttpServerModule(*path, VINTREL_VERSION);
    if (!module) {
      return Failure{"--http: " + module.Message()};
    }
    Result<std::unique_ptr<MetricsServer>> started = [&] {
      const RunSignalsBlocked blocked;
      return MetricsServer::Start(**module, *line.http, cadence, runProbes, VINTREL_VERSION);
    }();
    if (!started) {
      return std::move(started).TakeFailure();
    }
    auto held = std::make_shared<std::unique_ptr<SampleSink>>(std::move(*started));
    return SinkFactory([held] { return std::move(*held); });
  };
  if (!options.probesFile.empty()) {
    // Every bad line of the file is said before any port opens.
    Result<std::vector<ProbeEntry>> probes = ReadProbesFile(options.probesFile);
    if (!probes) {
      std::cerr << "vintrel: " << PrintableText(probes.Message()) << "\n";
      return 2;
    }
    for (const ProbeEntry& probe : *probes) {
      runProbes.push_back({probe.name, probe.device});
    }
    Result<SinkFactory> server = serving();
    if (!server) {
      std::cerr << "vintrel: " << server.Message() << "\n";
      return 1;
    }
    const std::unique_ptr<MeasureEnvironment> env = SystemMeasureEnvironment();
    return RunMeasureProbes(
               options, *probes, [] { return std::make_unique<SensorPort>(); }, *env,
               probePublisher, Joined({InfluxSinkFor(influx, probes->size()), textfile, *server}))
        .exitCode;
  }
  runProbes.push_back({"", options.port});
  Result<SinkFactory> server = serving();
  if (!server) {
    std::cerr << "vintrel: " << server.Message() << "\n";
    return 1;
  }
  const std::unique_ptr<MeasureEnvironment> env = SystemMeasureEnvironment();
  SensorPort port;
  return RunMeasure(options, port, *env,
                    Joined({publisher, InfluxSinkFor(influx, 1), textfile, *server}))
      .exitCode;
}

// The devices go out as the file has them, not escaped: the list is for a program (the service's
// generator), which must see the very bytes to refuse what it cannot allow. ProbeDevices refuses
// a device that a terminal would act on, or that a NUL would cut short.
int RunProbes(const std::string& path) {
  const Result<std::vector<ProbeEntry>> probes = ReadProbesFile(path);
  if (!probes) {
    std::cerr << "vintrel: " << PrintableText(probes.Message()) << "\n";
    return 2;
  }
  const Result<std::vector<std::string>> devices = ProbeDevices(*probes, path);
  if (!devices) {
    std::cerr << "vintrel: " << devices.Message() << "\n";
    return 2;
  }
  for (const std::string& device : *devices) {
    std::cout << device << "\n";
  }
  if (!std::cout.flush()) {
    std::cerr << "vintrel: cannot write the devices: " << OsErrorText(errno) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line = ParseProgramCommandLine(argc, argv);
  if (line.settingsError) {
    // Started from the menu, no one reads the standard error: the window's program says it there
    // and in a box, and exits 2 as well.
    if (isatty(STDERR_FILENO) == 0) {
      RunWindow(argv);
    }
    std::cerr << "vintrel: " << line.error << "\n";
    return 2;
  }
  if (!line.error.empty()) {
    std::cerr << "vintrel: " << line.error << "\nTry '" << line.tryHelp << "'.\n";
    return 2;
  }
  if (line.help) {
    std::cout << line.helpText;
    return 0;
  }
  if (line.version) {
    std::cout << "vintrel " << VINTREL_VERSION << "\n";
    return 0;
  }
  switch (line.command) {
    case CommandLine::Command::kMeasure:
      return RunMeasureCommand(line);
    case CommandLine::Command::kFit:
      return RunFit(line.fitPoints, line.fitFrom, line.fitModel, std::cout, std::cerr);
    case CommandLine::Command::kProbes:
      return RunProbes(line.probesFile);
    case CommandLine::Command::kWindow:
    case CommandLine::Command::kChart:
      break;
  }
  return RunWindow(argv);
}
