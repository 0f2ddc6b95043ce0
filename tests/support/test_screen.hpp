#pragma once
// A screen of our own for running the service without a desktop: one 1280 x 720 display with a
// bar that moves for 1 s and then stands still for 2 s, over and over, and a pointer that stays
// in the middle. Usable from any thread.

#include <chrono>

#include "core/view/screen.hpp"

namespace quillmere::test {

class TestScreen final : public screen::ScreenSource {
 public:
  static constexpr screen::Rect kDisplay{0, 0, 1280, 720};
  static constexpr std::chrono::milliseconds kMovingFor{1000};
  static constexpr std::chrono::milliseconds kStillFor{2000};

  TestScreen();

  Result<screen::Cursor, screen::CaptureError> cursor() override;
  std::vector<screen::Rect> monitors() override;
  Result<screen::Pixels, screen::CaptureError> capture(screen::Rect rect) override;
  Result<screen::Pixels, screen::CaptureError> capture_scaled(screen::Rect rect, std::uint32_t width,
                                                              std::uint32_t height) override;
  Result<screen::Pixels, screen::CaptureError> capture_shot(screen::Rect rect, std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::optional<std::uint16_t> cursor_min,
                                                            std::uint8_t zoom) override;

 private:
  // The bar's left edge now, in points.
  std::int64_t bar_left() const;

  const std::chrono::steady_clock::time_point start_;
};

}  // namespace quillmere::test
