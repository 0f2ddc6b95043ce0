// The screen source over a real X server: a headless Xvfb with a known picture on its screen
// and two monitors side by side (1920x1080 at (0, 0), 1280x1024 at (1920, 56)), so the 56-point
// strip above the second monitor is on the screen but on no monitor.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "app/desktop/capture_plan.hpp"
#include "app/desktop/desktop_screen.hpp"
#include "support/x_desktop.hpp"

namespace quillmere::desktop_screen {
namespace {

using screen::CaptureError;
using screen::Pixels;
using screen::Rect;

constexpr Rect kLeft{0, 0, 1920, 1080};
constexpr Rect kRight{1920, 56, 1280, 1024};

// The picture on the screen, different at every nearby point.
std::uint32_t rgb_at(int x, int y) {
  return std::uint32_t(x % 251) << 16 | std::uint32_t(y % 241) << 8 | std::uint32_t((x + y) % 239);
}

// What a capture of `rect` must give: the picture where a monitor is, zero elsewhere.
Pixels expected(const Rect& rect, const std::vector<Rect>& monitors) {
  Pixels out(std::size_t{rect.w} * rect.h * 4, 0);
  for (std::uint32_t row = 0; row < rect.h; ++row) {
    for (std::uint32_t col = 0; col < rect.w; ++col) {
      const int x = rect.x + int(col), y = rect.y + int(row);
      const bool shown = std::any_of(monitors.begin(), monitors.end(), [&](const Rect& m) {
        return x >= m.x && x < m.x + int(m.w) && y >= m.y && y < m.y + int(m.h);
      });
      if (!shown) continue;
      const std::uint32_t rgb = rgb_at(x, y);
      std::uint8_t* p = &out[(std::size_t{row} * rect.w + col) * 4];
      p[0] = rgb & 0xff;
      p[1] = (rgb >> 8) & 0xff;
      p[2] = (rgb >> 16) & 0xff;
      p[3] = 255;
    }
  }
  return out;
}

class ScreenX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = test::Xvfb::start().release();
    if (xvfb_) test::paint_root(rgb_at);
  }
  static void TearDownTestSuite() { delete std::exchange(xvfb_, nullptr); }

  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr) << "Xvfb did not start";
    auto created = display::Display::create();
    ASSERT_TRUE(created.ok()) << created.error();
    source = std::make_unique<DesktopScreen>(*created);
  }

  static test::Xvfb* xvfb_;
  std::unique_ptr<DesktopScreen> source;
};

test::Xvfb* ScreenX11Test::xvfb_ = nullptr;

TEST_F(ScreenX11Test, CapturesArePixelExactAcrossMonitorsWithWhatNoMonitorShowsBlack) {
  ASSERT_EQ(source->monitors(), (std::vector<Rect>{kLeft, kRight}));
  const Rect cases[] = {
      {100, 50, 64, 32},       // inside one monitor
      {1900, 40, 40, 40},      // across the border, partly in the strip above the right monitor
      {-10, -20, 30, 40},      // partly off the screen
      {3180, 1070, 50, 50},    // past the screen's far corner
      kRight,                  // a whole monitor
  };
  for (const Rect& rect : cases) {
    const auto got = source->capture(rect);
    ASSERT_TRUE(got.ok()) << rect.x << "," << rect.y;
    EXPECT_TRUE(*got == expected(rect, {kLeft, kRight})) << rect.x << "," << rect.y << " " << rect.w << "x" << rect.h;
  }
  const auto off = source->capture({1920, 0, 100, 56});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), CaptureError{CaptureError::Unavailable{}});
}

TEST_F(ScreenX11Test, ScaledCapturesAverageThePicture) {
  const Rect rect{1800, 0, 240, 120};
  const auto full = source->capture(rect);
  const auto half = source->capture_scaled(rect, 120, 60);
  ASSERT_TRUE(full.ok() && half.ok());
  EXPECT_TRUE(*half == screen::shrink_bgra(*full, 240, 120, 120, 60));
}

