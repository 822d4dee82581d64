#pragma once
// The main of the benchmarks that drive the window: Google Benchmark's flags, then the program's
// own arguments, then the Qt application (the platform comes from QT_QPA_PLATFORM, as bench/run
// sets it), torn down before main returns.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>

#include "framework/Application.h"

namespace bench {

// Exactly `arguments` of the program's own must follow the flags (`usage` says which), and `take`
// gets them. Returns main's exit code: 2, with `usage` said, for another count.
inline int QtMain(int argc, char** argv, int arguments = 0, const char* usage = "",
                  const std::function<void(char** arguments)>& take = {}) {
  benchmark::Initialize(&argc, argv);
  if (argc != arguments + 1) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }
  if (take) {
    take(argv + 1);
  }
  static int qtArgc = 1;
  static char* qtArgv[] = {argv[0], nullptr};
  Application.Initialize(qtArgc, qtArgv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Application.Shutdown();
  return 0;
}

}  // namespace bench
