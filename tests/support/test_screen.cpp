/*
 * Draws a made-up display in memory, working out the picture from the time passed since
 * construction. Both `capture` and `capture_shot` go through `capture_scaled`, which builds one
 * row of pixels and copies it down the picture; `capture_shot` then puts the pointer on top. The
 * only state is the constant `start_`, so calls need no lock and no order.
 */
#include "support/test_screen.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quillmere::test {

namespace {

constexpr std::int64_t kBarWidth = 64;      // points
constexpr std::int64_t kPointerSide = 8;    // the pointer's square, in output pixels
// The fourth byte is 0xFF for what lies on the display and 0 for what lies off it.
constexpr std::array<std::uint8_t, 4> kBackground{0x40, 0x30, 0x20, 0xFF};
constexpr std::array<std::uint8_t, 4> kBar{0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::array<std::uint8_t, 4> kPointer{0x00, 0x00, 0x00, 0xFF};
constexpr std::array<std::uint8_t, 4> kOffScreen{0, 0, 0, 0};

void put(std::uint8_t* at, const std::array<std::uint8_t, 4>& colour) { std::memcpy(at, colour.data(), 4); }

}  // namespace

TestScreen::TestScreen() : start_(std::chrono::steady_clock::now()) {}

// The bar has 1280 - 64 = 1216 points to travel in the first second of each 3 s cycle: 500 ms in,
// it is at 500 * 1216 / 1000 = 608. For the other two seconds `min` holds it at 1216, then it
// jumps back to 0.
std::int64_t TestScreen::bar_left() const {
  using std::chrono::milliseconds;
  const auto cycle = kMovingFor + kStillFor;
  const auto in_cycle = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start_) % cycle;
  const auto moved = std::min(in_cycle, kMovingFor);
  return moved.count() * (kDisplay.w - kBarWidth) / kMovingFor.count();
}

Result<screen::Cursor, screen::CaptureError> TestScreen::cursor() {
  return screen::Cursor{kDisplay, kDisplay.x + static_cast<std::int32_t>(kDisplay.w / 2),
                        kDisplay.y + static_cast<std::int32_t>(kDisplay.h / 2)};
}

std::vector<screen::Rect> TestScreen::monitors() { return {kDisplay}; }

Result<screen::Pixels, screen::CaptureError> TestScreen::capture(screen::Rect rect) {
  return capture_scaled(rect, rect.w, rect.h);
}

Result<screen::Pixels, screen::CaptureError> TestScreen::capture_scaled(screen::Rect rect, std::uint32_t width,
                                                                        std::uint32_t height) {
  // Sizes of zero must stop here: `width` and `height` are divisors below, `rect.w` and `rect.h`
  // in `capture_shot`.
  if (rect.w == 0 || rect.h == 0 || width == 0 || height == 0) {
    return Err(screen::CaptureError{screen::CaptureError::Failed{"empty rect"}});
  }
  // Read once, so that all columns agree on the bar's place while the clock runs on.
  const std::int64_t bar = bar_left();
  // One row: each output column shows the point it samples.
  std::vector<std::uint8_t> row(std::size_t{width} * 4);
  for (std::uint32_t x = 0; x < width; ++x) {
    // With 1280 points shown in 640 columns, column 100 samples point 200.
    const std::int64_t point = rect.x + std::int64_t{x} * rect.w / width;
    const bool on_display = point >= kDisplay.x && point < kDisplay.x + std::int64_t{kDisplay.w};
    const bool on_bar = point >= bar && point < bar + kBarWidth;
    put(&row[std::size_t{x} * 4], !on_display ? kOffScreen : on_bar ? kBar : kBackground);
  }
  screen::Pixels out(row.size() * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::int64_t point = rect.y + std::int64_t{y} * rect.h / height;
    const bool on_display = point >= kDisplay.y && point < kDisplay.y + std::int64_t{kDisplay.h};
    std::uint8_t* to = out.data() + std::size_t{y} * row.size();
    if (on_display) std::memcpy(to, row.data(), row.size());  // rows off the display stay zero
  }
  return out;
}

Result<screen::Pixels, screen::CaptureError> TestScreen::capture_shot(screen::Rect rect, std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      std::optional<std::uint16_t>, std::uint8_t) {
  auto pixels = capture_scaled(rect, width, height);
  if (!pixels.ok()) return pixels;
  const auto pointer = *cursor();
  // The pointer's place is scaled but its square is not: at half size it starts at (320, 180) and
  // is still 8 pixels wide. The loop bounds clip it to the picture: for px = -5 columns 0 to 2 are
  // drawn, and for a pointer further out none.
  const std::int64_t px = (std::int64_t{pointer.x} - rect.x) * width / rect.w;
  const std::int64_t py = (std::int64_t{pointer.y} - rect.y) * height / rect.h;
  for (std::int64_t y = std::max<std::int64_t>(py, 0); y < std::min<std::int64_t>(py + kPointerSide, height); ++y) {
    for (std::int64_t x = std::max<std::int64_t>(px, 0); x < std::min<std::int64_t>(px + kPointerSide, width); ++x) {
      put(pixels->data() + (y * width + x) * 4, kPointer);
    }
  }
  return pixels;
}

}  // namespace quillmere::test
