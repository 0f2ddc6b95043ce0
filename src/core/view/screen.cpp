#include "core/view/screen.hpp"

#include <algorithm>
#include <limits>

#include "core/view/box_filter.hpp"

namespace quillmere::screen {

namespace {

class UnknownChanges final : public ScreenChanges {
 public:
  bool changed(Rect) override { return true; }
};

// A pointer offset inside a picture as the header carries it: -1 unless it is a non-negative
// value that fits 16 bits.
std::int16_t pointer_in_picture(std::int64_t offset) {
  if (offset < 0 || offset > std::numeric_limits<std::int16_t>::max()) return -1;
  return static_cast<std::int16_t>(offset);
}

std::int64_t right_of(const Rect& r) { return std::int64_t{r.x} + r.w; }
std::int64_t bottom_of(const Rect& r) { return std::int64_t{r.y} + r.h; }

// One side of a zoomed window: its length in points, at most the display's.
std::uint32_t window_side(std::uint32_t max_out, std::uint32_t z, std::uint32_t display_side) {
  if (max_out < z) return 1;
  return std::max<std::uint32_t>(1, std::min(max_out / z, display_side));
}

// The window's near edge: centred on the pointer, kept inside [low, high).
std::int64_t window_edge(std::int64_t pointer, std::uint32_t side, std::int64_t low, std::int64_t high) {
  const std::int64_t edge = pointer - side / 2;
  if (edge < low) return low;
  return std::min(edge, std::max(high - side, low));
}

Shot plan_zoomed(const Cursor& cursor, std::uint32_t max_width, std::uint32_t max_height, std::uint8_t zoom,
                 const std::vector<Rect>& monitors) {
  const std::uint32_t z = std::min(zoom, kMaxZoom);
  const Rect& d = cursor.display;
  const std::int64_t px = cursor.x;
  const std::int64_t py = cursor.y;
  std::int64_t left = d.x;
  std::int64_t top = d.y;
  std::int64_t right = right_of(d);
  std::int64_t bottom = bottom_of(d);
  for (const Rect& m : monitors) {
    if (m.y <= py && py < bottom_of(m)) {
      left = std::min<std::int64_t>(left, m.x);
      right = std::max(right, right_of(m));
    }
    if (m.x <= px && px < right_of(m)) {
      top = std::min<std::int64_t>(top, m.y);
      bottom = std::max(bottom, bottom_of(m));
    }
  }
  const std::uint32_t width = window_side(max_width, z, d.w);
  const std::uint32_t height = window_side(max_height, z, d.h);
  const std::int64_t x0 = window_edge(px, width, left, right);
  const std::int64_t y0 = window_edge(py, height, top, bottom);
  const auto scaled_pointer = [z](std::int64_t offset, std::uint32_t side) -> std::int16_t {
    if (offset < 0 || offset >= side) return -1;
    return pointer_in_picture(offset * z);
  };
  return Shot{Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), width, height}, width * z,
              height * z, scaled_pointer(px - x0, width), scaled_pointer(py - y0, height)};
}

// The previous whole-display region stays while it is still a display and the pointer is less
// than kDisplaySwitchPoints outside it.
bool keeps_hint(const Rect& hint, const Cursor& cursor, const std::vector<Rect>& monitors) {
  if (std::find(monitors.begin(), monitors.end(), hint) == monitors.end()) return false;
  const std::int64_t px = cursor.x;
  const std::int64_t py = cursor.y;
  const std::int64_t distance =
      std::max({hint.x - px, px - right_of(hint) + 1, hint.y - py, py - bottom_of(hint) + 1});
  return distance < kDisplaySwitchPoints;
}

