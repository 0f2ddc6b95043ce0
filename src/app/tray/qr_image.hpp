#pragma once
// The pairing link as a QR code: the module matrix (libqrencode, level M), the grey picture with
// its white quiet zone, and that picture as a 24-bit BMP file for the alert's image. No state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillmere::qr_image {

inline constexpr std::uint8_t kDark = 1;      // a dark module in the matrix
inline constexpr std::uint8_t kWhite = 255;   // grey values of the picture
inline constexpr std::uint8_t kBlack = 0;
inline constexpr std::size_t kBmpHeaderBytes = 54;
inline constexpr std::uint32_t kPixelsPerMetre = 2835;  // 72 dots per inch

// n x n modules, row by row from the top: 0 light, kDark dark.
struct Matrix {
  std::size_t side = 0;
  std::vector<std::uint8_t> modules;
};

// side x side grey values, row by row from the top.
struct Gray {
  std::size_t side = 0;
  std::vector<std::uint8_t> pixels;
};

// The smallest level-M code for these bytes, segments chosen for the shortest code; none when
// the bytes fit no version.
std::optional<Matrix> qr_matrix(std::string_view text);

// Each module a scale x scale block, inside a quiet zone of `border` modules.
Gray render_gray(const Matrix& matrix, std::size_t scale, std::size_t border);

// render_gray as an uncompressed bottom-up 24-bit BMP.
std::vector<std::uint8_t> qr_bmp(const Matrix& matrix, std::size_t scale, std::size_t border);

}  // namespace quillmere::qr_image
