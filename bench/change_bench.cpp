// From a change on the screen to its frame: a headless X server, a view through the desktop's
// screen source (with the X server's change reports), a rectangle painted at a known instant at
// a random point of the view's 20 ms sampling period, and the time until the next frame comes
// out of the view's output queue. Least, median and p90 over the trials, for JPEG and H.264, a screen of
// 1280 x 720 and of 1920 x 1080 seen at its own size, and 1920 x 1080 seen at 1280 x 720 (scaled
// while captured) and outside the home (the frame scaled to at most 1280, a motion frame to 640).
// The load average is printed with each figure. The sampling period alone accounts for about
// 10 ms of each median.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/desktop_screen.hpp"
#include "app/desktop/desktop_video.hpp"
#include "core/session/status.hpp"
#include "core/view/view.hpp"
#include "platform/display.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/server_state.hpp"
#include "support/x_desktop.hpp"
#include "measure.hpp"

namespace qm = quillmere;
using quillmere::bench::must;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTrials = 20;
// A view has settled once no frame came for this long (the sharp frame follows a change by
// 300 ms).
constexpr std::chrono::milliseconds kQuiet{500};
constexpr std::chrono::seconds kFrameBound{3};
constexpr std::chrono::microseconds kPoll{200};

struct Case {
  const char* name;
  std::uint32_t screen_w, screen_h;  // the monitor
  std::uint32_t view_w, view_h;      // what the phone asks for
  qm::server::ConnKind kind;
  bool h264;
};

// A headless X server with one monitor of w x h and a soft gradient on it, the pointer on it.
struct Desktop {
  Desktop(std::uint32_t w, std::uint32_t h)
      : xvfb(qm::test::Xvfb::start({}, {.screen = std::to_string(w) + "x" + std::to_string(h) + "x24", .flags = {}})) {
    must(xvfb != nullptr, "Xvfb");
    qm::test::paint_root([w, h](int x, int y) {
      return std::uint32_t(x * 255 / int(w)) << 16 | std::uint32_t(y * 255 / int(h)) << 8 | 0x80;
    });
    qm::test::warp_pointer(int(w) / 3, int(h) / 3);
    auto display = qm::display::Display::create();
    must(display.ok(), "X display");
    screen = std::make_shared<qm::desktop_screen::DesktopScreen>(*display);
  }
  std::unique_ptr<qm::test::Xvfb> xvfb;
  std::shared_ptr<qm::desktop_screen::DesktopScreen> screen;
};

using Outputs = qm::rt::queue::Receiver<qm::view::ViewOutput>;

// The next frame out of the view, when it came (none within kFrameBound or before `until`); the
// state messages are passed over, and an H.264 frame is reported delivered as a session would.
std::optional<Clock::time_point> next_frame(Outputs& out, Clock::time_point until) {
  while (Clock::now() < until) {
    auto item = out.try_recv();
    if (!item.ok()) {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    const Clock::time_point at = Clock::now();
    if (auto* video = std::get_if<qm::view::ViewOutput::Video>(&item->kind)) {
      (void)std::move(video->delivered).send(qm::Unit{});
      return at;
    }
    if (std::holds_alternative<qm::view::ViewOutput::Still>(item->kind)) return at;
  }
  return std::nullopt;
}

// Waits until the view has sent no frame for kQuiet.
void settle(Outputs& out) {
  while (next_frame(out, Clock::now() + kQuiet)) {
  }
}

struct Latency {
  double min_ms = 0;
  double median_ms = 0;
  double p90_ms = 0;
  int missed = 0;
};

Latency change_to_frame(Desktop& desktop, const Case& c) {
  qm::rt::runtime::Runtime runtime;
  qm::test::ServerState world;
  auto [params_to, params_from] =
      qm::rt::watch::channel(qm::view::ViewParams::clamped(c.view_w, c.view_h, 0, std::nullopt, c.h264));
  auto [out_to, out_from] = qm::rt::queue::bounded<qm::view::ViewOutput>(qm::view::kViewOutputItems);
  auto [input_to, input_from] = qm::rt::watch::channel(qm::view::Clock::now());
  std::shared_ptr<qm::video::VideoEncoderFactory> encoders;
  if (c.h264) encoders = std::make_shared<qm::desktop_video::DesktopVideoEncoders>();
  qm::view::ViewTask task{std::move(params_from), qm::status::view_tuning(c.kind, {}, {}, {}),
                          desktop.screen,         encoders,
                          std::move(out_to),      std::move(input_from),
                          world.store->lock()->view_watch(), 1};
  auto view = qm::rt::task::spawn(runtime.executor(), [task = std::move(task)]() mutable {
    return qm::view::run_view(std::move(task));
  });
  settle(out_from);
  std::mt19937 random(20270101);
  std::uniform_int_distribution<int> offset_us(0, 20'000);
  std::vector<double> samples;
  int missed = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::this_thread::sleep_for(std::chrono::microseconds(offset_us(random)));
    const std::uint32_t colour = trial % 2 ? 0xd04020 : 0x2040d0;
    qm::test::fill_root(int(c.screen_w) / 4, int(c.screen_h) / 4, c.screen_w / 6, c.screen_h / 8, colour);
    const Clock::time_point painted = Clock::now();  // the server has drawn it
    const auto frame = next_frame(out_from, painted + kFrameBound);
    if (frame) {
      samples.push_back(std::chrono::duration<double, std::milli>(*frame - painted).count());
    } else {
      ++missed;
    }
    settle(out_from);
  }
  (void)runtime.block_on([&] { return view.abort_and_join(); });
  if (samples.empty()) return {-1, -1, -1, missed};
  return {qm::bench::quantile_us(samples, 0), qm::bench::median_us(samples), qm::bench::quantile_us(samples, 0.9),
          missed};
}

}  // namespace

int main() {
  using qm::server::ConnKind;
  const Case cases[] = {
      {"1280x720 screen at 1280x720", 1280, 720, 1280, 720, ConnKind::Lan, false},
      {"1920x1080 screen at 1920x1080", 1920, 1080, 1920, 1080, ConnKind::Lan, false},
      {"1920x1080 screen at 1280x720 (scaled while captured)", 1920, 1080, 1280, 720, ConnKind::Lan, false},
      {"1920x1080 screen outside the home (at most 1280, motion 640)", 1920, 1080, 1920, 1080, ConnKind::Direct,
       false},
      {"1280x720 screen at 1280x720", 1280, 720, 1280, 720, ConnKind::Lan, true},
      {"1920x1080 screen at 1920x1080", 1920, 1080, 1920, 1080, ConnKind::Lan, true},
      {"1920x1080 screen at 1280x720 (scaled while captured)", 1920, 1080, 1280, 720, ConnKind::Lan, true},
  };
  if (!qm::desktop_video::probe()) std::printf("no H.264 encoder here: its rows fall back to JPEG\n");
  std::printf("change on the screen to its frame out of the view, %d trials each:\n", kTrials);
  for (const Case& c : cases) {
    Desktop desktop(c.screen_w, c.screen_h);
    const Latency l = change_to_frame(desktop, c);
    std::printf("%-5s %-62s min %6.2f ms, median %6.2f ms, p90 %6.2f ms%s, load %.1f\n", c.h264 ? "H.264" : "JPEG",
                c.name, l.min_ms, l.median_ms, l.p90_ms, l.missed ? (", " + std::to_string(l.missed) + " without a frame").c_str() : "",
                qm::bench::load_average());
  }
  return 0;
}
