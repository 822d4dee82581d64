// The window's program, which `vintrel` runs (in its own process, by exec) when the command line
// names no subcommand, so that measure and fit never load Qt. It reads the same command line
// again, opens the record it names, then Initialize, CreateForm and Run. A record or an MQTT
// password that cannot be had ends the program before the window.
#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Publishing.h"
#include "framework/Application.h"
#include "window/temperature.h"

int main(int argc, char** argv) {
  const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!line.error.empty() || line.help || line.version ||
      line.command != CommandLine::Command::kWindow) {
    std::cerr << "vintrel: the window takes the window's command line; run vintrel instead\n";
    return 2;
  }
  std::unique_ptr<RecordWriter> record;
  if (!line.record.empty()) {
    RecordOpened opened = OpenRecord(line.record, RecordFormat::kCsv);
    if (!opened.writer) {
      std::cerr << "vintrel: " << opened.error << "\n";
      return 2;
    }
    record = std::move(opened.writer);
  }
  MqttSettings mqtt;
  if (std::string error; line.mqtt && !CompleteMqtt(line, mqtt, error)) {
    std::cerr << "vintrel: " << error << "\n";
    return 2;
  }

  // Qt sees only the program's name, so none of our arguments is read as one of its options.
  static int qtArgc = 1;
  static char* qtArgv[] = {argv[0], nullptr};
  Application.Initialize(qtArgc, qtArgv);
  Application.CreateForm(Form1, line.ports);
  Form1->SetRecord(std::move(record));
  if (line.mqtt) {
    // A window's cycles come about every 0.6 s: an interval of 1 s for Home Assistant.
    Form1->SetPublisherFactory(
        [mqtt](const std::string& device) { return MakePublisher(mqtt, device, 1.0); });
  }
  const int code = Application.Run();
  Application.Shutdown();
  return code;
}
