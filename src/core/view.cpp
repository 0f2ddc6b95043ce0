/*
 * Builds view parameters with both sides forced into 1..kMaxViewSide and zoom capped, so a width
 * of 0 becomes 1; cursor_min and h264 pass unchanged.
 */
#include "core/view.hpp"

#include <algorithm>

namespace quillmere::view {

ViewParams ViewParams::clamped(std::uint32_t width, std::uint32_t height, std::uint8_t zoom,
                               std::optional<std::uint16_t> cursor_min, bool h264) {
  return {std::clamp<std::uint32_t>(width, 1, kMaxViewSide),
          std::clamp<std::uint32_t>(height, 1, kMaxViewSide), std::min(zoom, kMaxZoom), cursor_min, h264};
}

}  // namespace quillmere::view
