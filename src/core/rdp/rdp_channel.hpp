#pragma once
// A session's remote-desktop tunnel as the session drives it: the channel (idle, connecting to
// the local remote-desktop port, or open with a tunnel task) behind an interface, and the feed
// that hands the phone's tunnel bytes to the running tunnel without ever waiting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "rt/queue.hpp"
#include "rt/task.hpp"
#include "rt/waiters.hpp"
#include "net/ws.hpp"
#include "core/state/rdp_log.hpp"
#include "proto/frame.hpp"

namespace quillmere::rdp_channel {

using Bytes = std::vector<std::uint8_t>;
using Duration = std::chrono::milliseconds;

// Why a running tunnel is asked to end.
enum class Stop : std::uint8_t {
  Closed = 0,       // the phone closed it, or the session is ending
  Unavailable = 1,  // remote desktop stopped being available
};

// Bytes a tunnel carried.
using Traffic = rdp_log::TunnelBytes;

// What close() found.
struct CloseOutcome {
  struct WasIdle {};
  struct WasConnecting {
    std::uint64_t id;
  };
  struct NotAnnounced {  // open, but the tunnel had not told the phone "open" yet
    std::uint64_t id;
    Traffic traffic;
  };
  struct WasOpen {  // open and announced, running or already ended
    Traffic traffic;
  };
  std::variant<WasIdle, WasConnecting, NotAnnounced, WasOpen> kind;
};

// What the channel reports to its session, in order.
struct Event {
  struct Connected {  // the attempt `id` reached the local port
    std::uint64_t id;
    boost::asio::ip::tcp::socket stream;
  };
  struct Failed {  // the attempt `id` did not
    std::uint64_t id;
  };
  struct Ended {};  // the tunnel task finished; reap() gives its traffic
  std::variant<Connected, Failed, Ended> kind;
};

// One per session, used on the session's strand only. Reports of an attempt or a tunnel that
// close() or reap() took are never delivered, so every report the session receives is current
// (a phone may use one request id twice).
class Channel {
 public:
  virtual ~Channel() = default;

  // The channel's reports, one queue for the channel's whole life; the session waits on it in
  // its select.
  virtual rt::queue::Receiver<Event>& events() = 0;
  virtual bool idle() const = 0;
  // The request id while an attempt is under way.
  virtual std::optional<std::uint64_t> connecting() const = 0;
  // Starts connecting to 127.0.0.1:port within `timeout`; the channel must be idle.
  virtual void connect(std::uint64_t id, std::uint16_t port, Duration timeout) = 0;
  // Starts the tunnel over a connected stream: it tells the phone "open" and later "closed"
  // through `to_phone` itself. Gives the sender of the tunnel's chunk queue, for the feed.
  virtual rt::queue::Sender<Bytes> open(std::uint64_t id, boost::asio::ip::tcp::socket stream,
                                        rt::queue::Sender<net::ws::Message> to_phone) = 0;
  // Aborts an attempt or asks the tunnel to stop; the channel is idle afterwards.
  virtual CloseOutcome close(Stop stop) = 0;
  // The traffic of a tunnel that has ended, making the channel idle; none otherwise.
  virtual std::optional<Traffic> reap() = 0;
};

// Makes a session's channel on the session's executor. Its tasks (attempts, tunnels) are
// members of `owner` (the server's tracker), so that a tunnel still draining after its session
// has gone is awaited with the server's other tasks.
using MakeChannel =
    std::function<std::unique_ptr<Channel>(const boost::asio::any_io_executor&, rt::task::Group owner)>;

// The tunnel's limits.
inline constexpr std::size_t kReadBytes = frame::kMaxRdpDataBytes;  // one read from the PC, one frame's payload
inline constexpr std::size_t kChunkQueueChunks = 8;  // the phone's chunks waiting for the PC
inline constexpr Duration kDrainAfterClose{2'000};   // writing out queued chunks after a close

// The channel of the real server: a TCP connection to the local remote-desktop port, and a
// tunnel task per opened connection on its own strand of `ex`'s threads, both in `owner`.
std::unique_ptr<Channel> make_channel(const boost::asio::any_io_executor& ex, rt::task::Group owner);

// The session's side of the chunk queue: at most one chunk kept while the queue is full, and
// while one is kept the session reads nothing more from the phone. As a select source it is
// ready when the kept chunk can be handed over (a free place, or the tunnel gone).
class Feed {
 public:
  // Feeds a new tunnel; a kept chunk of the old one is discarded.
  void attach(rt::queue::Sender<Bytes> to) {
    to_.emplace(std::move(to));
    kept_.reset();
  }
  // Closes the feed: drops the sender (the tunnel, which its channel owns, drains the queue,
  // then sees it closed) and any kept chunk.
  void close() {
    to_.reset();
    kept_.reset();
  }
  // Never waits: queued, kept when the queue is full, dropped with no tunnel.
  // (Only the feed sends on the queue, so a free place stays free until it is used.)
  void push(Bytes chunk) {
    if (!to_) return;
    if (to_->is_ready()) {
      (void)to_->try_send(std::move(chunk));
    } else {
      kept_.emplace(std::move(chunk));
    }
  }
  // Hands the kept chunk over when the queue has room (dropped when the tunnel is gone).
  void flush() {
    if (!kept_ || !to_ || !to_->is_ready()) return;
    (void)to_->try_send(std::move(*kept_));
    kept_.reset();
  }
  bool holds() const { return kept_.has_value(); }

  // Select source; only valid as an enabled arm while holds().
  bool is_ready() const { return to_ && to_->is_ready(); }
  rt::waiters::Waiters& waiters() const { return to_->waiters(); }

 private:
  std::optional<rt::queue::Sender<Bytes>> to_;
  std::optional<Bytes> kept_;
};

}  // namespace quillmere::rdp_channel
