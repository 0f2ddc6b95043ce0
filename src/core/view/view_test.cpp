// The view task against a scripted screen and encoder: the frame sequence, sizes, states, the
// H.264 rules (one frame in flight, keyframes after a loss, JPEG after an encoder failure) and
// how the task ends.

#include "core/view/view.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "core/server/server_config.hpp"
#include "core/session/status.hpp"
#include "support/log_capture.hpp"
#include "support/server_state.hpp"

namespace quillmere::view {
namespace {

using namespace std::chrono_literals;
using message::ViewStateKind;

// One display with a pointer on it, filled with one shade; each part can be changed or broken.
// It may tell what changed: then its watch says so at the first look and after `changed` is set.
class ScriptedScreen final : public screen::ScreenSource {
 public:
  // Both the test thread and the view task reach these fields, so they are read and written only
  // with the screen's mutex held. Tests change them through edit(), while the task sees them
  // through the overrides below.
  struct Script {
    screen::Rect display{0, 0, 640, 480};
    std::int32_t x = 10;
    std::int32_t y = 10;
    std::uint8_t shade = 1;
    // While set, cursor() and the captures all return this error. The check comes before the
    // count, so a failed capture does not raise `captures`.
    std::optional<screen::CaptureError> error;
    // Only the captures throw. cursor() and monitors() still answer, so the exception comes from
    // the capture itself. It also wins over `error`, which is checked after it.
    bool throws = false;
    bool tells_changes = false;
    bool changed = true;
    int captures = 0;
  };

  // Keeps a reference to the screen, so the screen must outlive every watch it hands out. As a
  // nested class it may use the screen's private mutex and script directly.
  class Changes final : public screen::ScreenChanges {
   public:
    explicit Changes(ScriptedScreen& screen) : screen_(screen) {}
    bool changed(screen::Rect) override {
      std::lock_guard lock(screen_.mutex_);
      // Without `tells_changes` each look reports a change and leaves `changed` alone. With it,
      // the exchange reads and clears the flag under one lock, so one edit is reported to one
      // look. The flag starts true, which makes the first look report a change.
      return !screen_.script_.tells_changes || std::exchange(screen_.script_.changed, false);
    }

   private:
    ScriptedScreen& screen_;
  };

  std::unique_ptr<screen::ScreenChanges> watch_changes() override { return std::make_unique<Changes>(*this); }

  int captures() {
    std::lock_guard lock(mutex_);
    return script_.captures;
  }

  // Runs `change` with the mutex held, so all the fields it sets become visible together. It must
  // not call other methods of the screen: they take the same mutex, which is not recursive.
  void edit(const std::function<void(Script&)>& change) {
    std::lock_guard lock(mutex_);
    change(script_);
  }

  Result<screen::Cursor, screen::CaptureError> cursor() override {
    std::lock_guard lock(mutex_);
    if (script_.error) return Err(*script_.error);
    return screen::Cursor{script_.display, script_.x, script_.y};
  }
  std::vector<screen::Rect> monitors() override {
    std::lock_guard lock(mutex_);
    return {script_.display};
  }
  Result<screen::Pixels, screen::CaptureError> capture(screen::Rect rect) override {
    // Takes no lock of its own, because capture_scaled() locks the mutex and a second lock on the
    // same thread would hang.
    return capture_scaled(rect, rect.w, rect.h);
  }
  Result<screen::Pixels, screen::CaptureError> capture_scaled(screen::Rect, std::uint32_t width,
                                                              std::uint32_t height) override {
    std::lock_guard lock(mutex_);
    if (script_.throws) throw std::runtime_error("capture broke");
    if (script_.error) return Err(*script_.error);
    ++script_.captures;
    // Four bytes a pixel, all set to the shade, whatever rectangle was asked for. 640 x 480 gives
    // 1,228,800 bytes, the size the encoder log shows. Widening the width first keeps the product
    // out of 32-bit arithmetic.
    return screen::Pixels(std::size_t{width} * height * 4, script_.shade);
  }
  Result<screen::Pixels, screen::CaptureError> capture_shot(screen::Rect rect, std::uint32_t width, std::uint32_t height,
                                                            std::optional<std::uint16_t>, std::uint8_t) override {
    return capture_scaled(rect, width, height);
  }

