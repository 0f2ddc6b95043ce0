#pragma once
// Positions and bounds on the desktop, in global points as the system gives them: the origin
// at the top-left corner of the main display, y growing downwards.

namespace quillmere::geometry {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A display's bounds (not rounded).
struct Bounds {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

}  // namespace quillmere::geometry
