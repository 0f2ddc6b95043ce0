#include "core/view/screen.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace quillmere::screen {
namespace {

struct PlanCase {
  const char* name;
  Cursor cursor;
  std::uint32_t max_width;
  std::uint32_t max_height;
  std::uint8_t zoom;
  std::vector<Rect> monitors;
  std::optional<Rect> hint;
  Shot expected;
};

const Rect kMain{0, 0, 1440, 900};
const Rect kRight{1440, 0, 1920, 1080};

TEST(PlanShot, ZoomedWindowsAndWholeDisplays) {
  const PlanCase cases[] = {
      {"zoom 2 near the corner", {kMain, 10, 10}, 1280, 720, 2, {kMain}, {}, {{0, 0, 640, 360}, 1280, 720, 20, 20}},
      {"zoom 5 with a 3-pixel width gives one point, 5 pixels", {kMain, 700, 450}, 3, 720, 5, {kMain}, {},
       {{700, 378, 1, 144}, 5, 720, 0, 360}},
      {"zoom above 5 counts as 5", {kMain, 700, 450}, 3, 720, 9, {kMain}, {}, {{700, 378, 1, 144}, 5, 720, 0, 360}},
      {"zoomed window straddles two displays side by side", {kMain, 1435, 450}, 1280, 720, 2, {kMain, kRight}, {},
       {{1115, 270, 640, 360}, 1280, 720, 640, 360}},
      {"zoomed window stops at the edge without a neighbour", {kMain, 1435, 450}, 1280, 720, 2, {kMain}, {},
       {{800, 270, 640, 360}, 1280, 720, 1270, 360}},
      {"zoomed window never larger than the display", {Rect{0, 0, 100, 50}, 50, 25}, 1280, 1280, 1, {}, {},
       {{0, 0, 100, 50}, 100, 50, 50, 25}},
      {"whole display scaled to fit", {kMain, 5, 5}, 1280, 1280, 0, {kMain}, {}, {kMain, 1280, 800, 4, 4}},
      {"small display never enlarged", {Rect{0, 0, 200, 100}, 199, 99}, 1280, 1280, 0, {}, {},
       {{0, 0, 200, 100}, 200, 100, 199, 99}},
      {"height-bound picture", {kMain, 1439, 899}, 1280, 400, 0, {kMain}, {}, {kMain, 640, 400, 639, 399}},
      {"width and height of 0 count as 1", {kMain, 0, 0}, 0, 0, 0, {kMain}, {}, {kMain, 1, 1, 0, 0}},
      {"pointer 47 points onto the neighbour keeps the hint", {kRight, 1440 + 46, 10}, 1280, 1280, 0,
       {kMain, kRight}, kMain, {kMain, 1280, 800, -1, 8}},
      {"48 points switches", {kRight, 1440 + 47, 10}, 1280, 1280, 0, {kMain, kRight}, kMain,
       {kRight, 1280, 720, 31, 6}},
      {"a hint that is no longer a display is dropped", {kRight, 1441, 10}, 1280, 1280, 0, {kRight}, kMain,
       {kRight, 1280, 720, 0, 6}},
  };
  for (const PlanCase& c : cases) {
    EXPECT_EQ(plan_shot_multi(c.cursor, c.max_width, c.max_height, c.zoom, c.monitors, c.hint), c.expected)
        << c.name;
  }
}

TEST(LimitShot, ScalesTheLongerSideAndTheCursor) {
  const Shot shot{{0, 0, 1440, 900}, 1280, 800, 1279, 799};
  EXPECT_EQ(limit_shot(shot, 640), (Shot{{0, 0, 1440, 900}, 640, 400, 639, 399}));
  EXPECT_EQ(limit_shot(shot, 1280), shot);
  EXPECT_EQ(limit_shot(shot, 0), (Shot{{0, 0, 1440, 900}, 1, 1, 0, 0}));
  const Shot outside{{0, 0, 1440, 900}, 1280, 800, -1, 400};
  EXPECT_EQ(limit_shot(outside, 640), (Shot{{0, 0, 1440, 900}, 640, 400, -1, 200}));
  const Shot thin{{0, 0, 1, 900}, 1, 900, 0, 899};
  EXPECT_EQ(limit_shot(thin, 300), (Shot{{0, 0, 1, 900}, 1, 300, 0, 299}));
}

TEST(ShrinkBgra, AveragesBoxesChannelByChannel) {
  // Two neighbours per output pixel; means truncate.
  const Pixels four{0, 10, 255, 1, 3, 11, 254, 2, 100, 0, 0, 0, 201, 1, 1, 255};
  EXPECT_EQ(shrink_bgra(four, 4, 1, 2, 1), (Pixels{1, 10, 254, 1, 150, 0, 0, 127}));

  // A 3 x 2 picture to 2 x 1: uneven column spans (columns 0 and 1..2).
  const Pixels six{10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0, 50, 0, 0, 0, 61, 0, 0, 0};
  EXPECT_EQ(shrink_bgra(six, 3, 2, 2, 1), (Pixels{25, 0, 0, 0, 40, 0, 0, 0}));

  // A larger target repeats source pixels; equal or zero sizes copy.
  const Pixels one{1, 2, 3, 4};
  EXPECT_EQ(shrink_bgra(one, 1, 1, 2, 2), (Pixels{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
  EXPECT_EQ(shrink_bgra(four, 4, 1, 4, 1), four);
  EXPECT_EQ(shrink_bgra(four, 4, 1, 0, 1), four);
}

// A buffer kept from picture to picture: each result is the fresh one, whatever size or
// content the buffer had (larger, smaller, the copy of an equal size).
TEST(ShrinkBgra, ReusedBufferHoldsExactlyEachNewPicture) {
  Pixels big(40 * 30 * 4);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const Pixels four{0, 10, 255, 1, 3, 11, 254, 2, 100, 0, 0, 0, 201, 1, 1, 255};
  Pixels out;
  shrink_bgra(big, 40, 30, 25, 20, out);
  EXPECT_EQ(out, shrink_bgra(big, 40, 30, 25, 20));
  shrink_bgra(four, 4, 1, 2, 1, out);
  EXPECT_EQ(out, (Pixels{1, 10, 254, 1, 150, 0, 0, 127}));
  shrink_bgra(four, 4, 1, 4, 1, out);
  EXPECT_EQ(out, four);
  shrink_bgra(big, 40, 30, 3, 50, out);
  EXPECT_EQ(out, shrink_bgra(big, 40, 30, 3, 50));
}

TEST(ShrinkBgra, FlatPictureStaysFlatAtAnySize) {
  Pixels flat(97 * 61 * 4);
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<std::uint8_t>(i % 4 * 60 + 7);
  const Pixels out = shrink_bgra(flat, 97, 61, 13, 7);
  ASSERT_EQ(out.size(), 13u * 7 * 4);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i % 4 * 60 + 7) << i;
}

}  // namespace
}  // namespace quillmere::screen
