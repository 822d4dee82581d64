// What one pass of the wait for the probe costs, and how much of it is the message pump. A pass
// is what the measurement loop's wait does between two status reads: the query through
// SensorPort::ReadStatus, Application.ProcessMessages() and the test of the status and the run
// state. It is timed on a pseudo-terminal opened through SensorPort, against the bare TIOCMGET on
// the same terminal. A pseudo-terminal has no modem lines, so both queries fail with ENOTTY; the
// system call is made all the same, and its cost is what a real port pays. The pump is timed
// alone with a TForm1 shown and nothing waiting. Components alternate in batches, round after
// round, and each figure is the median over the rounds. Run it on Qt's offscreen platform and
// under an X server: the pump's cost depends on the platform. Beside them, for comparison only, a
// pass that pumps at most once a millisecond.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QThread>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "window/temperature.h"

namespace {

constexpr int kRounds = 101;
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

// The form shown and idle: pumped until the first exposure and paint are over.
void Settle() {
  for (int i = 0; i < 50; ++i) {
    Application.ProcessMessages();
    QThread::msleep(10);
  }
}

void BM_WaitPass(benchmark::State& state) {
  const Pty pty = OpenPty();
  auto* form = new TForm1(PortNames{pty.path, pty.path});
  MeasurementHost& host = *form;
  form->show();
  host.Port().Open("COM1", host.PortHandle);
  host.SetRunState(kRunCaption);
  Settle();

  std::uint32_t probeStatus = 0;
  std::string probeFailure;
  const bool probeRead = host.Port().ReadStatus(host.PortHandle, probeStatus, probeFailure);
  std::printf("platform %s; status query on %s: %s\n",
              QGuiApplication::platformName().toStdString().c_str(), pty.path.c_str(),
              probeRead ? "succeeds" : probeFailure.c_str());

  auto bareQuery = [&pty] {
    int bits = 0;
    benchmark::DoNotOptimize(::ioctl(pty.slave, TIOCMGET, &bits));
    benchmark::DoNotOptimize(bits);
  };
  auto readStatus = [&host] {
    std::uint32_t status = 0;
    std::string failure;
    benchmark::DoNotOptimize(host.Port().ReadStatus(host.PortHandle, status, failure));
    benchmark::DoNotOptimize(status);
  };
  auto pump = [&host] { host.ProcessMessages(); };
  auto test = [&host] {
    const std::uint32_t status = 0;
    benchmark::DoNotOptimize(status != 0 || host.RunState() != kRunCaption);
  };
  // The body of the loop's wait, step for step; the failed read that ends a real wait on a
  // pseudo-terminal is carried on from, so the pass repeats.
  auto pass = [&host] {
    std::uint32_t status = 0;
    std::string failure;
    const bool read = host.Port().ReadStatus(host.PortHandle, status, failure);
    host.ProcessMessages();
    const bool ended = status != 0 || host.RunState() != kRunCaption;
    benchmark::DoNotOptimize(read);
    benchmark::DoNotOptimize(ended);
  };

  // Not the program: what a pass would cost if the wait pumped only once a millisecond had passed
  // since its last pump, read from the counter the loop stamps with anyway.
  CalibrateClock();
  const auto pumpInterval = static_cast<std::uint64_t>(ClockMHz * 1000.0);
  std::uint64_t lastPump = GetTimeStamp();
  auto throttledPass = [&host, &lastPump, pumpInterval] {
    std::uint32_t status = 0;
    std::string failure;
    const bool read = host.Port().ReadStatus(host.PortHandle, status, failure);
    if (const std::uint64_t now = GetTimeStamp(); now - lastPump >= pumpInterval) {
      host.ProcessMessages();
      lastPump = now;
    }
    const bool ended = status != 0 || host.RunState() != kRunCaption;
    benchmark::DoNotOptimize(read);
    benchmark::DoNotOptimize(ended);
  };

  for (auto _ : state) {
    std::vector<double> queryUs, readUs, pumpUs, testUs, passUs, throttledUs;
    for (int round = 0; round < kRounds; ++round) {
      queryUs.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, bareQuery));
      passUs.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, pass));
      pumpUs.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, pump));
      readUs.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, readStatus));
      testUs.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, test));
      throttledUs.push_back(bench::MicrosecondsPerCall(kCallsPerBatch, throttledPass));
    }
    const double query = bench::Median(queryUs);
    const double onePass = bench::Median(passUs);
    const double onePump = bench::Median(pumpUs);
    state.counters["query_us"] = query;
    state.counters["pass_us"] = onePass;
    state.counters["pass_per_query"] = onePass / query;
    state.counters["pump_us"] = onePump;
    state.counters["pump_share"] = onePump / onePass;
    state.counters["read_status_us"] = bench::Median(readUs);
    state.counters["test_us"] = bench::Median(testUs);
    state.counters["throttled_pass_us"] = bench::Median(throttledUs);
    state.counters["throttled_per_query"] = bench::Median(throttledUs) / query;
  }

  host.SetRunState(kStoppedCaption);
  delete form;
  ::close(pty.slave);
  ::close(pty.master);
}
BENCHMARK(BM_WaitPass)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
