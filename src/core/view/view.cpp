#include "core/view/view.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "rt/repeat_log.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "core/view/view_policy.hpp"

namespace quillmere::view {

namespace asio = boost::asio;
using message::ViewStateKind;
using view_policy::Decision;

namespace {

constexpr Clock::duration kTick = std::chrono::milliseconds(20);
constexpr Clock::duration kCaptureRetry = std::chrono::seconds(1);
constexpr Clock::duration kDiagPeriod = std::chrono::seconds(10);
constexpr std::uint64_t kBytesPerKib = 1024;

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_core::view"); }

// What a blocking job gives: its value, or the text of the exception that ended it.
template <class T>
using Job = Result<T, std::string>;

template <class F>
auto guarded(F job) {
  return [job = std::move(job)]() mutable -> Job<std::invoke_result_t<F&>> {
    try {
      return job();
    } catch (const std::exception& e) {
      return Err(std::string(e.what()));
    } catch (...) {
      return Err(std::string("unknown failure"));
    }
  };
}

// One screen sample.
struct Capture {
  screen::Cursor cursor;
  screen::Shot shot;
  screen::Pixels pixels;
  std::uint64_t signature = 0;
};

// A screen sample. `last`, the view's previous sample, comes back as it is when the pointer and
// the shot are the same and the source saw no change in the shot's region: no capture and no
// hash then. Otherwise the capture is made in its memory.
Result<Capture, screen::CaptureError> sample(screen::ScreenSource& source, screen::ScreenChanges& changes,
                                             const ViewParams& params, std::optional<screen::Rect> hint,
                                             std::optional<Capture> last) {
  screen::Look look = source.look();
  if (!look.cursor.ok()) return Err(std::move(look.cursor.error()));
  const screen::Cursor cursor = *look.cursor;
  const screen::Shot shot = screen::plan_shot_multi(cursor, params.width, params.height, params.zoom, look.monitors, hint);
  // Asked before the capture: a change while it copies shows at the next sample.
  const bool changed = changes.changed(shot.rect);
  if (!changed && last && last->cursor == cursor && last->shot == shot) return std::move(*last);
  screen::Pixels spent = last ? std::move(last->pixels) : screen::Pixels{};
  auto pixels = source.recapture_shot(std::move(spent), look, shot.rect, shot.width, shot.height, params.cursor_min,
                                      params.zoom);
  if (!pixels.ok()) return Err(std::move(pixels.error()));
  const std::uint64_t signature = view_policy::sample_hash(*pixels);
  return Capture{cursor, shot, std::move(*pixels), signature};
}

// What a sampling job gives back: the view's watch of changes, kept for the next job, and the
// sample.
struct Sampled {
  std::unique_ptr<screen::ScreenChanges> changes;
  Result<Capture, screen::CaptureError> capture;
};

// A pointer coordinate for the frame header: 0xFFFF outside the picture, else at most side - 1.
std::uint16_t header_pointer(std::int16_t at, std::uint32_t side) {
  if (at < 0) return frame::kPointerOutside;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(static_cast<std::uint32_t>(at), side - 1));
}

std::uint16_t u16(std::uint32_t side) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(side, std::numeric_limits<std::uint16_t>::max()));
}

std::uint8_t flags_of(Decision d) { return d == Decision::Sharp ? frame::kFlagSharp : 0; }

// Per-view statistics of views outside the home, logged at most every 10 s.
struct ViewDiag {
  Clock::time_point period_start;
  std::uint64_t bytes = 0;
  std::uint32_t last_width = 0;
  std::uint32_t last_height = 0;
  std::uint32_t motion = 0;
  std::uint32_t sharp = 0;
  std::uint32_t dropped = 0;
  std::uint32_t idle_ticks = 0;  // ticks without capture
  bool enabled = false;

  void count(Decision d, std::size_t length, std::uint32_t width, std::uint32_t height) {
    ++(d == Decision::Sharp ? sharp : motion);
    bytes += length;
    last_width = width;
    last_height = height;
  }

