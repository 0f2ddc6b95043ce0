#include "platform/linux/x_server.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/randr.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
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

namespace {

// A screen that reports no monitor is shown whole.
void whole_screen_when_none(::Display* display, std::vector<geometry::Bounds>& monitors) {
  if (!monitors.empty()) return;
  const int screen = DefaultScreen(display);
  monitors.push_back({0, 0, double(DisplayWidth(display, screen)), double(DisplayHeight(display, screen))});
}

template <class T>
struct FreeWithFree {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeWithFree<T>>;

}  // namespace

std::vector<geometry::Bounds> monitors(::Display* display) {
  std::vector<geometry::Bounds> out;
  int count = 0;
  XRRMonitorInfo* found = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (!found) return out;  // the server did not answer
  for (int i = 0; i < count; ++i) {
    out.push_back({double(found[i].x), double(found[i].y), double(found[i].width), double(found[i].height)});
  }
  XRRFreeMonitors(found);
  whole_screen_when_none(display, out);
  return out;
}

// Through the display's XCB connection, which Xlib itself writes and reads through: requests
// sent there keep their place among Xlib's own.
PointerAndMonitors pointer_and_monitors(::Display* display) {
  xcb_connection_t* connection = XGetXCBConnection(display);
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(display));
  // A request of an extension the server lacks would end the connection: asked once, then kept
  // by XCB.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  const bool has_randr = randr && randr->present;
  const xcb_query_pointer_cookie_t pointer_asked = xcb_query_pointer(connection, root);
  xcb_randr_get_monitors_cookie_t monitors_asked{};
  if (has_randr) monitors_asked = xcb_randr_get_monitors(connection, root, 1);
  PointerAndMonitors out;
  xcb_generic_error_t* error = nullptr;
  const XcbReply<xcb_query_pointer_reply_t> at(xcb_query_pointer_reply(connection, pointer_asked, &error));
  std::free(error);
  if (at && at->same_screen) out.pointer = {double(at->root_x), double(at->root_y)};
  if (has_randr) {
    error = nullptr;
    const XcbReply<xcb_randr_get_monitors_reply_t> found(
        xcb_randr_get_monitors_reply(connection, monitors_asked, &error));
    std::free(error);
    if (found) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(found.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        out.monitors.push_back({double(it.data->x), double(it.data->y), double(it.data->width),
                                double(it.data->height)});
      }
      whole_screen_when_none(display, out.monitors);
    }
  }
  // A connection that broke under XCB: an Xlib call meets the loss too, so that the display's
  // exit handler notes it on this thread as for any other call.
  if (xcb_connection_has_error(connection)) XSync(display, False);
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
