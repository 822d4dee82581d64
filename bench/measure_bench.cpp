// The headless measurement from the outside, against the window's busy wait on the same probe.
//
// `vintrel measure --port sim:21,steady --count 60 --summary --output FILE` runs as a child
// process of this one, one sample a second for a minute, as a service would. Its processor time
// and peak resident memory come from wait4. The run begins with the clock's calibration, about a
// second that mostly sleeps; the moment the child says it is measuring, its threads' time on a
// processor is read from /proc/PID/task/*/schedstat, so the figure of the measurement proper
// covers that line to the exit, and the calibration (with the exec and the loading) is given
// apart. The shown samples' bounds come from the summary's "uncertainty: median" line, and from
// the record file, which gives each sample's time and bound; the samples' spacing shows the
// cycles that were measured again.
//
// The window's own loop then runs on the same probe: a TForm1 on Qt's offscreen platform is
// calibrated, opens COM1 and runs Start for kWindowCycles cycles with its real 500 ms rests; its
// thread's processor time is taken over them. Its bounds are those of a wait that polls the whole
// charge (query, pump, test), the reference for the headless wait, which sleeps until just before
// the predicted edge and polls only from there. The two run one after the other, so that neither
// takes processor time from the other.
//
// Then what a record write costs inside a cycle: RecordWriter::Add of a FormatSample line, on
// a record file opened with OpenRecord on the disk, against its two halves.
//
// Last, how soon SIGTERM ends a run whose standard output is a pipe that nobody reads, filled
// beforehand: once with the CSV header's write blocked (before the calibration), once with the
// first JSON sample's (after it). The goal is an exit within a second of the signal.
//
//   measure_bench [benchmark flags] VINTREL
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/QtBenchMain.h"
#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "platform/Scheduling.h"
#include "record/RecordSample.h"
#include "record/RecordWriter.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/RecordFile.h"
#include "testsupport/TemporaryDirectory.h"
#include "window/temperature.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProbeDevice[] = "sim:21,steady";
constexpr char kSamples[] = "60";
constexpr std::size_t kSampleCount = 60;
constexpr std::size_t kSteadyAfter = 10;  // samples before the steady part of the run
constexpr auto kLongestChildRun = std::chrono::seconds(150);
constexpr std::size_t kWindowCycles = 20;
constexpr int kRecordBatches = 51;
constexpr int kRecordCallsPerBatch = 100;

std::string vintrelPath;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "measure_bench: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The time all the threads of `pid` have spent on a processor, in seconds, from their
// schedstat (nanoseconds, where /proc/PID/stat counts clock ticks).
bool ProcessRunSeconds(pid_t pid, double& seconds) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) {
    return false;
  }
  unsigned long long total = 0;
  bool any = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long running = 0;
    if (stat >> running) {
      total += running;
      any = true;
    }
  }
  closedir(dir);
  seconds = static_cast<double>(total) * 1e-9;
  return any;
}

// The number after `label` in `text` (up to the next space), read with "." whatever the locale.
bool NumberAfter(const std::string& text, const std::string& label, double& value) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) {
    return false;
  }
  const char* first = text.data() + at + label.size();
  const char* last = text.data() + text.size();
  return std::from_chars(first, last, value).ec == std::errc();
}

struct ChildRun {
  double wallSeconds = 0.0;         // from the fork to the exit
  double cpuSeconds = 0.0;          // user and system, from wait4
  double calibrationSeconds = 0.0;  // from the fork to the "measuring" line
  double calibrationCpuSeconds = 0.0;
  // From the moment the record held kSteadyAfter samples to the exit: the cost of a service that
  // has settled (its sleeps before the edge as close as they come), without its first polled
  // charges.
  double steadySeconds = 0.0;
  double steadyCpuSeconds = 0.0;
  double peakMb = 0.0;
  std::string messages;  // the standard error
};

