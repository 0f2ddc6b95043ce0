#pragma once
// A session's screen view: how it paces and encodes its frames (set per connection), what the
// phone asked for, what the view task hands back to the session, and the task itself.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/view/jpeg.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"
#include "core/view/screen.hpp"
#include "core/view/video.hpp"
#include "proto/frame.hpp"
#include "proto/message_view.hpp"
#include "base/result.hpp"

namespace quillmere::view {

struct ViewTuning {
  using Duration = std::chrono::milliseconds;

  std::optional<std::uint64_t> budget;           // bytes per second; none = unbudgeted
  std::optional<std::uint32_t> max_side;         // longest side of JPEG frames, pixels
  std::optional<std::uint32_t> motion_max_side;  // longest side of JPEG motion frames
  std::optional<std::uint32_t> h264_max_side;    // longest side of H.264 frames
  Duration min_interval{};                       // least time between two motion frames
  Duration idle_after{};                         // no phone input this long: the view is idle
  Duration pause_after{};                        // further idle time: the view pauses
  std::optional<Duration> idle_interval;         // least time between frames while idle; none
                                                 // switches idle slow-down and pause off
  std::uint32_t h264_bitrate = 0;                // bits per second
  std::uint8_t quality_motion = 0;               // JPEG quality (1..100) of motion frames
  std::uint8_t quality_sharp = 0;                // JPEG quality of sharp frames

  friend bool operator==(const ViewTuning&, const ViewTuning&) = default;
};

inline constexpr std::uint32_t kMaxViewSide = 1280;  // the largest picture a phone may ask for

// What the phone asked for in view_start, within bounds.
struct ViewParams {
  std::uint32_t width = 1;   // 1..kMaxViewSide
  std::uint32_t height = 1;  // 1..kMaxViewSide
  std::uint8_t zoom = 0;     // 0..screen::kMaxZoom
  std::optional<std::uint16_t> cursor_min;  // the least arrow size the phone wants
  bool h264 = false;                        // an encoder is in use

  // Width and height each brought to 1..kMaxViewSide (0 becomes 1), zoom to at most screen::kMaxZoom.
  static ViewParams clamped(std::uint32_t width, std::uint32_t height, std::uint8_t zoom,
                            std::optional<std::uint16_t> cursor_min, bool h264);

  friend bool operator==(const ViewParams&, const ViewParams&) = default;
};

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// One item from the view task to its session.
struct ViewOutput {
  struct Still {  // an image frame
    Bytes bytes;
  };
  struct Video {  // an H.264 frame; `delivered` fires once it is written to the phone
    Bytes bytes;
    rt::oneshot::Sender<Unit> delivered;
  };
  struct State {  // a view_state for the phone
    std::optional<std::uint64_t> id;
    message::ViewStateKind state;
  };
  struct Ended {};  // the view stopped by itself

  std::variant<Still, Video, State, Ended> kind;
};

inline constexpr std::size_t kViewOutputItems = 4;  // each view's queue to its session

// What a view task is started with. It ends when aborted or when its params watch closes.
struct ViewTask {
  rt::watch::Receiver<ViewParams> params;
  ViewTuning tuning;
  std::shared_ptr<screen::ScreenSource> screen;
  std::shared_ptr<video::VideoEncoderFactory> encoder;  // only when the phone asked for H.264
  rt::queue::Sender<ViewOutput> out;
  rt::watch::Receiver<Clock::time_point> last_input;  // the phone's latest input
  rt::watch::Receiver<bool> allowed;  // whether the screen may be viewed (the setting)
  std::uint64_t request_id = 0;  // of the view_start; carried by the view's first state
};

// Runs one screen view.
using RunView = std::function<boost::asio::awaitable<void>(ViewTask)>;

// The screen view: samples the screen every 20 ms (taking the last sample again, without a
// capture, while the pointer stays and the screen source saw no change), and sends a frame when
// the frame policy asks for one (JPEG, or H.264 while the phone asked for it and the encoder works), within the
// tuning's sizes and byte budget. Ends when aborted, when the session drops its end of the queue
// or the params watch, when viewing is no longer allowed, or when a capture job fails outright.
boost::asio::awaitable<void> run_view(ViewTask task);

// The image frame of one picture: `pixels` (sw x sh) scaled to the header's width and height
// into `scaled` (a buffer kept from frame to frame), then compressed at `quality`.
Result<Bytes, std::string> still_frame(jpeg::Encoder& encoder, std::span<const std::uint8_t> pixels,
                                       std::uint32_t sw, std::uint32_t sh, const frame::FrameHeader& header,
                                       std::uint8_t quality, screen::Pixels& scaled);

}  // namespace quillmere::view
