// The real program from the outside, on an X server (run it under xvfb-run). Start-up: the time
// from the exec of the thermometer to its window being mapped, against the same for an empty Qt
// Widgets window built the same way, in alternating runs; the figure is the median of the pairs'
// ratios, so that a change of load between pairs cancels. The peak resident memory of each
// process comes from wait4. Close during a wait: the thermometer with a probe that never
// answers, Open COM1 and Start clicked through XTEST, then WM_DELETE_WINDOW sent as a window
// manager's close button does; the time until the process has exited, against the same close
// with the port open and no measurement running. Before each close during a wait the process's
// processor time is sampled: a busy wait uses nearly a whole processor, which shows that the
// clicks arrived and the loop is polling. The buttons are clicked in the middle of their places
// in the stored layout, window/temperature.ui (its path is built in).
//
//   window_bench [benchmark flags] VINTREL EMPTY_WINDOW
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/tools/ProcessTime.h"
#include "tests/tools/UiLayout.h"
#include "tests/tools/X11Input.h"
#include "testsupport/ChildProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kVintrelTitle[] = "Vintrel";
constexpr char kEmptyTitle[] = "Empty Window";
constexpr int kStartUpRuns = 15;
constexpr int kCloseRuns = 5;

Display* display = nullptr;
std::string vintrelPath;
std::string emptyPath;
ui::Rect openCom1Button;  // Button3 and Button7 of the stored layout, in the client area
ui::Rect startButton;

double Milliseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "window_bench: %s\n", why.c_str());
  std::exit(1);
}

// The program with the streams of this one; the exec moment is its StartedAt().
std::unique_ptr<ChildProcess> Launch(const std::vector<std::string>& args) {
  ChildOptions options;
  options.out = ChildOptions::Stream::kInherit;
  options.err = ChildOptions::Stream::kInherit;
  auto child = std::make_unique<ChildProcess>(
      args[0], std::vector<std::string>(args.begin() + 1, args.end()), options);
  if (!child->Started()) {
    Fail(child->StartError());
  }
  return child;
}

// Waits for a top-level window with `title` to be mapped; returns it and when it was seen.
Window WaitForWindow(const char* title, Clock::time_point& shown) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      if (event.type == MapNotify && x11::HasTitle(display, event.xmap.window, title)) {
        shown = Clock::now();
        return event.xmap.window;
      }
    }
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    if (poll(&connection, 1, 20) == 0) {
      if (const Window window = x11::FindViewable(display, title)) {
        shown = Clock::now();
        return window;
      }
    }
  }
  Fail(std::string("no window titled '") + title + "' appeared");
}

void DrainEvents() {
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event{};
    XNextEvent(display, &event);
  }
}

struct Exit {
  Clock::time_point at;
  long peakKb = 0;
};

Exit WaitForExit(ChildProcess& child) {
  if (!child.AwaitExit(std::chrono::seconds(10))) {
    child.Kill();
    Fail("the program did not exit within 10 s of its window closing");
  }
  return {child.EndedAt(), child.Usage().ru_maxrss};
}

double ProcessorSeconds(pid_t pid) {
  double seconds = 0.0;
  if (!proc::ProcessorSeconds(pid, seconds)) {
    Fail("cannot read the processor time of process " + std::to_string(pid));
  }
  return seconds;
}

struct StartUp {
  double ms;
  double peakMb;
};

StartUp StartOnce(const std::vector<std::string>& args, const char* title) {
  DrainEvents();
  const std::unique_ptr<ChildProcess> child = Launch(args);
  Clock::time_point shown;
  const Window window = WaitForWindow(title, shown);
  SleepMs(300);
  x11::SendClose(display, window);
  const Exit exit = WaitForExit(*child);
  return {Milliseconds(child->StartedAt(), shown), static_cast<double>(exit.peakKb) / 1024.0};
}

