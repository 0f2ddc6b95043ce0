#pragma once
// H.264 byte-stream helpers.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere::h264 {

// Length-prefixed NAL units (each behind a big-endian length of `length_size` bytes, 1..4) as an
// Annex B stream, each unit behind 00 00 00 01. None for a bad length size or a length that runs
// past the data.
std::optional<std::vector<std::uint8_t>> avcc_to_annexb(std::span<const std::uint8_t> data, std::size_t length_size);

}  // namespace quillmere::h264