TEST_F(ScreenX11Test, TheArrowIsDrawnAtThePointer) {
  test::warp_pointer(2000, 500);
  const auto cursor = source->cursor();
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(*cursor, (screen::Cursor{kRight, 2000, 500}));
  test::warp_pointer(2000, 10);  // in the strip: the nearest monitor, the pointer's own place
  ASSERT_TRUE(source->cursor().ok());
  EXPECT_EQ(*source->cursor(), (screen::Cursor{kRight, 2000, 10}));

  test::warp_pointer(1000, 600);
  const Rect rect{800, 400, 400, 400};
  const auto plain = source->capture_scaled(rect, 200, 200);
  const auto shot = source->capture_shot(rect, 200, 200, 30, 0);
  ASSERT_TRUE(plain.ok() && shot.ok());
  // Tip at (100, 100) of the picture, 30 pixels tall: black at the tip, white beside it, the
  // picture itself away from the arrow.
  const auto at = [&](const Pixels& p, int x, int y) { return &p[(std::size_t(y) * 200 + x) * 4]; };
  EXPECT_EQ(std::vector<std::uint8_t>(at(*shot, 100, 101), at(*shot, 100, 101) + 4), (std::vector<std::uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(at(*shot, 99, 101), at(*shot, 99, 101) + 4),
            (std::vector<std::uint8_t>{255, 255, 255, 255}));
  std::size_t changed = 0;
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 200; ++x) {
      const bool near = x >= 99 && x < 120 && y >= 99 && y < 131;
      const bool same = std::equal(at(*plain, x, y), at(*plain, x, y) + 4, at(*shot, x, y));
      if (!near) {
        EXPECT_TRUE(same) << x << "," << y;
      }
      changed += !same;
    }
  }
  EXPECT_GT(changed, 150U);
}

TEST_F(ScreenX11Test, CapturesFromManyThreadsAtOnceAllComeOutWhole) {
  const std::vector<Rect> rects = {{0, 0, 640, 360}, {1900, 40, 300, 200}, {2500, 500, 700, 580}, {-5, 1000, 80, 80}};
  std::vector<Pixels> want;
  for (const Rect& r : rects) want.push_back(expected(r, {kLeft, kRight}));
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (std::size_t t = 0; t < rects.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const auto got = source->capture(rects[t]);
        if (!got.ok() || *got != want[t]) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ScreenX11Test, WithOneMonitorTheWholeScreenIsShown) {
  xvfb_->set_monitors({});
  const std::vector<Rect> monitors = source->monitors();
  xvfb_->set_monitors({"1920/508x1080/286+0+0", "1280/338x1024/270+1920+56"});
  ASSERT_EQ(monitors, (std::vector<Rect>{{0, 0, 3200, 1080}}));
  xvfb_->set_monitors({"3200/846x1080/286+0+0"});
  const auto got = source->capture({1900, 0, 40, 80});
  xvfb_->set_monitors({"1920/508x1080/286+0+0", "1280/338x1024/270+1920+56"});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == expected({1900, 0, 40, 80}, {{0, 0, 3200, 1080}}));
}

