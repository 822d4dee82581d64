// What a service manager's notify socket costs `vintrel measure` (sim:21,steady), each figure set
// against a run beside it whose socket is read as it should be:
// - BM_FullNotifySocket: a manager that has stopped reading, its socket's queue full from the
//   start and never read (testsupport/NotifySocket.h), against one that reads; both measure as
//   often as they can (--every 0.5, a sample about every 0.5 s) with WATCHDOG_USEC=400000 (a
//   ping every 0.1 s). The figures: the longest and the median gap between two samples' times
//   over kSamples samples, and the time from SIGTERM to the process's exit.
// - BM_TinyWatchdog: WATCHDOG_USEC=1000 (a millisecond) against WatchdogSec=30 (the unit's),
//   both measuring every second for 10 s: the datagrams and pings that the manager got in 10 s
//   (from READY=1 to STOPPING=1, scaled to 10 s), and the processor time of each run.
//
//   notify_bench [benchmark flags] VINTREL
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "record/RecordReader.h"
#include "record/RecordSample.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/NotifySocket.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char* vintrelPath = nullptr;
constexpr std::size_t kSamples = 20;
constexpr auto kSampleLimit = std::chrono::seconds(30);  // for kSamples, and for the exit

std::vector<std::int64_t> SampleTimes(const std::string& out) {
  std::vector<std::int64_t> times;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    RecordSample sample;
    if (ParseCsvSample(line, CsvLayout::kWithoutProbe, sample)) {
      times.push_back(sample.unixMilliseconds);
    }
  }
  return times;
}

// A run of the program beside the others, with its socket and what came on it.
struct Run {
  std::unique_ptr<NotifySocket> socket;
  std::unique_ptr<ChildProcess> child;
  bool read = true;  // the socket is read as datagrams come
  std::vector<Datagram> datagrams;
  Clock::time_point signalled{};
};

std::unique_ptr<Run> Start(const TemporaryDirectory& directory, const std::string& name,
                           const std::vector<std::string>& arguments, const std::string& watchdog,
                           bool full) {
  auto run = std::make_unique<Run>();
  run->socket = std::make_unique<NotifySocket>(directory.File(name));
  if (!run->socket->Ready() || (full && run->socket->Fill() <= 0)) {
    return nullptr;
  }
  run->read = !full;
  ChildOptions options;
  options.err = ChildOptions::Stream::kCapture;
  options.setVariables = {"NOTIFY_SOCKET=" + run->socket->Path(), "WATCHDOG_USEC=" + watchdog};
  options.unsetVariables = {"WATCHDOG_PID"};
  run->child = std::make_unique<ChildProcess>(vintrelPath, arguments, options);
  return run->child->Started() ? std::move(run) : nullptr;
}

// Reads the runs' sockets and streams until `done` holds or `limit` passes.
template <class Done>
void Pump(std::vector<Run*>& runs, Done&& done, Clock::duration limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (!done() && Clock::now() < end) {
    std::vector<pollfd> ready;
    for (Run* run : runs) {
      if (run->read) {
        ready.push_back({run->socket->Fd(), POLLIN, 0});
      }
    }
    static_cast<void>(::poll(ready.data(), ready.size(), 1));
    for (Run* run : runs) {
      for (Datagram datagram; run->read && run->socket->Receive(datagram);) {
        run->datagrams.push_back(std::move(datagram));
      }
      run->child->Pump(milliseconds(0));
    }
  }
}

// The gaps between the samples' times in seconds; the whole limit when there are not two.
std::vector<double> GapSeconds(const std::vector<std::int64_t>& times) {
  if (times.size() < 2) {
    return {std::chrono::duration<double>(kSampleLimit).count()};
  }
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(static_cast<double>(times[i] - times[i - 1]) / 1000.0);
  }
  return gaps;
}