 private:
  std::mutex mutex_;
  Script script_;
};

// Encoders that record what they were asked; the factory fails when told to.
struct EncoderLog {
  // Guards `calls`, which the task appends to while a test may be taking them. The two failure
  // flags are outside it: tests set them before start() spawns the task.
  std::mutex mutex;
  std::vector<std::string> calls;  // "create WxH bitrate", "encode key|delta sharp|motion BYTES"
  bool fail_create = false;
  bool fail_encode = false;
  void note(std::string line) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(line));
  }
  // Empties the log as it reads it, so the next take() lists only the calls made since this one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

class FakeEncoder final : public video::VideoEncoder {
 public:
  explicit FakeEncoder(std::shared_ptr<EncoderLog> log) : log_(std::move(log)) {}
  Result<std::vector<std::uint8_t>, std::string> encode(std::span<const std::uint8_t> pixels, bool force_key,
                                                        bool sharp) override {
    // Noted before the failure check, so an encode that fails is in the log as well.
    log_->note(std::string("encode ") + (force_key ? "key " : "delta ") + (sharp ? "sharp " : "motion ") +
               std::to_string(pixels.size()));
    if (log_->fail_encode) return Err(std::string("encoder broke"));
    // A fixed five-byte answer that does not depend on the pixels; only its last byte tells a
    // forced keyframe from a delta.
    return std::vector<std::uint8_t>{0, 0, 0, 1, static_cast<std::uint8_t>(force_key ? 0x65 : 0x41)};
  }

 private:
  std::shared_ptr<EncoderLog> log_;
};

class FakeFactory final : public video::VideoEncoderFactory {
 public:
  explicit FakeFactory(std::shared_ptr<EncoderLog> log) : log_(std::move(log)) {}
  Result<std::unique_ptr<video::VideoEncoder>, std::string> create(std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t bitrate) override {
    // Noted before the failure check, so a refused creation counts as an attempt. The fallback
    // test relies on this to show that the encoder was tried once.
    log_->note("create " + std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(bitrate));
    if (log_->fail_create) return Err(std::string("no encoder"));
    return std::unique_ptr<video::VideoEncoder>(std::make_unique<FakeEncoder>(log_));
  }

 private:
  std::shared_ptr<EncoderLog> log_;
};

// A frame as the phone reads it.
struct Frame : frame::FrameHeader {
  std::string magic;
  Bytes payload;
};

// Takes the header apart by byte position, apart from the code that builds it, so a change of
// layout shows up as wrong values in the tests.
Frame parse(const Bytes& b) {
  EXPECT_GE(b.size(), frame::kPictureHeaderBytes);
  // High byte first: 0x01 0x40 reads as 320.
  const auto u16_at = [&](std::size_t i) { return static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]); };
  Frame f;
  f.magic.assign(b.begin(), b.begin() + 4);
  // The top byte is made unsigned before the shift, since as a promoted int a value of 128 or more
  // would run into the sign bit. The other three stay below 2^24 and need no cast.
  f.sequence = static_cast<std::uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
  f.width = u16_at(8);
  f.height = u16_at(10);
  f.pointer_x = u16_at(12);
  f.pointer_y = u16_at(14);
  f.flags = b[16];
  f.payload.assign(b.begin() + frame::kPictureHeaderBytes, b.end());
  return f;
}

using Size = std::pair<int, int>;
// Pairs let one EXPECT_EQ compare both numbers and print both when they differ.
Size size_of(const Frame& f) { return {f.width, f.height}; }
Size pointer_of(const Frame& f) { return {f.pointer_x, f.pointer_y}; }

// The width and height a JPEG decoder reads, or (0, 0).
Size jpeg_size(const Bytes& jpeg) {
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, colours = 0;
  // Reads the header alone and does not decode the picture, so it proves the size and not the
  // contents. Data it cannot read gives (0, 0), which no test expects as a size.
  if (tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &colours) != 0) w = h = 0;
  tjDestroy(d);
  return {w, h};
}

