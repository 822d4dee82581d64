// What one pass of the wait for the probe costs, how much of it is the message pump, and what the
// loop's marks add to it. A pass is what the measurement loop's wait does between two status
// reads: the mark, the query through SensorPort::ReadStatus, the pump and the test of the status
// and the run state. It is taken from the program's own MeasurementLoop, started with the Start
// button of a TForm1 that is shown on Qt's platform, so the pump is the window's real
// ProcessMessages.
//
// The form's port opens the pseudo-terminal's slave as the program opens a serial device, and
// the benchmark puts its own modem line behind it: every status read is the device's real
// TIOCMGET, and the input reads as on only at the kPassesPerCycle-th read after DTR went up, so
// each cycle's wait makes exactly that many passes between the start and the stop stamp. A
// pseudo-terminal has no modem lines, so the query fails with ENOTTY; the system call is made
// all the same, and its cost is what a real port pays. The loop's rest does not sleep: it takes
// the cycle's figure, (stop - start) / ClockMHz / passes, and then times the references in
// batches: the bare TIOCMGET on the same terminal, the pump alone with nothing waiting,
// ReadStatus alone and the run-state read alone.
//
// A second form, on a second pseudo-terminal, runs the same loop with a mark that returns a
// constant instead of reading the counter: the same code minus the reads of the counter. Its
// bounds mean nothing, so its cycles are not shown, which only skips display work outside the
// stamps; its stamps are the real GetTimeStamp. Each Start click runs one cycle; the two forms
// take turns, in alternating order, round after round, and the start caption's repaint is
// dispatched before the wait begins, as the displays' are in the rest. Each figure is the median
// over the rounds, and the cost of the marks is the median of the rounds' ratios of the two
// passes. Run it on Qt's offscreen platform and under an X server: the pump's cost depends on the
// platform.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QThread>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/DrainingForm.h"
#include "bench/FormPump.h"
#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "platform/ProbeDevice.h"
#include "testsupport/PtyProbe.h"
#include "window/temperature.h"

