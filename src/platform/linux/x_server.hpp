#pragma once
// What the X11 layers share: a connection to the X server that DISPLAY names that outlives the
// server (X errors never end the process, a server that went away is reconnected to), and
// reading its monitors and pointer. Include our own headers before this one: Xlib defines
// macros (Status, Bool, None) that clash with names in them.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.hpp"
#include "base/result.hpp"

#include <X11/Xlib.h>

namespace quillmere::x_server {

// One connection to the X server that DISPLAY names, used through one `Use` at a time, opened
// again after its server went away. Each layer has a connection of its own.
//
// When the server goes away, Xlib runs its I/O error handlers in the thread whose call met the
// loss and, with thread support on (libX11 1.8 turns it on for every display), leaves that
// thread holding the display's lock: an Xlib call on that display from any other thread then
// waits for ever. So the loss is noted on the connection (the display's exit handler), the Use
// that met it makes no further call, and the display is closed as that Use ends, on the same
// thread (the one Xlib let go on). No other thread ever sees a display after its loss; the next
// Use opens a new one, or has none while no server answers.
class Connection {
 public:
  // Readies each display opened (extensions, what the owner reads from it once); an error text
  // makes the display unusable: it is closed again. Called under the connection's lock.
  using Prepare = std::function<Result<Unit, std::string>(::Display*)>;

  // `need` says what needs X11 ("input needs an X11 session"); nothing is opened yet.
  Connection(std::string need, Prepare prepare);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection's display for one series of calls, holding its lock. True while the display
  // is open and its server has not gone away: check before each call that can talk to the
  // server.
  class [[nodiscard]] Use {
   public:
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    explicit operator bool() const { return connection_.display_ && !connection_.lost_; }
    ::Display* operator*() const { return connection_.display_; }
    // XFlush and XSync, skipped once the server went away.
    void flush();
    void sync();

   private:
    friend class Connection;
    Use(Connection& connection, std::unique_lock<std::mutex> lock);
    Connection& connection_;
    std::unique_lock<std::mutex> lock_;
  };

  // Opens the display when none is open. Fails with a short text on a Wayland session or when
  // no server answers, or with the text `prepare` gave.
  Result<Unit, std::string> open();
  // The display, opened first when none is open (none while no server answers).
  Use use();
  // The display as it is, never opened (for what an owner undoes at its end).
  Use current();

 private:
  Result<Unit, std::string> open_locked();
  void close_locked();

  std::string need_;
  Prepare prepare_;
  std::mutex mutex_;
  ::Display* display_ = nullptr;
  bool lost_ = false;  // set by the display's exit handler, in the thread of the failing call
};

// The monitors of the default screen (XRandR), in the server's order; the whole screen when it
// reports none, nothing when it does not answer.
std::vector<geometry::Bounds> monitors(::Display* display);

// Where the pointer is on the default screen; (0, 0) when that cannot be read.
geometry::Point pointer(::Display* display);

// pointer() and monitors() together: both questions go out at once and are answered in one
// round trip.
struct PointerAndMonitors {
  geometry::Point pointer;
  std::vector<geometry::Bounds> monitors;
};
PointerAndMonitors pointer_and_monitors(::Display* display);

}  // namespace quillmere::x_server
