/*
 * Keeps the pointer on the displays and turns their bounds into whole numbers. A move is first
 * tested against the displays as they are, and only a target outside them all is clamped, to the
 * starting display if there is one. The functions share no state, so the caller passes the current
 * displays each time.
 */
#include "app/desktop/pointer_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quillmere::pointer_bounds {

namespace {

// The far edges are outside: x = 1920 belongs to the display that starts there, not to the one
// ending there.
bool holds(const Rect& d, Point p) {
  return p.x >= d.x && p.x < double(d.x) + d.w && p.y >= d.y && p.y < double(d.y) + d.h;
}

template <class T>
T saturated(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are tested before the cast, which is undefined for a double out of range.
  if (r <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

}  // namespace

Point clamp_point(const std::vector<Rect>& displays, Point p) {
  Point best = p;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const Rect& d : displays) {
    // The last column is x + w - 1, so 1920 wide ends at 1919; a width of 0 counts as 1, or the
    // upper bound would fall below the lower.
    const double cx = std::clamp(p.x, double(d.x), double(d.x) + std::max<std::uint32_t>(d.w, 1) - 1);
    const double cy = std::clamp(p.y, double(d.y), double(d.y) + std::max<std::uint32_t>(d.h, 1) - 1);
    const double distance = (cx - p.x) * (cx - p.x) + (cy - p.y) * (cy - p.y);
    if (distance == 0) return p;
    if (distance < best_distance) {
      best_distance = distance;
      best = {cx, cy};
    }
  }
  return best;
}

Point move_point(const std::vector<Rect>& displays, Point from, Point to) {
  if (displays.empty()) return to;
  if (std::any_of(displays.begin(), displays.end(), [&](const Rect& d) { return holds(d, to); })) return to;
  const auto home = std::find_if(displays.begin(), displays.end(), [&](const Rect& d) { return holds(d, from); });
  if (home != displays.end()) return clamp_point({*home}, to);
  return clamp_point(displays, to);
}

std::vector<Rect> rounded(const std::vector<events::Bounds>& bounds) {
  std::vector<Rect> out;
  out.reserve(bounds.size());
  for (const events::Bounds& b : bounds) {
    out.push_back({saturated<std::int32_t>(b.x), saturated<std::int32_t>(b.y), saturated<std::uint32_t>(b.w),
                   saturated<std::uint32_t>(b.h)});
  }
  return out;
}

}  // namespace quillmere::pointer_bounds
