/*
 * Checks the icon code from entry choice to animation timing, mostly with small hand-made inputs
 * whose results can be worked out on paper. The carried pictures are decoded as well, to show that
 * the real files have the expected sizes and produce visible animation and tint. Single-colour
 * squares and one-pixel marks make it plain which part or which set a result came from. The clock
 * is given invented times, so nothing here waits.
 */
#include "app/tray/tray_icon.hpp"

#include <gtest/gtest.h>

namespace quillmere::tray_icon {
namespace {

using namespace std::chrono_literals;

// The sizes list has the widths of the carried pictures, so its rows show what the program itself
// would pick.
TEST(ChooseEntry, SmallestNotNarrowerElseTheWidest) {
  const std::vector<std::uint32_t> sizes = {16, 20, 24, 32, 40, 48, 64, 256};
  struct Case {
    std::vector<std::uint32_t> widths;
    std::uint32_t wanted;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {sizes, 16, 0}, {sizes, 17, 1}, {sizes, 300, 7}, {sizes, 1, 0},  {sizes, 64, 6},
      {{256, 32, 16, 16}, 16, 2},  // the earlier of equals
      {{64, 8, 12}, 16, 0},        // one that fits beats closer ones that are narrower
      {{8, 12}, 16, 1},            // all narrower: the widest
      {{}, 16, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_entry(c.widths, c.wanted), c.chosen) << c.wanted;
}

// Each wanted size takes a different path: 16 matches exactly, 17 goes up to 20, and 300 is wider
// than every entry and falls back to 256, whose width is stored as 0.
TEST(DecodeIcon, TheCarriedPicturesAtTheWantedSize) {
  for (const auto ico : {assets::base(), assets::connected(), assets::viewing()}) {
    auto widths = ico_widths(ico);
    ASSERT_TRUE(widths.ok());
    EXPECT_EQ(*widths, (std::vector<std::uint32_t>{16, 20, 24, 32, 40, 48, 64, 256}));
    for (const auto& [wanted, side] : {std::pair{16u, 16u}, {17u, 20u}, {300u, 256u}}) {
      auto image = decode_icon(ico, wanted);
      ASSERT_TRUE(image.ok()) << image.error();
      EXPECT_EQ(image->width, side);
      EXPECT_EQ(image->height, side);
      EXPECT_EQ(image->pixels.size(), side * side * 4);
    }
  }
  // Transparent background; the mouse opaque on the left.
  auto base = decode_icon(assets::base(), 16);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base->pixels[3], 0) << "top-left corner";
  // Row 10, column 4 of a picture 16 wide; the 3 selects the alpha byte.
  EXPECT_EQ(base->pixels[(10 * 16 + 4) * 4 + 3], 255) << "the mouse";
}

TEST(DecodeIcon, MalformedFilesAndAnEmptyDirectory) {
  // Header alone: reserved 0, type 1, count 0. It passes the directory checks, so the error comes
  // from having nothing to choose.
  const std::vector<std::uint8_t> empty = {0, 0, 1, 0, 0, 0};
  auto none = decode_icon(empty, 16);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "empty icon");

  std::vector<std::uint8_t> outside = {0, 0, 1, 0, 1, 0};  // one entry pointing past the end
  // The entry claims 100 bytes at offset 22. The file is 6 + 16 = 22 bytes long, so the offset
  // itself passes and the length fails with no room left.
  const std::uint8_t entry[16] = {16, 16, 0, 0, 1, 0, 32, 0, 100, 0, 0, 0, 22, 0, 0, 0};
  outside.insert(outside.end(), std::begin(entry), std::end(entry));
  const std::vector<std::vector<std::uint8_t>> malformed = {
      {}, {0, 0, 2, 0, 0, 0} /* a cursor file */, {0, 0, 1, 0, 1, 0} /* directory cut short */, outside};
  for (const auto& bytes : malformed) EXPECT_FALSE(decode_icon(bytes, 16).ok());

  // A well-formed directory whose picture is damaged: the reader's error.
  std::vector<std::uint8_t> damaged(assets::base().begin(), assets::base().end());
  // The offset field starts 12 bytes into an entry, and the first entry follows the 6-byte header,
  // hence 18. The low two bytes are enough for a picture this near the start.
  const std::size_t first = damaged[18] | damaged[19] << 8;  // the first picture's offset
  // The first entry is the 16-pixel one, which a wanted 16 selects. The directory stays intact, so
  // the failure has to come from Qt's reader.
  std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(first),
            damaged.begin() + static_cast<std::ptrdiff_t>(first) + 64, 0xEE);
  EXPECT_FALSE(decode_icon(damaged, 16).ok());
}

