#pragma once
// What a user does to a window on an X server, and sees of it, for the smoke test's driver and
// the window benchmark: find a mapped top-level window by its title, click at a point of its
// client area through XTEST (so the click arrives as real input), take the pixels of a region of
// it (to tell that something was drawn there), find the process that owns it, and ask it to close
// with WM_DELETE_WINDOW, as a window manager's close button does. No window manager is assumed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace x11 {

inline bool HasTitle(Display* display, Window window, const char* title) {
  XTextProperty property{};
  if (XGetWMName(display, window, &property) == 0 || property.value == nullptr) {
    return false;
  }
  const bool match = std::strcmp(reinterpret_cast<const char*>(property.value), title) == 0;
  XFree(property.value);
  return match;
}

// The mapped top-level window titled `title`, or 0.
inline Window FindViewable(Display* display, const char* title) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) {
    return 0;
  }
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable && HasTitle(display, children[i], title)) {
      found = children[i];
    }
  }
  if (children) {
    XFree(children);
  }
  return found;
}

inline void Click(Display* display, Window window, int x, int y) {
  int rootX = 0;
  int rootY = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
  XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

// The pixels of the region (x, y, width, height) of `window`, clipped to the window, row by row;
// empty when the window is gone or not mapped.
inline std::vector<unsigned long> Snapshot(Display* display, Window window, int x, int y, int width,
                                           int height) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0 ||
      attributes.map_state != IsViewable) {
    return {};
  }
  const int left = std::max(x, 0);
  const int top = std::max(y, 0);
  const int right = std::min(x + width, attributes.width);
  const int bottom = std::min(y + height, attributes.height);
  if (right <= left || bottom <= top) {
    return {};
  }
  // A window unmapped between the two requests makes XGetImage fail with BadMatch; that must not
  // end the program through the default error handler.
  XSync(display, False);
  static bool failed = false;
  failed = false;
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    failed = true;
    return 0;
  });
  XImage* image = XGetImage(display, window, left, top, static_cast<unsigned>(right - left),
                            static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
  XSync(display, False);
  XSetErrorHandler(previous);
  std::vector<unsigned long> pixels;
  if (image == nullptr || failed) {
    if (image) {
      XDestroyImage(image);
    }
    return pixels;
  }
  pixels.reserve(static_cast<std::size_t>((right - left) * (bottom - top)));
  for (int row = 0; row < bottom - top; ++row) {
    for (int column = 0; column < right - left; ++column) {
      pixels.push_back(XGetPixel(image, column, row));
    }
  }
  XDestroyImage(image);
  return pixels;
}

// The process id the window's owner wrote in _NET_WM_PID (Qt does), or 0.
inline long OwnerProcess(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &left, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr) {
    pid = *reinterpret_cast<long*>(data);  // format 32 arrives as longs
  }
  if (data) {
    XFree(data);
  }
  return pid;
}

inline void SendClose(Display* display, Window window) {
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

}  // namespace x11