  void report(view_policy::ViewPolicy& policy, Clock::time_point now) {
    if (!enabled || now - period_start < kDiagPeriod) return;
    const std::uint32_t budget_skips = std::exchange(policy.budget_skips, 0);
    const std::uint32_t idle_samples = std::exchange(policy.idle_samples, 0);
    const std::uint32_t paused_skips = std::exchange(policy.paused_skips, 0);
    if (motion || sharp || dropped || budget_skips || idle_samples || paused_skips) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - period_start).count();
      logger()->info(
          "화면 보기(집 밖) {}초: 만든 그림 {}장(움직임 {}, 선명 {}) {}KB, 마지막 크기 {}x{}, 상한에 막힘 {}번, "
          "입력 없어 느리게 {}번·멈춤 {}번(캡처 안 함 {}번), 세션이 밀려 버림 {}장",
          seconds, motion + sharp, motion, sharp, bytes / kBytesPerKib, last_width, last_height, budget_skips,
          idle_samples, paused_skips, idle_ticks, dropped);
    }
    *this = ViewDiag{now};
    enabled = true;
  }
};

enum class Delivery { Clear, InFlight, Lost };

// The H.264 side of one view.
struct H264State {
  std::optional<rt::oneshot::Receiver<Unit>> pending;  // the last queued frame's delivery notice
  std::shared_ptr<video::VideoEncoderFactory> factory;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::unique_ptr<video::VideoEncoder> encoder;
  screen::Pixels scaled;  // the last picture scaled to the encoder's size, its memory reused
  bool force_key = true;

  Delivery delivery() {
    if (!pending) return Delivery::Clear;
    auto got = pending->try_recv();
    if (!got.ok() && got.error() == rt::oneshot::TryRecvError::Empty) return Delivery::InFlight;
    pending.reset();
    if (got.ok()) return Delivery::Clear;
    force_key = true;
    return Delivery::Lost;
  }

  void params_changed(bool h264) {
    if (!h264) factory.reset();
    force_key = true;
  }

  void fall_back(const std::string& text) {
    logger()->warn("H.264 압축 실패, 이 보기는 JPEG로 보낸다: {}", text);
    factory.reset();
    encoder.reset();
  }
};

// What the H.264 job gives back: the encoder (kept or new), its picture or error, whether the
// picture is a keyframe, and the sample it was made from.
struct Encoded {
  std::unique_ptr<video::VideoEncoder> encoder;
  Result<Bytes, std::string> picture = Err(std::string());
  bool keyframe = false;
  Capture shot;
  screen::Pixels scaled;
};

class ViewRun {
 public:
  explicit ViewRun(ViewTask task) : task_(std::move(task)) {}

  asio::awaitable<void> run() {
    Clock::time_point next = Clock::now();
    policy_ = view_policy::ViewPolicy::for_tuning(task_.tuning);
    policy_.last_input = next;
    pending_id_ = task_.request_id;
    params_ = *task_.params.borrow_and_update();
    if (params_.h264) h264_.factory = task_.encoder;
    diag_ = ViewDiag{next};
    diag_.enabled = task_.tuning.budget.has_value();
    for (;;) {
      co_await rt::time::sleep_until(next);
      const Clock::time_point now = Clock::now();
      next = std::max(next, now) + kTick;  // a late tick delays the next one
      const bool go_on = co_await tick(now);
      if (!go_on) co_return;
    }
  }

