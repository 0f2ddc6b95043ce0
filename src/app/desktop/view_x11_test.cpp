// The screen view over the desktop's screen source on a headless X server, as a phone sees it:
// every change of the screen gives a frame (a small one, one that keeps each pixel's blue, one
// pixel in an odd column, one under a still pointer), so does a pointer move, and a still screen
// gives nothing beyond the frame policy's sharp frame. With the server's change reports (DAMAGE)
// and without them.

#include <gtest/gtest.h>

#include <thread>

#include "app/desktop/desktop_screen.hpp"
#include "core/session/status.hpp"
#include "core/view/view.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/server_state.hpp"
#include "support/x_desktop.hpp"

namespace quillmere::desktop_screen {
namespace {

using namespace std::chrono_literals;
using view::ViewOutput;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;
// A frame that is due arrives within this, however loaded the machine.
constexpr auto kFrameWait = 10s;
// How long a still screen is watched for frames that should not come.
constexpr auto kStillWindow = 700ms;

struct Seen {
  std::uint16_t pointer_x = 0;
  std::uint16_t pointer_y = 0;
  bool sharp = false;
};

// The view's frames as the phone reads their headers.
class ViewX11Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    test::XvfbOptions options;
    if (!GetParam()) options.flags = {"-extension", "DAMAGE"};
    xvfb_ = test::Xvfb::start({}, options);
    ASSERT_NE(xvfb_, nullptr) << "Xvfb did not start";
    xvfb_->set_monitors({"640/169x480/127+0+0"});
    test::paint_root([](int x, int y) { return std::uint32_t(x % 256) << 16 | std::uint32_t(y % 256) << 8 | 0x40; });
    test::warp_pointer(100, 100);
    auto display = display::Display::create();
    ASSERT_TRUE(display.ok()) << display.error();

    auto [params_to, params_from] = rt::watch::channel(view::ViewParams::clamped(kWidth, kHeight, 0, std::nullopt, false));
    auto [out_to, out_from] = rt::queue::bounded<ViewOutput>(view::kViewOutputItems);
    auto [input_to, input_from] = rt::watch::channel(view::Clock::now());
    params_.emplace(std::move(params_to));
    input_.emplace(std::move(input_to));
    out_.emplace(std::move(out_from));
    view::ViewTask task{std::move(params_from), status::view_tuning(server::ConnKind::Lan, {}, {}, {}),
                        std::make_shared<DesktopScreen>(*display), nullptr, std::move(out_to),
                        std::move(input_from), world_.store->lock()->view_watch(), 1};
    view_.emplace(rt::task::spawn(runtime_.executor(), [task = std::move(task)]() mutable {
      return view::run_view(std::move(task));
    }));
  }

  void TearDown() override {
    if (view_) (void)runtime_.block_on([&] { return view_->abort_and_join(); });
  }

  // The next frame within `within` (states passed over), or none.
  std::optional<Seen> next_frame(std::chrono::milliseconds within) {
    const auto until = view::Clock::now() + within;
    while (view::Clock::now() < until) {
      auto got = out_->try_recv();
      if (!got.ok()) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const auto* still = std::get_if<ViewOutput::Still>(&got->kind);
      if (!still) continue;
      const view::Bytes& b = still->bytes;
      if (b.size() < frame::kPictureHeaderBytes) return Seen{};
      return Seen{static_cast<std::uint16_t>(b[12] << 8 | b[13]), static_cast<std::uint16_t>(b[14] << 8 | b[15]),
                  (b[16] & frame::kFlagSharp) != 0};
    }
    return std::nullopt;
  }

  // A change shows as a motion frame first, then the settled picture's sharp frame; nothing
  // else comes between.
  void expect_shown(const std::string& what, std::optional<Seen> pointer = std::nullopt) {
    const auto motion = next_frame(kFrameWait);
    ASSERT_TRUE(motion) << what << ": no frame";
    EXPECT_FALSE(motion->sharp) << what;
    if (pointer) {
      EXPECT_EQ(motion->pointer_x, pointer->pointer_x) << what;
      EXPECT_EQ(motion->pointer_y, pointer->pointer_y) << what;
    }
    const auto sharp = next_frame(kFrameWait);
    ASSERT_TRUE(sharp) << what << ": no sharp frame";
    EXPECT_TRUE(sharp->sharp) << what << ": a second motion frame of a screen changed once";
  }

  void expect_still(const std::string& what) { EXPECT_FALSE(next_frame(kStillWindow)) << what; }

  std::unique_ptr<test::Xvfb> xvfb_;
  rt::runtime::Runtime runtime_;
  test::ServerState world_;
  std::optional<rt::watch::Sender<view::ViewParams>> params_;
  std::optional<rt::watch::Sender<view::Clock::time_point>> input_;
  std::optional<rt::queue::Receiver<ViewOutput>> out_;
  std::optional<rt::task::Handle<void>> view_;
};

TEST_P(ViewX11Test, EveryChangeGivesAFrameAndAStillScreenNoMore) {
  expect_shown("the first picture", Seen{100, 100});
  expect_still("a still screen");

  struct Change {
    const char* what;
    int x, y;
    unsigned w, h;
    std::uint32_t rgb;
  };
  const Change changes[] = {
      {"a small change", 300, 200, 8, 8, 0x10e020},
      {"an orange patch", 400, 300, 16, 16, 0xe6280a},
      {"the patch's green only, its blue kept", 400, 300, 16, 16, 0xe6c80a},  // (230,40,10) to (230,200,10)
      {"red text", 200, 350, 40, 10, 0xc80000},
      {"the red text turned black", 200, 350, 40, 10, 0x000000},
      {"one pixel in an odd column", 301, 77, 1, 1, 0xffffff},
      {"a change under the still pointer", 95, 95, 12, 12, 0x2020ff},
  };
  for (const Change& c : changes) {
    test::fill_root(c.x, c.y, c.w, c.h, c.rgb);
    expect_shown(c.what, Seen{100, 100});
  }
  test::warp_pointer(201, 151);
  expect_shown("a pointer move", Seen{201, 151});
  expect_still("the screen still again");
}

INSTANTIATE_TEST_SUITE_P(ChangeReports, ViewX11Test, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FromTheServer" : "WithoutDamageExtension";
                         });

}  // namespace
}  // namespace quillmere::desktop_screen
