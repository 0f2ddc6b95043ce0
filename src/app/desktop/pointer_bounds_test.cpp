#include "app/desktop/pointer_bounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere::pointer_bounds {
namespace {

// Two monitors side by side, the right one lower and smaller, as in the headless desktop.
const std::vector<Rect> kTwo = {{0, 0, 1920, 1080}, {1920, 56, 1280, 1024}};

TEST(PointerBounds, MovesStayOnTheDisplaysTheyStartFrom) {
  struct Case {
    Point from, to, want;
  };
  const std::vector<Case> cases = {
      {{100, 100}, {150, 90}, {150, 90}},        // on a display: unchanged
      {{1900, 500}, {1950, 500}, {1950, 500}},   // across to the other display
      {{100, 100}, {-50, -20}, {0, 0}},          // off the top-left corner
      {{1900, 10}, {1950, 10}, {1919, 10}},      // into the gap above the right display: stays left
      {{3000, 1000}, {3000, 1200}, {3000, 1079}},  // off the bottom of the right display
      {{1920, 30}, {5000, 5000}, {3199, 1079}},  // from the gap: nearest display
  };
  for (const Case& c : cases) {
    EXPECT_EQ(move_point(kTwo, c.from, c.to), c.want) << c.to.x << "," << c.to.y;
  }
  EXPECT_EQ(move_point({}, {1, 1}, {-7, 9}), (Point{-7, 9}));
}

TEST(PointerBounds, ClampPrefersTheEarlierDisplayOnATie) {
  const std::vector<Rect> apart = {{0, 0, 100, 100}, {200, 0, 100, 100}};
  EXPECT_EQ(clamp_point(apart, {149.5, 50}), (Point{99, 50}));
  EXPECT_EQ(clamp_point(apart, {50, 50}), (Point{50, 50}));
  EXPECT_EQ(clamp_point(apart, {250.5, 50}), (Point{250.5, 50}));
}

TEST(PointerBounds, BoundsRoundHalvesAwayFromZeroAndSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<events::Bounds> bounds = {{-0.5, 2.5, 1919.5, 1079.4}, {nan, 1e12, -3, 1e12}};
  const std::vector<Rect> want = {{-1, 3, 1920, 1079}, {0, std::numeric_limits<std::int32_t>::max(), 0, 4294967295u}};
  EXPECT_EQ(rounded(bounds), want);
}

}  // namespace
}  // namespace quillmere::pointer_bounds
