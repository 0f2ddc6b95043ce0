#pragma once
// The area-averaging box filter that scales BGRA pictures for the view, vectorised.
//
// Target column x averages source columns [x0, x1): x0 = min(x * sw / tw, sw - 1) and
// x1 = (x + 1) * sw / tw, raised to x0 + 1 and lowered to sw; rows alike. Each channel of a
// target pixel is the sum over its box divided by the box's pixel count, truncated.

#include <cstdint>
#include <span>
#include <vector>

namespace quillmere::box_filter {

// Writes the sw x sh picture `pixels` (rows sw * 4 bytes apart, at least sw * sh * 4 bytes)
// scaled to tw x th into `out`, resized to tw * th * 4 bytes with rows packed. Every size is at
// least 1.
void scale_bgra(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                std::uint32_t th, std::vector<std::uint8_t>& out);

}  // namespace quillmere::box_filter
