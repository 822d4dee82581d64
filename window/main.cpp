// Program entry: reads the command line and opens the record it names, then Initialize,
// CreateForm and Run. A record that cannot be opened ends the program before the window, like a
// bad command line.
#include <iostream>
#include <string>
#include <vector>

#include "framework/Application.h"
#include "window/CommandLine.h"
#include "window/temperature.h"

int main(int argc, char** argv) {
  const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!line.error.empty()) {
    std::cerr << "vintrel: " << line.error << "\nTry 'vintrel --help'.\n";
    return 2;
  }
  if (line.help) {
    std::cout << UsageText();
    return 0;
  }
  if (line.version) {
    std::cout << "vintrel " << VINTREL_VERSION << "\n";
    return 0;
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

  // Qt sees only the program's name, so none of our arguments is read as one of its options.
  static int qtArgc = 1;
  static char* qtArgv[] = {argv[0], nullptr};
  Application.Initialize(qtArgc, qtArgv);
  Application.CreateForm(Form1, line.ports);
  Form1->SetRecord(std::move(record));
  const int code = Application.Run();
  Application.Shutdown();
  return code;
}
