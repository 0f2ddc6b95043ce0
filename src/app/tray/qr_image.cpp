#include "app/tray/qr_image.hpp"

#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <string>

namespace quillmere::qr_image {
namespace {

struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  put16(out, at, value & 0xFFFF);
  put16(out, at + 2, value >> 16);
}

}  // namespace

std::optional<Matrix> qr_matrix(std::string_view text) {
  std::unique_ptr<QRcode, FreeCode> code;
  if (text.find('\0') == std::string_view::npos) {
    // The string encoder splits the text into numeric, alphanumeric and byte segments.
    const std::string terminated(text);
    code.reset(QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                 0, QR_ECLEVEL_M));
  }
  if (!code) return std::nullopt;
  Matrix matrix;
  matrix.side = static_cast<std::size_t>(code->width);
  matrix.modules.resize(matrix.side * matrix.side);
  for (std::size_t i = 0; i < matrix.modules.size(); ++i) matrix.modules[i] = code->data[i] & 1;
  return matrix;
}

Gray render_gray(const Matrix& matrix, std::size_t scale, std::size_t border) {
  Gray gray;
  gray.side = scale * (matrix.side + 2 * border);
  gray.pixels.assign(gray.side * gray.side, kWhite);
  for (std::size_t i = 0; i < matrix.side; ++i) {
    for (std::size_t j = 0; j < matrix.side; ++j) {
      if (matrix.modules[i * matrix.side + j] != kDark) continue;
      const std::size_t top = scale * (border + i);
      const std::size_t left = scale * (border + j);
      for (std::size_t row = top; row < top + scale; ++row) {
        std::fill_n(gray.pixels.begin() + static_cast<std::ptrdiff_t>(row * gray.side + left), scale, kBlack);
      }
    }
  }
  return gray;
}

std::vector<std::uint8_t> qr_bmp(const Matrix& matrix, std::size_t scale, std::size_t border) {
  const Gray gray = render_gray(matrix, scale, border);
  const std::size_t side = gray.side;
  const std::size_t row_bytes = (3 * side + 3) / 4 * 4;
  const std::size_t image_bytes = row_bytes * side;
  std::vector<std::uint8_t> out(kBmpHeaderBytes + image_bytes, 0);
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, static_cast<std::uint32_t>(out.size()));
  put32(out, 10, kBmpHeaderBytes);
  put32(out, 14, 40);  // the information header
  put32(out, 18, static_cast<std::uint32_t>(side));
  put32(out, 22, static_cast<std::uint32_t>(side));  // positive: bottom-up rows
  put16(out, 26, 1);
  put16(out, 28, 24);
  put32(out, 34, static_cast<std::uint32_t>(image_bytes));
  put32(out, 38, kPixelsPerMetre);
  put32(out, 42, kPixelsPerMetre);
  for (std::size_t row = 0; row < side; ++row) {
    const std::size_t from = (side - 1 - row) * side;
    std::uint8_t* to = out.data() + kBmpHeaderBytes + row * row_bytes;
    for (std::size_t column = 0; column < side; ++column) std::fill_n(to + 3 * column, 3, gray.pixels[from + column]);
  }
  return out;
}

}  // namespace quillmere::qr_image