// Plays the session's part around one view task: it holds the sending ends of the parameters and
// the input time and the receiving end of the output. The task runs on the runtime while the test
// thread polls, so the tests are written in terms of items that arrive within a time.
class ViewTaskTest : public ::testing::Test {
 protected:
  void start(ViewTuning tuning, ViewParams params, bool with_encoder = false) {
    auto [params_to, params_from] = rt::watch::channel(params);
    auto [out_to, out_from] = rt::queue::bounded<ViewOutput>(kViewOutputItems);
    auto [input_to, input_from] = rt::watch::channel(Clock::now());
    // emplace drops the end left from an earlier start(), so a test may start a second view once
    // the first has been joined.
    params_.emplace(std::move(params_to));
    input_.emplace(std::move(input_to));
    out_.emplace(std::move(out_from));
    // Stays null unless the test asks for an encoder. Parameters that ask for H.264 are therefore
    // given together with `with_encoder`.
    std::shared_ptr<video::VideoEncoderFactory> factory;
    if (with_encoder) factory = std::make_shared<FakeFactory>(encoders);
    // The closing 7 is the id that the first state carries back; expect_state(7, ...) looks for
    // it. States after the first carry no id.
    ViewTask task{std::move(params_from), tuning, screen, std::move(factory), std::move(out_to),
                  std::move(input_from), world.store->lock()->view_watch(), 7};
    // The task is moved into the closure and then out of it into run_view, which is why the lambda
    // is mutable. It can run only once.
    handle_.emplace(rt::task::spawn(runtime.executor(), [task = std::move(task)]() mutable {
      return run_view(std::move(task));
    }));
  }

  void TearDown() override {
    // Waits for the task to be gone before the members it works with are destroyed. One test also
    // calls this by hand between two views.
    if (handle_) (void)runtime.block_on([&] { return handle_->abort_and_join(); });
  }

