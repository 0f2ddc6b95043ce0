#pragma once
// The desktop's screen source: the displays, the pointer, captures of any region of the desktop
// (across displays, scaled, with the pointer arrow drawn in) and what changed in a region, over
// the `display` layer.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/view/screen.hpp"
#include "platform/display.hpp"

namespace quillmere::desktop_screen {

// The arrow is this many points of screen tall at one pixel per point, at least.
inline constexpr std::uint64_t kArrowPoints = 22;
// Displays listed at most.
inline constexpr std::size_t kMaxDisplays = 16;
// The largest region or picture side a capture takes, in points or pixels.
inline constexpr std::uint32_t kMaxCaptureSide = 32'768;

// The arrow's size in output pixels for a picture of out_w x out_h made from a region
// `rect_w` points wide; cursor_min is the phone's least arrow size, zoom the view's
// magnification.
std::uint32_t arrow_size(std::uint32_t out_w, std::uint32_t out_h, std::uint32_t rect_w,
                         std::optional<std::uint16_t> cursor_min, std::uint8_t zoom);

// No state of its own; usable from any thread.
class DesktopScreen final : public screen::ScreenSource {
 public:
  explicit DesktopScreen(std::shared_ptr<display::Display> display);

  Result<screen::Cursor, screen::CaptureError> cursor() override;
  std::vector<screen::Rect> monitors() override;
  // The pointer and the monitors, asked of the display together.
  screen::Look look() override;
  Result<screen::Pixels, screen::CaptureError> capture(screen::Rect rect) override;
  Result<screen::Pixels, screen::CaptureError> capture_scaled(screen::Rect rect, std::uint32_t width,
                                                              std::uint32_t height) override;
  Result<screen::Pixels, screen::CaptureError> capture_shot(screen::Rect rect, std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::optional<std::uint16_t> cursor_min,
                                                            std::uint8_t zoom) override;
  Result<screen::Pixels, screen::CaptureError> recapture_shot(screen::Pixels spent, const screen::Look& look,
                                                              screen::Rect rect, std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::optional<std::uint16_t> cursor_min,
                                                              std::uint8_t zoom) override;
  // From the display layer's damage reports: a rect changed when a reported area meets it.
  std::unique_ptr<screen::ScreenChanges> watch_changes() override;

 private:
  // capture_scaled from these monitors, into the memory of `spent`.
  Result<screen::Pixels, screen::CaptureError> capture_into(screen::Pixels spent,
                                                            const std::vector<screen::Rect>& monitors,
                                                            screen::Rect rect, std::uint32_t width,
                                                            std::uint32_t height);

  std::shared_ptr<display::Display> display_;
};

}  // namespace quillmere::desktop_screen
