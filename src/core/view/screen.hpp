#pragma once
// The screen-capture interface the view task works against, and the plain types that cross it.
// Coordinates are in the global display space in points; sizes and pointer positions inside a
// picture are in output pixels. Pixels are BGRA, 4 bytes each, rows packed top to bottom.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quillmere::screen {

// Left, top, width, height.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The pointer position and the bounds of the display under it.
struct Cursor {
  Rect display;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// One planned capture: the source region, the output picture size and the pointer inside the
// picture (-1 when the pointer is outside it).
struct Shot {
  Rect rect;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int16_t cursor_x = -1;
  std::int16_t cursor_y = -1;
  friend bool operator==(const Shot&, const Shot&) = default;
};

// Why a capture gave no picture.
struct CaptureError {
  // Not possible now, for a reason that needs no log line: no capture permission, or the pointer
  // or the region lies on no display.
  struct Unavailable {
    friend bool operator==(Unavailable, Unavailable) = default;
  };
  // A capture step failed; the text names it ("empty rect", a failing platform call). Logged.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Unavailable, Failed> kind;
  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// BGRA pixels, width x height x 4 bytes.
using Pixels = std::vector<std::uint8_t>;

// The pointer with the display under it, and every display: what one sample plans its shot from.
struct Look {
  Result<Cursor, CaptureError> cursor;
  std::vector<Rect> monitors;
};

// Which parts of the screen changed between two looks, as far as the screen source can tell.
// One for each view; used by one thread at a time, from the blocking pool.
class ScreenChanges {
 public:
  virtual ~ScreenChanges() = default;
  // Whether `rect` may have changed since the last call: true at the first call and whenever the
  // source cannot tell. Each call begins the next period as it ends the last, so a change that
  // happens after a call has begun shows at the next call: a capture made after a call that
  // said true misses nothing. The pointer arrow drawn into captures is no change here.
  virtual bool changed(Rect rect) = 0;
};

// The screen of this computer. Called from the blocking pool, so usable from any thread. Held
// in shared ownership.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // The pointer position and the display under it.
  virtual Result<Cursor, CaptureError> cursor() = 0;
  // The bounds of the active displays (at most 16); empty when they cannot be read.
  virtual std::vector<Rect> monitors() = 0;
  // cursor() and monitors() together, read once each: the cursor's display is one of the
  // monitors given.
  virtual Look look();
  // The region at one pixel per point.
  virtual Result<Pixels, CaptureError> capture(Rect rect) = 0;
  // The region, which may span displays, scaled into width x height; parts outside every
  // display stay zero. A zero-sized region or output is Failed "empty rect".
  virtual Result<Pixels, CaptureError> capture_scaled(Rect rect, std::uint32_t width,
                                                      std::uint32_t height) = 0;
  // capture_scaled, then the pointer arrow drawn in at its current position; cursor_min (the
  // phone's least arrow size) and zoom (0..5) set the arrow's size.
  virtual Result<Pixels, CaptureError> capture_shot(Rect rect, std::uint32_t width,
                                                    std::uint32_t height,
                                                    std::optional<std::uint16_t> cursor_min,
                                                    std::uint8_t zoom) = 0;
  // capture_shot for a sample: the displays and the pointer as `look` (just taken) saw them,
  // and the picture made in the memory of `spent` (a picture no longer needed) where the source
  // can, so that a sample every tick asks nothing twice and takes no fresh memory.
  virtual Result<Pixels, CaptureError> recapture_shot(Pixels spent, const Look& look, Rect rect,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::optional<std::uint16_t> cursor_min,
                                                      std::uint8_t zoom);
  // A new watch of the screen's changes. This one cannot tell: it says every rect changed.
  virtual std::unique_ptr<ScreenChanges> watch_changes();
};

// The largest magnification of a zoomed view.
inline constexpr std::uint8_t kMaxZoom = 5;
// How far, in points, the pointer may leave the previously shown display before a whole-display
// view switches to the display under the pointer.
inline constexpr std::int64_t kDisplaySwitchPoints = 48;

// What to capture for a view of at most max_width x max_height pixels. Zoom 0: the display under
// the pointer (the previous region `hint` is kept while the pointer stays within 47 points of
// it), scaled down to fit and never enlarged. Zoom 1..5: a window around the pointer magnified
// that many times, never larger than the pointer's display; it may slide onto displays beside
// the pointer's row or column.
Shot plan_shot_multi(const Cursor& cursor, std::uint32_t max_width, std::uint32_t max_height,
                     std::uint8_t zoom, const std::vector<Rect>& monitors, std::optional<Rect> hint);

// The shot scaled so that its longer side is at most `limit` (0 counts as 1); the source region
// is unchanged.
Shot limit_shot(const Shot& shot, std::uint32_t limit);

// An area-averaging box filter from sw x sh to tw x th BGRA pixels (a larger target repeats
// source pixels). Any zero size, or equal sizes, give a copy. `pixels` holds at least
// sw x sh x 4 bytes.
Pixels shrink_bgra(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh,
                   std::uint32_t tw, std::uint32_t th);
// The same into `out`, resized to fit: a buffer kept from picture to picture takes no new memory.
void shrink_bgra(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                 std::uint32_t th, Pixels& out);

}  // namespace quillmere::screen
