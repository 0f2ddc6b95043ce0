#include "core/view/h264.hpp"

#include <array>

namespace quillmere::h264 {

namespace {
constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};
constexpr std::size_t kSpareBytes = 16;  // room for a few more start codes than length fields
}  // namespace

std::optional<std::vector<std::uint8_t>> avcc_to_annexb(std::span<const std::uint8_t> data, std::size_t length_size) {
  if (length_size < 1 || length_size > 4) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + kSpareBytes);
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < length_size) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < length_size; ++i) length = (length << 8) | data[at + i];
    at += length_size;
    if (data.size() - at < length) return std::nullopt;
    out.insert(out.end(), kStartCode.begin(), kStartCode.end());
    out.insert(out.end(), data.begin() + at, data.begin() + at + length);
    at += length;
  }
  return out;
}

}  // namespace quillmere::h264
