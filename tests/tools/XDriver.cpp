// Drives a real window on an X server the way a user would, for the smoke test: finds a
// top-level window by its title, clicks at points of its client area (through the XTEST
// extension, so they arrive as real input), looks at what regions of it show, watches for other
// windows and for the processor time of the window's process, and asks it to close
// (WM_DELETE_WINDOW, as a window manager's close button does).
//
//   XDriver [--ui FILE] TITLE STEP...
//
// FILE is the window's stored layout (a Qt Designer .ui file); the steps that name a widget read
// its place there. The steps, run in order:
//
//   click X Y                 click at the point (X, Y) of the client area
//   click-widget NAME         click the middle of widget NAME
//   sleep MS                  wait MS milliseconds
//   snap REGION               keep the pixels REGION shows now
//   expect-changed REGION MS  REGION shows other pixels than at its snap within MS milliseconds
//   expect-unchanged REGION   REGION shows the pixels of its snap
//   expect-no-window TITLE MS no mapped top-level window titled TITLE (case counts) is there, nor
//                             appears within MS milliseconds (0: look once)
//   expect-busy MS MIN MAX    over the next MS milliseconds the main thread of the window's
//                             process (_NET_WM_PID) is busy, on a processor or waiting in a run
//                             queue for one, between MIN and MAX of the time (0 to 1): a loop
//                             that polls stays near 1 on a loaded machine too, a thread waiting
//                             for input near 0
//   close                     send WM_DELETE_WINDOW
//
// A REGION is NAME, the widget's stored rectangle, or NAME+, the same stretched to the right
// edge of the widget it sits in: the room that a label sizing itself to its caption grows into.
//
// Every step is read, and every widget looked up, before the display is opened. Exits 0 when
// every step ran and every expectation held, 1 when the arguments are wrong, the window did not
// appear within 10 s or a step failed (saying which on standard error).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/tools/ProcessTime.h"
#include "tests/tools/UiLayout.h"
#include "tests/tools/X11Input.h"

