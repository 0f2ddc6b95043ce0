#pragma once
// The desktop's displays: their bounds, where the pointer is, copies of what they show, and
// which areas of them changed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/geometry.hpp"
#include "base/result.hpp"

namespace quillmere::display {

using geometry::Bounds;
using geometry::Point;

// A region of the desktop in whole points: left, top, width, height.
struct Area {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

// The areas of the desktop that changed, as the server that draws it reports them; one for each
// watcher, used by one thread at a time.
class DamageWatch {
 public:
  virtual ~DamageWatch() = default;
  // The areas drawn on since the last call, or none when that is not known: at the first call,
  // without a server that reports changes, after the server changed or failed to answer. Each call
  // begins the next period in the same step as it ends the last, so a change that happens after a
  // call has begun shows at the next call: a copy made after a call misses nothing. A call may
  // answer from the server's reports received so far, without asking it: a change it has not
  // reported yet shows at a later call, and any answer of the server (to `pointer()`, say) just
  // before the call brings every report of a change made before it.
  virtual std::optional<std::vector<Area>> take() = 0;
};

// Where the pointer is and the active displays' bounds, read together.
struct Glance {
  Point pointer;
  std::vector<Bounds> monitors;
};

// Shared by every session; calls may come from any thread.
class Display {
 public:
  virtual ~Display() = default;
  // The active displays' bounds, in the system's order; empty when they cannot be read.
  virtual std::vector<Bounds> monitors() = 0;
  // Where the pointer is; (0, 0) when that cannot be read.
  virtual Point pointer() = 0;
  // pointer() and monitors() at one moment, with one wait for the system where it allows.
  virtual Glance glance() { return {pointer(), monitors()}; }
  // Copies what the desktop shows in `area`, one pixel per point, as opaque BGRA into `out`:
  // the area's top-left pixel at out[0], rows `stride` bytes apart. Pixels of the area that lie
  // off the desktop are made zero. `out` must hold the whole area. Fails with the name of the
  // failing call.
  virtual Status<std::string> copy(Area area, std::span<std::uint8_t> out, std::size_t stride) = 0;
  // A new watcher of changes. Making it and ending it never wait for the server.
  virtual std::unique_ptr<DamageWatch> watch_damage() = 0;

  // The displays of the X server that DISPLAY names. Fails with a short text without an X
  // server (a Wayland session included).
  static Result<std::shared_ptr<Display>, std::string> create();
};

}  // namespace quillmere::display
