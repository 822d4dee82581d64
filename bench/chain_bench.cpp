// How steady the whole chain from charge to temperature is, on an idle machine and on one whose
// every core is kept busy. The real measurement loop runs in a TForm1 on Qt's offscreen platform,
// on the simulated probe "sim:21,steady" (no drift, no noise), so every charge lasts exactly as
// long and every spread in LastTemp comes from the chain itself: the stamps, the polling of the
// wait (a cycle ends up to one pass after the charge), the conversion with ClockMHz after a
// CalibrateClock, and the machine taking the processor away. The loop bounds each cycle's error
// itself and does not show a cycle whose bound is over its limit; only the shown cycles' LastTemp
// is taken. The stamps are the real GetTimeStamp; the 500 ms rest is skipped, so 200 cycles take
// 200 charges' time. The reference is the probe's own charge time and temperature.
//
// The run under load starts one spinning thread per core (hardware_concurrency) at normal
// priority before the form is made, so the calibration, the Open and all the cycles share the
// processors with them; the threads stop when the run ends, and after kLongestLoad in any case.
//
// The loop's marks are GetTimeStamp with the last two readings kept, so that each cycle's bound
// can be split into its two parts: from the mark before the DTR rise to the start stamp, and from
// the mark before the last query that read no input to the stop stamp (the final pass).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "platform/SimulatedProbe.h"
#include "window/temperature.h"

namespace {

constexpr double kProbeTemperature = 21.0;
constexpr char kProbeDevice[] = "sim:21,steady";
constexpr auto kLongestLoad = std::chrono::seconds(60);

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long InvoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// One busy thread per core at normal priority, spinning until Stop or until kLongestLoad has
// passed. Each thread reports the processor time it got.
class BusyLoad {
 public:
  explicit BusyLoad(unsigned threads) : cpuSeconds_(threads, 0.0) {
    start_ = std::chrono::steady_clock::now();
    const auto deadline = start_ + kLongestLoad;
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this, i, deadline] {
        std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          benchmark::DoNotOptimize(++spins);
          if ((spins & 0xffff) == 0 && std::chrono::steady_clock::now() >= deadline) {
            expired_.store(true);
            break;
          }
        }
        cpuSeconds_[i] = ThreadCpuSeconds();
      });
    }
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  ~BusyLoad() { Stop(); }

  void Stop() {
    if (threads_.empty()) {
      return;
    }
    stop_.store(true);
    for (std::thread& t : threads_) {
      t.join();
    }
    threads_.clear();
    wallSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  // After Stop: whether the threads gave up before the run ended, and the share of the cores'
  // time they got while they ran.
  bool Expired() const { return expired_.load(); }
  double CpuShare() const {
    double sum = 0.0;
    for (const double s : cpuSeconds_) {
      sum += s;
    }
    return wallSeconds_ > 0.0 ? sum / (wallSeconds_ * static_cast<double>(cpuSeconds_.size()))
                              : 0.0;
  }

 private:
  std::vector<std::thread> threads_;
  std::vector<double> cpuSeconds_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> expired_{false};
  std::chrono::steady_clock::time_point start_;
  double wallSeconds_ = 0.0;
};

struct Cycle {
  bool shown;
  double temperature;  // LastTemp after the cycle; the probe's only when shown
  double chargeUs;
  double boundUs;
  double limitUs;
  double finalPassUs;  // the bound's part from the last quiet mark to the stop stamp
  double raiseUs;      // the rest: from the mark before the DTR rise to the start stamp
};

struct ChainRun {
  std::vector<Cycle> cycles;
  double clockMHz = 0.0;
  double mainCpuShare = 0.0;  // of the window's thread, over the cycles
  long mainSwitches = 0;      // involuntary, over the cycles
};

