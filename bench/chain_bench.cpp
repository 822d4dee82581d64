// How steady the whole chain from charge to temperature is. The real measurement loop runs in a
// TForm1 on Qt's offscreen platform, on a simulated probe with neither drift nor noise, so every
// charge lasts exactly as long and every spread in LastTemp comes from the chain itself: the
// stamps, the polling of the wait (a cycle ends up to one pass after the charge), the conversion
// with ClockMHz after a CalibrateClock, and the machine taking the processor away. The stamps are
// the real GetTimeStamp; the 500 ms rest is skipped, so 200 cycles take 200 charges' time. The
// reference is the probe's own charge time and temperature.
//
// A second, shorter run puts a recorder between the port and the probe that reads the counter at
// each DTR rise and status read (tens of ns each), so every cycle's own uncertainty is known:
// from just before the DTR rise to the start stamp, plus from just before the last read that
// found the input off to the stop stamp. It shows how much of the spread comes from cycles that
// the machine interrupted and how much is left in those it did not.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "platform/SimulatedProbe.h"
#include "window/temperature.h"

namespace {

constexpr double kProbeTemperature = 21.0;
constexpr double kBoundLimitUs = 10.0;

DeviceOpenResult OpenSteadyProbe() {
  SimulatedProbeSettings steady;
  steady.temperature = kProbeTemperature;
  steady.driftAmplitude = 0.0;
  steady.noise = 0.0;
  return SimulatedProbe::Open("sim-chain-bench", steady);
}

// Counter readings taken just before each call reaches the probe, so that a charge's start lies
// between `dtrRaise` and the start stamp and its end between `lastOffRead` and the stop stamp.
struct ProbeTimes {
  std::uint64_t dtrRaise = 0;
  std::uint64_t lastOffRead = 0;
  std::uint64_t onRead = 0;
};

class RecordingProbe final : public ProbeDevice {
 public:
  RecordingProbe(std::unique_ptr<ProbeDevice> inner, ProbeTimes& times)
      : inner_(std::move(inner)), times_(times) {}
  int SetDtr(bool high) override {
    const std::uint64_t before = GetTimeStamp();
    if (high) {
      times_.dtrRaise = times_.lastOffRead = before;
    }
    return inner_->SetDtr(high);
  }
  int ReadModemStatus(std::uint32_t& lines) override {
    const std::uint64_t before = GetTimeStamp();
    const int error = inner_->ReadModemStatus(lines);
    (lines != 0 ? times_.onRead : times_.lastOffRead) = before;
    return error;
  }