 private:
  // One tick; false when the view ends.
  asio::awaitable<bool> tick(Clock::time_point now) {
    if (task_.out.is_closed() || params_closed()) co_return false;
    diag_.report(policy_, now);
    switch (h264_.delivery()) {
      case Delivery::InFlight:
        co_return true;
      case Delivery::Lost:
        policy_.forget_sent();
        break;
      case Delivery::Clear:
        break;
    }
    if (!*task_.allowed.borrow()) {
      co_await end_with(ViewStateKind::Denied);
      co_return false;
    }
    if (task_.params.has_changed()) {
      params_ = *task_.params.borrow_and_update();
      h264_.params_changed(params_.h264);
      policy_.restart(now);
      hint_.reset();
      last_.reset();  // the arrow's size may differ
    }
    const Clock::time_point input = *task_.last_input.borrow();
    policy_.note_input(input);
    if (!policy_.wants_capture(now)) {
      ++diag_.idle_ticks;
      co_return true;
    }

    auto job = guarded([screen = task_.screen, changes = std::move(changes_), params = params_, hint = hint_,
                        last = std::exchange(last_, std::nullopt)]() mutable -> Sampled {
      if (!changes) changes = screen->watch_changes();
      auto captured = sample(*screen, *changes, params, hint, std::move(last));
      return Sampled{std::move(changes), std::move(captured)};
    });
    Job<Sampled> sampled = co_await rt::runtime::spawn_blocking(std::move(job));
    if (!sampled.ok()) {
      co_await end_with(ViewStateKind::Unavailable);
      co_return false;
    }
    changes_ = std::move(sampled->changes);
    Result<Capture, screen::CaptureError>& result = sampled->capture;
    const ViewStateKind state = result.ok() ? ViewStateKind::Streaming : ViewStateKind::Unavailable;
    if (!result.ok()) {
      if (const auto* failed = std::get_if<screen::CaptureError::Failed>(&result.error().kind)) {
        if (const auto due = capture_failures_.failed(Clock::now(), failed->text)) {
          logger()->warn("화면 캡처 실패: {}{}", failed->text, rt::repeat_log::left_out_tail(*due));
        }
      }
    } else if (capture_failures_.cleared()) {
      logger()->info("화면 캡처가 다시 됩니다");
    }
    if (state != last_state_) {
      last_state_ = state;
      const bool sent = co_await send_state(state);
      if (!sent) co_return false;
      if (state == ViewStateKind::Streaming) policy_.restart(Clock::now());
    }
    if (!result.ok()) {
      co_await rt::time::sleep_for(kCaptureRetry);
      co_return true;
    }
    Capture shot = std::move(*result);
    if (params_.zoom == 0) {
      hint_ = shot.shot.rect;
    } else {
      hint_.reset();
    }
    const Decision decision = policy_.decide(Clock::now(), shot.cursor.x, shot.cursor.y, shot.signature);
    if (decision == Decision::Skip) {
      last_ = std::move(shot);
      co_return true;
    }
    if (h264_.factory) {
      co_await send_h264(std::move(shot), decision);
    } else {
      co_await send_jpeg(std::move(shot), decision);
    }
    co_return true;
  }

  // The session dropped the params watch.
  bool params_closed() const { return task_.params.is_ready() && !task_.params.has_changed(); }

  // A view_state, waiting for room; false when the session is gone.
  asio::awaitable<bool> send_state(ViewStateKind state) {
    ViewOutput item{ViewOutput::State{std::exchange(pending_id_, std::nullopt), state}};
    const auto sent = co_await task_.out.send(std::move(item));
    co_return sent.ok();
  }

  // The last state, then the end.
  asio::awaitable<void> end_with(ViewStateKind state) {
    const bool sent = co_await send_state(state);
    if (!sent) co_return;
    ViewOutput ended{ViewOutput::Ended{}};
    (void)co_await task_.out.send(std::move(ended));
  }

  // Offers a frame without waiting; on success charges and counts it.
  bool offer(ViewOutput item, std::size_t length, Decision decision, std::uint32_t width, std::uint32_t height) {
    if (!task_.out.try_send(std::move(item)).ok()) {
      ++diag_.dropped;
      return false;
    }
    policy_.charge(length);
    diag_.count(decision, length, width, height);
    return true;
  }

