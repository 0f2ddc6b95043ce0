#include "app/desktop/desktop_screen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/desktop/capture_plan.hpp"
#include "app/desktop/pointer_bounds.hpp"

namespace quillmere::desktop_screen {

namespace {

using screen::CaptureError;
using screen::Pixels;
using screen::Rect;

CaptureError unavailable() { return {CaptureError::Unavailable{}}; }
CaptureError failed(std::string text) { return {CaptureError::Failed{std::move(text)}}; }

bool holds(const Rect& d, display::Point p) {
  return p.x >= d.x && p.x < double(d.x) + d.w && p.y >= d.y && p.y < double(d.y) + d.h;
}

bool meet(const display::Area& a, const Rect& r) {
  return std::int64_t{a.x} < std::int64_t{r.x} + r.w && std::int64_t{r.x} < std::int64_t{a.x} + a.w &&
         std::int64_t{a.y} < std::int64_t{r.y} + r.h && std::int64_t{r.y} < std::int64_t{a.y} + a.h;
}

class DamageChanges final : public screen::ScreenChanges {
 public:
  explicit DamageChanges(std::unique_ptr<display::DamageWatch> damage) : damage_(std::move(damage)) {}
  bool changed(Rect rect) override {
    const std::optional<std::vector<display::Area>> areas = damage_->take();
    if (!areas) return true;
    return std::any_of(areas->begin(), areas->end(), [&](const display::Area& a) { return meet(a, rect); });
  }

