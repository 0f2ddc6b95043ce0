// Display shares of a region and the pointer arrow.

#include "app/desktop/capture_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::capture_plan {
namespace {

TEST(DisplayParts, EachOverlappingDisplayInListOrderAtItsPlaceInThePicture) {
  const std::vector<Rect> displays = {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}, {1920, 56, 1280, 1024}};
  // A region across the border of the first and third display, at half size.
  const auto parts = display_parts(displays, {1800, 0, 400, 200}, 0.5, 0.5);
  ASSERT_EQ(parts.size(), 2U);
  EXPECT_EQ(parts[0].display, 0U);
  EXPECT_EQ(parts[0].rect, (Rect{1800, 0, 120, 200}));
  EXPECT_DOUBLE_EQ(parts[0].x, 0);
  EXPECT_DOUBLE_EQ(parts[0].w, 60);
  EXPECT_DOUBLE_EQ(parts[0].h, 100);
  EXPECT_EQ(parts[1].display, 2U);
  EXPECT_EQ(parts[1].rect, (Rect{1920, 56, 280, 144}));
  EXPECT_DOUBLE_EQ(parts[1].x, 60);
  EXPECT_DOUBLE_EQ(parts[1].y, 28);
  EXPECT_DOUBLE_EQ(parts[1].w, 140);
  EXPECT_DOUBLE_EQ(parts[1].h, 72);

  EXPECT_TRUE(display_parts(displays, {1920, 0, 100, 56}, 1, 1).empty()) << "the gap above the third display";
  EXPECT_TRUE(display_parts(displays, {0, 0, 0, 10}, 1, 1).empty()) << "an empty region";
  EXPECT_TRUE(display_parts({}, {0, 0, 10, 10}, 1, 1).empty());
}

// The picture as rows of '#' (black), 'o' (white) and '.' (untouched grey).
std::vector<std::string> rows_of(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height) {
  std::vector<std::string> rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::string row;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
      row += p[0] == 0 && p[3] == 255 ? '#' : p[0] == 255 && p[3] == 255 ? 'o' : '.';
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(Arrow, BlackInsideWithAWhiteEdgeClippedAtTheBorder) {
  constexpr std::uint32_t kSide = 24;
  std::vector<std::uint8_t> pixels(kSide * kSide * 4, 128);
  draw_arrow_bgra(pixels, kSide, kSide, 0, 0, 20);
  const auto rows = rows_of(pixels, kSide, kSide);
  // The tip's column and row are inside; the arrow is 12 x 19 pixels with its edge.
  EXPECT_EQ(rows[0].substr(0, 4), "#oo.");
  EXPECT_EQ(rows[10].substr(0, 14), "###########oo.");
  std::uint32_t black = 0, widest = 0, lowest = 0;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      if (rows[y][x] != '#') continue;
      ++black;
      widest = std::max(widest, x + 1);
      lowest = std::max(lowest, y + 1);
      // Every black pixel is walled off from the grey by white.
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = int(x) + dx, ny = int(y) + dy;
          if (nx >= 0 && ny >= 0) {
            EXPECT_NE(rows[ny][nx], '.') << x << "," << y;
          }
        }
      }
    }
  }
  EXPECT_EQ(widest, 12U);
  EXPECT_EQ(lowest, 19U);
  EXPECT_GT(black, 80U);

  // A tip left of and above the picture draws only the part that shows.
  std::vector<std::uint8_t> shifted(kSide * kSide * 4, 128);
  draw_arrow_bgra(shifted, kSide, kSide, -3, -5, 20);
  const auto moved = rows_of(shifted, kSide, kSide);
  for (std::uint32_t y = 0; y + 5 < kSide; ++y) EXPECT_EQ(moved[y].substr(0, 15), rows[y + 5].substr(3, 15)) << y;
  // A tip far outside draws nothing.
  std::vector<std::uint8_t> untouched(kSide * kSide * 4, 128);
  draw_arrow_bgra(untouched, kSide, kSide, 100, -100, 20);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(kSide * kSide * 4, 128));
}

TEST(Arrow, DrawsNothingForAZeroSizeOrAShortBuffer) {
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 128);
  draw_arrow_bgra(pixels, 16, 16, 2, 2, 0);
  draw_arrow_bgra(std::span(pixels).first(pixels.size() - 1), 16, 16, 2, 2, 10);
  draw_arrow_bgra(pixels, 0, 16, 2, 2, 10);
  EXPECT_EQ(pixels, std::vector<std::uint8_t>(16 * 16 * 4, 128));
}

TEST(Arrow, InsideFollowsTheOutline) {
  EXPECT_TRUE(inside_arrow(0.5, 0.5, 20));
  EXPECT_TRUE(inside_arrow(0.5, 15.5, 20));   // down the left edge
  EXPECT_FALSE(inside_arrow(0.5, 16.5, 20));  // below its end
  EXPECT_TRUE(inside_arrow(8, 16, 20));       // in the tail
  EXPECT_FALSE(inside_arrow(3, 16, 20));      // in the notch between tail and wing
  EXPECT_FALSE(inside_arrow(-0.5, 5, 20));
  EXPECT_TRUE(inside_arrow(11.5, 11.5, 20));   // the wing's far corner
  EXPECT_FALSE(inside_arrow(12.5, 11.5, 20));
}

}  // namespace
}  // namespace quillmere::capture_plan
