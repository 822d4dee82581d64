// What an Open of a serial device costs now that it looks for other holders: SerialDevice::Open
// and its close on a pseudo-terminal (let in as a port, lock files in a private directory),
// against a bare open(2) and close(2) of the same node, in alternating batches; the figure is the
// median over the rounds. Beside it, the part of the Open that reads every process's
// descriptors under /proc, and how many processes there were to read.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/PortLock.h"
#include "platform/SerialDevice.h"

namespace {

constexpr int kRounds = 31;
constexpr int kCallsPerBatch = 20;

int ProcessCount() {
  DIR* proc = opendir("/proc");
  int count = 0;
  while (const dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
      ++count;
    }
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return count;
}

void BM_Open(benchmark::State& state) {
  int master = -1;
  int slave = -1;
  char path[PATH_MAX] = {};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 ||
      ttyname_r(slave, path, sizeof path) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  close(slave);
  char pattern[] = "/tmp/vintrel-open-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  SerialOpenOptions options;
  options.lockDirectory = pattern;
  options.requireModemLines = false;
  struct stat node {};
  stat(path, &node);

  auto bare = [&path] { close(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)); };
  bool failed = false;
  auto program = [&] { failed |= SerialDevice::Open(path, options).device == nullptr; };
  auto scan = [&node] { benchmark::DoNotOptimize(FindOtherOpener(node.st_rdev)); };

  for (auto _ : state) {
    std::vector<double> bareUs, openUs, scanUs;
    for (int round = 0; round < kRounds; ++round) {
      bareUs.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, bare));
      openUs.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, program));
      scanUs.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, scan));
    }
    state.counters["bare_open_us"] = bench::Median(bareUs);
    state.counters["open_us"] = bench::Median(openUs);
    state.counters["open_per_bare"] = bench::Median(openUs) / bench::Median(bareUs);
    state.counters["proc_scan_us"] = bench::Median(scanUs);
    state.counters["processes"] = ProcessCount();
  }
  if (failed) {
    state.SkipWithError("an Open failed");
  }
  rmdir(pattern);
  close(master);
}
BENCHMARK(BM_Open)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
