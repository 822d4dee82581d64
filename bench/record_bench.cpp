// What `vintrel chart FILE --span all --png OUT` costs on large records, against gnuplot drawing
// the same file into a PNG of the same size.
//
// BM_MonthRecord: a month at one sample a second (2,592,000 lines, about 158 MB, the record's
// own CSV) and a record of 60 lines are written into a temporary directory; then, in rounds whose
// order turns, the program draws each (the small one gives the program's own base: Qt, the
// fonts, the picture) and gnuplot (Debian's gnuplot-nox, pngcairo 800x450, the time column read
// with its format) plots the temperature column of the month. Each run is a child of its own;
// its wall time is taken from the fork to the exit, its processor time and peak resident memory
// from wait4. The figures are the medians over the rounds; memory a sample is the month's peak
// over the small record's, divided by the samples. Where gnuplot is not installed its figures
// are 0 and gnuplot_found is 0.
//
// BM_SparseRecord: two sparse files of 2 GiB: one whose samples are on both sides of a hole of
// 2 GiB (a record copied onto a disk that lost a stretch), and one that is nothing but the hole
// (NULs). The first must be drawn (its samples after the hole too), the second refused with
// exit 2; both with their wall time and peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "record/RecordSample.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kStart = 1'794'311'940'000;  // 2026-11-08T11:59:00Z
constexpr int kMonthSamples = 30 * 86'400;
constexpr int kRounds = 3;
std::string vintrelPath;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "record_bench: %s\n", message.c_str());
  std::exit(1);
}

struct ChildRun {
  int status = -1;
  double wallSeconds = 0.0;
  double cpuSeconds = 0.0;
  double peakMb = 0.0;
};

// Runs `args` (its program looked up in PATH) with its output and errors on /dev/null.
ChildRun RunQuietly(const std::vector<std::string>& args) {
  ChildOptions options;
  options.out = ChildOptions::Stream::kDiscard;
  options.err = ChildOptions::Stream::kDiscard;
  const Clock::time_point started = Clock::now();
  ChildProcess child(args[0], {args.begin() + 1, args.end()}, options);
  if (!child.AwaitExit(std::chrono::minutes(10))) {
    child.Kill();
    Fail(args[0] + " did not end within 10 minutes");
  }
  ChildRun run;
  run.wallSeconds = std::chrono::duration<double>(child.EndedAt() - started).count();
  run.status = child.ExitCode();
  run.cpuSeconds = child.CpuSeconds();
  run.peakMb = child.PeakMegabytes();
  return run;
}

// A directory of the benchmark's own; the benchmark ends when there is none.
const std::string& PathOf(const TemporaryDirectory& directory) {
  if (directory.Path().empty()) {
    Fail("mkdtemp failed");
  }
  return directory.Path();
}