// A sample's capture, from its look and in the memory of the last sample, is the capture.
TEST_F(ScreenX11Test, ACaptureInTheMemoryOfAnOldPictureIsTheSameAsAFreshOne) {
  test::warp_pointer(1000, 600);
  struct Case {
    Rect rect;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {{1900, 40, 40, 40}, 40, 40},    // partly on no monitor: black there, whatever the memory held
      {{1800, 0, 240, 120}, 120, 60},  // scaled
      {{900, 500, 200, 200}, 200, 200},  // with the arrow in it
  };
  for (const Case& c : cases) {
    const auto fresh = source->capture_shot(c.rect, c.width, c.height, std::nullopt, 0);
    ASSERT_TRUE(fresh.ok());
    for (const std::size_t spent_bytes : {std::size_t{0}, fresh->size(), fresh->size() / 2, fresh->size() * 3 + 1}) {
      const auto again =
          source->recapture_shot(Pixels(spent_bytes, 0xab), source->look(), c.rect, c.width, c.height, std::nullopt, 0);
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(*again == *fresh) << c.rect.x << "," << c.rect.y << " from " << spent_bytes << " bytes";
    }
  }
  // The display's copy of an area partly off the desktop clears what lies off it.
  auto display = display::Display::create();
  ASSERT_TRUE(display.ok()) << display.error();
  const Rect corner{3180, 1070, 50, 50};
  Pixels out(std::size_t{corner.w} * corner.h * 4, 0xab);
  ASSERT_TRUE((*display)->copy({corner.x, corner.y, corner.w, corner.h}, out, corner.w * 4).ok());
  EXPECT_TRUE(out == expected(corner, {{0, 0, 3200, 1080}}));
}

// The pointer and the monitors read together, as each is read alone: with two monitors, with
// none set (the whole screen), with one.
TEST_F(ScreenX11Test, ALookGivesThePointerAndTheMonitorsAsTheyAreReadApart) {
  const std::vector<std::vector<std::string>> layouts = {
      {}, {"3200/846x1080/286+0+0"}, {"1920/508x1080/286+0+0", "1280/338x1024/270+1920+56"}};
  test::warp_pointer(2000, 10);
  for (const auto& layout : layouts) {
    xvfb_->set_monitors(layout);
    const screen::Look look = source->look();
    const std::vector<Rect> monitors = source->monitors();
    const auto cursor = source->cursor();
    ASSERT_TRUE(look.cursor.ok() && cursor.ok()) << layout.size() << " monitors";
    EXPECT_EQ(*look.cursor, *cursor) << layout.size() << " monitors";
    EXPECT_EQ(look.monitors, monitors) << layout.size() << " monitors";
    EXPECT_EQ(look.cursor->x, 2000);
    EXPECT_EQ(look.cursor->y, 10);
  }
  ASSERT_EQ(source->look().monitors, (std::vector<Rect>{kLeft, kRight}));
}

// Each view watches the changes on its own: one view's look at them takes nothing from another's.
TEST_F(ScreenX11Test, EveryWatcherIsToldOfEachChangeAndAStillScreenAnswersNothing) {
  auto created = display::Display::create();
  ASSERT_TRUE(created.ok()) << created.error();
  const std::shared_ptr<display::Display> display = *created;
  const auto first = display->watch_damage();
  const auto second = display->watch_damage();
  using Areas = std::vector<std::array<std::int64_t, 4>>;
  // After an answer of the server, the changes drawn before it, as `watch` is told of them.
  const auto take = [&](display::DamageWatch& watch) -> std::optional<Areas> {
    (void)display->pointer();
    const auto areas = watch.take();
    if (!areas) return std::nullopt;
    Areas out;
    for (const display::Area& a : *areas) out.push_back({a.x, a.y, a.w, a.h});
    return out;
  };
  EXPECT_EQ(take(*first), std::nullopt) << "nothing is known at the first take";
  EXPECT_EQ(take(*second), std::nullopt);
  ASSERT_TRUE(take(*first));
  ASSERT_TRUE(take(*second));

  // Drawn over with what the screen shows, so the suite's picture stays.
  const auto redraw = [](int x, int y, unsigned w, unsigned h) {
    for (unsigned row = 0; row < h; ++row) {
      for (unsigned col = 0; col < w; ++col) {
        test::fill_root(x + int(col), y + int(row), 1, 1, rgb_at(x + int(col), y + int(row)));
      }
    }
  };
  EXPECT_EQ(take(*first), Areas{}) << "a still screen";
  redraw(10, 20, 2, 2);
  EXPECT_EQ(take(*first), (Areas{{10, 20, 2, 2}}));
  EXPECT_EQ(take(*first), Areas{}) << "a change is told once";
  redraw(2000, 300, 1, 1);
  EXPECT_EQ(take(*first), (Areas{{2000, 300, 1, 1}}));
  EXPECT_EQ(take(*second), (Areas{{10, 20, 2, 2}, {2000, 300, 1, 1}})) << "both changes, told to the other first";
  EXPECT_EQ(take(*second), Areas{});
  EXPECT_EQ(take(*first), Areas{});
}

