#include "platform/linux/x_server.hpp"

#include <X11/extensions/Xrandr.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quillmere::x_server {

namespace {

int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

// Xlib ends the process in its I/O error handler and again in the display's exit handler; ours
// return, and the exit handler notes the loss on the display's connection.
int ignore_io_error(::Display*) { return 0; }
void note_loss(::Display*, void* lost) { *static_cast<bool*>(lost) = true; }

}  // namespace

Connection::Connection(std::string need, Prepare prepare) : need_(std::move(need)), prepare_(std::move(prepare)) {}

Connection::~Connection() {
  std::lock_guard lock(mutex_);
  close_locked();
}

Result<Unit, std::string> Connection::open() {
  std::lock_guard lock(mutex_);
  return open_locked();
}

Connection::Use Connection::use() {
  std::unique_lock lock(mutex_);
  (void)open_locked();
  return Use(*this, std::move(lock));
}

Connection::Use Connection::current() { return Use(*this, std::unique_lock(mutex_)); }

Result<Unit, std::string> Connection::open_locked() {
  if (display_) return Unit{};
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && std::strcmp(session, "wayland") == 0) {
    return Err("Wayland sessions are not supported: " + need_);
  }
  static std::once_flag handler_installed;
  std::call_once(handler_installed, [] {
    XSetErrorHandler(ignore_x_error);
    XSetIOErrorHandler(ignore_io_error);
    // Xlib writes to its socket without MSG_NOSIGNAL: a write to a server that went away would
    // end the process with SIGPIPE before the I/O error handler hears of it.
    std::signal(SIGPIPE, SIG_IGN);
  });
  display_ = XOpenDisplay(nullptr);
  if (!display_) return Err(std::string("XOpenDisplay: no X server"));
  XSetIOErrorExitHandler(display_, note_loss, &lost_);
  Result<Unit, std::string> prepared = prepare_(display_);
  if (lost_) prepared = Err(std::string("the X server went away"));
  if (!prepared.ok()) close_locked();
  return prepared;
}

// On this thread: after a loss, the one whose call met it.
void Connection::close_locked() {
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
  lost_ = false;
}

Connection::Use::Use(Connection& connection, std::unique_lock<std::mutex> lock)
    : connection_(connection), lock_(std::move(lock)) {}

Connection::Use::~Use() {
  if (connection_.lost_) connection_.close_locked();
}

void Connection::Use::flush() {
  if (*this) XFlush(connection_.display_);
}

void Connection::Use::sync() {
  if (*this) XSync(connection_.display_, False);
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