namespace {

constexpr char kUsage[] =
    "usage: XDriver [--ui FILE] TITLE [click X Y | click-widget NAME | sleep MS | snap REGION |\n"
    "               expect-changed REGION MS | expect-unchanged REGION |\n"
    "               expect-no-window TITLE MS | expect-busy MS MIN MAX | close]...\n"
    "       REGION: NAME (a widget of FILE) or NAME+ (stretched to its parent's right edge)\n";

using Clock = std::chrono::steady_clock;

void SleepMs(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

bool ReadLong(const std::string& text, long& value) {
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && value >= 0;
}

bool ReadDouble(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

struct Step {
  std::string kind;
  std::string text;  // the step as written, for messages
  std::string name;  // a region's or window's name
  ui::Rect rect;     // the point or region in the client area
  long ms = 0;
  double min = 0.0;
  double max = 0.0;
};

class Reader {
 public:
  Reader(int argc, char** argv, int first) : argc_(argc), argv_(argv), at_(first) {}

  bool Read(std::vector<Step>& steps, const ui::Layout* layout, std::string& error) {
    layout_ = layout;
    while (at_ < argc_) {
      Step step;
      step.kind = argv_[at_++];
      step.text = step.kind;
      if (!ReadStep(step, error)) {
        error = "step '" + step.text + "': " + error;
        return false;
      }
      steps.push_back(step);
    }
    return true;
  }

 private:
  bool Next(Step& step, std::string& word, std::string& error) {
    if (at_ >= argc_) {
      error = "too few arguments";
      return false;
    }
    word = argv_[at_++];
    step.text += " " + word;
    return true;
  }

  bool NextLong(Step& step, long& value, std::string& error) {
    std::string word;
    if (!Next(step, word, error)) {
      return false;
    }
    if (!ReadLong(word, value)) {
      error = "'" + word + "' is not a whole number of 0 or more";
      return false;
    }
    return true;
  }

  bool NextDouble(Step& step, double& value, std::string& error) {
    std::string word;
    if (!Next(step, word, error)) {
      return false;
    }
    if (!ReadDouble(word, value)) {
      error = "'" + word + "' is not a number";
      return false;
    }
    return true;
  }

  bool Lookup(const std::string& name, const ui::Widget*& widget, std::string& error) {
    if (layout_ == nullptr) {
      error = "a widget is named but no layout was given (--ui FILE)";
      return false;
    }
    widget = layout_->Find(name);
    if (widget == nullptr) {
      error = "the layout has no placed widget named '" + name + "'";
      return false;
    }
    return true;
  }

  bool NextRegion(Step& step, std::string& error) {
    if (!Next(step, step.name, error)) {
      return false;
    }
    const bool stretched = !step.name.empty() && step.name.back() == '+';
    const ui::Widget* widget = nullptr;
    if (!Lookup(stretched ? step.name.substr(0, step.name.size() - 1) : step.name, widget, error)) {
      return false;
    }
    step.rect = widget->client;
    if (stretched) {
      const ui::Widget* parent = layout_->Parent(*widget);
      if (parent == nullptr) {
        error = "'" + widget->name + "' is the window itself";
        return false;
      }
      step.rect.width = parent->client.x + parent->client.width - step.rect.x;
    }
    return true;
  }

  bool ReadStep(Step& step, std::string& error) {
    long x = 0;
    long y = 0;
    if (step.kind == "click") {
      if (!NextLong(step, x, error) || !NextLong(step, y, error)) {
        return false;
      }
      step.rect = {static_cast<int>(x), static_cast<int>(y), 1, 1};
      return true;
    }
    if (step.kind == "click-widget") {
      const ui::Widget* widget = nullptr;
      if (!Next(step, step.name, error) || !Lookup(step.name, widget, error)) {
        return false;
      }
      step.rect = {widget->client.CenterX(), widget->client.CenterY(), 1, 1};
      return true;
    }
    if (step.kind == "sleep") {
      return NextLong(step, step.ms, error);
    }
    if (step.kind == "snap" || step.kind == "expect-unchanged") {
      return NextRegion(step, error);
    }
    if (step.kind == "expect-changed") {
      return NextRegion(step, error) && NextLong(step, step.ms, error);
    }
    if (step.kind == "expect-no-window") {
      return Next(step, step.name, error) && NextLong(step, step.ms, error);
    }
    if (step.kind == "expect-busy") {
      if (!NextLong(step, step.ms, error) || !NextDouble(step, step.min, error) ||
          !NextDouble(step, step.max, error)) {
        return false;
      }
      if (step.ms == 0 || step.min > step.max) {
        error = "wants a time above 0 and MIN no greater than MAX";
        return false;
      }
      return true;
    }
    if (step.kind == "close") {
      return true;
    }
    error = "no such step";
    return false;
  }

  int argc_;
  char** argv_;
  int at_;
  const ui::Layout* layout_ = nullptr;
};

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Driver {
 public:
  Driver(Display* display, Window window) : display_(display), window_(window) {}

  // Runs one step; false, with the reason in `error`, when it failed.
  bool Run(const Step& step, std::string& error) {
    if (step.kind == "click" || step.kind == "click-widget") {
      x11::Click(display_, window_, step.rect.x, step.rect.y);
      return true;
    }
    if (step.kind == "sleep") {
      SleepMs(step.ms);
      return true;
    }
    if (step.kind == "snap") {
      snaps_[step.name] = Take(step);
      if (snaps_[step.name].empty()) {
        error = "cannot read the window's pixels (is it still mapped?)";
        return false;
      }
      return true;
    }
    if (step.kind == "expect-changed" || step.kind == "expect-unchanged") {
      const auto snap = snaps_.find(step.name);
      if (snap == snaps_.end()) {
        error = "'" + step.name + "' was not snapped before";
        return false;
      }
      const bool wantChange = step.kind == "expect-changed";
      const Clock::time_point start = Clock::now();
      for (;;) {
        const std::vector<unsigned long> now = Take(step);
        if (now.empty()) {
          error = "cannot read the window's pixels (is it still mapped?)";
          return false;
        }
        if (wantChange && now != snap->second) {
          return true;
        }
        if (!wantChange) {
          if (now == snap->second) {
            return true;
          }
          error = "the region shows other pixels than at its snap";
          return false;
        }
        if (MillisecondsSince(start) >= static_cast<double>(step.ms)) {
          error = "the region still shows what it showed at its snap after " +
                  std::to_string(step.ms) + " ms";
          return false;
        }
        SleepMs(20);
      }
    }
    if (step.kind == "expect-no-window") {
      const Clock::time_point start = Clock::now();
      for (;;) {
        if (x11::FindViewable(display_, step.name.c_str()) != 0) {
          error = "a window titled '" + step.name + "' is there";
          return false;
        }
        if (MillisecondsSince(start) >= static_cast<double>(step.ms)) {
          return true;
        }
        SleepMs(20);
      }
    }
    if (step.kind == "expect-busy") {
      return Busy(step, error);
    }
    if (step.kind == "close") {
      x11::SendClose(display_, window_);
      return true;
    }
    error = "no such step";
    return false;
  }

 private:
  std::vector<unsigned long> Take(const Step& step) const {
    return x11::Snapshot(display_, window_, step.rect.x, step.rect.y, step.rect.width,
                         step.rect.height);
  }

  bool Busy(const Step& step, std::string& error) const {
    const long owner = x11::OwnerProcess(display_, window_);
    if (owner <= 0) {
      error = "the window names no process (_NET_WM_PID)";
      return false;
    }
    const auto pid = static_cast<pid_t>(owner);
    double busyBefore = 0.0;
    double busyAfter = 0.0;
    double cpuBefore = 0.0;
    double cpuAfter = 0.0;
    const Clock::time_point start = Clock::now();
    if (!proc::BusySeconds(pid, busyBefore) || !proc::ProcessorSeconds(pid, cpuBefore)) {
      error = "cannot read the times of process " + std::to_string(owner);
      return false;
    }
    SleepMs(step.ms);
    if (!proc::BusySeconds(pid, busyAfter) || !proc::ProcessorSeconds(pid, cpuAfter)) {
      error = "process " + std::to_string(owner) + " is gone";
      return false;
    }
    const double seconds = MillisecondsSince(start) / 1e3;
    const double busy = (busyAfter - busyBefore) / seconds;
    const double cpu = (cpuAfter - cpuBefore) / seconds;
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "process %ld: main thread busy %.2f of %.0f ms (the process used %.2f of a "
                  "processor)",
                  owner, busy, seconds * 1e3, cpu);
    std::fprintf(stderr, "XDriver: %s\n", figures);
    if (busy < step.min || busy > step.max) {
      char range[64];
      std::snprintf(range, sizeof range, "%.2f, not between %.2f and %.2f", busy, step.min,
                    step.max);
      error = "the main thread was busy " + std::string(range) + " of the time";
      return false;
    }
    return true;
  }

  Display* display_;
  Window window_;
  std::map<std::string, std::vector<unsigned long>> snaps_;
};

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  ui::Layout layout;
  bool haveLayout = false;
  if (argc > 2 && std::string(argv[1]) == "--ui") {
    std::string error;
    if (!layout.Load(argv[2], error)) {
      std::fprintf(stderr, "XDriver: %s\n", error.c_str());
      return 1;
    }
    haveLayout = true;
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "%s", kUsage);
    return 1;
  }
  const char* const title = argv[first];
  std::vector<Step> steps;
  std::string error;
  if (!Reader(argc, argv, first + 1).Read(steps, haveLayout ? &layout : nullptr, error)) {
    std::fprintf(stderr, "XDriver: %s\n%s", error.c_str(), kUsage);
    return 1;
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "XDriver: cannot open the display\n");
    return 1;
  }
  Window window = 0;
  for (int waited = 0; window == 0 && waited < 10000; waited += 20) {
    window = x11::FindViewable(display, title);
    if (window == 0) {
      SleepMs(20);
    }
  }
  if (window == 0) {
    std::fprintf(stderr, "XDriver: no window titled '%s' appeared\n", title);
    XCloseDisplay(display);
    return 1;
  }
  SleepMs(200);  // let the window finish its first paint before input arrives
  Driver driver(display, window);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!driver.Run(steps[i], error)) {
      std::fprintf(stderr, "XDriver: step %zu '%s' failed: %s\n", i + 1, steps[i].text.c_str(),
                   error.c_str());
      XCloseDisplay(display);
      return 1;
    }
  }
  XCloseDisplay(display);
  return 0;
}
