// The main of the benchmarks that drive the window and take no arguments of their own.
#include "bench/QtBenchMain.h"

int main(int argc, char** argv) {
  return bench::QtMain(argc, argv, 0, "this benchmark takes Google Benchmark's flags alone");
}
