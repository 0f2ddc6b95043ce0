// The H.264 encoders, checked by what ffmpeg decodes from their output.

#include "app/desktop/desktop_video.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "support/temp_dir.hpp"

namespace quillmere::desktop_video {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A picture with a gradient in each channel that moves with `step`.
Bytes gradient(std::uint32_t width, std::uint32_t height, int step) {
  Bytes pixels(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
      p[0] = std::uint8_t((x + step) * 255 / (width + 40));
      p[1] = std::uint8_t(y * 255 / height);
      p[2] = std::uint8_t(255 - (x + y) * 255 / (width + height));
      p[3] = 255;
    }
  }
  return pixels;
}

Bytes noise(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  Bytes pixels(std::size_t{width} * height * 4);
  for (auto& b : pixels) b = std::uint8_t(random());
  return pixels;
}

// Standard output (and error) of a shell command.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The NAL unit types of an Annex B picture, "" when some start code is not 4 bytes long.
std::string unit_types(const Bytes& picture) {
  std::string types;
  for (std::size_t i = 0; i + 3 < picture.size(); ++i) {
    if (picture[i] != 0 || picture[i + 1] != 0 || picture[i + 2] != 1) continue;
    if (i == 0 || picture[i - 1] != 0) return "";
    if (!types.empty()) types += ' ';
    types += std::to_string(picture[i + 3] & 0x1f);
  }
  return types;
}

TEST(DesktopVideo, TheStreamDecodesWithKeyframesWhereForcedAndParameterSetsBeforeEach) {
  constexpr std::uint32_t kWidth = 320, kHeight = 240;
  ASSERT_TRUE(probe());
  DesktopVideoEncoders encoders;
  auto made = encoders.create(kWidth, kHeight, 1'000'000);
  ASSERT_TRUE(made.ok()) << made.error();
  video::VideoEncoder& encoder = **made;

  test::TempDir dir("h264");
  const auto stream_path = dir.path() / "view.h264";
  std::ofstream stream(stream_path, std::ios::binary);
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; ++i) {
    const bool force_key = i == 10;
    const bool sharp = i == 20;
    const auto picture = encoder.encode(gradient(kWidth, kHeight, i), force_key, sharp);
    ASSERT_TRUE(picture.ok()) << picture.error();
    const std::string types = unit_types(*picture);
    ASSERT_FALSE(types.empty()) << "frame " << i << " has a 3-byte start code or none";
    const bool key = i == 0 || force_key || sharp;
    if (key) {
      EXPECT_EQ(types.substr(0, 8), "7 8 5 5 ") << "frame " << i << ": SPS, PPS, then IDR slices";
    } else {
      EXPECT_EQ(types.find_first_of("578"), std::string::npos) << "frame " << i << ": " << types;
    }
    stream.write(reinterpret_cast<const char*>(picture->data()), std::streamsize(picture->size()));
  }
  stream.close();

  EXPECT_EQ(output_of("ffmpeg -v error -i " + stream_path.string() + " -f null -"), "");
  const std::string frames = output_of("ffprobe -v error -show_entries frame=key_frame -of csv=p=0 " + stream_path.string());
  std::string want;
  for (int i = 0; i < kFrames; ++i) want += (i == 0 || i == 10 || i == 20) ? "1\n" : "0\n";
  EXPECT_EQ(frames, want);

  // The last picture comes back close to what went in, colours in their places.
  const auto raw_path = dir.path() / "last.bgra";
  EXPECT_EQ(output_of("ffmpeg -v error -i " + stream_path.string() + " -vf 'select=eq(n\\," + std::to_string(kFrames - 1) +
                      ")' -pix_fmt bgra -f rawvideo " + raw_path.string()),
            "");
  std::ifstream raw(raw_path, std::ios::binary);
  const Bytes decoded((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  const Bytes source = gradient(kWidth, kHeight, kFrames - 1);
  ASSERT_EQ(decoded.size(), source.size());
  std::uint64_t error = 0;
  for (std::size_t i = 0; i < source.size(); i += 4) {
    for (int c = 0; c < 3; ++c) error += std::abs(int(decoded[i + c]) - int(source[i + c]));
  }
  EXPECT_LT(double(error) / (kWidth * kHeight * 3), 4.0);
}

TEST(DesktopVideo, ASharpPictureIsAKeyframeWithManyMoreBitsAndTheNextIsBackToNormal) {
  constexpr std::uint32_t kSide = 256;
  // The same settled screen ends as a forced keyframe in one stream and as a sharp one in the
  // other, and then both go on alike.
  std::vector<std::size_t> last[2];
  for (const bool sharp : {false, true}) {
    DesktopVideoEncoders encoders;
    auto made = encoders.create(kSide, kSide, 2'000'000);
    ASSERT_TRUE(made.ok()) << made.error();
    // A gradient with fine detail on it, like text on a window.
    Bytes screen = gradient(kSide, kSide, 0);
    const Bytes detail = noise(kSide, kSide, 1);
    for (std::size_t i = 0; i < screen.size(); ++i) screen[i] = std::uint8_t(screen[i] ^ (detail[i] & 0x30));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE((*made)->encode(screen, i == 0, false).ok());
    for (const auto& [force_key, this_sharp] : {std::pair{!sharp, sharp}, std::pair{true, false}}) {
      const auto picture = (*made)->encode(screen, force_key, this_sharp);
      ASSERT_TRUE(picture.ok()) << picture.error();
      EXPECT_EQ(unit_types(*picture).substr(0, 6), "7 8 5 ");
      last[sharp].push_back(picture->size());
    }
  }
  EXPECT_GT(last[1][0], last[0][0] * 5 / 4) << last[0][0] << " " << last[1][0];
  EXPECT_LT(last[1][1], last[1][0] / 2) << "back to normal";
}

TEST(DesktopVideo, WrongSizesAreRefusedWithBothLengths) {
  DesktopVideoEncoders encoders;
  auto made = encoders.create(32, 32, 500'000);
  ASSERT_TRUE(made.ok()) << made.error();
  for (const std::size_t length : {4095, 4097, 0}) {
    const auto picture = (*made)->encode(Bytes(length, 0), true, false);
    ASSERT_FALSE(picture.ok());
    EXPECT_EQ(picture.error(), "그림 크기가 다르다: " + std::to_string(length) + " != 4096");
  }
  EXPECT_TRUE((*made)->encode(Bytes(4096, 0), false, false).ok()) << "the encoder goes on";
  for (const auto& [w, h] : {std::pair{33U, 32U}, std::pair{32U, 0U}}) {
    const auto odd = encoders.create(w, h, 500'000);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(), "x264: odd or empty picture size");
  }
}

TEST(DesktopVideo, BitRatesBeyondTheSignedLimitAreCapped) {
  DesktopVideoEncoders encoders;
  auto made = encoders.create(64, 64, 4'000'000'000U);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE((*made)->encode(noise(64, 64, 1), false, true).ok());
  EXPECT_TRUE((*made)->encode(noise(64, 64, 2), false, false).ok());
}

}  // namespace
}  // namespace quillmere::desktop_video