// Calibrates, opens COM1 and clicks Start, as a user would; the rest hook ends the run after
// `cycles` cycles, shown or not.
ChainRun RunChain(std::size_t cycles) {
  SetErrorBoxPresenter([](const std::string&, const std::string& text) {
    std::fprintf(stderr, "chain_bench: the window reported: %s\n", text.c_str());
    std::exit(1);
  });
  TForm1* form = nullptr;
  ChainRun run;
  std::uint64_t lastMark = 0;
  std::uint64_t previousMark = 0;
  auto mark = [&lastMark, &previousMark] {
    const std::uint64_t now = GetTimeStamp();
    previousMark = lastMark;
    lastMark = now;
    return now;
  };
  auto rest = [&](unsigned) {
    const auto us = [](std::uint64_t from, std::uint64_t to) {
      return static_cast<double>(static_cast<std::int64_t>(to - from)) / ClockMHz;
    };
    const CycleReport& report = form->LastCycle;
    const double finalPass = us(previousMark, form->StopStamp);
    run.cycles.push_back({report.shown, form->LastTemp, us(form->StartStamp, form->StopStamp),
                          report.boundMicroseconds, report.limitMicroseconds, finalPass,
                          report.boundMicroseconds - finalPass});
    if (run.cycles.size() == cycles) {
      form->SetRunState(kStoppedCaption);
    }
  };
  form = new TForm1(PortNames{kProbeDevice, kProbeDevice}, {},
                    CycleTiming{GetTimeStamp, rest, mark, SteadyNanoseconds});
  form->show();
  for (int i = 0; i < 20; ++i) {
    Application.ProcessMessages();
  }
  form->Button1Click();
  form->Button3Click();
  run.clockMHz = ClockMHz;
  const double cpuBefore = ThreadCpuSeconds();
  const long switchesBefore = InvoluntarySwitches();
  const auto wallBefore = std::chrono::steady_clock::now();
  form->Button7Click();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  run.mainCpuShare = wall > 0.0 ? (ThreadCpuSeconds() - cpuBefore) / wall : 0.0;
  run.mainSwitches = InvoluntarySwitches() - switchesBefore;
  const std::uint64_t measured = form->CyclesMeasured;
  delete form;
  SetErrorBoxPresenter({});
  if (run.cycles.size() != cycles || measured != cycles) {
    std::fprintf(stderr, "chain_bench: the loop ended after %zu of %zu cycles (%llu measured)\n",
                 run.cycles.size(), cycles, static_cast<unsigned long long>(measured));
    std::exit(1);
  }
  return run;
}

double Sensitivity() {
  const double chargeUs = SimulatedChargeMicroseconds(kProbeTemperature);
  const double logCharge = std::log(chargeUs);
  return 2707.0 / (chargeUs * logCharge * logCharge);
}

double Largest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

