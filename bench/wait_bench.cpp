// What one pass of the wait for the probe costs, and how much of it is the message pump. A pass
// is what the measurement loop's wait does between two status reads: the query through
// SensorPort::ReadStatus, the pump and the test of the status and the run state. It is taken
// from the program's own MeasurementLoop, started with the Start button of a TForm1 that is shown
// on Qt's platform, so the pump is the window's real ProcessMessages.
//
// The form's port opens the pseudo-terminal's slave as the program opens a serial device, and
// the benchmark puts its own modem line behind it: every status read is the device's real
// TIOCMGET, and the input reads as on only at the kPassesPerCycle-th read after DTR went up, so
// each cycle's wait makes exactly that many passes between the start and the stop stamp. A
// pseudo-terminal has no modem lines, so the query fails with ENOTTY; the system call is made
// all the same, and its cost is what a real port pays. The loop's rest does not sleep: it takes
// the cycle's figure, (stop - start) / ClockMHz / passes, and then times the references in
// batches: the bare TIOCMGET on the same terminal, the pump alone with nothing waiting,
// ReadStatus alone and the run-state read alone. Round after round the loop and its
// references alternate, and each figure is the median over the rounds. Run it on Qt's offscreen
// platform and under an X server: the pump's cost depends on the platform.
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
#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "platform/ProbeDevice.h"
#include "window/temperature.h"

namespace {

constexpr int kRounds = 101;
constexpr int kPassesPerCycle = 1000;
constexpr int kCallsPerBatch = 1000;

struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
};

Pty OpenPty() {
  Pty pty;
  if (openpty(&pty.master, &pty.slave, nullptr, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "wait_bench: openpty: %s\n", std::strerror(errno));
    std::exit(1);
  }
  char path[PATH_MAX] = {};
  if (ttyname_r(pty.slave, path, sizeof path) != 0) {
    std::fprintf(stderr, "wait_bench: ttyname_r failed\n");
    std::exit(1);
  }
  pty.path = path;
  return pty;
}

// The program's own serial device on the pseudo-terminal, with the one thing a pty lacks: modem
// lines. Its calls go through to the device, which makes the system calls a real port gets, and
// their errors (ENOTTY) are dropped, so that the loop goes on as it would on a real port; the
// input comes on at the `passes`-th status read after DTR went up.
class ChargingProbe final : public ProbeDevice {
 public:
  ChargingProbe(std::unique_ptr<ProbeDevice> device, int passes)
      : device_(std::move(device)), passes_(passes) {}

  int SetDtr(bool high) override {
    benchmark::DoNotOptimize(device_->SetDtr(high));
    if (high) {
      reads_ = 0;
    }
    return 0;
  }

  int ReadModemStatus(std::uint32_t& lines) override {
    benchmark::DoNotOptimize(device_->ReadModemStatus(lines));
    ++reads_;
    lines = reads_ >= passes_ ? MS_CTS_ON : 0;
    return 0;
  }

 private:
  std::unique_ptr<ProbeDevice> device_;
  int passes_;
  int reads_ = 0;
};

// Pumps a shown, idle form until the first exposure and paint are over.
void Settle() {
  for (int i = 0; i < 50; ++i) {
    Application.ProcessMessages();
    QThread::msleep(10);
  }
}

// Dispatches what the cycle's displays posted (layout, paint), so that the pump is then timed
// with nothing waiting, as it is in most passes of a wait.
void Drain() {
  for (int i = 0; i < 20; ++i) {
    Application.ProcessMessages();
  }
}

struct Series {
  std::vector<double> pass, query, pump, readStatus, runState;
};

void BM_WaitPass(benchmark::State& state) {
  SetErrorBoxPresenter([](const std::string&, const std::string& text) {
    std::fprintf(stderr, "wait_bench: the window reported: %s\n", text.c_str());
    std::exit(1);
  });
  const Pty pty = OpenPty();
  {
    int bits = 0;
    const int result = ::ioctl(pty.slave, TIOCMGET, &bits);
    std::printf("platform %s; TIOCMGET on %s: %s\n",
                QGuiApplication::platformName().toStdString().c_str(), pty.path.c_str(),
                result == 0 ? "succeeds" : std::strerror(errno));
  }

  TForm1* form = nullptr;
  Series series;
  int cycles = 0;

  auto bareQuery = [&pty] {
    int bits = 0;
    benchmark::DoNotOptimize(::ioctl(pty.slave, TIOCMGET, &bits));
    benchmark::DoNotOptimize(bits);
  };
  auto pump = [&form] { form->ProcessMessages(); };
  auto readStatus = [&form] {
    std::uint32_t status = 0;
    std::string failure;
    benchmark::DoNotOptimize(form->Port().ReadStatus(form->PortHandle, status, failure));
    benchmark::DoNotOptimize(status);
  };
  auto runState = [&form] { benchmark::DoNotOptimize(form->RunState() != kRunCaption); };

  // The loop's rest: the cycle just measured gives one round's pass, the references follow, and
  // after the last round the run state goes back to "Start", which ends the loop.
  auto rest = [&](unsigned) {
    const auto counts = static_cast<double>(form->StopStamp - form->StartStamp);
    series.pass.push_back(counts / ClockMHz / kPassesPerCycle);
    Drain();
    series.query.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, bareQuery));
    series.pump.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, pump));
    series.readStatus.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, readStatus));
    series.runState.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, runState));
    if (++cycles == kRounds) {
      form->SetRunState(kStoppedCaption);
    }
  };
  // The device opened as the program opens it, but without a lock file of the machine's and
  // without the refusal of a terminal that has no modem lines.
  auto opener = [](const std::string& device) {
    SerialOpenOptions options;
    options.lockDirectory.clear();
    options.requireModemLines = false;
    DeviceOpenResult opened = OpenProbeDevice(device, options);
    if (opened.device) {
      opened.device = std::make_unique<ChargingProbe>(std::move(opened.device), kPassesPerCycle);
    }
    return opened;
  };

  form = new TForm1(PortNames{pty.path, pty.path}, opener, CycleTiming{GetTimeStamp, rest});
  form->show();
  Settle();
  form->Button1Click();  // Calibrate: ClockMHz for the conversion of the stamps
  form->Button3Click();  // Open COM1
  Settle();

  for (auto _ : state) {
    form->Button7Click();  // Start: returns once `rest` has set the run state back
  }
  if (cycles != kRounds) {
    std::fprintf(stderr, "wait_bench: the loop ended after %d of %d cycles\n", cycles, kRounds);
    std::exit(1);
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

  delete form;
  SetErrorBoxPresenter({});
  ::close(pty.slave);
  ::close(pty.master);
}
BENCHMARK(BM_WaitPass)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
