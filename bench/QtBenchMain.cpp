// The main of the benchmarks that drive the window: Google Benchmark's flags, then the Qt
// application (the platform comes from QT_QPA_PLATFORM, as bench/run sets it), torn down before
// main returns.
#include <benchmark/benchmark.h>

#include "framework/Application.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static int qtArgc = 1;
  static char* qtArgv[] = {argv[0], nullptr};
  Application.Initialize(qtArgc, qtArgv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Application.Shutdown();
  return 0;
}
