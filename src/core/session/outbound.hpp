#pragma once
// outbound: everything a session sends to its phone. One write loop alone owns the write half of
// the session's WebSocket; the session and its helpers never write to it. They queue messages
// without waiting, into the control queue (JSON texts, status pushes), the remote-desktop queue
// (tunnel data, through a cloned sender) or the file queue (one file chunk at a time), or put the
// newest screen frame in a frame slot, where a newer frame replaces one not yet written. The
// loop serves them in that fixed order: control, remote desktop, frame, file. File chunks are
// written with the transport holding partial segments back (net::ws::Connection::hold), and the
// loop releases what is held before it waits, so a download leaves in full segments.
//
// The loop ends when the control queue closes (the session dropped its Out; what was queued is
// written first, then a Close frame is sent and the other sources are left unwritten) or when a
// write fails (no Close frame). Either way the receivers go with it, so every later push fails.
// It keeps statistics of its frame writes and logs them at most once per 10-second window, when
// frames were replaced before being written or a write was slow.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/ws.hpp"
#include "rt/frame_slot.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "proto/message.hpp"
#include "base/result.hpp"

namespace quillmere::outbound {

namespace asio = boost::asio;

inline constexpr std::size_t kControlQueueMessages = 256;
inline constexpr std::size_t kRdpQueueMessages = 8;
inline constexpr std::size_t kFileQueueMessages = 1;  // the file pump reserves it before reading
inline constexpr std::chrono::seconds kDiagWindow{10};  // shortest statistics window
inline constexpr std::chrono::milliseconds kSlowFrameWrite{100};  // a frame write this long is logged
inline constexpr std::uint16_t kCloseNormal = 1000;  // WebSocket close code

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using Sender = rt::queue::Sender<net::ws::Message>;
using Receiver = rt::queue::Receiver<net::ws::Message>;

// Fired once a video frame has been written, so the view keeps one H.264 frame in flight; a
// frame replaced, dropped or not written closes it unfired.
using Delivered = rt::oneshot::Sender<Unit>;

struct Still {
  Bytes bytes;  // an image frame
};
struct Video {
  Bytes bytes;  // an H.264 frame
  Delivered delivered;
};
using OutFrame = std::variant<Still, Video>;
using FrameSlot = rt::frame_slot::FrameSlot<OutFrame>;

// The write loop's side of the four sources.
struct Sources {
  Receiver control;
  Receiver rdp;
  FrameSlot frames;  // shared with Out
  Receiver file;
};

// The session's side: held by the session alone, dropped at teardown (which ends the write loop
// once the control messages it queued are written).
class Out {
 public:
  static std::pair<Out, Sources> make();

  const Sender& control() const { return control_; }
  // Cloned for a remote-desktop tunnel; the queue stays open while any clone lives.
  const Sender& rdp() const { return rdp_; }
  const Sender& file() const { return file_; }

  // Puts an image frame in the slot, replacing one not yet written. Always true: the slot takes
  // every frame.
  bool frame(Bytes bytes);
  // The same for an H.264 frame, with the signal fired once it is written.
  bool video(Bytes bytes, Delivered delivered);
  // Discards the pending frame (its signal closes unfired); the replaced-frame count is unchanged.
  void drop_frame();

 private:
  Out(Sender control, FrameSlot frames, Sender rdp, Sender file)
      : control_(std::move(control)), frames_(std::move(frames)), rdp_(std::move(rdp)),
        file_(std::move(file)) {}

  Sender control_;
  FrameSlot frames_;
  Sender rdp_;
  Sender file_;
};

// Queues `m` as one JSON text without waiting; discarded when the queue is full or closed.
void send(const Sender& to, const message::Message& m);
// The same, telling whether it was queued: an error (full or closed) ends the session.
Status<rt::queue::TrySendError> reply(const Sender& to, message::Message m);
// Nothing to queue and no error when `m` is absent; else reply.
Status<rt::queue::TrySendError> reply_some(const Sender& to, std::optional<message::Message> m);

// Statistics of the frame writes in one window: plain state, "now" passed in.
class WriteDiag {
 public:
  explicit WriteDiag(Clock::time_point now) : start_(now) {}

  // Counts one frame written. Once the window is at least kDiagWindow old it closes: when frames
  // were replaced in `frames` meanwhile (the count is taken and reset) or the longest write was
  // at least kSlowFrameWrite, the line to log; then a new window starts.
  std::optional<std::string> wrote(std::uint64_t bytes, Clock::duration write_time,
                                   FrameSlot& frames, Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::duration total_{};
  Clock::duration longest_{};
  std::uint64_t bytes_ = 0;
  std::uint32_t frames_ = 0;
};

// The write loop of one session, on the connection's strand; `ws` must outlive it. Ends as the
// header says, without a result.
asio::awaitable<void> write_loop(net::ws::Connection& ws, Sources in);

}  // namespace quillmere::outbound