Shot plan_whole(const Cursor& cursor, std::uint32_t max_width, std::uint32_t max_height,
                const std::vector<Rect>& monitors, std::optional<Rect> hint) {
  const Rect region = hint && keeps_hint(*hint, cursor, monitors) ? *hint : cursor.display;
  const std::uint64_t w = std::max<std::uint32_t>(region.w, 1);
  const std::uint64_t h = std::max<std::uint32_t>(region.h, 1);
  const std::uint64_t mw = std::max<std::uint32_t>(max_width, 1);
  const std::uint64_t mh = std::max<std::uint32_t>(max_height, 1);
  std::uint64_t out_w = mw;
  std::uint64_t out_h = h * mw / w;
  if (h * mw > w * mh) {
    out_w = w * mh / h;
    out_h = mh;
  }
  if (out_w > w || out_h > h) {  // never more than one pixel per point
    out_w = w;
    out_h = h;
  }
  out_w = std::max<std::uint64_t>(out_w, 1);
  out_h = std::max<std::uint64_t>(out_h, 1);
  const auto scaled_pointer = [](std::int64_t offset, std::uint32_t side, std::uint64_t out) -> std::int16_t {
    if (offset < 0 || offset >= side) return -1;
    return pointer_in_picture(static_cast<std::int64_t>(static_cast<std::uint64_t>(offset) * out / side));
  };
  return Shot{region, static_cast<std::uint32_t>(out_w), static_cast<std::uint32_t>(out_h),
              scaled_pointer(std::int64_t{cursor.x} - region.x, region.w, out_w),
              scaled_pointer(std::int64_t{cursor.y} - region.y, region.h, out_h)};
}

// A pointer coordinate carried into a side scaled from `from` (below 2 counts as 1) to `to` pixels.
std::int16_t limited_pointer(std::int16_t at, std::uint32_t from, std::uint32_t to) {
  if (at < 0) return at;
  const std::uint64_t scaled = std::uint64_t{static_cast<std::uint16_t>(at)} * to / std::max<std::uint32_t>(from, 1);
  return static_cast<std::int16_t>(std::min<std::uint64_t>(scaled, to - 1));
}

}  // namespace

Shot plan_shot_multi(const Cursor& cursor, std::uint32_t max_width, std::uint32_t max_height, std::uint8_t zoom,
                     const std::vector<Rect>& monitors, std::optional<Rect> hint) {
  if (zoom >= 1) return plan_zoomed(cursor, max_width, max_height, zoom, monitors);
  return plan_whole(cursor, max_width, max_height, monitors, hint);
}

Shot limit_shot(const Shot& shot, std::uint32_t limit) {
  limit = std::max<std::uint32_t>(limit, 1);
  const std::uint32_t longer = std::max(shot.width, shot.height);
  if (longer <= limit) return shot;
  const auto side = [&](std::uint32_t s) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(std::uint64_t{s} * limit / longer, 1));
  };
  Shot out = shot;
  out.width = side(shot.width);
  out.height = side(shot.height);
  out.cursor_x = limited_pointer(shot.cursor_x, shot.width, out.width);
  out.cursor_y = limited_pointer(shot.cursor_y, shot.height, out.height);
  return out;
}

Pixels shrink_bgra(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                   std::uint32_t th) {
  Pixels out;
  shrink_bgra(pixels, sw, sh, tw, th, out);
  return out;
}

Look ScreenSource::look() {
  auto at = cursor();
  return Look{std::move(at), monitors()};
}

Result<Pixels, CaptureError> ScreenSource::recapture_shot(Pixels, const Look&, Rect rect, std::uint32_t width,
                                                          std::uint32_t height, std::optional<std::uint16_t> cursor_min,
                                                          std::uint8_t zoom) {
  return capture_shot(rect, width, height, cursor_min, zoom);
}

void shrink_bgra(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                 std::uint32_t th, Pixels& out) {
  if (sw == 0 || sh == 0 || tw == 0 || th == 0 || (sw == tw && sh == th)) {
    out.assign(pixels.begin(), pixels.end());
    return;
  }
  box_filter::scale_bgra(pixels, sw, sh, tw, th, out);
}

std::unique_ptr<ScreenChanges> ScreenSource::watch_changes() { return std::make_unique<UnknownChanges>(); }

}  // namespace quillmere::screen
