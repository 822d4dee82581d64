// A long run of the real window: Calibrate, Open COM1 on a fast simulated probe (sim:300 charges
// in about 192 µs), Log on, Start, and cycles with the real stamps and the real 500 ms rest
// until the time is up; then Stop. Meanwhile it samples, from inside the process, the resident
// memory (VmRSS), the heap in use, the open descriptors, the cycles run and the log's lines.
//
//   soak_driver [--seconds N] [--sample S] [--device DEVICE] [--log on|off]
//                                                   defaults: 3600 s, 10 s, sim:300, on
//
// The first sample after the warm-up (a tenth of the run, at least 10 s) is the baseline. It
// passes when no box was shown, cycles ran (and with the log on, the log grew), the descriptors
// never differ from the baseline, and the heap and VmRSS grew by no more than the log's own lines
// allow plus a little slack for the allocator. A line of the log costs Qt's document about
// 0.85 KiB (tests/LogTest.cpp measures it and holds it under 1 KiB), a little more just after the
// document's arrays have doubled; the allowance is 1.5 KiB a line, so with two cycles a line a
// leak of some 256 bytes a cycle shows. With --log off nothing may grow beyond the slack, which
// finds far smaller leaks a cycle. At the end the log is cleared (Log again) and the heap
// printed: Qt's document keeps the capacity it had at its longest, so that figure is not judged.
// On a steady simulated probe (sim:TEMP,steady) every reading the window shows is judged too
// (tests/ShownReadings.h): within its bound of the probe's temperature, and the bound within
// 0.01 °C or what an undisturbed cycle of the wait can do; one line gives the shown range.
// It prints one row a sample and the verdict; exit code 0 when it passed.
// tests/soak/run builds it and runs it under Xvfb.
#include <malloc.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "platform/Scheduling.h"
#include "platform/SimulatedProbe.h"
#include "tests/ShownReadings.h"
#include "testsupport/Descriptors.h"
#include "window/temperature.h"

namespace {

constexpr long long kBytesPerLogLine = 1536;
constexpr long long kHeapSlack = 256 * 1024;
constexpr long long kResidentSlack = 4 * 1024 * 1024;

struct Sample {
  double seconds = 0;
  long long residentKiB = 0;
  long long heap = 0;
  int descriptors = 0;
  long long cycles = 0;
  int lines = 0;
  double temperature = 0;
};

long long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::atoll(line.c_str() + 6);
    }
  }
  return -1;
}

long long HeapInUse() {
  const struct mallinfo2 heap = mallinfo2();
  return static_cast<long long>(heap.uordblks + heap.hblkhd);
}

struct Options {
  double seconds = 3600;
  double sample = 10;
  std::string device = "sim:300";
  bool log = true;
};