 private:
  std::unique_ptr<display::DamageWatch> damage_;
};

// floor(v), saturated into i32; not-a-number gives 0.
std::int32_t floor_i32(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (f >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f);
}

// The arrow drawn into a picture of `rect` scaled to width x height, its tip at the pointer `p`.
void draw_pointer(Pixels& pixels, display::Point p, const Rect& rect, std::uint32_t width, std::uint32_t height,
                  std::optional<std::uint16_t> cursor_min, std::uint8_t zoom) {
  const std::uint32_t size = arrow_size(width, height, rect.w, cursor_min, zoom);
  const std::int32_t tip_x = floor_i32((p.x - rect.x) * (double(width) / rect.w));
  const std::int32_t tip_y = floor_i32((p.y - rect.y) * (double(height) / rect.h));
  capture_plan::draw_arrow_bgra(pixels, width, height, tip_x, tip_y, size);
}

}  // namespace

std::uint32_t arrow_size(std::uint32_t out_w, std::uint32_t out_h, std::uint32_t rect_w,
                         std::optional<std::uint16_t> cursor_min, std::uint8_t zoom) {
  const std::uint64_t base = std::max<std::uint64_t>(1, std::uint64_t{out_w} * kArrowPoints / std::max<std::uint32_t>(rect_w, 1));
  const std::uint64_t side = std::max(out_w, out_h);
  std::uint64_t size = 0;
  if (!cursor_min) {
    size = std::max(base, side / 12);
  } else if (zoom <= 1) {
    size = std::max(base, std::min<std::uint64_t>(*cursor_min, side / 6));
  } else {
    const std::uint64_t z = zoom;
    const std::uint64_t m = std::max(base / z, std::min<std::uint64_t>(*cursor_min * z, side / 6));
    size = std::max<std::uint64_t>(1, (m * (15 * z + 85) + 50) / 100);
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

DesktopScreen::DesktopScreen(std::shared_ptr<display::Display> display) : display_(std::move(display)) {}

namespace {

std::vector<Rect> listed(std::vector<display::Bounds> bounds) {
  if (bounds.size() > kMaxDisplays) bounds.resize(kMaxDisplays);
  return pointer_bounds::rounded(bounds);
}

}  // namespace

std::vector<Rect> DesktopScreen::monitors() { return listed(display_->monitors()); }

Result<screen::Cursor, CaptureError> DesktopScreen::cursor() { return look().cursor; }

screen::Look DesktopScreen::look() {
  display::Glance glance = display_->glance();
  const display::Point p = glance.pointer;
  std::vector<Rect> displays = listed(std::move(glance.monitors));
  // A pointer between displays belongs to the display nearest to it, at its own position.
  const display::Point q = pointer_bounds::clamp_point(displays, p);
  const auto home = std::find_if(displays.begin(), displays.end(), [&](const Rect& d) { return holds(d, q); });
  if (home == displays.end()) return {Err(unavailable()), std::move(displays)};
  const screen::Cursor cursor{*home, floor_i32(p.x), floor_i32(p.y)};
  return {cursor, std::move(displays)};
}

Result<Pixels, CaptureError> DesktopScreen::capture(Rect rect) { return capture_scaled(rect, rect.w, rect.h); }

Result<Pixels, CaptureError> DesktopScreen::capture_scaled(Rect rect, std::uint32_t width, std::uint32_t height) {
  return capture_into({}, monitors(), rect, width, height);
}

Result<Pixels, CaptureError> DesktopScreen::capture_into(Pixels spent, const std::vector<Rect>& monitors, Rect rect,
                                                         std::uint32_t width, std::uint32_t height) {
  if (rect.w == 0 || rect.h == 0 || width == 0 || height == 0) return Err(failed("empty rect"));
  if (std::max({rect.w, rect.h, width, height}) > kMaxCaptureSide) return Err(failed("rect too large"));
  const std::vector<capture_plan::Part> parts = capture_plan::display_parts(monitors, rect, 1, 1);
  if (parts.empty()) return Err(unavailable());
  // Each display's share at one pixel per point, then the whole scaled once; what no display
  // covers stays zero. A region on one display is all copied: nothing to clear first.
  const std::size_t stride = std::size_t{rect.w} * 4;
  Pixels pixels = std::move(spent);
  const bool one_display = parts.size() == 1 && parts[0].rect == rect;
  if (one_display) {
    pixels.resize(stride * rect.h);
  } else {
    pixels.assign(stride * rect.h, 0);
  }
  std::optional<std::string> failure;
  bool drawn = false;
  for (const capture_plan::Part& part : parts) {
    const std::size_t offset = std::size_t(part.y) * stride + std::size_t(part.x) * 4;
    const display::Area area{part.rect.x, part.rect.y, part.rect.w, part.rect.h};
    auto copied = display_->copy(area, std::span(pixels).subspan(offset), stride);
    if (copied.ok()) {
      drawn = true;
    } else {
      failure = std::move(copied.error());
    }
  }
  if (!drawn) return Err(failed(failure.value_or("copy")));
  if (width == rect.w && height == rect.h) return pixels;
  return screen::shrink_bgra(pixels, rect.w, rect.h, width, height);
}

Result<Pixels, CaptureError> DesktopScreen::capture_shot(Rect rect, std::uint32_t width, std::uint32_t height,
                                                     std::optional<std::uint16_t> cursor_min, std::uint8_t zoom) {
  auto pixels = capture_into({}, monitors(), rect, width, height);
  if (!pixels.ok()) return pixels;
  draw_pointer(*pixels, display_->pointer(), rect, width, height, cursor_min, zoom);
  return pixels;
}

Result<Pixels, CaptureError> DesktopScreen::recapture_shot(Pixels spent, const screen::Look& look, Rect rect,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::optional<std::uint16_t> cursor_min, std::uint8_t zoom) {
  if (!look.cursor.ok()) return capture_shot(rect, width, height, cursor_min, zoom);
  auto pixels = capture_into(std::move(spent), look.monitors, rect, width, height);
  if (!pixels.ok()) return pixels;
  const display::Point at{double(look.cursor->x), double(look.cursor->y)};
  draw_pointer(*pixels, at, rect, width, height, cursor_min, zoom);
  return pixels;
}

std::unique_ptr<screen::ScreenChanges> DesktopScreen::watch_changes() {
  return std::make_unique<DamageChanges>(display_->watch_damage());
}

}  // namespace quillmere::desktop_screen
