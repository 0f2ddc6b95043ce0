#include "app/tray/qr_image.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/qr_reader.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::qr_image {
namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint32_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | b[at + 1] << 8; }

TEST(QrMatrix, SmallestVersionWithTheShortestSegments) {
  struct Case {
    std::string text;
    std::size_t side;
  };
  const Case cases[] = {
      {"1", 21},
      {std::string(34, '7'), 21},            // numeric: version 1-M holds 34 digits
      {std::string(35, '7'), 25},
      {"HTTPS://QUILLMERE.EXAMPLE/ABC", 25},  // alphanumeric, 29 characters: version 2
      {std::string(14, 'x'), 21},            // bytes: version 1-M holds 14
      {std::string(15, 'x'), 25},
  };
  for (const auto& c : cases) {
    const auto m = qr_matrix(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->side, c.side) << c.text;
    EXPECT_EQ(m->modules.size(), c.side * c.side);
    for (const auto module : m->modules) ASSERT_LE(module, kDark);
    EXPECT_EQ(m->modules[0], kDark) << "the finder pattern's corner";
  }
  EXPECT_FALSE(qr_matrix(std::string(3000, 'x')));  // past version 40-M
  EXPECT_TRUE(qr_matrix(std::string("a\0b", 3)));   // bytes with a NUL are still bytes
}

TEST(QrBmp, Version1AtScale6Border4) {
  const auto m = qr_matrix("1");
  ASSERT_TRUE(m);
  const auto bmp = qr_bmp(*m, 6, 4);
  ASSERT_EQ(bmp.size(), 91'230u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  const std::pair<std::size_t, std::uint32_t> fields32[] = {
      {2, 91'230}, {6, 0}, {10, 54}, {14, 40}, {18, 174}, {22, 174}, {30, 0},
      {34, 524 * 174}, {38, 2835}, {42, 2835}, {46, 0}, {50, 0}};
  for (const auto& [at, value] : fields32) EXPECT_EQ(u32_at(bmp, at), value) << "offset " << at;
  EXPECT_EQ(u16_at(bmp, 26), 1u);
  EXPECT_EQ(u16_at(bmp, 28), 24u);

  // Bottom-up rows: the file's last row is the picture's top row, white quiet zone.
  const std::size_t row = 524;
  const std::size_t top_row = 54 + 173 * row;
  for (std::size_t i = 0; i < 3 * 174; ++i) ASSERT_EQ(bmp[top_row + i], kWhite);
  for (std::size_t i = 3 * 174; i < row; ++i) EXPECT_EQ(bmp[top_row + i], 0) << "padding";
  // Picture row 24 (the first row of modules) from column 24: the corner module, 6 pixels black.
  const std::size_t module_row = 54 + (173 - 24) * row;
  for (std::size_t i = 3 * 24; i < 3 * 30; ++i) EXPECT_EQ(bmp[module_row + i], kBlack);
  EXPECT_EQ(bmp[module_row + 3 * 23], kWhite);
}

TEST(RenderGray, ModulesBecomeBlocksInsideTheQuietZone) {
  const Matrix m{2, {kDark, 0, 0, kDark}};
  const Gray g = render_gray(m, 2, 1);
  ASSERT_EQ(g.side, 8u);
  const std::string expected =
      "########"
      "########"
      "##..####"
      "##..####"
      "####..##"
      "####..##"
      "########"
      "########";
  std::string drawn;
  for (const auto p : g.pixels) drawn += p == kWhite ? '#' : (p == kBlack ? '.' : '?');
  EXPECT_EQ(drawn, expected);

  const auto one = qr_bmp(Matrix{1, {kDark}}, 1, 0);
  ASSERT_EQ(one.size(), 54u + 4);
  EXPECT_EQ(u32_at(one, 34), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(one.begin() + 54, one.end()), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(QrBmp, APairingLinkReadsBackWithZbarimg) {
  const std::string link =
      "quillmere://pair?h=192.168.1.20,10.0.0.5&p=47811&d=q6vN0mJfz3W8s1xYc2R5tU7iO9pA4sD6fG8hJ0kL1zX"
      "&s=AbCdEfGhIjKlMnOpQrStUv&n=%EC%A7%91%20PC";
  const auto m = qr_matrix(link);
  ASSERT_TRUE(m);
  test::TempDir dir("qr");
  const auto file = dir.path() / "pair.bmp";
  const auto bmp = qr_bmp(*m, 6, 4);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()),
                                              static_cast<std::streamsize>(bmp.size()));
  EXPECT_EQ(test::read_qr(file), link);
}

}  // namespace
}  // namespace quillmere::qr_image
