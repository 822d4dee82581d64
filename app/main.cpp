// Program entry. Reads the command line, then runs what it names: `vintrel measure` and
// `vintrel fit` without Qt; otherwise the window: the record it names is opened first, then
// Initialize, CreateForm and Run. A bad line, or a record that cannot be opened, ends the program
// before the window.
#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "framework/Application.h"
#include "service/Fit.h"
#include "service/MeasureService.h"
#include "window/temperature.h"

namespace {

int RunWindow(const CommandLine& line, char* program) {
  std::unique_ptr<RecordWriter> record;
  if (!line.record.empty()) {
    RecordOpened opened = OpenRecord(line.record, RecordFormat::kCsv);
    if (!opened.writer) {
      std::cerr << "vintrel: " << opened.error << "\n";
      return 2;
    }
    record = std::move(opened.writer);
  }

  // Qt sees only the program's name, so none of our arguments is read as one of its options.
  static int qtArgc = 1;
  static char* qtArgv[] = {program, nullptr};
  Application.Initialize(qtArgc, qtArgv);
  Application.CreateForm(Form1, line.ports);
  Form1->SetRecord(std::move(record));
  const int code = Application.Run();
  Application.Shutdown();
  return code;
}

int RunMeasureCommand(const MeasureOptions& options) {
  const std::unique_ptr<MeasureEnvironment> env = SystemMeasureEnvironment();
  SensorPort port(options.port, "--port");
  return RunMeasure(options, port, *env).exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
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
      return RunMeasureCommand(line.measure);
    case CommandLine::Command::kFit:
      return RunFit(line.fitPoints, line.fitFrom, std::cout, std::cerr);
    case CommandLine::Command::kWindow:
      break;
  }
  return RunWindow(line, argv[0]);
}
