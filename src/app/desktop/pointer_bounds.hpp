#pragma once
// Pointer geometry over the displays' rectangles: where a pointer that would leave every
// display is kept, and the displays' bounds rounded to whole points.

#include <vector>

#include "core/view/screen.hpp"
#include "platform/events.hpp"

namespace quillmere::pointer_bounds {

using screen::Rect;
using Point = events::Point;

// The point itself when it lies on a display (or there are none), else the nearest point of
// the nearest display (the earlier one on a tie).
Point clamp_point(const std::vector<Rect>& displays, Point p);

// Where a pointer at `from` moving to `to` ends: `to` when it lies on a display, else `to`
// kept inside the display that holds `from`, else clamped to the nearest display.
Point move_point(const std::vector<Rect>& displays, Point from, Point to);

// Display bounds rounded to whole points (halves away from zero); x and y saturate into i32
// (not-a-number gives 0), width and height into u32.
std::vector<Rect> rounded(const std::vector<events::Bounds>& bounds);

}  // namespace quillmere::pointer_bounds
