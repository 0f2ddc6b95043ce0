#include "core/view/h264.hpp"

#include <gtest/gtest.h>

namespace quillmere::h264 {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AvccToAnnexb, LengthPrefixesBecomeStartCodes) {
  struct Case {
    Bytes data;
    std::size_t length_size;
    std::optional<Bytes> expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 2, 0xAA, 0xBB}, 4, Bytes{0, 0, 0, 1, 0xAA, 0xBB}},
      {{0, 0, 0, 3, 0xAA, 0xBB}, 4, std::nullopt},  // runs past the data
      {{0, 0, 0, 2, 0xAA, 0xBB}, 0, std::nullopt},
      {{0, 0, 0, 2, 0xAA, 0xBB}, 5, std::nullopt},
      {{}, 4, Bytes{}},
      {{2, 0xAA, 0xBB, 0, 1, 0xCC}, 1, Bytes{0, 0, 0, 1, 0xAA, 0xBB, 0, 0, 0, 1, 0, 0, 0, 1, 0xCC}},
      {{0, 1, 0xAA, 0}, 2, std::nullopt},  // a truncated second length field
      {{0, 0, 1, 0xDD}, 3, Bytes{0, 0, 0, 1, 0xDD}},
  };
  for (const Case& c : cases) EXPECT_EQ(avcc_to_annexb(c.data, c.length_size), c.expected);
}

}  // namespace
}  // namespace quillmere::h264
