// How well each simulated adapter family's cycle bound holds the true charge: 2,000 shown cycles
// of a 2 ms charge (sim at 141 °C, steady) for a direct port, a cached status of 1 ms and an
// asking query of 1 ms, each measured by the one charge wait and judged by JudgeCharge with the
// family's period, all on the steady clock that the probe charges by (SimulatedCycles.h). For
// each: the share of shown cycles whose |charge - true charge| is within their bound (the goal is
// all of them), the median bound and error, the worst error as a share of its bound, and the
// share of cycles shown. For the cached family also what the bound without the period would
// have held: the charge at the stop stamp against the timing part of the bound alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "testsupport/SimulatedCycles.h"

namespace {

constexpr std::size_t kShown = 2000;

void Family(benchmark::State& state, const std::string& device, double periodMicroseconds) {
  TrueCycles run;
  for (auto _ : state) {
    run = MeasureSimulatedCycles(device, kShown, 4 * kShown);
  }
  if (!run.failure.empty() || run.shown == 0) {
    std::fprintf(stderr, "adapter_bench: %s: %s\n", device.c_str(),
                 run.failure.empty() ? "no cycle shown" : run.failure.c_str());
    std::exit(1);
  }
  std::vector<double> bounds;
  std::vector<double> errors;
  double held = 0.0;
  double heldWithoutPeriod = 0.0;
  double worstShare = 0.0;
  for (const TrueCycle& cycle : run.cycles) {
    if (!cycle.shown) {
      continue;
    }
    const double error = std::abs(cycle.chargeMicroseconds - cycle.trueMicroseconds);
    bounds.push_back(cycle.boundMicroseconds);
    errors.push_back(error);
    held += error <= cycle.boundMicroseconds ? 1.0 : 0.0;
    worstShare = std::max(worstShare, error / cycle.boundMicroseconds);
    const double uncentred =
        std::abs(cycle.chargeMicroseconds + periodMicroseconds / 2.0 - cycle.trueMicroseconds);
    heldWithoutPeriod +=
        uncentred <= cycle.boundMicroseconds - periodMicroseconds / 2.0 ? 1.0 : 0.0;
  }
  const auto shown = static_cast<double>(bounds.size());
  state.counters["shown"] = shown;
  state.counters["cycles"] = static_cast<double>(run.cycles.size());
  state.counters["shown_share"] = shown / static_cast<double>(run.cycles.size());
  state.counters["coverage"] = held / shown;
  state.counters["coverage_without_period"] = heldWithoutPeriod / shown;
  state.counters["bound_median_us"] = bench::Median(bounds);
  state.counters["error_median_us"] = bench::Median(errors);
  state.counters["error_max_us"] = *std::max_element(errors.begin(), errors.end());
  state.counters["worst_error_per_bound"] = worstShare;
}

void BM_DirectBound(benchmark::State& state) {
  Family(state, "sim:141,steady", 0.0);
}
void BM_CachedBound(benchmark::State& state) {
  Family(state, "sim:141,steady,usb=cached:1", 1000.0);
}
void BM_AskingBound(benchmark::State& state) {
  Family(state, "sim:141,steady,usb=query:1", 0.0);
}
BENCHMARK(BM_DirectBound)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CachedBound)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AskingBound)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
