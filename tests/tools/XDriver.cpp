// Drives a real window on an X server the way a user would, for the smoke test and the
// benchmarks: finds a top-level window by its title, clicks at points of its client area
// (through the XTEST extension, so they arrive as real input) and asks it to close
// (WM_DELETE_WINDOW, as a window manager's close button does).
//
//   XDriver TITLE [click X Y | sleep MS | close]...
//
// Exits 0 when every step ran, 1 when the window did not appear within 10 s or a step failed.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/tools/X11Input.h"

namespace {

void SleepMs(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: XDriver TITLE [click X Y | sleep MS | close]...\n");
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "XDriver: cannot open the display\n");
    return 1;
  }
  Window window = 0;
  for (int waited = 0; window == 0 && waited < 10000; waited += 20) {
    window = x11::FindViewable(display, argv[1]);
    if (window == 0)
      SleepMs(20);
  }
  if (window == 0) {
    std::fprintf(stderr, "XDriver: no window titled '%s' appeared\n", argv[1]);
    return 1;
  }
  SleepMs(200);  // let the window finish its first paint before input arrives
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "click" && i + 2 < argc) {
      x11::Click(display, window, std::atoi(argv[i + 1]), std::atoi(argv[i + 2]));
      i += 2;
    } else if (step == "sleep" && i + 1 < argc) {
      SleepMs(std::atol(argv[++i]));
    } else if (step == "close") {
      x11::SendClose(display, window);
    } else {
      std::fprintf(stderr, "XDriver: bad step '%s'\n", step.c_str());
      return 1;
    }
  }
  XCloseDisplay(display);
  return 0;
}
