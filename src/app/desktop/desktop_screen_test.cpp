// The screen source over a display layer of our own: errors, the pointer's display, the arrow's
// size and place. What a real X server gives back is checked in screen_x11_test.cpp.

#include "app/desktop/desktop_screen.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <set>

namespace quillmere::desktop_screen {
namespace {

using screen::CaptureError;
using screen::Rect;

constexpr std::uint8_t kGrey = 100;

// A desktop that is grey wherever it is asked, with copies that fail for the monitors listed and
// damage reports given in turn.
class FakeDisplay final : public display::Display {
 public:
  using Report = std::optional<std::vector<display::Area>>;
  std::vector<display::Bounds> bounds;
  display::Point at;
  std::set<std::size_t> failing;  // monitor indices whose copies fail
  std::deque<Report> reports;     // what the damage watches' takes give, in turn

  class Watch final : public display::DamageWatch {
   public:
    explicit Watch(FakeDisplay& display) : display_(display) {}
    Report take() override {
      Report next = display_.reports.front();
      display_.reports.pop_front();
      return next;
    }

   private:
    FakeDisplay& display_;
  };
  std::unique_ptr<display::DamageWatch> watch_damage() override { return std::make_unique<Watch>(*this); }

  std::vector<display::Bounds> monitors() override { return bounds; }
  display::Point pointer() override { return at; }
  Status<std::string> copy(display::Area area, std::span<std::uint8_t> out, std::size_t stride) override {
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      if (failing.count(i) && area.x >= bounds[i].x && area.x < bounds[i].x + bounds[i].w) {
        return Err(std::string("XShmGetImage"));
      }
    }
    for (std::uint32_t row = 0; row < area.h; ++row) std::memset(out.data() + row * stride, kGrey, area.w * 4);
    return Unit{};
  }
};

class DesktopScreenTest : public ::testing::Test {
 protected:
  DesktopScreenTest() : display(std::make_shared<FakeDisplay>()), source(display) {
    display->bounds = {{0, 0, 1920, 1080}, {1920, 56, 1280, 1024}};
  }
  std::shared_ptr<FakeDisplay> display;
  DesktopScreen source;
};

bool failed_with(const Result<screen::Pixels, CaptureError>& r, const std::string& text) {
  return !r.ok() && r.error() == CaptureError{CaptureError::Failed{text}};
}
bool unavailable(const Result<screen::Pixels, CaptureError>& r) {
  return !r.ok() && r.error() == CaptureError{CaptureError::Unavailable{}};
}

TEST_F(DesktopScreenTest, EmptyRegionsFailAndRegionsOffEveryDisplayAreUnavailable) {
  EXPECT_TRUE(failed_with(source.capture({0, 0, 0, 10}), "empty rect"));
  EXPECT_TRUE(failed_with(source.capture_scaled({0, 0, 10, 0}, 10, 10), "empty rect"));
  EXPECT_TRUE(failed_with(source.capture_scaled({0, 0, 10, 10}, 0, 10), "empty rect"));
  EXPECT_TRUE(failed_with(source.capture_shot({0, 0, 10, 10}, 10, 0, std::nullopt, 0), "empty rect"));
  EXPECT_TRUE(unavailable(source.capture({1920, 0, 100, 56}))) << "the gap above the second display";
  EXPECT_TRUE(unavailable(source.capture({-50, 0, 50, 50})));
  display->bounds.clear();
  EXPECT_TRUE(unavailable(source.capture({0, 0, 10, 10})));
}

TEST_F(DesktopScreenTest, ADisplayThatCannotBeCopiedIsLeftOutWhileAnotherWorks) {
  display->failing = {1};
  auto both = source.capture({1910, 56, 20, 1});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ((*both)[9 * 4], kGrey);
  EXPECT_EQ((*both)[10 * 4], 0) << "the failed display's share stays zero";
  EXPECT_TRUE(failed_with(source.capture({1920, 56, 20, 20}), "XShmGetImage"));
  display->failing = {0, 1};
  EXPECT_TRUE(failed_with(source.capture({1910, 56, 20, 1}), "XShmGetImage"));
}

TEST_F(DesktopScreenTest, AtMostSixteenDisplaysAreListedInTheSystemsOrder) {
  display->bounds.clear();
  for (int i = 0; i < 20; ++i) display->bounds.push_back({double(i) * 100, 0, 100, 100});
  const std::vector<Rect> listed = source.monitors();
  ASSERT_EQ(listed.size(), kMaxDisplays);
  EXPECT_EQ(listed.front(), (Rect{0, 0, 100, 100}));
  EXPECT_EQ(listed.back(), (Rect{1500, 0, 100, 100}));
}

TEST_F(DesktopScreenTest, RegionsAndPicturesTooLargeToHoldFail) {
  EXPECT_TRUE(failed_with(source.capture({0, 0, kMaxCaptureSide + 1, 1}), "rect too large"));
  EXPECT_TRUE(failed_with(source.capture_scaled({0, 0, 10, 10}, 1, kMaxCaptureSide + 1), "rect too large"));
}

TEST_F(DesktopScreenTest, TheCursorNamesTheDisplayUnderOrNearestThePointer) {
  struct Case {
    display::Point at;
    std::optional<screen::Cursor> want;
  };
  const Rect a{0, 0, 1920, 1080}, b{1920, 56, 1280, 1024};
  const Case cases[] = {
      {{100.7, 200.2}, screen::Cursor{a, 100, 200}},
      {{1920, 56}, screen::Cursor{b, 1920, 56}},
      {{2000, 10}, screen::Cursor{b, 2000, 10}},     // in the gap, nearer b: its own position
      {{1925, -80}, screen::Cursor{a, 1925, -80}},   // off both, nearer a
      {{-0.5, 5}, screen::Cursor{a, -1, 5}},
  };
  for (const Case& c : cases) {
    display->at = c.at;
    const auto got = source.cursor();
    ASSERT_TRUE(got.ok()) << c.at.x << "," << c.at.y;
    EXPECT_EQ(*got, *c.want) << c.at.x << "," << c.at.y;
  }
  display->bounds = {{-0.5, 0.5, 1919.5, 1080.4}};
  display->at = {1918.6, 0};
  const auto rounded = source.cursor();
  ASSERT_TRUE(rounded.ok());
  EXPECT_EQ(rounded->display, (Rect{-1, 1, 1920, 1080})) << "bounds rounded half away from zero";
  display->bounds.clear();
  EXPECT_FALSE(source.cursor().ok());
}

TEST_F(DesktopScreenTest, ARectChangedWhereAReportedAreaOverlapsItOrWhenNothingIsKnown) {
  const Rect rect{100, 50, 200, 100};
  struct Case {
    FakeDisplay::Report report;
    bool changed;
  };
  const Case cases[] = {
      {std::nullopt, true},                                   // not known
      {std::vector<display::Area>{}, false},                  // nothing drawn
      {std::vector<display::Area>{{299, 149, 1, 1}}, true},   // its last pixel
      {std::vector<display::Area>{{99, 49, 1, 1}}, false},    // the pixel before its first, diagonally
      {std::vector<display::Area>{{300, 50, 10, 100}}, false},  // touching its right edge
      {std::vector<display::Area>{{100, 150, 200, 5}}, false},  // touching its bottom edge
      {std::vector<display::Area>{{0, 0, 100, 1000}, {0, 0, 1000, 50}, {150, 60, 1, 1}}, true},  // the third
      {std::vector<display::Area>{{0, 0, 1000, 1000}}, true},  // all around it
  };
  for (const Case& c : cases) display->reports.push_back(c.report);
  const auto changes = source.watch_changes();
  for (const Case& c : cases) EXPECT_EQ(changes->changed(rect), c.changed) << &c - cases;
}

TEST(ArrowSize, FollowsTheScreenSizeThePhonesLeastSizeAndTheZoom) {
  struct Case {
    std::uint32_t out_w, out_h, rect_w;
    std::optional<std::uint16_t> cursor_min;
    std::uint8_t zoom;
    std::uint32_t want;
  };
  const Case cases[] = {
      {1280, 720, 2560, std::nullopt, 0, 106},  // base 11, side / 12 larger
      {1280, 720, 1280, std::nullopt, 0, 106},
      {200, 100, 100, std::nullopt, 0, 44},     // base 44 larger than side / 12
      {1280, 720, 1280, 40, 0, 40},
      {1280, 720, 1280, 400, 1, 213},           // the least size capped at side / 6
      {1280, 720, 1280, 5, 0, 22},              // never below 22 points
      {1000, 800, 500, 40, 2, 92},
      {1280, 720, 256, 30, 5, 240},             // c x z = 150 over base / z = 22, x 1.6
      {0, 0, 0, 10, 3, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arrow_size(c.out_w, c.out_h, c.rect_w, c.cursor_min, c.zoom), c.want)
        << c.out_w << "x" << c.out_h << " of " << c.rect_w << " zoom " << int(c.zoom);
  }
}

// The first black pixel in reading order: the arrow's tip.
std::optional<std::pair<std::uint32_t, std::uint32_t>> tip_of(const screen::Pixels& pixels, std::uint32_t width) {
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    if (pixels[i] == 0 && pixels[i + 3] == 255) return std::pair{std::uint32_t(i / 4 % width), std::uint32_t(i / 4 / width)};
  }
  return std::nullopt;
}