  asio::awaitable<void> send_jpeg(Capture shot, Decision decision) {
    const ViewTuning& t = task_.tuning;
    std::optional<std::uint32_t> limit = t.max_side;
    if (decision == Decision::Motion && t.motion_max_side) {
      limit = limit ? std::min(*limit, *t.motion_max_side) : *t.motion_max_side;
    }
    const screen::Shot out = limit ? screen::limit_shot(shot.shot, *limit) : shot.shot;
    const std::uint8_t quality = decision == Decision::Sharp ? t.quality_sharp : t.quality_motion;
    const frame::FrameHeader header{sequence_ + 1,
                                    u16(out.width),
                                    u16(out.height),
                                    header_pointer(out.cursor_x, out.width),
                                    header_pointer(out.cursor_y, out.height),
                                    flags_of(decision)};
    struct Still {
      std::optional<jpeg::Encoder> encoder;
      screen::Pixels scaled;
      Result<Bytes, std::string> frame = Err(std::string());
      Capture shot;
    };
    auto job = guarded([encoder = std::exchange(jpeg_, std::nullopt), scaled = std::move(jpeg_scaled_),
                        shot = std::move(shot), header, quality]() mutable -> Still {
      if (!encoder) {
        auto made = jpeg::Encoder::create();
        if (!made.ok()) return Still{std::nullopt, {}, Err(std::move(made.error())), std::move(shot)};
        encoder.emplace(std::move(*made));
      }
      auto frame = still_frame(*encoder, shot.pixels, shot.shot.width, shot.shot.height, header, quality, scaled);
      return Still{std::move(encoder), std::move(scaled), std::move(frame), std::move(shot)};
    });
    Job<Still> done = co_await rt::runtime::spawn_blocking(std::move(job));
    if (!done.ok()) co_return;  // dropped; the sharp refresh covers it
    jpeg_ = std::move(done->encoder);
    jpeg_scaled_ = std::move(done->scaled);
    last_ = std::move(done->shot);
    if (!done->frame.ok()) co_return;
    sequence_ = header.sequence;
    Bytes bytes = std::move(*done->frame);
    if (bytes.size() > frame::kMaxPictureFrameBytes) co_return;
    const std::size_t length = bytes.size();
    (void)offer(ViewOutput{ViewOutput::Still{std::move(bytes)}}, length, decision, out.width, out.height);
  }

  asio::awaitable<void> send_h264(Capture shot, Decision decision) {
    const ViewTuning& t = task_.tuning;
    const screen::Shot out = t.h264_max_side ? screen::limit_shot(shot.shot, *t.h264_max_side) : shot.shot;
    const auto even = [](std::uint32_t side) { return std::max<std::uint32_t>(side & ~1U, 2); };
    const std::uint32_t width = even(out.width);
    const std::uint32_t height = even(out.height);
    std::uint32_t bitrate = t.h264_bitrate;
    if (t.budget) bitrate = static_cast<std::uint32_t>(std::min<std::uint64_t>(bitrate, *t.budget * 32 / 5));
    if (h264_.encoder && (h264_.width != width || h264_.height != height)) h264_.encoder.reset();
    const bool keyframe = !h264_.encoder || h264_.force_key || decision == Decision::Sharp;
    const bool sharp = decision == Decision::Sharp;

    auto job = guarded([factory = h264_.factory, encoder = std::move(h264_.encoder), scaled = std::move(h264_.scaled),
                        shot = std::move(shot), width, height, bitrate, keyframe, sharp]() mutable -> Encoded {
      if (!encoder) {
        auto made = factory->create(width, height, bitrate);
        if (!made.ok()) return Encoded{nullptr, Err(std::move(made.error())), keyframe, std::move(shot), {}};
        encoder = std::move(*made);
      }
      const std::uint32_t sw = shot.shot.width, sh = shot.shot.height;
      const bool scales = sw != width || sh != height;
      if (scales) screen::shrink_bgra(shot.pixels, sw, sh, width, height, scaled);
      auto picture = encoder->encode(scales ? std::span<const std::uint8_t>(scaled) : shot.pixels, keyframe, sharp);
      return Encoded{std::move(encoder), std::move(picture), keyframe, std::move(shot), std::move(scaled)};
    });
    Job<Encoded> done = co_await rt::runtime::spawn_blocking(std::move(job));
    if (!done.ok()) {
      h264_.fall_back(done.error());
      policy_.forget_sent();
      co_return;
    }
    last_ = std::move(done->shot);
    h264_.scaled = std::move(done->scaled);
    if (!done->picture.ok()) {
      h264_.fall_back(done->picture.error());
      policy_.forget_sent();
      co_return;
    }
    h264_.encoder = std::move(done->encoder);
    h264_.width = width;
    h264_.height = height;
    ++sequence_;
    const frame::FrameHeader header{sequence_,
                                    u16(width),
                                    u16(height),
                                    header_pointer(out.cursor_x, width),
                                    header_pointer(out.cursor_y, height),
                                    flags_of(decision)};
    Bytes bytes = frame::encode_video_frame(header, done->keyframe, *done->picture);
    if (bytes.size() > frame::kMaxPictureFrameBytes) {
      if (const auto due = oversized_.failed(Clock::now(), "oversized")) {
        logger()->warn("H.264 그림이 너무 크다({}바이트): 보내지 않고 다음을 키프레임으로{}", bytes.size(),
                       rt::repeat_log::left_out_tail(*due));
      }
      h264_.force_key = true;
      policy_.forget_sent();
      co_return;
    }
    if (oversized_.cleared()) logger()->info("H.264 그림이 다시 보낼 수 있는 크기입니다");
    auto [delivered, notice] = rt::oneshot::channel<Unit>();
    const std::size_t length = bytes.size();
    if (offer(ViewOutput{ViewOutput::Video{std::move(bytes), std::move(delivered)}}, length, decision, width, height)) {
      h264_.pending.emplace(std::move(notice));
      h264_.force_key = false;
    } else {
      h264_.force_key = true;
      policy_.forget_sent();
    }
  }