double Largest(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

void BM_FullNotifySocket(benchmark::State& state) {
  for (auto _ : state) {
    TemporaryDirectory directory;
    const std::vector<std::string> arguments = {"measure", "--port", "sim:21,steady", "--every",
                                                "0.5"};
    const std::unique_ptr<Run> full = Start(directory, "full", arguments, "400000", true);
    const std::unique_ptr<Run> read = Start(directory, "read", arguments, "400000", false);
    if (!full || !read) {
      state.SkipWithError("the runs did not start");
      return;
    }
    std::vector<Run*> runs = {full.get(), read.get()};
    const auto enough = [&] {
      return SampleTimes(full->child->Out()).size() >= kSamples &&
             SampleTimes(read->child->Out()).size() >= kSamples;
    };
    Pump(runs, enough, kSampleLimit + std::chrono::seconds(2));
    for (Run* run : runs) {
      run->signalled = Clock::now();
      run->child->Signal(SIGTERM);
    }
    Pump(
        runs, [&] { return full->child->Ended() && read->child->Ended(); }, kSampleLimit);
    const auto stopMs = [](const Run& run) {
      const Clock::time_point end = run.child->Ended() ? run.child->EndedAt() : Clock::now();
      return std::chrono::duration<double, std::milli>(end - run.signalled).count();
    };
    const std::vector<std::int64_t> fullTimes = SampleTimes(full->child->Out());
    const std::vector<std::int64_t> readTimes = SampleTimes(read->child->Out());
    state.counters["full_samples"] = static_cast<double>(fullTimes.size());
    state.counters["full_max_gap_s"] = Largest(GapSeconds(fullTimes));
    state.counters["full_median_gap_s"] = bench::Median(GapSeconds(fullTimes));
    state.counters["full_stop_ms"] = stopMs(*full);
    state.counters["full_ended"] = full->child->Ended() ? 1 : 0;
    state.counters["full_said_dropped"] =
        full->child->Err().find("does not read NOTIFY_SOCKET") != std::string::npos ? 1 : 0;
    state.counters["read_samples"] = static_cast<double>(readTimes.size());
    state.counters["read_max_gap_s"] = Largest(GapSeconds(readTimes));
    state.counters["read_median_gap_s"] = bench::Median(GapSeconds(readTimes));
    state.counters["read_stop_ms"] = stopMs(*read);
    state.counters["read_datagrams"] = static_cast<double>(read->datagrams.size());
  }
}
BENCHMARK(BM_FullNotifySocket)->Iterations(1)->Unit(benchmark::kSecond);

struct Notified {
  double datagrams = 0.0;  // in 10 s
  double pings = 0.0;      // in 10 s
  double cpuSeconds = 0.0;
  double measuredSeconds = 0.0;
};

Notified Figures(const Run& run) {
  Notified figures;
  if (run.datagrams.size() < 2) {
    return figures;
  }
  const double span = static_cast<double>(run.datagrams.back().unixMilliseconds -
                                          run.datagrams.front().unixMilliseconds) /
                      1000.0;
  double pings = 0.0;
  for (const Datagram& datagram : run.datagrams) {
    pings += static_cast<double>(
        std::count(datagram.fields.begin(), datagram.fields.end(), std::string("WATCHDOG=1")));
  }
  figures.measuredSeconds = span;
  figures.datagrams = span > 0 ? static_cast<double>(run.datagrams.size()) * 10.0 / span : 0.0;
  figures.pings = span > 0 ? pings * 10.0 / span : 0.0;
  figures.cpuSeconds = run.child->CpuSeconds();
  return figures;
}

void BM_TinyWatchdog(benchmark::State& state) {
  for (auto _ : state) {
    TemporaryDirectory directory;
    const std::vector<std::string> arguments = {
        "measure", "--port", "sim:21,steady", "--every", "1", "--count", "11"};
    const std::unique_ptr<Run> tiny = Start(directory, "tiny", arguments, "1000", false);
    const std::unique_ptr<Run> unit = Start(directory, "unit", arguments, "30000000", false);
    if (!tiny || !unit) {
      state.SkipWithError("the runs did not start");
      return;
    }
    std::vector<Run*> runs = {tiny.get(), unit.get()};
    Pump(
        runs, [&] { return tiny->child->Ended() && unit->child->Ended(); },
        std::chrono::seconds(40));
    for (Run* run : runs) {
      run->child->AwaitExit(milliseconds(10'000));
    }
    const Notified t = Figures(*tiny);
    const Notified u = Figures(*unit);
    state.counters["tiny_datagrams_per_10s"] = t.datagrams;
    state.counters["tiny_pings_per_10s"] = t.pings;
    state.counters["tiny_cpu_s"] = t.cpuSeconds;
    state.counters["tiny_measured_s"] = t.measuredSeconds;
    state.counters["unit_datagrams_per_10s"] = u.datagrams;
    state.counters["unit_pings_per_10s"] = u.pings;
    state.counters["unit_cpu_s"] = u.cpuSeconds;
    state.counters["cpu_ratio"] = u.cpuSeconds > 0 ? t.cpuSeconds / u.cpuSeconds : 0.0;
  }
}
BENCHMARK(BM_TinyWatchdog)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: notify_bench [benchmark flags] VINTREL\n");
    return 2;
  }
  vintrelPath = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
