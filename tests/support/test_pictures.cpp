#include "support/test_pictures.hpp"

#include <random>

namespace quillmere::test {

namespace {

std::uint8_t* pixel(Picture& picture, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  return &picture[(std::size_t{y} * width + x) * 4];
}

// A well-mixed 32-bit value for a position (a glyph's shape, a word's length).
std::uint32_t mix(std::uint32_t a, std::uint32_t b) {
  std::uint32_t h = a * 0x9E3779B1U ^ (b + 0x7F4A7C15U) * 0x85EBCA77U;
  h ^= h >> 15;
  h *= 0x2C1B3C6DU;
  return h ^ (h >> 13);
}

// Whether a glyph of strokes chosen by `shape` inks its point (dx, dy) of 5 x 10: stems on the
// left, middle or right, bars at the top, middle or bottom of the lower part, an ascender, a slant.
bool inked(std::uint32_t shape, std::uint32_t dx, std::uint32_t dy) {
  const bool tall = shape & 64;
  if (dy < 3 && !tall) return false;
  const bool stem = ((shape & 1) && dx == 0) || ((shape & 2) && dx == 4) || ((shape & 4) && dx == 2);
  const bool bar = dy >= 3 && (((shape & 8) && dy == 3) || ((shape & 16) && dy == 6) || ((shape & 32) && dy == 9));
  const bool slant = (shape & 128) && dy >= 3 && dx == (dy - 3) * 4 / 6;
  return stem || bar || slant || ((shape & 63) == 0 && dx == 0);
}

}  // namespace

Picture gradient(std::uint32_t width, std::uint32_t height, int step) {
  Picture picture(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = pixel(picture, width, x, y);
      p[0] = std::uint8_t((x + step) * 255 / (width + 40));
      p[1] = std::uint8_t(y * 255 / height);
      p[2] = std::uint8_t(255 - (x + y) * 255 / (width + height));
      p[3] = 255;
    }
  }
  return picture;
}

Picture noise(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  Picture picture(std::size_t{width} * height * 4);
  for (auto& b : picture) b = std::uint8_t(random());
  return picture;
}

Picture detailed_gradient(std::uint32_t width, std::uint32_t height, int step) {
  Picture picture = gradient(width, height, step);
  const Picture detail = noise(width, height, 1);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = std::uint8_t(picture[i] ^ (detail[i] & 0x30));
  return picture;
}

Picture text_page(std::uint32_t width, std::uint32_t height, int scroll) {
  constexpr std::uint32_t kLine = 18, kGlyphHeight = 10, kPitch = 7, kGlyphWidth = 5, kMargin = 24;
  Picture picture(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t row = y + std::uint32_t(scroll);
    const std::uint32_t line = row / kLine, dy = row % kLine;
    // Lines end at different places; every sixth line is a paragraph's gap.
    const std::uint32_t line_end = kMargin + (width - 2 * kMargin) * (60 + mix(line, 0) % 41) / 100;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t cell = x / kPitch, dx = x % kPitch;
      const bool ink = line % 6 != 5 && dy < kGlyphHeight && dx < kGlyphWidth && x >= kMargin && x < line_end &&
                       mix(line, cell / 4) % 7 != cell % 4 &&  // a space now and then between words
                       inked(mix(line, cell + 100'000), dx, dy);
      std::uint8_t* p = pixel(picture, width, x, y);
      p[0] = p[1] = p[2] = ink ? 30 : 250;
      p[3] = 255;
    }
  }
  return picture;
}

}  // namespace quillmere::test