TEST_F(DesktopScreenTest, TheArrowTipSitsAtThePointerScaledIntoThePicture) {
  struct Case {
    display::Point at;
    Rect rect;
    std::uint32_t width, height;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> tip;
  };
  const Case cases[] = {
      {{500, 300}, {400, 200, 400, 200}, 400, 200, std::pair{100U, 100U}},
      {{500, 300}, {400, 200, 400, 200}, 200, 100, std::pair{50U, 50U}},
      {{501, 301}, {400, 200, 400, 200}, 200, 100, std::pair{50U, 50U}},   // floor of 50.5
      {{450, 220}, {400, 200, 100, 50}, 500, 250, std::pair{250U, 100U}},   // zoomed 5 times
      {{300, 300}, {400, 200, 400, 200}, 400, 200, std::nullopt},           // left of the region
  };
  for (const Case& c : cases) {
    display->at = c.at;
    const auto shot = source.capture_shot(c.rect, c.width, c.height, std::nullopt, 0);
    ASSERT_TRUE(shot.ok());
    ASSERT_EQ(shot->size(), std::size_t{c.width} * c.height * 4);
    const auto tip = tip_of(*shot, c.width);
    if (!c.tip) {
      EXPECT_FALSE(tip) << "an arrow outside draws nothing";
      continue;
    }
    EXPECT_EQ(tip, c.tip) << c.at.x << "," << c.at.y << " in " << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace quillmere::desktop_screen