void PrintSpread(const char* what, std::vector<double> values) {
  if (values.empty()) {
    std::printf("%s: none\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  auto at = [&values](double share) {
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
  };
  std::printf("%s: min %.2f, 5%% %.2f, median %.2f, 95%% %.2f, max %.2f\n", what, values.front(),
              at(0.05), at(0.5), at(0.95), values.back());
}

// The figures of one run: the shown cycles' temperatures against the probe's, how many cycles
// were shown, and the bound over all cycles with its two parts.
void Report(benchmark::State& state, const char* name, const ChainRun& run) {
  const double probeCharge = SimulatedChargeMicroseconds(kProbeTemperature);
  std::vector<double> temperatures, errors, shownLags, bounds, limits, raises, finals;
  std::vector<double> rejectedBounds, shownBounds;
  int rejectedByRaise = 0;
  int rejectedByFinal = 0;
  for (const Cycle& c : run.cycles) {
    bounds.push_back(c.boundUs);
    limits.push_back(c.limitUs);
    raises.push_back(c.raiseUs);
    finals.push_back(c.finalPassUs);
    if (c.shown) {
      temperatures.push_back(c.temperature);
      errors.push_back(std::fabs(c.temperature - kProbeTemperature));
      shownLags.push_back(c.chargeUs - probeCharge);
      shownBounds.push_back(c.boundUs);
    } else {
      rejectedBounds.push_back(c.boundUs);
      ++(c.raiseUs > c.finalPassUs ? rejectedByRaise : rejectedByFinal);
    }
  }
  const auto cycles = static_cast<double>(run.cycles.size());
  const auto shown = static_cast<double>(temperatures.size());
  std::printf(
      "%s: %.0f of %.0f cycles shown; %d rejected mostly for the raise, %d for the final "
      "pass; window thread on a processor %.0f %% of the time, %ld involuntary switches\n",
      name, shown, cycles, rejectedByRaise, rejectedByFinal, 100.0 * run.mainCpuShare,
      run.mainSwitches);
  PrintSpread("  shown cycles' charge minus probe, µs", shownLags);
  PrintSpread("  bound, µs", bounds);
  PrintSpread("  raise part, µs", raises);
  PrintSpread("  final pass part, µs", finals);
  PrintSpread("  limit, µs", limits);
  PrintSpread("  rejected cycles' bound, µs", rejectedBounds);

  state.counters["cycles"] = cycles;
  state.counters["shown"] = shown;
  state.counters["shown_share"] = cycles > 0 ? shown / cycles : 0.0;
  state.counters["rejected_share"] = cycles > 0 ? 1.0 - shown / cycles : 0.0;
  state.counters["rejected_by_raise"] = rejectedByRaise;
  state.counters["rejected_by_final_pass"] = rejectedByFinal;
  state.counters["clock_MHz"] = run.clockMHz;
  state.counters["probe_charge_us"] = probeCharge;
  state.counters["sensitivity_C_per_us"] = Sensitivity();
  state.counters["temp_max_error_C"] = Largest(errors);
  state.counters["temp_range_C"] = bench::Range(temperatures);
  state.counters["temp_stddev_C"] = bench::StandardDeviation(temperatures);
  state.counters["temp_mean_error_C"] =
      temperatures.empty() ? 0.0 : bench::Mean(temperatures) - kProbeTemperature;
  state.counters["charge_range_us"] = bench::Range(shownLags);
  state.counters["bound_median_us"] = bench::Median(bounds);
  state.counters["bound_max_us"] = Largest(bounds);
  state.counters["raise_median_us"] = bench::Median(raises);
  state.counters["raise_max_us"] = Largest(raises);
  state.counters["final_pass_median_us"] = bench::Median(finals);
  state.counters["final_pass_max_us"] = Largest(finals);
  state.counters["limit_median_us"] = bench::Median(limits);
  state.counters["limit_max_us"] = Largest(limits);
  state.counters["shown_bound_max_us"] = Largest(shownBounds);
  // The first cycle on the port has no least bound yet; its bound sets the second one's limit.
  state.counters["first_bound_us"] = run.cycles.empty() ? 0.0 : run.cycles.front().boundUs;
  state.counters["second_limit_us"] = run.cycles.size() < 2 ? 0.0 : run.cycles[1].limitUs;
  state.counters["main_cpu_share"] = run.mainCpuShare;
  state.counters["main_involuntary_switches"] = static_cast<double>(run.mainSwitches);
}

void BM_ChainNoise(benchmark::State& state) {
  ChainRun run;
  for (auto _ : state) {
    run = RunChain(static_cast<std::size_t>(state.range(0)));
  }
  Report(state, "idle", run);
}
BENCHMARK(BM_ChainNoise)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ChainNoiseUnderLoad(benchmark::State& state) {
  ChainRun run;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool expired = false;
  double loadShare = 0.0;
  for (auto _ : state) {
    BusyLoad load(threads);
    run = RunChain(static_cast<std::size_t>(state.range(0)));
    load.Stop();
    expired = load.Expired();
    loadShare = load.CpuShare();
  }
  if (expired) {
    std::printf("under load: the load gave up after %lld s, before the run ended\n",
                static_cast<long long>(kLongestLoad.count()));
  }
  std::printf("under load: %u busy threads got %.0f %% of their processors\n", threads,
              100.0 * loadShare);
  Report(state, "under load", run);
  state.counters["load_threads"] = threads;
  state.counters["load_cpu_share"] = loadShare;
  state.counters["load_expired"] = expired ? 1.0 : 0.0;
}
BENCHMARK(BM_ChainNoiseUnderLoad)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
