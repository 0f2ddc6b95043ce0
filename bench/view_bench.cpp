// The view's cost. First one sharp 1920 x 1080 frame as the view builds it, capture excluded
// (change hash, scaling where the size changes, JPEG, frame), beside TurboJPEG alone compressing
// the same pixels at the same quality; the ratio between them is printed at the end (goal: at
// most 1.2). The same frame scaled to 1280 x 720 first, beside libyuv's box scaler plus TurboJPEG
// at 1280 x 720 (goal: at most 1.2), and the two scalers alone. Both comparisons again with the two
// in turn frame by frame, which holds on a loaded machine. Then a still screen under view: the
// process's CPU time per second while a view samples an unchanging 1280 x 720 screen every 20 ms
// (goal: under 2 % of one core): on a screen of our own that copies its picture for every capture
// and cannot tell what changed, then on a headless X server through the desktop's screen source,
// with the server's change reports and without them (the X server's own CPU time beside ours).
// The load average is printed with each figure.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "app/desktop/desktop_screen.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "core/session/status.hpp"
#include "core/view/view.hpp"
#include "core/view/view_policy.hpp"
#include "platform/display.hpp"
#include "support/server_state.hpp"
#include "support/x_desktop.hpp"
#include "measure.hpp"

namespace qm = quillmere;
using quillmere::bench::must;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint8_t kSharpQuality = 90;  // the local network's sharp frames
constexpr std::chrono::seconds kStillRun{5};

// A desktop-like picture: soft gradients, flat panels and rows of small high-contrast marks
// standing for text.
qm::screen::Pixels desktop(std::uint32_t width, std::uint32_t height) {
  qm::screen::Pixels p(std::size_t{width} * height * 4);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = &p[(std::size_t{y} * width + x) * 4];
      const bool panel = (x / 480 + y / 270) % 2 == 0;
      px[0] = static_cast<std::uint8_t>(panel ? 0xF0 : x * 255 / width);
      px[1] = static_cast<std::uint8_t>(panel ? 0xF0 : y * 255 / height);
      px[2] = static_cast<std::uint8_t>(panel ? 0xF0 : 0x80);
      px[3] = 0xFF;
      seed = seed * 1103515245 + 12345;
      const bool text_row = y % 18 < 12 && x % 400 < 360;
      if (panel && text_row && (seed >> 16) % 3 == 0) px[0] = px[1] = px[2] = 0x20;
    }
  }
  return p;
}

const qm::screen::Pixels& pixels() {
  static const qm::screen::Pixels p = desktop(kWidth, kHeight);
  return p;
}

// The view's path: hash, then scale (when the size changes) and compress into a frame; the
// encoder and the scaled picture's buffer kept from frame to frame, as the view keeps them.
class ViewFrames {
 public:
  ViewFrames(std::uint32_t out_w, std::uint32_t out_h)
      : encoder_(qm::jpeg::Encoder::create()),
        header_{1, static_cast<std::uint16_t>(out_w), static_cast<std::uint16_t>(out_h), 100, 100,
                qm::frame::kFlagSharp} {
    must(encoder_.ok(), "JPEG encoder");
  }
  // The frame's size in bytes.
  std::size_t make() {
    benchmark::DoNotOptimize(qm::view_policy::sample_hash(pixels()));
    auto frame = qm::view::still_frame(*encoder_, pixels(), kWidth, kHeight, header_, kSharpQuality, scaled_);
    must(frame.ok(), "still frame");
    return frame->size();
  }

 private:
  qm::Result<qm::jpeg::Encoder, std::string> encoder_;
  qm::frame::FrameHeader header_;
  qm::screen::Pixels scaled_;
};

// TurboJPEG compressing the picture at the same quality and subsampling, after libyuv's box
// filter has scaled it to out_w x out_h when that differs from the picture's size.
class ReferenceFrames {
 public:
  ReferenceFrames(std::uint32_t out_w, std::uint32_t out_h)
      : w_(out_w), h_(out_h), tj_(tjInitCompress()), scaled_(std::size_t{out_w} * out_h * 4) {
    must(tj_ != nullptr, "TurboJPEG");
    out_ = tjAlloc(static_cast<int>(tjBufSize(int(w_), int(h_), TJSAMP_420)));
  }
  ~ReferenceFrames() {
    tjFree(out_);
    tjDestroy(tj_);
  }
  ReferenceFrames(const ReferenceFrames&) = delete;
  ReferenceFrames& operator=(const ReferenceFrames&) = delete;
  // The JPEG's size in bytes.
  std::size_t make() {
    const std::uint8_t* from = pixels().data();
    if (w_ != kWidth || h_ != kHeight) {
      libyuv::ARGBScale(from, kWidth * 4, kWidth, kHeight, scaled_.data(), int(w_ * 4), int(w_), int(h_),
                        libyuv::kFilterBox);
      from = scaled_.data();
    }
    unsigned long size = tjBufSize(int(w_), int(h_), TJSAMP_420);
    must(tjCompress2(tj_, from, int(w_), int(w_ * 4), int(h_), TJPF_BGRA, &out_, &size, TJSAMP_420, kSharpQuality,
                     TJFLAG_NOREALLOC) == 0,
         "tjCompress2");
    benchmark::DoNotOptimize(out_);
    return size;
  }