  // The next item within `within`, or none.
  std::optional<ViewOutput> next(Clock::duration within = 2s) {
    const auto until = Clock::now() + within;
    // Polls, because the test thread is not a task of the runtime and cannot await the queue.
    // Anything but an item counts as not yet, so EXPECT_FALSE(next(300ms)) spends the full 300 ms
    // and shows that nothing came in that time.
    while (Clock::now() < until) {
      auto got = out_->try_recv();
      if (got.ok()) return std::move(*got);
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // The next item, which must be a frame (still or video); its delivery notice is kept in
  // `delivered`.
  Frame next_frame(Clock::duration within = 2s) {
    auto item = next(within);
    if (!item) {
      // ASSERT_* returns without a value and cannot be used in a function that returns a Frame, so
      // the failure is recorded and the test goes on with an empty one.
      ADD_FAILURE() << "no frame";
      return {};
    }
    if (auto* still = std::get_if<ViewOutput::Still>(&item->kind)) return parse(still->bytes);
    if (auto* video = std::get_if<ViewOutput::Video>(&item->kind)) {
      // emplace destroys a notice still held from an earlier video frame, and the task takes a
      // destroyed notice for a lost frame. Send or reset the old one first when that matters.
      delivered.emplace(std::move(video->delivered));
      return parse(video->bytes);
    }
    ADD_FAILURE() << "not a frame";
    return {};
  }

  // Looks at the very next item, so a frame that comes before the state fails the check. A failed
  // ASSERT leaves this helper only; the calling test continues.
  void expect_state(std::optional<std::uint64_t> id, ViewStateKind state) {
    auto item = next();
    ASSERT_TRUE(item);
    auto* s = std::get_if<ViewOutput::State>(&item->kind);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, id);
    EXPECT_EQ(s->state, state);
  }

  // Only asks the handle and does not consume it, so TearDown() can still join the task
  // afterwards.
  bool ended(Clock::duration within = 2s) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
      if (handle_->is_finished()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The tuning comes from the function under status rather than from numbers written here, so the
  // sizes and bit rates the tests expect depend on its defaults.
  static ViewTuning lan() { return status::view_tuning(server::ConnKind::Lan, {}, {}, {}); }
  static ViewTuning direct() { return status::view_tuning(server::ConnKind::Direct, {}, {}, {}); }

  // Declared first and so destroyed last: the handle and the channel ends below go before the
  // runtime does.
  rt::runtime::Runtime runtime;
  test::ServerState world;
  std::shared_ptr<ScriptedScreen> screen = std::make_shared<ScriptedScreen>();
  // Shared by the test, the factory and each encoder, so the calls can still be read after an
  // encoder is gone.
  std::shared_ptr<EncoderLog> encoders = std::make_shared<EncoderLog>();
  std::optional<rt::watch::Sender<ViewParams>> params_;
  std::optional<rt::watch::Sender<Clock::time_point>> input_;
  std::optional<rt::queue::Receiver<ViewOutput>> out_;
  // Sending it reports the frame as written and destroying it reports a loss. While it is held,
  // the frame is in flight and no other video frame follows.
  std::optional<rt::oneshot::Sender<Unit>> delivered;
  std::optional<rt::task::Handle<void>> handle_;
};

TEST_F(ViewTaskTest, JpegMotionThenOneSharpFrameThenNothingUntilTheScreenChanges) {
  start(lan(), ViewParams::clamped(320, 240, 0, std::nullopt, false));
  expect_state(7, ViewStateKind::Streaming);

  const Frame motion = next_frame();
  EXPECT_EQ(motion.magic, "QMV1");
  EXPECT_EQ(motion.sequence, 1u);
  EXPECT_EQ(motion.flags, 0);
  EXPECT_EQ(size_of(motion), Size(320, 240));
  // The 640 x 480 display is shown at 320 x 240, so the pointer at (10, 10) lands on (5, 5).
  EXPECT_EQ(pointer_of(motion), Size(5, 5));
  EXPECT_EQ(jpeg_size(motion.payload), Size(320, 240));

  const auto before_sharp = Clock::now();
  const Frame sharp = next_frame();
  EXPECT_GE(Clock::now() - before_sharp, 200ms);  // waits for the screen to settle
  EXPECT_EQ(sharp.sequence, 2u);
  EXPECT_EQ(sharp.flags, frame::kFlagSharp);
  EXPECT_EQ(jpeg_size(sharp.payload), Size(320, 240));
  EXPECT_FALSE(next(600ms));  // still: nothing more

  // At half size the new x of 630 becomes 315.
  screen->edit([](ScriptedScreen::Script& s) { s.x = 630; s.shade = 9; });
  Frame moved = next_frame();
  EXPECT_EQ(moved.sequence, 3u);
  EXPECT_EQ(moved.flags, 0);
  if (moved.pointer_x != 315) {
    // A sample reads the pointer, then the pixels: the edit fell between the two, and the
    // pointer's new place comes with the next frame.
    EXPECT_EQ(moved.pointer_x, 5);
    moved = next_frame();
    EXPECT_EQ(moved.sequence, 4u);
    EXPECT_EQ(moved.flags, 0);
  }
  EXPECT_EQ(moved.pointer_x, 315);
}

TEST_F(ViewTaskTest, AScreenThatTellsWhatChangedIsCapturedOnlyAfterAChangeOrAPointerMove) {
  screen->edit([](ScriptedScreen::Script& s) { s.tells_changes = true; });
  start(lan(), ViewParams::clamped(320, 240, 0, std::nullopt, false));
  expect_state(7, ViewStateKind::Streaming);
  EXPECT_EQ(next_frame().flags, 0);
  EXPECT_EQ(next_frame().flags, frame::kFlagSharp);  // made from the same capture
  EXPECT_FALSE(next(300ms));
  // The motion frame and the sharp frame came from a single capture, and the quiet 300 ms added
  // none.
  EXPECT_EQ(screen->captures(), 1);

  screen->edit([](ScriptedScreen::Script& s) { s.shade = 9; s.changed = true; });
  EXPECT_EQ(next_frame().sequence, 3u);
  EXPECT_EQ(screen->captures(), 2);
  EXPECT_EQ(next_frame().flags, frame::kFlagSharp);

  // `changed` was cleared by an earlier look and is not set here, so the third capture can come
  // only from the pointer. Its x of 50 is 25 at half size.
  screen->edit([](ScriptedScreen::Script& s) { s.x = 50; });  // the pointer alone
  const Frame moved = next_frame();
  EXPECT_EQ(moved.flags, 0);
  EXPECT_EQ(moved.pointer_x, 25);
  EXPECT_EQ(screen->captures(), 3);
  EXPECT_EQ(next_frame().flags, frame::kFlagSharp);

  // New parameters: a new capture, whatever the screen says.
  params_->send(ViewParams::clamped(320, 240, 0, 40, false));
  (void)next_frame();
  // The size is the same, the pointer has not moved and `changed` is still false, which leaves the
  // new parameters as the only cause of the fourth capture.
  EXPECT_EQ(screen->captures(), 4);
}

TEST_F(ViewTaskTest, FrameSizesFollowTheTuning) {
  // The pointer is on the last pixel of the display, where rounding up would put it outside the
  // scaled picture.
  screen->edit([](ScriptedScreen::Script& s) { s.display = {0, 0, 1920, 1080}; s.x = 1919; s.y = 1079; });
  // Outside the home: motion frames at most 640, sharp frames at most 1280 on the longer side.
  start(direct(), ViewParams::clamped(5000, 5000, 0, std::nullopt, false));
  expect_state(7, ViewStateKind::Streaming);
  const Frame motion = next_frame();
  // 1920 x 1080 divided by three gives 640 x 360. The pointer's 1919 / 3 and 1079 / 3 are cut down
  // to 639 and 359, the last pixel again.
  EXPECT_EQ(size_of(motion), Size(640, 360));
  EXPECT_EQ(pointer_of(motion), Size(639, 359));
  EXPECT_EQ(jpeg_size(motion.payload), Size(640, 360));
  const Frame sharp = next_frame();
  EXPECT_EQ(sharp.flags, frame::kFlagSharp);
  // Two thirds of 1920 x 1080, so that the longer side meets the limit of 1280.
  EXPECT_EQ(size_of(sharp), Size(1280, 720));

  // New parameters restart the view at the new size; zero sizes give 1 x 1 pictures.
  params_->send(ViewParams::clamped(0, 0, 0, std::nullopt, false));
  const Frame tiny = next_frame();
  EXPECT_EQ(tiny.flags, 0);
  EXPECT_EQ(size_of(tiny), Size(1, 1));
  EXPECT_EQ(jpeg_size(tiny.payload), Size(1, 1));
}

TEST_F(ViewTaskTest, CaptureErrorsReportUnavailableOnceAndRetry) {
  test::LogCapture log(quillmere::log::get("quillmere_core::view"), 16);
  screen->edit([](ScriptedScreen::Script& s) { s.error = screen::CaptureError{screen::CaptureError::Failed{"boom"}}; });
  start(lan(), ViewParams::clamped(64, 48, 0, std::nullopt, false));
  expect_state(7, ViewStateKind::Unavailable);
  EXPECT_FALSE(next(1500ms));  // retried, but said once
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("화면 캡처 실패: boom"), std::string::npos);
  EXPECT_LE(lines.size(), 3u);  // one try a second

  screen->edit([](ScriptedScreen::Script& s) { s.error.reset(); });
  // The recovery is not an answer to a start, so the state has no id. The frame after it is number
  // 1, because failed captures use up no sequence numbers.
  expect_state(std::nullopt, ViewStateKind::Streaming);
  EXPECT_EQ(next_frame().sequence, 1u);

  // Permission gone: unavailable without a log line.
  const std::size_t logged = log.lines().size();
  // The line count is read before this edit, so a line logged for the missing permission would
  // show in the last comparison. The edit also falls in the wait before the sharp frame, which
  // lets the state be the next item.
  screen->edit([](ScriptedScreen::Script& s) { s.error = screen::CaptureError{screen::CaptureError::Unavailable{}}; });
  expect_state(std::nullopt, ViewStateKind::Unavailable);
  EXPECT_EQ(log.lines().size(), logged);
}

TEST_F(ViewTaskTest, ViewingTurnedOffSaysDeniedAndEnds) {
  start(lan(), ViewParams::clamped(64, 48, 0, std::nullopt, false));
  expect_state(7, ViewStateKind::Streaming);
  (void)next_frame();
  world.edit_settings([](settings::Settings& s) { s.allow_screen_view = false; });
  std::optional<ViewOutput> item;
  // Frames made before the setting changed may still be in the queue, so they are skipped up to
  // the first state. If nothing arrives for two seconds the item is empty and the loop stops too.
  do {
    item = next();
  } while (item && !std::holds_alternative<ViewOutput::State>(item->kind));
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<ViewOutput::State>(item->kind).state, ViewStateKind::Denied);
  auto last = next();
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<ViewOutput::Ended>(last->kind));
  EXPECT_TRUE(ended());
}