bool ReadOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--seconds") {
      options.seconds = std::atof(argv[i + 1]);
    } else if (name == "--sample") {
      options.sample = std::atof(argv[i + 1]);
    } else if (name == "--device") {
      options.device = argv[i + 1];
    } else if (name == "--log") {
      options.log = std::string(argv[i + 1]) != "off";
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && options.seconds > 0 && options.sample > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ReadOptions(argc, argv, options)) {
    std::fprintf(
        stderr, "usage: soak_driver [--seconds N] [--sample S] [--device DEVICE] [--log on|off]\n");
    return 2;
  }
  static int qtArgc = 1;
  static char* qtArgv[] = {argv[0], nullptr};
  Application.Initialize(qtArgc, qtArgv);

  std::vector<std::string> boxes;
  SetErrorBoxPresenter([&boxes](const std::string&, const std::string& text) {
    boxes.push_back(text);
    std::printf("soak: box: %s\n", text.c_str());
  });
  long long cycles = 0;
  CycleTiming timing = SystemCycleTiming();
  timing.sleep = [&cycles](unsigned milliseconds) {
    ++cycles;
    SleepMilliseconds(milliseconds);
  };
  Application.CreateForm(Form1, PortNames{options.device, "sim:301"}, SensorPort::DeviceOpener{},
                         timing);
  TForm1* const form = Form1;
  form->show();
  Application.ProcessMessages();
  form->Button1->click();  // Calibrate
  form->Button3->click();  // Open COM1
  // A steady probe's every shown reading is judged against its temperature (ShownReadings.h).
  const SimulatedDeviceText device = ParseSimulatedDevice(options.device);
  const bool judged = device.kind == SimulatedDeviceText::Kind::kProbe && device.steady &&
                      !device.ntc && device.usb == SimulatedUsb::kNone;
  const double pass = UndisturbedPassMicroseconds(*form);
  ShownReadings readings(*form, device.temperature, WaitCanDoMicroseconds(pass));
  if (judged) {
    std::printf("soak: an undisturbed pass of the wait takes %.2f µs\n", pass);
    form->AddSink(std::make_unique<SinkOf>(readings));
  }
  if (options.log) {
    form->Button2->click();  // Log
  }

  const std::int64_t startNs = SteadyNanoseconds();
  std::vector<Sample> samples;
  const auto sample = [&] {
    Sample s;
    s.seconds = static_cast<double>(SteadyNanoseconds() - startNs) * 1e-9;
    s.residentKiB = ResidentKiB();
    s.heap = HeapInUse();
    s.descriptors = OpenDescriptorCount();
    s.cycles = cycles;
    s.lines = form->Memo1->document()->blockCount() - 1;
    s.temperature = form->LastTemp;
    samples.push_back(s);
    std::printf(
        "soak: %7.1f s  VmRSS %7lld KiB  heap %10lld B  fds %3d  cycles %7lld  lines %6d"
        "  T %.2f\n",
        s.seconds, s.residentKiB, s.heap, s.descriptors, s.cycles, s.lines, s.temperature);
    std::fflush(stdout);
  };
  std::printf("soak: %s for %.0f s, a sample every %.0f s, clock %.2f MHz\n",
              options.device.c_str(), options.seconds, options.sample, ClockMHz);
  if (const SimulatedDeviceText probe = ParseSimulatedDevice(options.device);
      probe.kind == SimulatedDeviceText::Kind::kProbe) {
    std::printf("soak: the simulated probe at %.1f °C charges in %.1f µs\n", probe.temperature,
                SimulatedChargeMicroseconds(probe.temperature));
  }
  sample();
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, sample);
  sampler.start(static_cast<int>(options.sample * 1000));
  QTimer::singleShot(static_cast<int>(options.seconds * 1000), form, [form] {
    form->Button7->click();  // Stop
  });
  form->Button7->click();  // Start: returns once Stop has been delivered
  sampler.stop();
  if (options.log) {
    form->Button2->click();  // the log's Stop
  }
  sample();
  const Sample last = samples.back();
  form->Button2->click();  // Log again, which clears the list ...
  form->Button2->click();  // ... and Stop
  const long long heapCleared = HeapInUse();

  const double warmUp = std::max(10.0, options.seconds / 10);
  const auto base = std::find_if(samples.begin(), samples.end(),
                                 [warmUp](const Sample& s) { return s.seconds >= warmUp; });
  bool passed =
      boxes.empty() && last.cycles > 0 && base != samples.end() && (last.lines > 0) == options.log;
  if (base != samples.end()) {
    const int lines = last.lines - base->lines;
    const long long cyclesRun = last.cycles - base->cycles;
    const long long heapGrowth = last.heap - base->heap;
    const long long residentGrowth = (last.residentKiB - base->residentKiB) * 1024;
    const long long allowance = lines * kBytesPerLogLine;
    int fdLow = base->descriptors;
    int fdHigh = base->descriptors;
    for (auto s = base; s != samples.end(); ++s) {
      fdLow = std::min(fdLow, s->descriptors);
      fdHigh = std::max(fdHigh, s->descriptors);
    }
    std::printf("soak: from %.0f s to %.0f s: %lld cycles (%.2f a second), %d log lines\n",
                base->seconds, last.seconds, cyclesRun,
                static_cast<double>(cyclesRun) / (last.seconds - base->seconds), lines);
    std::printf(
        "soak: heap %+lld B (%.0f B a line), VmRSS %+lld KiB, allowance for the lines "
        "%lld B; descriptors %d..%d (baseline %d)\n",
        heapGrowth, lines > 0 ? static_cast<double>(heapGrowth) / lines : 0.0,
        residentGrowth / 1024, allowance, fdLow, fdHigh, base->descriptors);
    const long long heapLeft = heapCleared - base->heap;
    std::printf(
        "soak: with the log cleared the heap is %+lld B from the baseline, which held %d lines "
        "(not judged: the document keeps its capacity)\n",
        heapLeft, base->lines);
    passed = passed && cyclesRun > 0 && fdLow == base->descriptors && fdHigh == base->descriptors &&
             heapGrowth <= allowance + kHeapSlack && residentGrowth <= allowance + kResidentSlack;
  }
  if (judged) {
    std::printf("soak: %s\n", readings.Summary().c_str());
    if (readings.Bad() > 0) {
      std::printf("soak: the first reading outside: %s\n", readings.FirstBad().c_str());
    }
    passed = passed && readings.Shown() > 0 && readings.Bad() == 0;
  }
  std::printf("soak: %s\n", passed ? "passed" : "FAILED");
  Application.Shutdown();
  return passed ? 0 : 1;
}