  ViewTask task_;
  view_policy::ViewPolicy policy_;
  ViewParams params_;
  H264State h264_;
  ViewDiag diag_;
  std::optional<jpeg::Encoder> jpeg_;
  screen::Pixels jpeg_scaled_;  // the last JPEG frame's scaled picture, its memory reused
  std::uint32_t sequence_ = 0;  // of the last frame built, JPEG and H.264 alike
  std::optional<ViewStateKind> last_state_;
  std::optional<std::uint64_t> pending_id_;  // the request id, until the first state carries it
  std::optional<screen::Rect> hint_;         // the region of the last whole-display shot
  // Failures that come back at every try while they last: captures retried every second, and
  // H.264 pictures too big to send, possibly every tick.
  rt::repeat_log::RepeatLog capture_failures_;
  rt::repeat_log::RepeatLog oversized_;
  std::unique_ptr<screen::ScreenChanges> changes_;  // made by the first sampling job
  std::optional<Capture> last_;  // the last sample, pixels and all, handed to the next sampling job
};

}  // namespace

ViewParams ViewParams::clamped(std::uint32_t width, std::uint32_t height, std::uint8_t zoom,
                               std::optional<std::uint16_t> cursor_min, bool h264) {
  return {std::clamp<std::uint32_t>(width, 1, kMaxViewSide), std::clamp<std::uint32_t>(height, 1, kMaxViewSide),
          std::min(zoom, screen::kMaxZoom), cursor_min, h264};
}

Result<Bytes, std::string> still_frame(jpeg::Encoder& encoder, std::span<const std::uint8_t> pixels,
                                       std::uint32_t sw, std::uint32_t sh, const frame::FrameHeader& header,
                                       std::uint8_t quality, screen::Pixels& scaled) {
  const std::uint32_t tw = header.width;
  const std::uint32_t th = header.height;
  if (tw != sw || th != sh) {  // equal sizes would only copy
    screen::shrink_bgra(pixels, sw, sh, tw, th, scaled);
    pixels = scaled;
  }
  auto jpeg = encoder.encode_bgra(pixels, tw, th, quality);
  if (!jpeg.ok()) return Err(std::move(jpeg.error()));
  return frame::encode_frame(header, *jpeg);
}

asio::awaitable<void> run_view(ViewTask task) {
  ViewRun view(std::move(task));
  co_await view.run();
}

}  // namespace quillmere::view