TEST_F(ViewTaskTest, ACaptureJobThatFailsEndsTheView) {
  screen->edit([](ScriptedScreen::Script& s) { s.throws = true; });
  start(lan(), ViewParams::clamped(64, 48, 0, std::nullopt, false));
  expect_state(7, ViewStateKind::Unavailable);
  // Unlike a returned CaptureError, which is retried, an exception from the capture is final: the
  // Ended item follows the state and the task finishes.
  auto last = next();
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<ViewOutput::Ended>(last->kind));
  EXPECT_TRUE(ended());
}

TEST_F(ViewTaskTest, EndsWhenTheSessionDropsItsEnds) {
  start(lan(), ViewParams::clamped(64, 48, 0, std::nullopt, false));
  expect_state(7, ViewStateKind::Streaming);
  params_.reset();
  EXPECT_TRUE(ended());
  // Joins the first task before start() replaces its handle and channel ends. The second half then
  // drops the output receiver instead of the parameters.
  TearDown();
  start(lan(), ViewParams::clamped(64, 48, 0, std::nullopt, false));
  expect_state(7, ViewStateKind::Streaming);
  out_.reset();
  EXPECT_TRUE(ended());
}

TEST_F(ViewTaskTest, H264OneFrameInFlightAndAKeyframeAfterALoss) {
  // An odd width: the encoder gets the even size below it; the pointer stays inside.
  screen->edit([](ScriptedScreen::Script& s) { s.display = {0, 0, 641, 481}; s.x = 640; s.y = 480; });
  start(lan(), ViewParams::clamped(1280, 1280, 0, std::nullopt, true), true);
  expect_state(7, ViewStateKind::Streaming);
  const Frame first = next_frame();
  EXPECT_EQ(first.magic, "QMH1");
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.flags, frame::kFlagKeyFrame);
  // The 1280 asked for does not enlarge the picture: 641 x 481 only goes down to even numbers. The
  // pointer at (640, 480) is scaled with it to (639, 479), inside the picture.
  EXPECT_EQ(size_of(first), Size(640, 480));
  EXPECT_EQ(pointer_of(first), Size(639, 479));
  EXPECT_EQ(encoders->take(), (std::vector<std::string>{"create 640x480 4000000", "encode key motion 1228800"}));

  // Not yet written: nothing more, however the screen changes.
  screen->edit([](ScriptedScreen::Script& s) { s.shade = 2; });
  // The first frame's notice is still held in `delivered`, and that alone keeps the changed screen
  // from being sent.
  EXPECT_FALSE(next(300ms));
  (void)std::move(*delivered).send(Unit{});
  delivered.reset();
  const Frame second = next_frame();
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.flags, 0);  // a motion delta frame
  EXPECT_EQ(encoders->take(), (std::vector<std::string>{"encode delta motion 1228800"}));

  // Dropped unwritten (the session replaced it): the same picture again, as a keyframe.
  delivered.reset();
  const Frame again = next_frame();
  EXPECT_EQ(again.sequence, 3u);
  // Only the keyframe bit is compared, since the screen has been still and the frame may be a
  // sharp one as well. The number goes on to 3; the lost frame's 2 is not used again.
  EXPECT_EQ(again.flags & frame::kFlagKeyFrame, frame::kFlagKeyFrame);
}

