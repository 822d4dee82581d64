// Drives a real window on an X server the way a user would, for the smoke test and the
// benchmarks: finds a top-level window by its title, clicks at points of its client area
// (through the XTEST extension, so they arrive as real input) and asks it to close
// (WM_DELETE_WINDOW, as a window manager's close button does).
//
//   XDriver TITLE [click X Y | sleep MS | close]...
//
// Exits 0 when every step ran, 1 when the window did not appear within 10 s or a step failed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void SleepMs(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

bool HasTitle(Display* display, Window window, const char* title) {
  XTextProperty property{};
  if (XGetWMName(display, window, &property) == 0 || property.value == nullptr)
    return false;
  const bool match = std::strcmp(reinterpret_cast<const char*>(property.value), title) == 0;
  XFree(property.value);
  return match;
}

Window FindViewable(Display* display, const char* title) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0)
    return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable && HasTitle(display, children[i], title)) {
      found = children[i];
    }
  }
  if (children)
    XFree(children);
  return found;
}

void Click(Display* display, Window window, int x, int y) {
  int rootX = 0;
  int rootY = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
  XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

void Close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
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
    window = FindViewable(display, argv[1]);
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
      Click(display, window, std::atoi(argv[i + 1]), std::atoi(argv[i + 2]));
      i += 2;
    } else if (step == "sleep" && i + 1 < argc) {
      SleepMs(std::atol(argv[++i]));
    } else if (step == "close") {
      Close(display, window);
    } else {
      std::fprintf(stderr, "XDriver: bad step '%s'\n", step.c_str());
      return 1;
    }
  }
  XCloseDisplay(display);
  return 0;
}