// One-pixel pictures, so each row is a full calculation. Alpha must come through unchanged,
// including the half-transparent 128.
TEST(RemoteTint, OrangeHueKeepingGreysAndTransparency) {
  struct Case {
    std::array<std::uint8_t, 4> in;
    std::array<std::uint8_t, 4> out;
  };
  // The mixed case in full: (100, 120, 140) has chroma 40, so s = 40 / 140 / 0.7. Red is 251 *
  // 0.408 + 82.9, rounded to 185; blue has no orange part and keeps the base, 83.
  const Case cases[] = {
      {{128, 128, 128, 255}, {128, 128, 128, 255}},  // grey
      {{10, 25, 20, 255}, {10, 25, 20, 255}},        // spread 15: still grey
      {{0, 200, 0, 0}, {0, 200, 0, 0}},              // transparent
      {{0, 200, 0, 255}, {251, 140, 0, 255}},        // s = 1, v = 1
      {{0, 70, 140, 128}, {251, 140, 0, 128}},
      {{100, 120, 140, 255}, {185, 140, 83, 255}},   // s = 0.408, base 82.9
      {{0, 35, 70, 255}, {126, 70, 0, 255}},         // v = 0.5
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> in(c.in.begin(), c.in.end());
    EXPECT_EQ(remote_tint(in, 1, 1), std::vector<std::uint8_t>(c.out.begin(), c.out.end()))
        << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
  }
  // Five bytes cannot be one RGBA pixel, so the colour stays although it would otherwise be
  // tinted.
  const std::vector<std::uint8_t> odd = {0, 200, 0, 255, 1};
  EXPECT_EQ(remote_tint(odd, 1, 1), odd);
}

TEST(WaveFrames, CutsTheWavesAndDimsTheBadge) {
  const std::uint32_t side = 20;
  std::vector<std::uint8_t> picture;
  // An opaque picture of one colour: any difference between the frames then comes from a pixel's
  // position alone.
  for (std::uint32_t i = 0; i < side * side; ++i) picture.insert(picture.end(), {20, 100, 200, 255});
  const auto frames = wave_frames(picture, side, side);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], picture);
  const auto pixel = [&](std::size_t frame, std::uint32_t column, std::uint32_t row) {
    const std::size_t at = (row * side + column) * 4;
    return std::vector<std::uint8_t>(frames[frame].begin() + at, frames[frame].begin() + at + 4);
  };
  const std::vector<std::uint8_t> clear = {0, 0, 0, 0};
  const std::vector<std::uint8_t> whole = {20, 100, 200, 255};
  // (12, 8): x 0.625, y 0.425, near the centre. (19, 0): x 0.975, y 0.025, far. (16, 16): badge.
  // (2, 2) and (2, 16): the mouse's side.
  ASSERT_EQ(part_of(12, 8, side, side, 255), Part::NearWave);
  ASSERT_EQ(part_of(19, 0, side, side, 255), Part::FarWave);
  ASSERT_EQ(part_of(16, 16, side, side, 255), Part::Badge);
  // The same place as the badge pixel above, but transparent: alpha 0 takes a pixel out of every
  // moving part.
  EXPECT_EQ(part_of(16, 16, side, side, 0), Part::Rest);
  EXPECT_EQ(part_of(10, 9, side, side, 255), Part::Rest) << "x 0.525 is left of the split";
  EXPECT_EQ(part_of(11, 10, side, side, 255), Part::Badge) << "x 0.575, y 0.525";
  EXPECT_EQ(pixel(0, 12, 8), clear);
  EXPECT_EQ(pixel(1, 12, 8), whole);
  EXPECT_EQ(pixel(0, 19, 0), clear);
  EXPECT_EQ(pixel(1, 19, 0), clear);
  // Each colour times 0.45 in frame 0 and 0.72 in frame 1, where red 14.4 rounds to 14. Alpha
  // stays 255.
  EXPECT_EQ(pixel(0, 16, 16), (std::vector<std::uint8_t>{9, 45, 90, 255}));
  EXPECT_EQ(pixel(1, 16, 16), (std::vector<std::uint8_t>{14, 72, 144, 255}));
  // Pixels left of the split are the same in all frames, above and below the horizontal split.
  for (std::size_t f = 0; f < 3; ++f) {
    EXPECT_EQ(pixel(f, 2, 2), whole);
    EXPECT_EQ(pixel(f, 2, 16), whole);
  }
  EXPECT_EQ(wave_frames({1, 2, 3}, side, side).size(), 1u) << "pixels that do not match: no animation";
}

Rgba marked(std::uint8_t mark) { return Rgba{{mark, 0, 0, 255}, 1, 1}; }

