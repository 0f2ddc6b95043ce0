// Capture plus compression per frame of the real screen path (the X server's pixels through the
// screen source, the pointer arrow drawn in, then JPEG or H.264) at 1280 x 720, 1920 x 1080 and
// 3840 x 2160, beside ffmpeg grabbing the same headless X server (x11grab) into libx264 at the
// same preset, tune, thread count and size. Printed at the end for each size: frames per second
// of both and their ratio (goal: at least as fast as ffmpeg, a ratio of at least 1), and the CPU
// time per frame of each whole process, x264's threads included, with the load average.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "app/desktop/desktop_screen.hpp"
#include "app/desktop/desktop_video.hpp"
#include "core/view/jpeg.hpp"
#include "platform/display.hpp"
#include "support/x_desktop.hpp"
#include "measure.hpp"

namespace qm = quillmere;
using quillmere::bench::must;

namespace {

constexpr std::uint8_t kJpegQuality = 80;
constexpr std::uint32_t kBitrate = 4'000'000;
// ffmpeg's settings that match our encoder's.
constexpr const char* kPreset = "superfast";
constexpr const char* kTune = "zerolatency";
constexpr int kThreads = 4;
// ffmpeg runs twice, for this many frames each; the difference leaves its start-up out.
constexpr int kShortRun = 60;
constexpr int kLongRun = 360;

struct Size {
  std::uint32_t w;
  std::uint32_t h;
};

// A desktop-like picture: soft gradients, flat panels and rows of small marks standing for text.
std::uint32_t desktop(int x, int y) {
  const bool panel = (x / 480 + y / 270) % 2 == 0;
  std::uint32_t seed = std::uint32_t(x) * 2654435761U ^ std::uint32_t(y) * 40503U;
  seed ^= seed >> 13;
  const bool mark = panel && y % 18 < 12 && x % 400 < 360 && seed % 3 == 0;
  if (mark) return 0x202020;
  if (panel) return 0xf0f0f0;
  return std::uint32_t(x * 255 / 3840) << 16 | std::uint32_t(y * 255 / 2160) << 8 | 0x80;
}

constexpr Size kSizes[] = {{1280, 720}, {1920, 1080}, {3840, 2160}};

// One monitor as large as the largest size.
struct Desktop {
  Desktop() : xvfb(qm::test::Xvfb::start({}, {.screen = "3840x2160x24", .flags = {}})) {
    must(xvfb != nullptr, "Xvfb");
    xvfb->set_monitors({});
    qm::test::paint_root(desktop);
    qm::test::warp_pointer(400, 300);
    auto display = qm::display::Display::create();
    must(display.ok(), "X display");
    screen = std::make_unique<qm::desktop_screen::DesktopScreen>(*display);
  }
  std::unique_ptr<qm::test::Xvfb> xvfb;
  std::unique_ptr<qm::desktop_screen::DesktopScreen> screen;
};

Desktop& desk() {
  static Desktop d;
  return d;
}

qm::screen::Pixels shot(Size size) {
  auto pixels = desk().screen->capture_shot({0, 0, size.w, size.h}, size.w, size.h, std::nullopt, 0);
  must(pixels.ok(), "capture");
  return std::move(*pixels);
}

// Each size after a warm-up (x264's first pictures cost several times a later one's).
void sizes(benchmark::internal::Benchmark* b) {
  for (const Size size : kSizes) b->Args({size.w, size.h});
  b->MinWarmUpTime(1.0)->MinTime(2.0);
}

// The capture alone, arrow included.
void BM_Capture(benchmark::State& state) {
  const Size size{std::uint32_t(state.range(0)), std::uint32_t(state.range(1))};
  for (auto _ : state) benchmark::DoNotOptimize(shot(size).data());
}
BENCHMARK(BM_Capture)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_CaptureJpeg(benchmark::State& state) {
  const Size size{std::uint32_t(state.range(0)), std::uint32_t(state.range(1))};
  auto encoder = qm::jpeg::Encoder::create();
  must(encoder.ok(), "JPEG encoder");
  for (auto _ : state) {
    const qm::screen::Pixels pixels = shot(size);
    auto jpeg = encoder->encode_bgra(pixels, size.w, size.h, kJpegQuality);
    must(jpeg.ok(), "JPEG");
    benchmark::DoNotOptimize(jpeg->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureJpeg)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_CaptureH264(benchmark::State& state) {
  const Size size{std::uint32_t(state.range(0)), std::uint32_t(state.range(1))};
  qm::desktop_video::DesktopVideoEncoders encoders;
  auto encoder = encoders.create(size.w, size.h, kBitrate);
  must(encoder.ok(), "H.264 encoder");
  for (auto _ : state) {
    const qm::screen::Pixels pixels = shot(size);
    auto picture = (*encoder)->encode(pixels, false, false);
    must(picture.ok(), "H.264");
    benchmark::DoNotOptimize(picture->data());
  }
  state.SetItemsProcessed(state.iterations());
}
// The CPU column is the whole process's: x264's slice threads are counted.
BENCHMARK(BM_CaptureH264)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

struct Cost {
  double seconds = 0;      // wall-clock
  double cpu_seconds = 0;  // of the process and all its threads
};

double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What ffmpeg takes to grab and compress `frames` frames of the top-left `size` of the screen.
Cost ffmpeg_cost(Size size, int frames) {
  const std::string command = "ffmpeg -v error -nostdin -f x11grab -framerate 1000 -video_size " +
                              std::to_string(size.w) + "x" + std::to_string(size.h) + " -i " +
                              desk().xvfb->display() + "+0,0 -frames:v " + std::to_string(frames) +
                              " -c:v libx264 -preset " + kPreset + " -tune " + kTune + " -threads " +
                              std::to_string(kThreads) + " -b:v " + std::to_string(kBitrate) + " -f null -";
  const double cpu_before = children_cpu_seconds();  // ended children: the shell and ffmpeg
  const auto start = std::chrono::steady_clock::now();
  must(std::system(command.c_str()) == 0, "ffmpeg");
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          children_cpu_seconds() - cpu_before};
}

struct PerFrame {
  double fps = 0;
  double cpu_ms = 0;  // CPU milliseconds per frame
};

// ffmpeg's frames per second and CPU time per frame, its start-up left out.
PerFrame ffmpeg_per_frame(Size size) {
  const Cost short_run = ffmpeg_cost(size, kShortRun);
  const Cost long_run = ffmpeg_cost(size, kLongRun);
  const double frames = kLongRun - kShortRun;
  return {frames / (long_run.seconds - short_run.seconds),
          (long_run.cpu_seconds - short_run.cpu_seconds) / frames * 1000.0};
}

// Frames per second and CPU time per frame of each of our runs, by name.
class Collecting : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // The times are in ms.
        ours[run.benchmark_name()] = {1.0 / run.GetAdjustedRealTime() * 1000.0, run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, PerFrame> ours;

  // The run whose name begins with `prefix` (the benchmark and its arguments).
  std::map<std::string, PerFrame>::const_iterator of(const std::string& prefix) const {
    const auto found = ours.lower_bound(prefix);
    return found != ours.end() && found->first.starts_with(prefix) ? found : ours.end();
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)desk();  // the X server started before the first figure
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ncapture + compression (ffmpeg: x11grab + libx264 %s/%s, %d threads); CPU per frame of the whole "
              "process\n", kPreset, kTune, kThreads);
  for (const Size size : kSizes) {
    const std::string args = "/" + std::to_string(size.w) + "/" + std::to_string(size.h) + "/";
    const auto jpeg = reporter.of("BM_CaptureJpeg" + args);
    const auto h264 = reporter.of("BM_CaptureH264" + args);
    if (h264 == reporter.ours.end()) continue;
    const PerFrame theirs = ffmpeg_per_frame(size);
    const PerFrame ours = h264->second;
    std::printf("%ux%u: JPEG %.1f fps; H.264 %.1f fps %.1f ms CPU; ffmpeg %.1f fps %.1f ms CPU; fps ratio %.2f (goal "
                ">= 1), CPU ratio %.2f; load %.1f\n",
                size.w, size.h, jpeg == reporter.ours.end() ? 0.0 : jpeg->second.fps, ours.fps, ours.cpu_ms, theirs.fps,
                theirs.cpu_ms, ours.fps / theirs.fps, ours.cpu_ms / theirs.cpu_ms, qm::bench::load_average());
  }
  benchmark::Shutdown();
  return 0;
}