TEST(ScreenX11Gone, AServerThatGoesAwayEndsCapturesOnEveryThreadAndTheNextOneOnItsDisplayIsCaptured) {
  auto xvfb = test::Xvfb::start_from(700);
  ASSERT_NE(xvfb, nullptr);
  const std::string name = xvfb->display();
  auto created = display::Display::create();
  ASSERT_TRUE(created.ok()) << created.error();
  std::shared_ptr<display::Display> display = *created;
  auto source = std::make_shared<DesktopScreen>(display);
  ASSERT_TRUE(source->capture({0, 0, 64, 64}).ok());
  xvfb.reset();
  // This thread's call meets the loss; the calls after it, from another thread, answer too.
  EXPECT_TRUE(source->monitors().empty());
  const bool answered = test::ends_on_another_thread([display, source] {
    const auto capture = source->capture({0, 0, 64, 64});
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error(), CaptureError{CaptureError::Unavailable{}});
    EXPECT_FALSE(source->cursor().ok());
    std::vector<std::uint8_t> out(64 * 64 * 4);
    EXPECT_FALSE(display->copy({0, 0, 64, 64}, out, 64 * 4).ok());
  });
  ASSERT_TRUE(answered) << "a capture after the loss waits for ever";

  xvfb = test::Xvfb::start(name);
  ASSERT_NE(xvfb, nullptr);
  test::paint_root(rgb_at);
  EXPECT_TRUE(test::ends_on_another_thread([source] {
    const auto capture = source->capture({100, 50, 64, 32});
    ASSERT_TRUE(capture.ok());
    EXPECT_TRUE(*capture == expected({100, 50, 64, 32}, {kLeft, kRight}));
  }));
}

// The pointer and the monitors are asked together outside Xlib's own calls: a loss met there
// ends the display all the same.
TEST(ScreenX11Gone, ALossMetByALookEndsItThereAndCallsFromOtherThreadsAnswer) {
  auto xvfb = test::Xvfb::start();
  ASSERT_NE(xvfb, nullptr);
  auto created = display::Display::create();
  ASSERT_TRUE(created.ok()) << created.error();
  auto source = std::make_shared<DesktopScreen>(*created);
  ASSERT_TRUE(source->look().cursor.ok());
  xvfb.reset();
  const screen::Look look = source->look();
  EXPECT_FALSE(look.cursor.ok());
  EXPECT_TRUE(look.monitors.empty());
  EXPECT_TRUE(test::ends_on_another_thread([source] {
    EXPECT_FALSE(source->look().cursor.ok());
    EXPECT_FALSE(source->capture({0, 0, 64, 64}).ok());
  })) << "a call after the loss waits for ever";
}

TEST(DisplayCreate, SaysWhyWithoutAnXServer) {
  struct Case {
    const char* display;
    const char* session;
    const char* want;
  };
  const Case cases[] = {
      {":0", "wayland", "Wayland sessions are not supported: screen capture needs an X11 session"},
      {":987", "x11", "XOpenDisplay: no X server"},
  };
  const std::string display_was = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  for (const Case& c : cases) {
    setenv("DISPLAY", c.display, 1);
    setenv("XDG_SESSION_TYPE", c.session, 1);
    const auto created = display::Display::create();
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), c.want);
  }
  unsetenv("XDG_SESSION_TYPE");
  if (display_was.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", display_was.c_str(), 1);
  }
}

}  // namespace
}  // namespace quillmere::desktop_screen