 private:
  std::uint32_t w_, h_;
  tjhandle tj_;
  unsigned char* out_ = nullptr;
  qm::screen::Pixels scaled_;
};

template <class Frames>
void frames(benchmark::State& state, std::uint32_t out_w, std::uint32_t out_h) {
  Frames maker(out_w, out_h);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = maker.make();
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

void BM_ViewSharpFrame(benchmark::State& state) { frames<ViewFrames>(state, kWidth, kHeight); }
BENCHMARK(BM_ViewSharpFrame)->Unit(benchmark::kMillisecond);

// Outside the home the sharp frame is at most 1280 wide: scaled first, then compressed.
void BM_ViewSharpFrameScaledTo1280(benchmark::State& state) { frames<ViewFrames>(state, 1280, 720); }
BENCHMARK(BM_ViewSharpFrameScaledTo1280)->Unit(benchmark::kMillisecond);

void BM_TurboJpegAlone(benchmark::State& state) { frames<ReferenceFrames>(state, kWidth, kHeight); }
BENCHMARK(BM_TurboJpegAlone)->Unit(benchmark::kMillisecond);

void BM_LibyuvBoxThenTurboJpeg1280(benchmark::State& state) { frames<ReferenceFrames>(state, 1280, 720); }
BENCHMARK(BM_LibyuvBoxThenTurboJpeg1280)->Unit(benchmark::kMillisecond);

// The scalers alone, 1920 x 1080 to 1280 x 720: the view's and libyuv's box filter.
void BM_ShrinkTo1280(benchmark::State& state) {
  qm::screen::Pixels scaled;
  for (auto _ : state) {
    qm::screen::shrink_bgra(pixels(), kWidth, kHeight, 1280, 720, scaled);
    benchmark::DoNotOptimize(scaled.data());
  }
}
BENCHMARK(BM_ShrinkTo1280)->Unit(benchmark::kMillisecond);

void BM_LibyuvBoxTo1280(benchmark::State& state) {
  qm::screen::Pixels scaled(std::size_t{1280} * 720 * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(pixels().data(), kWidth * 4, kWidth, kHeight, scaled.data(), 1280 * 4, 1280, 720,
                      libyuv::kFilterBox);
    benchmark::DoNotOptimize(scaled.data());
  }
}
BENCHMARK(BM_LibyuvBoxTo1280)->Unit(benchmark::kMillisecond);

// The change hash of one 1280 x 720 sample, which the view computes for every sample it takes.
void BM_SampleHash1280x720(benchmark::State& state) {
  const qm::screen::Pixels sample = desktop(1280, 720);
  for (auto _ : state) benchmark::DoNotOptimize(qm::view_policy::sample_hash(sample));
}
BENCHMARK(BM_SampleHash1280x720)->Unit(benchmark::kMicrosecond);

// The same still picture every time it is asked (a copy, as a capture makes one, into the memory of
// the last one where the view hands it back).
class StillScreen final : public qm::screen::ScreenSource {
 public:
  static constexpr qm::screen::Rect kDisplay{0, 0, 1280, 720};
  StillScreen() : picture_(desktop(kDisplay.w, kDisplay.h)) {}
  qm::Result<qm::screen::Cursor, qm::screen::CaptureError> cursor() override {
    return qm::screen::Cursor{kDisplay, 100, 100};
  }
  std::vector<qm::screen::Rect> monitors() override { return {kDisplay}; }
  qm::Result<qm::screen::Pixels, qm::screen::CaptureError> capture(qm::screen::Rect r) override {
    return capture_scaled(r, r.w, r.h);
  }
  qm::Result<qm::screen::Pixels, qm::screen::CaptureError> capture_scaled(qm::screen::Rect, std::uint32_t w,
                                                                          std::uint32_t h) override {
    if (w != kDisplay.w || h != kDisplay.h) return qm::screen::Pixels(std::size_t{w} * h * 4);
    return picture_;
  }
  qm::Result<qm::screen::Pixels, qm::screen::CaptureError> capture_shot(qm::screen::Rect r, std::uint32_t w,
                                                                        std::uint32_t h, std::optional<std::uint16_t>,
                                                                        std::uint8_t) override {
    return capture_scaled(r, w, h);
  }
  qm::Result<qm::screen::Pixels, qm::screen::CaptureError> recapture_shot(qm::screen::Pixels spent,
                                                                          const qm::screen::Look&, qm::screen::Rect r,
                                                                          std::uint32_t w, std::uint32_t h,
                                                                          std::optional<std::uint16_t>,
                                                                          std::uint8_t) override {
    if (w != kDisplay.w || h != kDisplay.h) return capture_scaled(r, w, h);
    spent.assign(picture_.begin(), picture_.end());
    return spent;
  }

 private:
  const qm::screen::Pixels picture_;
};

// A headless X server showing a desktop-like picture on one 1280 x 720 monitor, the pointer on it;
// with or without its DAMAGE extension (the change reports).
struct StillDesktop {
  explicit StillDesktop(bool damage)
      : xvfb(qm::test::Xvfb::start({}, {.screen = "3200x1080x24",
                                        .flags = damage ? std::vector<std::string>{}
                                                        : std::vector<std::string>{"-extension", "DAMAGE"}})) {
    must(xvfb != nullptr, "Xvfb");
    xvfb->set_monitors({"1280/338x720/190+0+0"});
    qm::test::paint_root([](int x, int y) {
      const bool panel = (x / 480 + y / 270) % 2 == 0;
      const bool mark = panel && y % 18 < 12 && x % 400 < 360 && (std::uint32_t(x) * 2654435761U >> 7) % 3 == 0;
      if (mark) return std::uint32_t{0x202020};
      if (panel) return std::uint32_t{0xf0f0f0};
      return std::uint32_t(x * 255 / 1280) << 16 | std::uint32_t(y * 255 / 720) << 8 | 0x80;
    });
    qm::test::warp_pointer(400, 300);
    auto display = qm::display::Display::create();
    must(display.ok(), "X display");
    screen = std::make_shared<qm::desktop_screen::DesktopScreen>(*display);
  }
  std::unique_ptr<qm::test::Xvfb> xvfb;
  std::shared_ptr<qm::desktop_screen::DesktopScreen> screen;
};

// CPU shares of one core while a view watches a still screen, after its first two frames.
struct StillCost {
  double ours = 0;
  double server = -1;  // the X server's, where there is one
  double faults = 0;   // our page faults per second: fresh memory taken
};

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

StillCost still_screen_cost(std::shared_ptr<qm::screen::ScreenSource> screen, pid_t server = 0) {
  qm::rt::runtime::Runtime runtime;
  qm::test::ServerState world;
  auto [params_to, params_from] = qm::rt::watch::channel(qm::view::ViewParams::clamped(1280, 720, 0, std::nullopt, false));
  auto [out_to, out_from] = qm::rt::queue::bounded<qm::view::ViewOutput>(qm::view::kViewOutputItems);
  auto [input_to, input_from] = qm::rt::watch::channel(qm::view::Clock::now());
  qm::view::ViewTask task{std::move(params_from), qm::status::view_tuning(qm::server::ConnKind::Lan, {}, {}, {}),
                          std::move(screen), nullptr, std::move(out_to), std::move(input_from),
                          world.store->lock()->view_watch(), 1};
  auto view = qm::rt::task::spawn(runtime.executor(), [task = std::move(task)]() mutable {
    return qm::view::run_view(std::move(task));
  });
  // The state, the motion frame and the sharp frame come first.
  int items = 0;
  const auto settle_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (items < 3 && std::chrono::steady_clock::now() < settle_until) {
    if (out_from.try_recv().ok()) ++items;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const long faults_before = minor_faults();
  const double cpu_before = qm::bench::process_cpu_seconds();
  const double server_before = server ? qm::bench::cpu_seconds_of(server) : -1;
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kStillRun);
  const double cpu = qm::bench::process_cpu_seconds() - cpu_before;
  const double server_cpu = server ? qm::bench::cpu_seconds_of(server) - server_before : -1;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  int late = 0;
  while (out_from.try_recv().ok()) ++late;
  (void)runtime.block_on([&] { return view.abort_and_join(); });
  if (items < 3 || late != 0) std::printf("still screen: unexpected frames (%d first, %d later)\n", items, late);
  return {cpu / wall, server ? server_cpu / wall : -1, double(minor_faults() - faults_before) / wall};
}

// The view's frame and the reference's in turn, the order swapped every round so that neither
// always finds the picture freshly read: the median of each one's time and of their ratios, which
// holds on a loaded machine where two benchmarks run one after the other do not.
constexpr int kPairedRounds = 200;

struct Paired {
  double view_ms = 0;
  double reference_ms = 0;
  double ratio = 0;
};

Paired paired(std::uint32_t out_w, std::uint32_t out_h) {
  ViewFrames view(out_w, out_h);
  ReferenceFrames reference(out_w, out_h);
  std::vector<double> view_s, reference_s, ratios;
  const auto timed = [](auto& maker) {
    const double start = qm::bench::thread_cpu_seconds();
    maker.make();
    return qm::bench::thread_cpu_seconds() - start;
  };
  for (int round = 0; round < kPairedRounds; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = timed(view);
      b = timed(reference);
    } else {
      b = timed(reference);
      a = timed(view);
    }
    view_s.push_back(a);
    reference_s.push_back(b);
    ratios.push_back(a / b);
  }
  return {qm::bench::median_us(view_s) * 1e3, qm::bench::median_us(reference_s) * 1e3, qm::bench::median_us(ratios)};
}

