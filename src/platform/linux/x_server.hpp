#pragma once
// What the X11 layers share: opening the X server that DISPLAY names, with an error handler
// that never ends the process, and reading its monitors and pointer. Include our own headers
// before this one: Xlib defines macros (Status, Bool, None) that clash with names in them.

#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.hpp"
#include "base/result.hpp"

#include <X11/Xlib.h>

namespace quillmere::x_server {

// A connection to the X server that DISPLAY names. Fails with a short text on a Wayland
// session (`need` says what needs X11, as in "input needs an X11 session") or without a server.
// X errors on any connection are ignored by the calls that meet them instead of ending the
// process, as Xlib's default handlers would; a connection whose server went away stays dead.
Result<::Display*, std::string> open(std::string_view need);

// The monitors of the default screen (XRandR), in the server's order; the whole screen when it
// reports none, nothing when it does not answer.
std::vector<geometry::Bounds> monitors(::Display* display);

// Where the pointer is on the default screen; (0, 0) when that cannot be read.
geometry::Point pointer(::Display* display);

}  // namespace quillmere::x_server
