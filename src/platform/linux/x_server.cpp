#include "platform/linux/x_server.hpp"

#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quillmere::x_server {

namespace {

int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

// When the server goes away Xlib ends the process in its I/O error handler and again in the
// connection's exit handler; with both returning, the connection stays dead and every later
// call on it gives up at once.
int ignore_io_error(::Display*) { return 0; }
void keep_running(::Display*, void*) {}

}  // namespace

Result<::Display*, std::string> open(std::string_view need) {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && std::strcmp(session, "wayland") == 0) {
    return Err("Wayland sessions are not supported: " + std::string(need));
  }
  static std::once_flag handler_installed;
  std::call_once(handler_installed, [] {
    XSetErrorHandler(ignore_x_error);
    XSetIOErrorHandler(ignore_io_error);
  });
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return Err(std::string("XOpenDisplay: no X server"));
  XSetIOErrorExitHandler(display, keep_running, nullptr);
  return display;
}

std::vector<geometry::Bounds> monitors(::Display* display) {
  std::vector<geometry::Bounds> out;
  int count = 0;
  XRRMonitorInfo* found = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (!found) return out;  // the server did not answer
  for (int i = 0; i < count; ++i) {
    out.push_back({double(found[i].x), double(found[i].y), double(found[i].width), double(found[i].height)});
  }
  XRRFreeMonitors(found);
  if (out.empty()) {
    const int screen = DefaultScreen(display);
    out.push_back({0, 0, double(DisplayWidth(display, screen)), double(DisplayHeight(display, screen))});
  }
  return out;
}

geometry::Point pointer(::Display* display) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask)) return {};
  return {double(x), double(y)};
}

}  // namespace quillmere::x_server