namespace {

constexpr int kRounds = 201;
constexpr int kPassesPerCycle = 1000;
constexpr int kCallsPerBatch = 1000;

struct Series {
  std::vector<double> pass, constantPass, query, pump, readStatus, runState;
};

using BenchForm = bench::DrainingForm;

DeviceOpenResult OpenCharging(const std::string& device) {
  return ::OpenCharging(device, kPassesPerCycle);
}

std::uint64_t ConstantMark() {
  return 0;
}

void BM_WaitPass(benchmark::State& state) {
  SetErrorBoxPresenter([](const std::string&, const std::string& text) {
    std::fprintf(stderr, "wait_bench: the window reported: %s\n", text.c_str());
    std::exit(1);
  });
  const Pty pty(Pty::SlaveDescriptor::kKeep);
  const Pty constantPty(Pty::SlaveDescriptor::kKeep);
  if (pty.Error() != 0 || constantPty.Error() != 0) {
    std::fprintf(stderr, "wait_bench: openpty: %s\n",
                 std::strerror(pty.Error() != 0 ? pty.Error() : constantPty.Error()));
    std::exit(1);
  }
  {
    int bits = 0;
    const int result = ::ioctl(pty.Slave(), TIOCMGET, &bits);
    std::printf("platform %s; TIOCMGET on %s: %s\n",
                QGuiApplication::platformName().toStdString().c_str(), pty.SlavePath().c_str(),
                result == 0 ? "succeeds" : std::strerror(errno));
  }

  BenchForm* form = nullptr;
  BenchForm* constantForm = nullptr;
  Series series;
  int cycles = 0;
  int constantCycles = 0;

  auto bareQuery = [&pty] {
    int bits = 0;
    benchmark::DoNotOptimize(::ioctl(pty.Slave(), TIOCMGET, &bits));
    benchmark::DoNotOptimize(bits);
  };
  auto pump = [&form] { form->ProcessMessages(); };
  auto readStatus = [&form] {
    const Result<std::uint32_t> status = form->Port().ReadStatus(form->PortHandle);
    benchmark::DoNotOptimize(status.Ok());
  };
  auto runState = [&form] { benchmark::DoNotOptimize(form->RunState() != kRunCaption); };
  const auto passOf = [](const TForm1& f) {
    return static_cast<double>(f.StopStamp - f.StartStamp) / ClockMHz / kPassesPerCycle;
  };

  // The rests: the cycle just measured gives one round's pass, the references follow, and the
  // run state goes back to "Start", which ends the loop.
  auto rest = [&](unsigned) {
    series.pass.push_back(passOf(*form));
    bench::Drain();
    series.query.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, bareQuery));
    series.pump.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, pump));
    series.readStatus.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, readStatus));
    series.runState.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, runState));
    ++cycles;
    form->SetRunState(kStoppedCaption);
  };
  auto constantRest = [&](unsigned) {
    series.constantPass.push_back(passOf(*constantForm));
    bench::Drain();
    ++constantCycles;
    constantForm->SetRunState(kStoppedCaption);
  };

  form = new BenchForm(PortNames{pty.SlavePath(), pty.SlavePath()}, OpenCharging,
                       CycleTiming{GetTimeStamp, rest, GetTimeStamp, SteadyNanoseconds});
  constantForm =
      new BenchForm(PortNames{constantPty.SlavePath(), constantPty.SlavePath()}, OpenCharging,
                    CycleTiming{GetTimeStamp, constantRest, ConstantMark, SteadyNanoseconds});
  form->show();
  constantForm->show();
  bench::Settle();
  form->Button1Click();  // Calibrate: ClockMHz for the conversion of the stamps
  form->Button3Click();  // Open COM1
  constantForm->Button3Click();
  bench::Settle();

  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Start: each returns once its rest has set the run state back
      if (round % 2 == 0) {
        form->Button7Click();
        constantForm->Button7Click();
      } else {
        constantForm->Button7Click();
        form->Button7Click();
      }
    }
  }
  if (cycles != kRounds || constantCycles != kRounds ||
      form->CyclesMeasured != static_cast<std::uint64_t>(kRounds) ||
      constantForm->CyclesMeasured != static_cast<std::uint64_t>(kRounds)) {
    std::fprintf(stderr, "wait_bench: the loops ran %d and %d of %d cycles\n", cycles,
                 constantCycles, kRounds);
    std::exit(1);
  }
  std::vector<double> ratios;
  for (int i = 0; i < kRounds; ++i) {
    ratios.push_back(series.pass[static_cast<std::size_t>(i)] /
                     series.constantPass[static_cast<std::size_t>(i)]);
  }

  const double query = bench::Median(series.query);
  const double onePass = bench::Median(series.pass);
  const double onePump = bench::Median(series.pump);
  state.counters["cycles"] = cycles;
  state.counters["passes_per_cycle"] = kPassesPerCycle;
  state.counters["clock_MHz"] = ClockMHz;
  state.counters["query_us"] = query;
  state.counters["pass_us"] = onePass;
  state.counters["pass_per_query"] = onePass / query;
  state.counters["pump_us"] = onePump;
  state.counters["pump_share"] = onePump / onePass;
  state.counters["read_status_us"] = bench::Median(series.readStatus);
  state.counters["run_state_us"] = bench::Median(series.runState);
  state.counters["constant_mark_pass_us"] = bench::Median(series.constantPass);
  state.counters["marks_ratio"] = bench::Median(ratios);
  state.counters["marks_cost_ns"] = 1000.0 * (onePass - bench::Median(series.constantPass));
  state.counters["shown"] = static_cast<double>(form->CyclesShown);
  state.counters["constant_mark_cycles"] = constantCycles;
  state.counters["constant_mark_shown"] = static_cast<double>(constantForm->CyclesShown);

  delete constantForm;
  delete form;
  SetErrorBoxPresenter({});
}
BENCHMARK(BM_WaitPass)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