// Keeps each benchmark's CPU time per iteration for the summary (the benchmarks are
// single-threaded, so CPU time is what other work on the machine disturbs least).
class Collecting : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // --still=paired,own,damage,polling picks the paired frame runs and the still-screen runs (all by
  // default), to profile one alone.
  std::string still = "paired,own,damage,polling";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--still=")) still = argv[i] + 8;
  }
  const auto runs = [&](std::string_view name) { return still.find(name) != std::string::npos; };
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.seconds;
  if (t.count("BM_ViewSharpFrame") && t.count("BM_TurboJpegAlone")) {
    std::printf("\nsharp 1920x1080 frame (CPU time): view %.2f ms, TurboJPEG alone %.2f ms, ratio %.3f (goal <= 1.2), load %.1f\n",
                t.at("BM_ViewSharpFrame"), t.at("BM_TurboJpegAlone"),
                t.at("BM_ViewSharpFrame") / t.at("BM_TurboJpegAlone"), qm::bench::load_average());
  }
  if (t.count("BM_ViewSharpFrameScaledTo1280") && t.count("BM_LibyuvBoxThenTurboJpeg1280")) {
    std::printf("scaled to 1280x720 first: view %.2f ms, libyuv box + TurboJPEG at 1280x720 %.2f ms, ratio %.3f "
                "(goal <= 1.2), load %.1f\n",
                t.at("BM_ViewSharpFrameScaledTo1280"), t.at("BM_LibyuvBoxThenTurboJpeg1280"),
                t.at("BM_ViewSharpFrameScaledTo1280") / t.at("BM_LibyuvBoxThenTurboJpeg1280"), qm::bench::load_average());
  }
  if (t.count("BM_ShrinkTo1280") && t.count("BM_LibyuvBoxTo1280")) {
    std::printf("1920x1080 to 1280x720 alone: view's box filter %.2f ms, libyuv's %.2f ms, ratio %.3f, load %.1f\n",
                t.at("BM_ShrinkTo1280"), t.at("BM_LibyuvBoxTo1280"), t.at("BM_ShrinkTo1280") / t.at("BM_LibyuvBoxTo1280"),
                qm::bench::load_average());
  }
  if (runs("paired")) {
    for (const auto& [w, h] : {std::pair{kWidth, kHeight}, std::pair{1280U, 720U}}) {
      const Paired p = paired(w, h);
      std::printf("%ux%u frame, the two in turn frame by frame (%d each, thread CPU time): view %.2f ms, %s %.2f ms, "
                  "median ratio %.3f (goal <= 1.2), load %.1f\n",
                  w, h, kPairedRounds, p.view_ms, w == kWidth ? "TurboJPEG alone" : "libyuv box + TurboJPEG", p.reference_ms,
                  p.ratio, qm::bench::load_average());
    }
  }
  if (runs("own")) {
    const StillCost own = still_screen_cost(std::make_shared<StillScreen>());
    std::printf("still 1280x720 screen of our own under view (a copy and a hash every tick): %.2f %% of one core, "
                "%.0f page faults/s, load %.1f\n",
                own.ours * 100, own.faults, qm::bench::load_average());
  }
  for (const bool damage : {true, false}) {
    if (!runs(damage ? "damage" : "polling")) continue;
    const StillDesktop desktop(damage);
    const StillCost cost = still_screen_cost(desktop.screen, desktop.xvfb->pid());
    std::printf("still 1280x720 X screen under view, %s: %.2f %% of one core, the X server %.2f %% (goal < 2 %%), "
                "%.0f page faults/s, load %.1f\n",
                damage ? "with change reports" : "without DAMAGE (capture and hash every tick)", cost.ours * 100,
                cost.server * 100, cost.faults, qm::bench::load_average());
  }
  benchmark::Shutdown();
  return 0;
}