// The marks tell set and frame apart: 10 * (set + 1) + frame, so 21 would be the second frame of
// set 1. The idle picture is 1.
TEST(Icons, FrameCycleAndTheSetOfEachState) {
  std::array<std::vector<Rgba>, 4> sets;
  for (std::uint8_t set = 0; set < 4; ++set) {
    for (std::uint8_t f = 0; f < 3; ++f) sets[set].push_back(marked(static_cast<std::uint8_t>(10 * (set + 1) + f)));
  }
  sets[3] = {marked(99)};  // one frame only
  Icons icons(marked(1), sets);
  EXPECT_EQ(icons.current(), marked(1));
  icons.set_state(IconState::Connected, false);
  // Two rounds of the cycle 0, 1, 2, 2: the whole picture is held for two ticks before the waves
  // go out again.
  const std::uint8_t expected[] = {10, 11, 12, 12, 10, 11, 12, 12};
  for (const auto mark : expected) {
    EXPECT_EQ(icons.current(), marked(mark)) << "frame " << icons.frame();
    icons.advance();
  }
  icons.set_state(IconState::Connected, false);
  EXPECT_EQ(icons.frame(), 8u) << "no change, no restart";
  // Viewing with the outside-home flag selects set 1 + 2 = 3, the one cut down to a single frame.
  icons.set_state(IconState::Viewing, true);
  EXPECT_EQ(icons.frame(), 0u);
  icons.advance();
  EXPECT_EQ(icons.current(), marked(99)) << "a short set shows its last frame";
  // Changing the flag alone switches to set 1 and also restarts the counter, so its first mark,
  // 20, shows.
  icons.set_state(IconState::Viewing, false);
  EXPECT_EQ(icons.current(), marked(20));
  icons.set_state(IconState::Connected, true);
  EXPECT_EQ(icons.current(), marked(30));
}

TEST(Icons, TheCarriedSetsAnimateAndTheOutsideSetsAreOrange) {
  auto icons = Icons::load(16);
  ASSERT_TRUE(icons.ok()) << icons.error();
  icons->set_state(IconState::Connected, false);
  const Rgba none_shown = icons->current();
  // Two steps lead from the frame without waves to the whole picture. The flag change below
  // restarts the counter, so the tinted set needs its own two steps before they can be compared.
  icons->advance();
  icons->advance();
  const Rgba plain = icons->current();
  EXPECT_NE(none_shown, plain);
  icons->set_state(IconState::Connected, true);
  icons->advance();
  icons->advance();
  const Rgba tinted = icons->current();
  ASSERT_EQ(tinted.pixels.size(), plain.pixels.size());
  std::size_t orange = 0;
  for (std::size_t i = 0; i < tinted.pixels.size(); i += 4) {
    // Counts opaque pixels whose red exceeds blue by more than 100, as in a strongly coloured
    // pixel after the tint, where red nears 251 and blue nears 0.
    if (tinted.pixels[i + 3] == 255 && tinted.pixels[i] > tinted.pixels[i + 2] + 100) ++orange;
  }
  EXPECT_GT(orange, 5u) << "the waves and the badge turn orange";
}

// Counts the frames the clock asks for and lets the test switch idleness by hand.
class FakeTray : public Animated {
 public:
  bool idle = false;
  int frames = 0;
  bool icon_idle() const override { return idle; }
  void next_frame() override { ++frames; }
};

TEST(AnimationClock, SchedulesTicksWithoutCatchingUp) {
  AnimationClock clock;
  FakeTray tray;
  const auto t0 = Clock::now();
  EXPECT_EQ(clock.drive(nullptr, t0), std::nullopt);
  EXPECT_EQ(clock.drive(&tray, t0), t0 + kTick) << "the first call only schedules";
  EXPECT_EQ(tray.frames, 0);
  EXPECT_EQ(clock.drive(&tray, t0 + 100ms), t0 + kTick);
  EXPECT_EQ(clock.drive(nullptr, t0 + 200ms), t0 + kTick) << "no tray: the deadline stays";
  // A time equal to the deadline is already due, since the clock holds back just for earlier
  // times.
  EXPECT_EQ(clock.drive(&tray, t0 + kTick), t0 + 2 * kTick);
  EXPECT_EQ(tray.frames, 1);
  EXPECT_EQ(clock.drive(&tray, t0 + 10s), t0 + 10s + kTick) << "after a pause one frame, counted from now";
  EXPECT_EQ(tray.frames, 2);
  tray.idle = true;
  // Going idle drops the deadline, so the event loop has no animation to wake for. That is why the
  // next active call schedules again and shows no frame.
  EXPECT_EQ(clock.drive(&tray, t0 + 20s), std::nullopt);
  tray.idle = false;
  EXPECT_EQ(clock.drive(&tray, t0 + 30s), t0 + 30s + kTick);
  EXPECT_EQ(tray.frames, 2) << "the clock starts again without a tick";
}

}  // namespace
}  // namespace quillmere::tray_icon