TEST_F(ViewTaskTest, H264BudgetCapsTheBitRate) {
  start(status::view_tuning(server::ConnKind::Relay, server_config::kRelayViewTuning, {}, {}),
        ViewParams::clamped(320, 240, 0, std::nullopt, true), true);
  expect_state(7, ViewStateKind::Streaming);
  EXPECT_EQ(next_frame().magic, "QMH1");
  // 80 % of 120,000 B/s is below the tuning's 800,000 b/s.
  EXPECT_EQ(encoders->take().at(0), "create 320x240 768000");
}

TEST_F(ViewTaskTest, AnEncoderThatFailsFallsBackToJpegForGood) {
  test::LogCapture log(quillmere::log::get("quillmere_core::view"), 16);
  encoders->fail_create = true;
  start(lan(), ViewParams::clamped(64, 48, 0, std::nullopt, true), true);
  expect_state(7, ViewStateKind::Streaming);
  const Frame f = next_frame();
  EXPECT_EQ(f.magic, "QMV1");
  EXPECT_EQ(f.sequence, 1u);  // the failed sample built nothing
  EXPECT_EQ(f.flags, 0);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.last().find("H.264 압축 실패, 이 보기는 JPEG로 보낸다: no encoder"), std::string::npos);
  // New parameters asking for H.264 again do not bring the encoder back.
  params_->send(ViewParams::clamped(64, 48, 0, std::nullopt, true));
  EXPECT_EQ(next_frame().magic, "QMV1");
  // One creation in the whole test: the second set of parameters did not even try the factory.
  EXPECT_EQ(encoders->take(), (std::vector<std::string>{"create 64x48 4000000"}));
}

TEST_F(ViewTaskTest, AnEncodeErrorFallsBackToJpeg) {
  encoders->fail_encode = true;
  start(lan(), ViewParams::clamped(64, 48, 0, std::nullopt, true), true);
  expect_state(7, ViewStateKind::Streaming);
  // Here the creation succeeds and the first encode fails. The first frame to arrive is already a
  // JPEG, so the failed encode put no video frame in the queue.
  EXPECT_EQ(next_frame().magic, "QMV1");
}

}  // namespace
}  // namespace quillmere::view
