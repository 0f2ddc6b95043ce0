#pragma once
// Pixel work of the desktop screen source: which share of a region each display covers, and
// the pointer arrow drawn into a BGRA picture.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/view/screen.hpp"

namespace quillmere::capture_plan {

using screen::Rect;

// One display's share of a region, and where it goes in the output picture (output pixels,
// top-left origin).
struct Part {
  std::size_t display = 0;  // index in the display list
  Rect rect;                // the intersection, in points
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// The displays, in list order, that overlap `region`, with their shares scaled by (sx, sy).
std::vector<Part> display_parts(const std::vector<Rect>& displays, const Rect& region, double sx, double sy);

// Whether (x, y) lies inside the arrow of size `size` whose tip is at the origin (x to the
// right, y down), by the even-odd rule.
bool inside_arrow(double x, double y, double size);

// Draws the arrow of size `size` with its tip at pixel (x, y): black inside, a one-pixel white
// edge, clipped to the picture. Draws nothing when a size is 0 or `pixels` is short.
void draw_arrow_bgra(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::int32_t x,
                     std::int32_t y, std::uint32_t size);

}  // namespace quillmere::capture_plan
