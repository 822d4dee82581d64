// What an Open of a serial device costs now that it looks for other holders: SerialDevice::Open
// and its close on a pseudo-terminal (let in as a port, lock files in a private directory),
// against a bare open(2) and close(2) of the same node, in alternating batches; the figure is the
// median over the rounds. Beside it, the part of the Open that reads every process's
// descriptors under /proc, and how many processes there were to read.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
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
#include "testsupport/PtyProbe.h"
#include "testsupport/TemporaryDirectory.h"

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
  const Pty pty;
  if (pty.Error() != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  const char* path = pty.SlavePath().c_str();
  const TemporaryDirectory locks("vintrel-open-bench");
  if (locks.Path().empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const SerialOpenOptions options = PtyAsPort(locks.Path());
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
}
BENCHMARK(BM_Open)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