// `count` samples a second apart from `first`, a day's wave between 16.3 and 23.7 °C.
void WriteSamples(std::ofstream& file, std::int64_t first, int count) {
  std::string block;
  for (int i = 0; i < count; ++i) {
    const double temperature = 20.0 + 3.7 * std::sin(i * 2.0 * M_PI / 86'400.0);
    block += FormatSample({first + i * 1000LL, "/dev/ttyUSB0", 95'823.49, temperature, 11.37},
                          RecordFormat::kCsv);
    if (block.size() > (1 << 20)) {
      file << block;
      block.clear();
    }
  }
  file << block;
}

std::string WriteRecord(const std::string& path, int count) {
  std::ofstream file(path, std::ios::binary);
  file << kCsvHeader << "\n";
  WriteSamples(file, kStart, count);
  if (!file.flush()) {
    Fail("cannot write " + path);
  }
  return path;
}

bool HaveGnuplot() {
  return RunQuietly({"sh", "-c", "command -v gnuplot"}).status == 0;
}

ChildRun Chart(const std::string& record, const std::string& picture) {
  return RunQuietly({vintrelPath, "chart", record, "--span", "all", "--png", picture});
}

ChildRun Gnuplot(const std::string& record, const std::string& picture) {
  return RunQuietly({"gnuplot", "-e",
                     "set terminal pngcairo size 800,450; set output '" + picture +
                         "'; set datafile separator ','; set xdata time; "
                         "set timefmt '%Y-%m-%dT%H:%M:%SZ'; plot '" +
                         record + "' every ::1 using 1:4 with lines notitle"});
}

struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;
  std::vector<double> peak;
  void Add(const ChildRun& run) {
    wall.push_back(run.wallSeconds);
    cpu.push_back(run.cpuSeconds);
    peak.push_back(run.peakMb);
  }
};

void BM_MonthRecord(benchmark::State& state) {
  const TemporaryDirectory folder("vintrel-record-bench");
  const std::string& directory = PathOf(folder);
  const std::string month = WriteRecord(directory + "/month.csv", kMonthSamples);
  const std::string small = WriteRecord(directory + "/small.csv", 60);
  const bool gnuplot = HaveGnuplot();
  Series chartMonth;
  Series chartSmall;
  Series plotted;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int turn = 0; turn < 3; ++turn) {
        switch ((round + turn) % 3) {
          case 0: {
            const ChildRun run = Chart(month, directory + "/month.png");
            if (run.status != 0) {
              Fail("vintrel chart on the month ended with " + std::to_string(run.status));
            }
            chartMonth.Add(run);
            break;
          }
          case 1: {
            const ChildRun run = Chart(small, directory + "/small.png");
            if (run.status != 0) {
              Fail("vintrel chart on the small record ended with " + std::to_string(run.status));
            }
            chartSmall.Add(run);
            break;
          }
          default:
            if (gnuplot) {
              const ChildRun run = Gnuplot(month, directory + "/gnuplot.png");
              if (run.status != 0) {
                Fail("gnuplot ended with " + std::to_string(run.status));
              }
              plotted.Add(run);
            }
        }
      }
    }
  }
  const double monthPeak = bench::Median(chartMonth.peak);
  const double smallPeak = bench::Median(chartSmall.peak);
  state.counters["samples"] = kMonthSamples;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(month)) / 1e6;
  state.counters["month_s"] = bench::Median(chartMonth.wall);
  state.counters["month_cpu_s"] = bench::Median(chartMonth.cpu);
  state.counters["month_peak_MB"] = monthPeak;
  state.counters["small_s"] = bench::Median(chartSmall.wall);
  state.counters["small_peak_MB"] = smallPeak;
  state.counters["bytes_per_sample"] = (monthPeak - smallPeak) * 1024.0 * 1024.0 / kMonthSamples;
  state.counters["gnuplot_found"] = gnuplot ? 1 : 0;
  if (gnuplot) {
    state.counters["gnuplot_s"] = bench::Median(plotted.wall);
    state.counters["gnuplot_cpu_s"] = bench::Median(plotted.cpu);
    state.counters["gnuplot_peak_MB"] = bench::Median(plotted.peak);
    state.counters["time_ratio"] = bench::Median(chartMonth.wall) / bench::Median(plotted.wall);
    state.counters["cpu_ratio"] = bench::Median(chartMonth.cpu) / bench::Median(plotted.cpu);
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_MonthRecord)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SparseRecord(benchmark::State& state) {
  constexpr long long kHole = 2LL << 30;
  const TemporaryDirectory folder("vintrel-record-bench");
  const std::string& directory = PathOf(folder);
  const std::string holed = directory + "/holed.csv";
  {
    std::ofstream file(holed, std::ios::binary);
    file << kCsvHeader << "\n";
    WriteSamples(file, kStart, 600);
    file.seekp(kHole, std::ios::cur);
    file << "\n";
    WriteSamples(file, kStart + 3'600'000, 600);
  }
  const std::string hole = directory + "/hole.csv";
  { std::ofstream{hole}; }
  std::filesystem::resize_file(hole, static_cast<std::uintmax_t>(kHole));
  ChildRun drawn;
  ChildRun refused;
  for (auto _ : state) {
    drawn = Chart(holed, directory + "/holed.png");
    refused = Chart(hole, directory + "/hole.png");
  }
  state.counters["file_GB"] =
      static_cast<double>(std::filesystem::file_size(holed)) / (1024.0 * 1024.0 * 1024.0);
  state.counters["holed_status"] = drawn.status;
  state.counters["holed_s"] = drawn.wallSeconds;
  state.counters["holed_peak_MB"] = drawn.peakMb;
  state.counters["hole_status"] = refused.status;
  state.counters["hole_s"] = refused.wallSeconds;
  state.counters["hole_peak_MB"] = refused.peakMb;
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_SparseRecord)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_bench PATH_OF_VINTREL\n");
    return 2;
  }
  vintrelPath = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
