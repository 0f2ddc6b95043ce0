#include "app/desktop/capture_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace quillmere::capture_plan {

namespace {

struct Vertex {
  double x;
  double y;
};

// The arrow's outline in units of its size, tip first.
constexpr std::array<Vertex, 7> kArrow = {{
    {0, 0}, {0, 0.8}, {0.21, 0.62}, {0.36, 0.95}, {0.48, 0.9}, {0.33, 0.58}, {0.6, 0.58},
}};
constexpr double kArrowHeight = 0.95;
constexpr double kArrowWidth = 0.6;

void set_pixel(std::span<std::uint8_t> pixels, std::size_t at, std::uint8_t level) {
  pixels[at] = level;
  pixels[at + 1] = level;
  pixels[at + 2] = level;
  pixels[at + 3] = 255;
}

}  // namespace

std::vector<Part> display_parts(const std::vector<Rect>& displays, const Rect& region, double sx, double sy) {
  std::vector<Part> parts;
  const std::int64_t region_right = std::int64_t{region.x} + region.w;
  const std::int64_t region_bottom = std::int64_t{region.y} + region.h;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const Rect& d = displays[i];
    const std::int64_t left = std::max<std::int64_t>(d.x, region.x);
    const std::int64_t top = std::max<std::int64_t>(d.y, region.y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{d.x} + d.w, region_right);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{d.y} + d.h, region_bottom);
    if (left >= right || top >= bottom) continue;
    const Rect part{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
    parts.push_back({i, part, double(left - region.x) * sx, double(top - region.y) * sy, double(part.w) * sx,
                     double(part.h) * sy});
  }
  return parts;
}

bool inside_arrow(double x, double y, double size) {
  bool inside = false;
  for (std::size_t i = 0; i < kArrow.size(); ++i) {
    const Vertex a{kArrow[i].x * size, kArrow[i].y * size};
    const Vertex& next = kArrow[(i + 1) % kArrow.size()];
    const Vertex b{next.x * size, next.y * size};
    if ((a.y > y) == (b.y > y)) continue;  // horizontal edges and edges beside the ray's row
    const double crossing = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
    if (crossing < x) inside = !inside;
  }
  return inside;
}

void draw_arrow_bgra(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::int32_t x,
                     std::int32_t y, std::uint32_t size) {
  if (width == 0 || height == 0 || size == 0) return;
  if (pixels.size() < std::size_t{width} * height * 4) return;
  const double s = size;
  const auto rows = static_cast<std::int64_t>(std::ceil(kArrowHeight * s));
  const auto columns = static_cast<std::int64_t>(std::ceil(kArrowWidth * s));
  // Which pixel centres lie inside, for offsets -2..rows + 2 by -2..columns + 2, each tested once:
  // the drawn pixels (-1..rows + 1 by -1..columns + 1) and their neighbours.
  const std::int64_t grid_w = columns + 5;
  const std::int64_t grid_h = rows + 5;
  std::vector<bool> inside(std::size_t(grid_w * grid_h));
  for (std::int64_t i = 0; i < grid_h; ++i) {
    for (std::int64_t k = 0; k < grid_w; ++k) {
      inside[std::size_t(i * grid_w + k)] = inside_arrow(double(k - 2) + 0.5, double(i - 2) + 0.5, s);
    }
  }
  const auto in = [&](std::int64_t k, std::int64_t i) { return bool(inside[std::size_t((i + 2) * grid_w + k + 2)]); };
  for (std::int64_t i = -1; i <= rows + 1; ++i) {
    const std::int64_t py = std::int64_t{y} + i;
    if (py < 0 || py >= height) continue;
    for (std::int64_t k = -1; k <= columns + 1; ++k) {
      const std::int64_t px = std::int64_t{x} + k;
      if (px < 0 || px >= width) continue;
      const std::size_t at = (std::size_t(py) * width + std::size_t(px)) * 4;
      if (in(k, i)) {
        set_pixel(pixels, at, 0);
        continue;
      }
      const bool edge = in(k - 1, i - 1) || in(k, i - 1) || in(k + 1, i - 1) || in(k - 1, i) || in(k + 1, i) ||
                        in(k - 1, i + 1) || in(k, i + 1) || in(k + 1, i + 1);
      if (edge) set_pixel(pixels, at, 255);
    }
  }
}

}  // namespace quillmere::capture_plan
