#pragma once
// BGRA pictures for the H.264 tests and benchmarks (alpha 255).

#include <cstdint>
#include <vector>

namespace quillmere::test {

using Picture = std::vector<std::uint8_t>;

// A gradient in each channel that moves right with `step`.
Picture gradient(std::uint32_t width, std::uint32_t height, int step);
// Random bytes, alpha included.
Picture noise(std::uint32_t width, std::uint32_t height, unsigned seed);
// The gradient with fine detail on it (the low bits of noise), costly to compress like a busy window.
Picture detailed_gradient(std::uint32_t width, std::uint32_t height, int step);
// A document: lines of small dark glyphs in words on a light page, scrolled up by `scroll` rows.
Picture text_page(std::uint32_t width, std::uint32_t height, int scroll);

}  // namespace quillmere::test
