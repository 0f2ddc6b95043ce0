// The H.264 encoders, checked by what ffmpeg decodes from their output.

#include "app/desktop/desktop_video.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/h264_stream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pictures.hpp"

namespace quillmere::desktop_video {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::gradient;
using test::noise;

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

// `pictures` compressed in one stream of width x height at `bitrate`, and decoded.
test::DecodedStream compress(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                             const std::vector<test::StreamPicture>& pictures) {
  DesktopVideoEncoders encoders;
  auto made = encoders.create(width, height, bitrate);
  if (!made.ok()) return test::DecodedStream{{}, {}, made.error()};
  return test::compress_and_decode(**made, pictures, width, height);
}

// Whether the stream keeps to its rate from its second picture on: a one-second buffer, full
// then, filled at the rate and emptied by each picture, never runs dry. (At the lowest rates no
// first keyframe fits.)
::testing::AssertionResult keeps_to_rate(const test::DecodedStream& stream, std::uint32_t bitrate) {
  const double size = bitrate;
  double fill = size;
  for (std::size_t i = 1; i < stream.pictures.size(); ++i) {
    fill -= 8.0 * double(stream.pictures[i].size());
    if (fill < 0) {
      return ::testing::AssertionFailure() << "picture " << i << " overruns the rate by " << -fill << " bits";
    }
    fill = std::min(size, fill + size / kFramesPerSecond);
  }
  return ::testing::AssertionSuccess();
}

TEST(DesktopVideo, ASharpPictureIsAKeyframeWithMoreBitsAndQualityAndTheNextIsBackToNormal) {
  constexpr std::uint32_t kSide = 256, kBitrate = 2'000'000;
  constexpr int kStill = 30;
  // The same settled screen (a gradient with fine detail on it, like text on a window) ends as a
  // forced keyframe in one stream and as a sharp one in the other, and then both go on alike.
  const Bytes screen = test::detailed_gradient(kSide, kSide, 0);
  test::DecodedStream streams[2];
  for (const bool sharp : {false, true}) {
    std::vector<test::StreamPicture> pictures;
    for (int i = 0; i < kStill; ++i) pictures.push_back({screen, i == 0, false});
    pictures.push_back({screen, !sharp, sharp});
    pictures.push_back({screen, true, false});
    streams[sharp] = compress(kSide, kSide, kBitrate, pictures);
    ASSERT_EQ(streams[sharp].error, "");
    for (const int i : {kStill, kStill + 1}) EXPECT_EQ(unit_types(streams[sharp].pictures[i]).substr(0, 6), "7 8 5 ");
  }
  const test::Luma source = test::luma_of(screen, kSide, kSide);
  const std::size_t plain = streams[0].pictures[kStill].size(), sharp = streams[1].pictures[kStill].size();
  const double plain_db = test::psnr(source, streams[0].lumas[kStill]);
  const double sharp_db = test::psnr(source, streams[1].lumas[kStill]);
  // Measured over 20 runs, four at a time: 1.36 to 1.39 times the bytes, 8.2 to 10.2 dB more.
  EXPECT_GT(double(sharp), 1.3 * double(plain)) << plain << " " << sharp;
  EXPECT_GT(sharp_db, plain_db + 6.0) << plain_db << " " << sharp_db;
  EXPECT_LT(streams[1].pictures[kStill + 1].size(), sharp / 2) << "back to normal";
}

TEST(DesktopVideo, ASharpPictureTakesWhatTheRateLeavesAndTheRateIsKept) {
  struct Case {
    const char* what;
    std::uint32_t width, height, bitrate;
    int cycles;            // of pictures and a keyframe
    int pictures;          // before each keyframe
    int scroll;            // rows per picture
    double least_ratio;    // of the last sharp picture's bytes to the plain keyframe's
    double least_gain_db;  // of its PSNR over the plain keyframe's
  };
  // A document scrolls (or stands still), settles and ends as a keyframe: plain in one stream,
  // sharp in the other. Measured over 100 runs, ten at a time: scrolled at 800 kbit/s, 1.25 to 1.29
  // times the bytes and 2.7 to 3.5 dB more, in half the rate buffer; after a still screen at
  // 400 kbit/s, the buffer nearly empty, within 0.8 dB of the plain keyframe (finer quantizers
  // there gave a grey picture of 316 bytes, 6 dB worse).
  for (const Case c : {Case{"scrolled, room for half the buffer", 640, 360, 800'000, 3, 12, 6, 1.15, 2.0},
                       Case{"still, the buffer nearly empty", 1280, 720, 400'000, 1, 30, 0, 0.25, -1.5}}) {
    SCOPED_TRACE(c.what);
    test::DecodedStream streams[2];
    std::size_t last_key = 0;
    for (const bool sharp : {false, true}) {
      std::vector<test::StreamPicture> pictures;
      int scroll = 0;
      pictures.push_back({test::text_page(c.width, c.height, scroll), true, false});
      for (int cycle = 0; cycle < c.cycles; ++cycle) {
        for (int i = 0; i < c.pictures; ++i) {
          pictures.push_back({test::text_page(c.width, c.height, scroll += c.scroll), false, false});
        }
        last_key = pictures.size();
        pictures.push_back({test::text_page(c.width, c.height, scroll), !sharp, sharp});
      }
      streams[sharp] = compress(c.width, c.height, c.bitrate, pictures);
      ASSERT_EQ(streams[sharp].error, "");
      EXPECT_TRUE(keeps_to_rate(streams[sharp], c.bitrate)) << "sharp " << sharp;
    }
    EXPECT_EQ(unit_types(streams[1].pictures[last_key]).substr(0, 6), "7 8 5 ");
    const test::Luma source =
        test::luma_of(test::text_page(c.width, c.height, c.cycles * c.pictures * c.scroll), c.width, c.height);
    const std::size_t plain = streams[0].pictures[last_key].size(), sharp = streams[1].pictures[last_key].size();
    const double plain_db = test::psnr(source, streams[0].lumas[last_key]);
    const double sharp_db = test::psnr(source, streams[1].lumas[last_key]);
    EXPECT_GT(double(sharp), c.least_ratio * double(plain)) << plain << " " << sharp;
    EXPECT_GT(sharp_db, plain_db + c.least_gain_db) << plain_db << " " << sharp_db;
  }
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