void BM_StartUp(benchmark::State& state) {
  const std::vector<std::string> vintrel{vintrelPath, "--com1", "sim", "--com2", "sim:30"};
  const std::vector<std::string> empty{emptyPath};
  for (auto _ : state) {
    StartOnce(empty, kEmptyTitle);
    StartOnce(vintrel, kVintrelTitle);
    std::vector<double> emptyMs, vintrelMs, emptyMb, vintrelMb, ratios;
    for (int run = 0; run < kStartUpRuns; ++run) {
      const StartUp e = StartOnce(empty, kEmptyTitle);
      const StartUp v = StartOnce(vintrel, kVintrelTitle);
      emptyMs.push_back(e.ms);
      vintrelMs.push_back(v.ms);
      emptyMb.push_back(e.peakMb);
      vintrelMb.push_back(v.peakMb);
      ratios.push_back(v.ms / e.ms);
      std::printf("start-up %2d: empty window %6.1f ms, vintrel %6.1f ms, %.2f x\n", run + 1, e.ms,
                  v.ms, v.ms / e.ms);
    }
    state.counters["vintrel_ms"] = bench::Median(vintrelMs);
    state.counters["empty_ms"] = bench::Median(emptyMs);
    state.counters["startup_ratio"] = bench::Median(ratios);
    state.counters["vintrel_peak_MB"] = bench::Median(vintrelMb);
    state.counters["empty_peak_MB"] = bench::Median(emptyMb);
  }
}
BENCHMARK(BM_StartUp)->Iterations(1)->Unit(benchmark::kSecond);

struct Closing {
  double ms;
  double busyShare;
};

// Opens COM1 and, when `measuring`, clicks Start; then closes the window.
Closing CloseOnce(bool measuring) {
  DrainEvents();
  const std::unique_ptr<ChildProcess> child =
      Launch({vintrelPath, "--com1", "sim:-100", "--com2", "sim:30"});
  Clock::time_point shown;
  const Window window = WaitForWindow(kVintrelTitle, shown);
  SleepMs(300);
  x11::Click(display, window, openCom1Button.CenterX(), openCom1Button.CenterY());
  SleepMs(150);
  if (measuring) {
    x11::Click(display, window, startButton.CenterX(), startButton.CenterY());
  }
  SleepMs(300);
  const double cpuBefore = ProcessorSeconds(child->Pid());
  const auto sampleStart = Clock::now();
  SleepMs(300);
  const double busy = (ProcessorSeconds(child->Pid()) - cpuBefore) /
                      (Milliseconds(sampleStart, Clock::now()) / 1e3);
  const auto closed = Clock::now();
  x11::SendClose(display, window);
  const Exit exit = WaitForExit(*child);
  return {Milliseconds(closed, exit.at), busy};
}

void BM_CloseDuringWait(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> waitingMs, idleMs, waitingBusy, idleBusy;
    for (int run = 0; run < kCloseRuns; ++run) {
      const Closing idle = CloseOnce(false);
      const Closing waiting = CloseOnce(true);
      idleMs.push_back(idle.ms);
      idleBusy.push_back(idle.busyShare);
      waitingMs.push_back(waiting.ms);
      waitingBusy.push_back(waiting.busyShare);
    }
    state.counters["waiting_median_ms"] = bench::Median(waitingMs);
    state.counters["waiting_max_ms"] = *std::max_element(waitingMs.begin(), waitingMs.end());
    state.counters["idle_median_ms"] = bench::Median(idleMs);
    state.counters["waiting_cpu_share_min"] =
        *std::min_element(waitingBusy.begin(), waitingBusy.end());
    state.counters["idle_cpu_share_max"] = *std::max_element(idleBusy.begin(), idleBusy.end());
  }
}
BENCHMARK(BM_CloseDuringWait)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_bench [benchmark flags] VINTREL EMPTY_WINDOW\n");
    return 2;
  }
  vintrelPath = argv[1];
  emptyPath = argv[2];
  ui::Layout layout;
  std::string error;
  if (!layout.Load(VINTREL_UI_PATH, error)) {
    Fail(error);
  }
  for (auto [name, rect] :
       {std::pair{"Button3", &openCom1Button}, std::pair{"Button7", &startButton}}) {
    const ui::Widget* widget = layout.Find(name);
    if (widget == nullptr) {
      Fail(std::string("the stored layout " VINTREL_UI_PATH " has no placed ") + name);
    }
    *rect = widget->client;
  }
  display = XOpenDisplay(nullptr);
  if (!display) {
    Fail("cannot open the display");
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  XCloseDisplay(display);
  return 0;
}