// The cycles that a run with --summary measured again, over all its probes: each one a charge
// polled all the way (about 96 ms of a core at 21 °C), so that one of them in a run of half a
// minute adds about 0.3 % of a core to its share. Counted from "measured again: N disturbed, N
// ended in the sleep before the edge, N after the polling had slowed".
long MeasuredAgain(const std::string& messages) {
  static const std::regex again(
      R"(measured again: (\d+) disturbed, (\d+) ended in the sleep before the edge, (\d+) after)");
  long cycles = 0;
  for (std::sregex_iterator it(messages.begin(), messages.end(), again), end; it != end; ++it) {
    cycles += std::stol((*it)[1]) + std::stol((*it)[2]) + std::stol((*it)[3]);
  }
  return cycles;
}

// The lines of the file at `path`; 0 while it does not exist.
std::size_t LinesIn(const std::string& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
  }
  return lines;
}

// Runs `args` with the standard output on /dev/null, reading its standard error as it comes;
// `record` is the CSV record it writes, watched for the steady part of the run.
ChildRun RunMeasure(const std::vector<std::string>& args, const std::string& record,
                    std::size_t linesPerSample = 1) {
  ChildOptions options;
  options.out = ChildOptions::Stream::kDiscard;
  ChildRun run;
  const Clock::time_point started = Clock::now();
  ChildProcess child(args[0], {args.begin() + 1, args.end()}, options);
  if (!child.Started()) {
    Fail(child.StartError());
  }
  const Clock::time_point deadline = started + kLongestChildRun;
  const auto left = [&deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  const bool measuring = child.AwaitError("MHz; measuring", left());
  if (measuring) {
    run.calibrationSeconds = Seconds(started, Clock::now());
    if (!ProcessRunSeconds(child.Pid(), run.calibrationCpuSeconds)) {
      Fail("cannot read the processor time of process " + std::to_string(child.Pid()));
    }
  }
  Clock::time_point steadyFrom{};
  double steadyFromCpu = 0.0;
  bool exited = false;
  while (!(exited = child.AwaitExit(std::min(left(), std::chrono::milliseconds(100))))) {
    if (left().count() <= 0) {
      break;
    }
    if (steadyFrom == Clock::time_point{} && LinesIn(record) >= 1 + kSteadyAfter * linesPerSample) {
      steadyFrom = Clock::now();
      if (!ProcessRunSeconds(child.Pid(), steadyFromCpu)) {
        Fail("cannot read the processor time of process " + std::to_string(child.Pid()));
      }
    }
  }
  if (!exited) {
    child.Kill();
    Fail("vintrel measure did not end within " + std::to_string(kLongestChildRun.count()) +
         " s; it said:\n" + child.Err());
  }
  run.messages = child.Err();
  run.wallSeconds = Seconds(started, child.EndedAt());
  if (child.ExitCode() != 0) {
    Fail("vintrel measure ended with status " + std::to_string(child.WaitStatus()) +
         "; it said:\n" + run.messages);
  }
  if (!measuring) {
    Fail("vintrel measure never said it was measuring; it said:\n" + run.messages);
  }
  run.cpuSeconds = child.CpuSeconds();
  run.peakMb = child.PeakMegabytes();
  if (steadyFrom != Clock::time_point{}) {
    run.steadySeconds = Seconds(steadyFrom, child.EndedAt());
    run.steadyCpuSeconds = run.cpuSeconds - steadyFromCpu;
  }
  return run;
}

// What a record's samples say: each one's time (seconds of the UTC day, from the first field)
// and bound (uncertainty_us, the last field).
struct RecordLines {
  std::vector<double> seconds;
  std::vector<double> bounds;
};

RecordLines ReadRecord(const std::string& path) {
  const RecordFile file = ReadRecordFile(path);
  if (!file.read) {
    Fail(file.fault);
  }
  RecordLines record;
  constexpr std::int64_t kDayMs = 86'400'000;
  const std::int64_t firstDay =
      file.samples.empty() ? 0 : file.samples.front().unixMilliseconds / kDayMs * kDayMs;
  for (const RecordSample& sample : file.samples) {
    record.seconds.push_back(static_cast<double>(sample.unixMilliseconds - firstDay) * 1e-3);
    record.bounds.push_back(sample.uncertaintyMicroseconds);
  }
  return record;
}

struct WindowRun {
  std::vector<double> bounds;       // every cycle's
  std::vector<double> shownBounds;  // the shown cycles'
  double cpuSeconds = 0.0;          // of the window's thread, over the cycles and their rests
  double wallSeconds = 0.0;
};

// Calibrates, opens COM1 and clicks Start, as a user would; the rests are the window's own
// 500 ms, and the last one ends the run.
WindowRun RunWindow(std::size_t cycles) {
  SetErrorBoxPresenter([](const std::string&, const std::string& text) {
    std::fprintf(stderr, "measure_bench: the window reported: %s\n", text.c_str());
    std::exit(1);
  });
  TForm1* form = nullptr;
  WindowRun run;
  auto rest = [&](unsigned milliseconds) {
    const CycleReport& report = form->LastCycle;
    run.bounds.push_back(report.boundMicroseconds);
    if (report.shown) {
      run.shownBounds.push_back(report.boundMicroseconds);
    }
    if (run.bounds.size() == cycles) {
      form->SetRunState(kStoppedCaption);
      return;
    }
    SleepMilliseconds(milliseconds);
  };
  form = new TForm1(PortNames{kProbeDevice, kProbeDevice}, {},
                    CycleTiming{GetTimeStamp, rest, GetTimeStamp, SteadyNanoseconds});
  form->show();
  for (int i = 0; i < 20; ++i) {
    Application.ProcessMessages();
  }
  form->Button1Click();
  form->Button3Click();
  const double cpuBefore = ThreadCpuSeconds();
  const Clock::time_point before = Clock::now();
  form->Button7Click();
  run.wallSeconds = Seconds(before, Clock::now());
  run.cpuSeconds = ThreadCpuSeconds() - cpuBefore;
  const std::uint64_t measured = form->CyclesMeasured;
  delete form;
  SetErrorBoxPresenter({});
  if (run.bounds.size() != cycles || measured != cycles) {
    Fail("the window's loop ended after " + std::to_string(run.bounds.size()) + " of " +
         std::to_string(cycles) + " cycles");
  }
  return run;
}

double Largest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

void BM_MeasureAgainstWindow(benchmark::State& state) {
  ChildRun child;
  WindowRun window;
  RecordLines record;
  double summaryBound = 0.0;
  double summarySamples = 0.0;
  for (auto _ : state) {
    const TemporaryDirectory directory("measure_bench");
    if (directory.Path().empty()) {
      Fail("mkdtemp: " + std::string(std::strerror(directory.Error())));
    }
    const std::string path = directory.File("samples.csv");
    child = RunMeasure({vintrelPath, "measure", "--port", kProbeDevice, "--count", kSamples,
                        "--summary", "--output", path},
                       path);
    record = ReadRecord(path);
    window = RunWindow(kWindowCycles);
  }
  const std::vector<double>& recordBounds = record.bounds;
  // From one sample to the next: 1 s on time; a cycle measured again (disturbed, or its edge came
  // in the sleep) shows as a longer spacing.
  std::vector<double> spacings;
  int late = 0;
  for (std::size_t i = 1; i < record.seconds.size(); ++i) {
    spacings.push_back(record.seconds[i] - record.seconds[i - 1]);
    late += spacings.back() > 1.05 ? 1 : 0;
  }
  std::printf("vintrel measure said:\n%s", child.messages.c_str());
  if (!NumberAfter(child.messages, "uncertainty: median ", summaryBound) ||
      !NumberAfter(child.messages, "summary: ", summarySamples)) {
    Fail("vintrel measure printed no summary");
  }
  if (recordBounds.size() != kSampleCount || summarySamples != static_cast<double>(kSampleCount)) {
    Fail("vintrel measure wrote " + std::to_string(recordBounds.size()) + " samples, its summary " +
         std::to_string(summarySamples) + ", of " + kSamples);
  }
  const double measuringSeconds = child.wallSeconds - child.calibrationSeconds;
  const double measuringCpu = child.cpuSeconds - child.calibrationCpuSeconds;
  const double windowBound = bench::Median(window.shownBounds);
  std::printf(
      "vintrel measure: %.3f s wall, %.3f s processor, peak RSS %.1f MB; until measuring "
      "%.3f s wall, %.4f s processor\n",
      child.wallSeconds, child.cpuSeconds, child.peakMb, child.calibrationSeconds,
      child.calibrationCpuSeconds);
  std::printf("spacing of the samples, s:");
  for (const double spacing : spacings) {
    std::printf(" %.3f", spacing);
  }
  std::printf("\n");
  std::printf("window: %zu cycles, %zu shown, %.3f s wall, %.3f s processor\n",
              window.bounds.size(), window.shownBounds.size(), window.wallSeconds,
              window.cpuSeconds);
  std::printf(
      "bounds, µs: measure summary median %.2f, record median %.2f, max %.2f; window "
      "shown median %.2f, max %.2f, all cycles' max %.2f\n",
      summaryBound, bench::Median(recordBounds), Largest(recordBounds), windowBound,
      Largest(window.shownBounds), Largest(window.bounds));

  state.counters["measure_samples"] = static_cast<double>(recordBounds.size());
  state.counters["measure_wall_s"] = child.wallSeconds;
  state.counters["measure_cpu_s"] = child.cpuSeconds;
  state.counters["measure_cpu_share"] =
      measuringSeconds > 0.0 ? measuringCpu / measuringSeconds : 0.0;
  state.counters["measure_run_cpu_share"] = child.cpuSeconds / child.wallSeconds;
  state.counters["measure_measuring_s"] = measuringSeconds;
  state.counters["measure_steady_cpu_share"] =
      child.steadySeconds > 0.0 ? child.steadyCpuSeconds / child.steadySeconds : 0.0;
  state.counters["measure_steady_s"] = child.steadySeconds;
  state.counters["measure_cpu_ms_per_sample"] =
      1e3 * measuringCpu / static_cast<double>(recordBounds.size());
  state.counters["spacing_median_s"] = bench::Median(spacings);
  state.counters["spacing_min_s"] =
      spacings.empty() ? 0.0 : *std::min_element(spacings.begin(), spacings.end());
  state.counters["spacing_max_s"] = Largest(spacings);
  state.counters["spacings_late"] = late;
  state.counters["samples_span_s"] =
      record.seconds.empty() ? 0.0 : record.seconds.back() - record.seconds.front();
  state.counters["calibration_s"] = child.calibrationSeconds;
  state.counters["calibration_cpu_ms"] = 1e3 * child.calibrationCpuSeconds;
  state.counters["calibration_cpu_share"] =
      child.calibrationSeconds > 0.0 ? child.calibrationCpuSeconds / child.calibrationSeconds : 0.0;
  state.counters["measure_peak_MB"] = child.peakMb;
  state.counters["measure_bound_median_us"] = summaryBound;
  state.counters["measure_record_bound_median_us"] = bench::Median(recordBounds);
  state.counters["measure_bound_max_us"] = Largest(recordBounds);
  state.counters["window_cycles"] = static_cast<double>(window.bounds.size());
  state.counters["window_shown"] = static_cast<double>(window.shownBounds.size());
  state.counters["window_bound_median_us"] = windowBound;
  state.counters["window_bound_max_us"] = Largest(window.shownBounds);
  state.counters["window_cpu_share"] = window.cpuSeconds / window.wallSeconds;
  state.counters["window_cpu_ms_per_cycle"] =
      1e3 * window.cpuSeconds / static_cast<double>(window.bounds.size());
  state.counters["bound_ratio"] = windowBound > 0.0 ? summaryBound / windowBound : 0.0;
}
BENCHMARK(BM_MeasureAgainstWindow)->Iterations(1)->Unit(benchmark::kSecond);

// The processor time of named probes against one probe, each run after its 10th interval: one
// probe of --port; one named probe on CTS of the simulated port of four inputs (the reference,
// whose simulator costs what the four probes' does); four probes on the inputs of that port at
// one temperature (their edges fall together: one polling for the four); four at 5, 21, 40 and
// 60 °C (each edge polled on its own); and one probe on each of two ports (each port's thread
// polls its own).
void BM_ProbesAgainstOne(benchmark::State& state) {
  constexpr char kCount[] = "40";
  constexpr char kFourAtOne[] = "sim:cts=21,dsr=21,dcd=21,ri=21,steady";
  ChildRun port;
  ChildRun one;
  ChildRun fourTogether;
  ChildRun fourApart;
  ChildRun twoPorts;
  for (auto _ : state) {
    const TemporaryDirectory directory("measure_bench");
    if (directory.Path().empty()) {
      Fail("mkdtemp: " + std::string(std::strerror(directory.Error())));
    }
    const auto probesFile = [&directory](const std::string& name,
                                         const std::vector<std::string>& sections) {
      const std::string path = directory.File(name);
      std::ofstream file(path);
      for (const std::string& section : sections) {
        file << section << "\n";
      }
      return path;
    };
    const auto onInputs = [](const std::string& device) {
      return std::vector<std::string>{
          "[a]\ninput = cts\ndevice = " + device, "[b]\ninput = dsr\ndevice = " + device,
          "[c]\ninput = dcd\ndevice = " + device, "[d]\ninput = ri\ndevice = " + device};
    };
    const std::string single =
        probesFile("one.conf", {"[a]\ninput = cts\ndevice = " + std::string(kFourAtOne)});
    const std::string together = probesFile("together.conf", onInputs(kFourAtOne));
    const std::string apart =
        probesFile("apart.conf", onInputs("sim:cts=5,dsr=21,dcd=40,ri=60,steady"));
    const std::string ports =
        probesFile("ports.conf", {"[a]\ndevice = sim:21,steady", "[b]\ndevice = sim:21.5,steady"});
    const auto run = [&directory, kCount](const std::vector<std::string>& how,
                                          const std::string& name, std::size_t lines) {
      const std::string path = directory.File(name);
      std::vector<std::string> args{vintrelPath, "measure"};
      args.insert(args.end(), how.begin(), how.end());
      args.insert(args.end(), {"--count", kCount, "--output", path, "--summary"});
      return RunMeasure(args, path, lines);
    };
    port = run({"--port", kProbeDevice}, "port.csv", 1);
    one = run({"--probes", single}, "one.csv", 1);
    fourTogether = run({"--probes", together}, "together.csv", 4);
    fourApart = run({"--probes", apart}, "apart.csv", 4);
    twoPorts = run({"--probes", ports}, "ports.csv", 2);
  }
  const auto share = [](const ChildRun& child) {
    return child.steadySeconds > 0.0 ? child.steadyCpuSeconds / child.steadySeconds : 0.0;
  };
  const double reference = share(one);
  const auto per = [reference](double value) { return reference > 0.0 ? value / reference : 0.0; };
  state.counters["port_cpu_share"] = share(port);
  state.counters["one_cpu_share"] = reference;
  state.counters["four_together_cpu_share"] = share(fourTogether);
  state.counters["four_apart_cpu_share"] = share(fourApart);
  state.counters["two_ports_cpu_share"] = share(twoPorts);
  state.counters["four_together_per_one"] = per(share(fourTogether));
  state.counters["four_apart_per_one"] = per(share(fourApart));
  state.counters["two_ports_per_port_per_port_run"] =
      share(port) > 0.0 ? share(twoPorts) / 2.0 / share(port) : 0.0;
  state.counters["steady_s"] = one.steadySeconds;
  state.counters["port_again"] = static_cast<double>(MeasuredAgain(port.messages));
  state.counters["one_again"] = static_cast<double>(MeasuredAgain(one.messages));
  state.counters["four_together_again"] = static_cast<double>(MeasuredAgain(fourTogether.messages));
  state.counters["four_apart_again"] = static_cast<double>(MeasuredAgain(fourApart.messages));
  state.counters["two_ports_again"] = static_cast<double>(MeasuredAgain(twoPorts.messages));
}
BENCHMARK(BM_ProbesAgainstOne)->Iterations(1)->Unit(benchmark::kSecond);

// A probe unplugged beside an answering one of its port for 8 s (from 4 s to 12 s after the
// open), and plugged back: the neighbour's readings keep their interval (the longest gap between
// two of them), the run holds no core while the probe is gone (its processor time after the
// calibration), and the probe is found again (the gap in its own readings, less the 8 s).
void BM_SilentNeighbour(benchmark::State& state) {
  constexpr char kDevice[] = "sim:cts=40,dsr=5,steady,unplug=dsr:4:12";
  constexpr double kUnpluggedSeconds = 8.0;
  ChildRun run;
  double neighbourGap = 0.0;
  double probeGap = 0.0;
  for (auto _ : state) {
    const TemporaryDirectory directory("measure_bench");
    if (directory.Path().empty()) {
      Fail("mkdtemp: " + std::string(std::strerror(directory.Error())));
    }
    const std::string conf = directory.File("silent.conf");
    std::ofstream(conf) << "[room]\ninput = cts\ndevice = " << kDevice
                        << "\n[cold]\ninput = dsr\ndevice = " << kDevice << "\n";
    const std::string record = directory.File("silent.csv");
    run = RunMeasure({vintrelPath, "measure", "--probes", conf, "--count", "25", "--summary",
                      "--output", record},
                     record, 2);
    const RecordFile file = ReadRecordFile(record);
    if (!file.read) {
      Fail(file.fault);
    }
    const auto longestGap = [&file](const std::string& probe) {
      double longest = 0.0;
      double last = -1.0;
      for (const RecordSample& sample : file.samples) {
        if (sample.probe != probe) {
          continue;
        }
        const double at = static_cast<double>(sample.unixMilliseconds) * 1e-3;
        longest = last < 0.0 ? longest : std::max(longest, at - last);
        last = at;
      }
      return longest;
    };
    neighbourGap = longestGap("room");
    probeGap = longestGap("cold");
    if (run.messages.find("cold (DSR of " + std::string(kDevice) + ") answers again") ==
        std::string::npos) {
      Fail("the unplugged probe was not said to answer again; the run said:\n" + run.messages);
    }
  }
  const double measuring = run.wallSeconds - run.calibrationSeconds;
  state.counters["neighbour_longest_gap_s"] = neighbourGap;
  state.counters["found_after_s"] = probeGap - kUnpluggedSeconds;
  state.counters["cpu_share"] =
      measuring > 0.0 ? (run.cpuSeconds - run.calibrationCpuSeconds) / measuring : 0.0;
  state.counters["wall_s"] = run.wallSeconds;
  state.counters["again"] = static_cast<double>(MeasuredAgain(run.messages));
}
BENCHMARK(BM_SilentNeighbour)->Iterations(1)->Unit(benchmark::kSecond);

// One shown cycle's line to a record file: formatted and added, against each half alone. Each
// figure is the median over batches, and the batches of the three alternate.
void BM_RecordAdd(benchmark::State& state) {
  const TemporaryDirectory directory("measure_bench");
  if (directory.Path().empty()) {
    Fail("mkdtemp: " + std::string(std::strerror(directory.Error())));
  }
  const std::string path = directory.File("record.csv");
  Result<std::unique_ptr<RecordWriter>> opened = OpenRecord(path, RecordFormat::kCsv);
  if (!opened) {
    Fail(opened.Message());
  }
  RecordWriter& writer = **opened;
  RecordSample sample{std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count(),
                      kProbeDevice, 95800.12, 21.0001, 5.43};
  std::vector<double> both, format, add;
  std::size_t messages = 0;
  long lines = 0;
  for (auto _ : state) {
    for (int batch = 0; batch < kRecordBatches; ++batch) {
      both.push_back(bench::MicrosecondsPerCall(kRecordCallsPerBatch, [&] {
        sample.unixMilliseconds += 1000;
        messages += writer.Add(FormatSample(sample, RecordFormat::kCsv)).size();
      }));
      format.push_back(bench::MicrosecondsPerCall(kRecordCallsPerBatch, [&] {
        sample.unixMilliseconds += 1000;
        std::string line = FormatSample(sample, RecordFormat::kCsv);
        benchmark::DoNotOptimize(line);
      }));
      const std::string line = FormatSample(sample, RecordFormat::kCsv);
      add.push_back(bench::MicrosecondsPerCall(kRecordCallsPerBatch,
                                               [&] { messages += writer.Add(line).size(); }));
      lines += 2 * kRecordCallsPerBatch;
    }
  }
  if (messages != 0 || writer.Waiting() != 0) {
    Fail("the record writer reported a failure");
  }
  struct stat written {};
  if (::stat(path.c_str(), &written) != 0) {
    Fail("cannot stat " + path);
  }
  const double lineBytes =
      static_cast<double>(written.st_size - static_cast<off_t>(std::strlen(kCsvHeader) + 1)) /
      static_cast<double>(lines);
  std::printf(
      "record: %ld lines of %.1f B; Add(FormatSample) %.2f µs, FormatSample %.2f µs, "
      "Add %.2f µs\n",
      lines, lineBytes, bench::Median(both), bench::Median(format), bench::Median(add));
  state.counters["add_format_us"] = bench::Median(both);
  state.counters["format_us"] = bench::Median(format);
  state.counters["add_us"] = bench::Median(add);
  state.counters["line_bytes"] = lineBytes;
}
BENCHMARK(BM_RecordAdd)->Iterations(1)->Unit(benchmark::kMillisecond);

// The milliseconds from SIGTERM to the exit of `vintrel measure --format FORMAT` on a full pipe,
// signalled `wait` after it was started; it must exit 1, saying what it did not write.
double StopWhileBlockedMilliseconds(const char* format, std::chrono::milliseconds wait) {
  FullPipe pipe;
  if (!pipe.Ready()) {
    Fail("cannot fill a pipe");
  }
  ChildOptions options;
  options.err = ChildOptions::Stream::kDiscard;
  options.inChild = [&pipe] { return pipe.BecomeStandardOutput(); };
  ChildProcess child(vintrelPath, {"measure", "--port", "sim:1000,steady", "--format", format},
                     options);
  if (!child.Started()) {
    Fail(child.StartError());
  }
  pipe.CloseWriter();
  SleepMilliseconds(static_cast<unsigned>(wait.count()));
  const Clock::time_point sent = Clock::now();
  child.Signal(SIGTERM);
  if (!child.AwaitExit(std::chrono::seconds(10))) {
    child.Kill();
    Fail(std::string("vintrel measure --format ") + format +
         " on a full pipe was still running 10 s after SIGTERM");
  }
  const double took = 1e3 * Seconds(sent, child.EndedAt());
  if (child.ExitCode() != 1) {
    Fail("vintrel measure on a full pipe ended with status " + std::to_string(child.WaitStatus()));
  }
  return took;
}

void BM_StopWhileOutputBlocks(benchmark::State& state) {
  std::vector<double> header, sample;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      header.push_back(StopWhileBlockedMilliseconds("csv", std::chrono::milliseconds(300)));
      sample.push_back(StopWhileBlockedMilliseconds("json", std::chrono::milliseconds(2'500)));
    }
  }
  const auto worst = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
  };
  std::printf(
      "stop while the standard output blocks: in the header worst %.1f ms, in a sample worst "
      "%.1f ms (goal: within 1000 ms)\n",
      worst(header), worst(sample));
  state.counters["stop_blocked_header_worst_ms"] = worst(header);
  state.counters["stop_blocked_sample_worst_ms"] = worst(sample);
}
BENCHMARK(BM_StopWhileOutputBlocks)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::QtMain(argc, argv, 1, "usage: measure_bench [benchmark flags] VINTREL",
                       [](char** arguments) { vintrelPath = arguments[0]; });
}
