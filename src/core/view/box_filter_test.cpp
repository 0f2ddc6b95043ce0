/*
 * Compares scale_bgra with a slow reference that follows the filter's definition directly. One
 * test runs chosen size pairs on random and all-255 pictures, covering shrinking, enlarging and
 * boxes too big for 16-bit sums; the other builds pictures whose box sums sit at the points where
 * a wrong division would first show.
 */
#include "core/view/box_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quillmere::box_filter {
namespace {

using Pixels = std::vector<std::uint8_t>;

// The filter as it is defined, one channel of one pixel at a time.
Pixels reference(const Pixels& pixels, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th) {
  // Shrinking 5 to 2 gives [0, 2) and [2, 5). Enlarging 3 to 7 gives index 0 an end of 3 / 7 = 0,
  // which is raised to 1, so no span is empty and the division below never has a zero count.
  const auto span = [](std::uint64_t source, std::uint64_t target, std::uint64_t i) {
    const std::uint64_t first = std::min(i * source / target, source - 1);
    const std::uint64_t end = std::min(std::max((i + 1) * source / target, first + 1), source);
    return std::pair{first, end};
  };
  Pixels out;
  for (std::uint32_t y = 0; y < th; ++y) {
    const auto [y0, y1] = span(sh, th, y);
    for (std::uint32_t x = 0; x < tw; ++x) {
      const auto [x0, x1] = span(sw, tw, x);
      for (std::size_t c = 0; c < 4; ++c) {
        std::uint64_t sum = 0;
        for (std::uint64_t sy = y0; sy < y1; ++sy) {
          for (std::uint64_t sx = x0; sx < x1; ++sx) sum += pixels[(sy * sw + sx) * 4 + c];
        }
        out.push_back(static_cast<std::uint8_t>(sum / ((y1 - y0) * (x1 - x0))));
      }
    }
  }
  return out;
}

struct Case {
  std::uint32_t sw, sh, tw, th;
  const char* what;
};

TEST(BoxFilter, MatchesTheDefinitionOnRandomAndSaturatedPictures) {
  const Case cases[] = {
      {1920, 1080, 1280, 720, "the sharp limit: spans of 1 and 2"},
      {1279, 719, 640, 360, "odd sizes, about half"},
      {97, 61, 13, 7, "uneven boxes"},
      {7, 5, 3, 2, "rows of 28 bytes: a vector tail"},
      {5, 3, 2, 1, "rows of 20 bytes"},
      {3, 3, 7, 7, "upscaling repeats pixels"},
      {33, 17, 50, 40, "upscaling, uneven repeats"},
      {1, 1, 5, 3, "one pixel to many"},
      {5, 1, 1, 1, "a row to one pixel"},
      {1, 9, 1, 1, "a column to one pixel"},
      {100, 3, 31, 9, "narrower and taller at once"},
      {5, 7, 5, 3, "the width kept"},
      {256, 1, 1, 1, "the largest box of 16-bit sums, one row"},
      {16, 16, 1, 1, "the largest box of 16-bit sums, square"},
      {48, 40, 3, 5, "boxes of 16 x 8"},
      {135, 25, 10, 2, "boxes of 156 to 182 pixels: the largest shifts"},
      {190, 1, 1, 1, "a box of 190 pixels, which 16-bit multiplies cannot divide"},
      {4, 250, 1, 1, "a box of 4 x 250"},
      {257, 1, 1, 1, "one pixel past 16-bit sums"},
      {17, 257, 1, 1, "a box of 4369 pixels"},
      {600, 600, 2, 2, "boxes of 90000 pixels"},
  };
  // The fixed seed gives every run the same pictures.
  std::mt19937 random(20261231);
  for (const Case& c : cases) {
    Pixels noise(std::size_t{c.sw} * c.sh * 4);
    for (std::uint8_t& byte : noise) byte = static_cast<std::uint8_t>(random());
    // Every box then has its largest possible sum: 256 pixels of 255 make 65280, which still fits
    // 16 bits.
    const Pixels white(noise.size(), 255);
    const Pixels* const pictures[] = {&noise, &white};
    for (const Pixels* picture : pictures) {
      Pixels out{1, 2, 3};  // reused: resized and overwritten
      scale_bgra(*picture, c.sw, c.sh, c.tw, c.th, out);
      // Equality also checks the resize, as the reference holds exactly tw * th * 4 bytes.
      ASSERT_EQ(out, reference(*picture, c.sw, c.sh, c.tw, c.th))
          << c.sw << "x" << c.sh << " to " << c.tw << "x" << c.th << " (" << c.what << ")"
          << (picture == &white ? ", white" : ", noise");
    }
  }
}

// Division by the box's pixel count is where truncation goes wrong first: sums just below the
// next multiple of the count (q n + n - 1) and multiples themselves, for every box of 1..256
// pixels as an n x 1 span, one sum per row and channel.
TEST(BoxFilter, TruncatesEverySumNextToAMultipleOfTheBox) {
  for (std::uint32_t n = 1; n <= 256; ++n) {
    std::vector<std::uint32_t> sums;
    for (std::uint32_t q = 0; q < 255; ++q) {
      sums.push_back(q * n);
      sums.push_back(q * n + n - 1);
    }
    // The maximum, with every pixel at 255. It brings the list to 511 sums, so the 128 rows below
    // have 512 channels and the last one stays unused.
    sums.push_back(255 * n);
    const auto rows = static_cast<std::uint32_t>((sums.size() + 3) / 4);
    Pixels picture(std::size_t{n} * rows * 4, 0);
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const std::size_t row = i / 4, channel = i % 4;
      std::uint32_t left = sums[i];
      for (std::uint32_t x = 0; x < n && left > 0; ++x) {
        // The sum is filled in from the left, at most 255 a pixel: for n = 3, 509 becomes 255,
        // 254, 0, and the filter must return 169. No sum exceeds 255 n, so nothing is left over.
        const std::uint32_t part = std::min<std::uint32_t>(left, 255);
        picture[(row * n + x) * 4 + channel] = static_cast<std::uint8_t>(part);
        left -= part;
      }
    }
    Pixels out;
    // The height is kept, so each box is one row of n pixels and out[i] answers for sums[i].
    scale_bgra(picture, n, rows, 1, rows, out);
    for (std::size_t i = 0; i < sums.size(); ++i) ASSERT_EQ(out[i], sums[i] / n) << "sum " << sums[i] << " of " << n;
  }
}

}  // namespace
}  // namespace quillmere::box_filter
