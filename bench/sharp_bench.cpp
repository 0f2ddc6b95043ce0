// What a sharp picture carries over a plain keyframe of the same settled screen, through the
// desktop's H.264 encoder at 1280 x 720 and 0.5, 2, 8 and 40 Mbit/s. Two streams get the same
// pictures, a forced keyframe in one where the other has a sharp one, and ffmpeg decodes both.
// Screens: a document (text on a light page) and a gradient with fine detail. Histories: still
// (30 unchanged pictures, then the keyframe) and scrolled (three times 12 moving pictures, then
// the settled picture as the keyframe; the third is measured). Printed per case: both keyframes'
// bytes, their ratio, each one's luma PSNR against the picture given and the difference, the next
// picture's bytes in each stream, and the lowest fill of the sharp stream's one-second rate
// buffer (below 0: the rate was overrun). Then, timed, one keyframe of each kind.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/desktop/desktop_video.hpp"
#include "measure.hpp"
#include "support/h264_stream.hpp"
#include "support/test_pictures.hpp"

namespace qm = quillmere;
using quillmere::bench::must;

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kBitrates[] = {500'000, 2'000'000, 8'000'000, 40'000'000};
constexpr int kStillPictures = 30;
constexpr int kCycles = 3;
constexpr int kMovingPictures = 12;
constexpr int kRowsPerPicture = 6;   // the document's scroll
constexpr int kStepsPerPicture = 2;  // the gradient's

struct Screen {
  const char* name;
  qm::test::Picture (*at)(int moved);  // the screen after `moved` pictures of motion
};

const Screen kScreens[] = {
    {"document", [](int moved) { return qm::test::text_page(kWidth, kHeight, moved * kRowsPerPicture); }},
    {"gradient", [](int moved) { return qm::test::detailed_gradient(kWidth, kHeight, moved * kStepsPerPicture); }},
};

struct History {
  const char* name;
  int cycles;
  int pictures;  // before each keyframe
  bool moving;
};

const History kHistories[] = {{"still", 1, kStillPictures, false}, {"scrolled", kCycles, kMovingPictures, true}};

// The pictures of one stream: a first keyframe, then per cycle the pictures and the settled
// screen as a keyframe, then one more picture. `key` is set to the last keyframe's index.
std::vector<qm::test::StreamPicture> pictures_of(const Screen& screen, const History& history, bool sharp,
                                                 std::size_t& key) {
  std::vector<qm::test::StreamPicture> pictures;
  int moved = 0;
  pictures.push_back({screen.at(moved), true, false});
  for (int cycle = 0; cycle < history.cycles; ++cycle) {
    for (int i = 0; i < history.pictures; ++i) {
      pictures.push_back({screen.at(history.moving ? ++moved : moved), false, false});
    }
    key = pictures.size();
    pictures.push_back({screen.at(moved), !sharp, sharp});
  }
  pictures.push_back({screen.at(history.moving ? ++moved : moved), false, false});
  return pictures;
}

qm::test::DecodedStream compress(std::uint32_t bitrate, const std::vector<qm::test::StreamPicture>& pictures) {
  qm::desktop_video::DesktopVideoEncoders encoders;
  auto encoder = encoders.create(kWidth, kHeight, bitrate);
  must(encoder.ok(), "H.264 encoder");
  auto stream = qm::test::compress_and_decode(**encoder, pictures, kWidth, kHeight);
  must(stream.error.empty(), "H.264 stream");
  return stream;
}

// The lowest fill of a one-second buffer at `bitrate`, full at the second picture, filled at
// the rate and emptied by each picture, as a share of its size.
double lowest_fill(const qm::test::DecodedStream& stream, std::uint32_t bitrate) {
  const double size = bitrate;
  double fill = size, lowest = 1;
  for (std::size_t i = 1; i < stream.pictures.size(); ++i) {
    fill -= 8.0 * double(stream.pictures[i].size());
    lowest = std::min(lowest, fill / size);
    fill = std::min(size, fill + size / qm::desktop_video::kFramesPerSecond);
  }
  return lowest;
}

void print_table() {
  std::printf("\nsharp picture against a plain keyframe, %ux%u (PSNR of luma, dB)\n", kWidth, kHeight);
  std::printf("%-9s %-9s %6s | %9s %6s | %9s %6s | %6s %6s | %8s %8s | %6s\n", "screen", "history", "Mbit/s", "plain B",
              "PSNR", "sharp B", "PSNR", "ratio", "gain", "next pl.", "next sh.", "fill");
  for (const Screen& screen : kScreens) {
    for (const History& history : kHistories) {
      for (const std::uint32_t bitrate : kBitrates) {
        std::size_t key = 0;
        const auto plain = compress(bitrate, pictures_of(screen, history, false, key));
        const auto sharp = compress(bitrate, pictures_of(screen, history, true, key));
        const int moved = history.moving ? history.cycles * history.pictures : 0;
        const qm::test::Luma source = qm::test::luma_of(screen.at(moved), kWidth, kHeight);
        const double plain_db = qm::test::psnr(source, plain.lumas[key]);
        const double sharp_db = qm::test::psnr(source, sharp.lumas[key]);
        const std::size_t plain_bytes = plain.pictures[key].size(), sharp_bytes = sharp.pictures[key].size();
        std::printf("%-9s %-9s %6.1f | %9zu %6.2f | %9zu %6.2f | %6.2f %+6.2f | %8zu %8zu | %6.2f\n", screen.name,
                    history.name, bitrate / 1e6, plain_bytes, plain_db, sharp_bytes, sharp_db,
                    double(sharp_bytes) / double(plain_bytes), sharp_db - plain_db, plain.pictures[key + 1].size(),
                    sharp.pictures[key + 1].size(), lowest_fill(sharp, bitrate));
      }
    }
  }
}

// One keyframe of the settled document after a moving picture, at 8 Mbit/s: forced (0) or sharp (1).
void BM_Keyframe(benchmark::State& state) {
  const bool sharp = state.range(0) != 0;
  qm::desktop_video::DesktopVideoEncoders encoders;
  auto encoder = encoders.create(kWidth, kHeight, 8'000'000);
  must(encoder.ok(), "H.264 encoder");
  const qm::test::Picture moving = kScreens[0].at(1), settled = kScreens[0].at(2);
  must((*encoder)->encode(kScreens[0].at(0), true, false).ok(), "H.264");
  for (auto _ : state) {
    state.PauseTiming();
    must((*encoder)->encode(moving, false, false).ok(), "H.264");
    state.ResumeTiming();
    auto picture = (*encoder)->encode(settled, !sharp, sharp);
    must(picture.ok(), "H.264");
    benchmark::DoNotOptimize(picture->data());
  }
}
BENCHMARK(BM_Keyframe)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  print_table();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