 private:
  std::unique_ptr<ProbeDevice> inner_;
  ProbeTimes& times_;
};

struct Cycle {
  double temperature;
  double chargeUs;
  double boundUs;  // how far the charge time can be off from what the stamps say; NaN unrecorded
  double lastPassUs;
};

// Calibrates, opens COM1 and clicks Start, as a user would; the rest hook ends the run after
// `cycles` cycles.
std::vector<Cycle> RunChain(std::size_t cycles, bool record) {
  SetErrorBoxPresenter([](const std::string&, const std::string& text) {
    std::fprintf(stderr, "chain_bench: the window reported: %s\n", text.c_str());
    std::exit(1);
  });
  TForm1* form = nullptr;
  ProbeTimes times;
  std::vector<Cycle> result;
  auto rest = [&](unsigned) {
    const auto us = [](std::uint64_t from, std::uint64_t to) {
      return static_cast<double>(static_cast<std::int64_t>(to - from)) / ClockMHz;
    };
    Cycle cycle{form->LastTemp, us(form->StartStamp, form->StopStamp), std::nan(""), std::nan("")};
    if (record) {
      cycle.lastPassUs = us(times.lastOffRead, times.onRead);
      cycle.boundUs = us(times.dtrRaise, form->StartStamp) + us(times.lastOffRead, form->StopStamp);
    }
    result.push_back(cycle);
    if (result.size() == cycles) {
      form->SetRunState(kStoppedCaption);
    }
  };
  auto opener = [record, &times](const std::string&) {
    DeviceOpenResult probe = OpenSteadyProbe();
    if (record && probe.device) {
      probe.device = std::make_unique<RecordingProbe>(std::move(probe.device), times);
    }
    return probe;
  };
  form = new TForm1(PortNames{"sim", "sim"}, opener, CycleTiming{GetTimeStamp, rest});
  form->show();
  for (int i = 0; i < 20; ++i) {
    Application.ProcessMessages();
  }
  form->Button1Click();
  form->Button3Click();
  form->Button7Click();
  delete form;
  SetErrorBoxPresenter({});
  return result;
}

double Sensitivity() {
  const double chargeUs = SimulatedChargeMicroseconds(kProbeTemperature);
  const double logCharge = std::log(chargeUs);
  return 2707.0 / (chargeUs * logCharge * logCharge);
}

void PrintLags(const char* what, const std::vector<Cycle>& cycles) {
  const double chargeUs = SimulatedChargeMicroseconds(kProbeTemperature);
  std::vector<double> lags;
  for (const Cycle& c : cycles) {
    lags.push_back(c.chargeUs - chargeUs);
  }
  std::sort(lags.begin(), lags.end());
  if (lags.empty()) {
    return;
  }
  auto at = [&lags](double share) {
    return lags[static_cast<std::size_t>(share * static_cast<double>(lags.size() - 1))];
  };
  std::printf("%s: charge minus probe, µs: min %.2f, 5%% %.2f, median %.2f, 95%% %.2f, max %.2f\n",
              what, lags.front(), at(0.05), at(0.5), at(0.95), lags.back());
}

void BM_ChainNoise(benchmark::State& state) {
  std::vector<Cycle> cycles;
  for (auto _ : state) {
    cycles = RunChain(static_cast<std::size_t>(state.range(0)), false);
  }
  std::vector<double> temperatures;
  std::vector<double> charges;
  for (const Cycle& c : cycles) {
    temperatures.push_back(c.temperature);
    charges.push_back(c.chargeUs);
  }
  PrintLags("all cycles", cycles);
  state.counters["cycles"] = static_cast<double>(cycles.size());
  state.counters["clock_MHz"] = ClockMHz;
  state.counters["probe_charge_us"] = SimulatedChargeMicroseconds(kProbeTemperature);
  state.counters["sensitivity_C_per_us"] = Sensitivity();
  state.counters["temp_range_C"] = bench::Range(temperatures);
  state.counters["temp_stddev_C"] = bench::StandardDeviation(temperatures);
  state.counters["temp_mean_error_C"] = bench::Mean(temperatures) - kProbeTemperature;
  state.counters["charge_range_us"] = bench::Range(charges);
}
BENCHMARK(BM_ChainNoise)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ChainNoiseAttributed(benchmark::State& state) {
  std::vector<Cycle> cycles;
  for (auto _ : state) {
    cycles = RunChain(static_cast<std::size_t>(state.range(0)), true);
  }
  std::vector<double> tight;
  std::vector<double> lastPasses;
  std::vector<double> all;
  std::vector<Cycle> tightCycles;
  for (const Cycle& c : cycles) {
    all.push_back(c.temperature);
    lastPasses.push_back(c.lastPassUs);
    if (c.boundUs <= kBoundLimitUs) {
      tight.push_back(c.temperature);
      tightCycles.push_back(c);
    }
  }
  PrintLags("recorded cycles", cycles);
  PrintLags("cycles with own bound <= 10 µs", tightCycles);

  std::sort(lastPasses.begin(), lastPasses.end());
  state.counters["cycles"] = static_cast<double>(cycles.size());
  state.counters["temp_range_C"] = bench::Range(all);
  state.counters["last_pass_median_us"] = bench::Median(lastPasses);
  state.counters["last_pass_max_us"] = lastPasses.empty() ? 0.0 : lastPasses.back();
  state.counters["tight_cycles"] = static_cast<double>(tight.size());
  state.counters["tight_temp_range_C"] = bench::Range(tight);
  state.counters["tight_temp_stddev_C"] = bench::StandardDeviation(tight);
}
BENCHMARK(BM_ChainNoiseAttributed)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
