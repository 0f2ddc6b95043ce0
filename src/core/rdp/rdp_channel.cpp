#include "core/rdp/rdp_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cassert>
#include <mutex>
#include <string>
#include <utility>

#include "net/net.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "proto/frame.hpp"
#include "proto/message.hpp"

namespace quillmere::rdp_channel {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::ws::MessageKind;
using ToPhone = rt::queue::Sender<net::ws::Message>;
using Clock = rt::time::Clock;
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The bytes a tunnel carried, shared by the channel and its tunnel task; they only grow.
struct Counts {
  std::atomic<std::uint64_t> to_phone{0};
  std::atomic<std::uint64_t> to_pc{0};

  Traffic traffic() const { return {to_phone.load(kRelaxed), to_pc.load(kRelaxed)}; }
};

// Whether the tunnel told the phone "open": its compare-and-swap against close() decides once.
enum : std::uint8_t { kNotAnnounced = 0, kAnnounced = 1, kClosedFirst = 2 };
using Announce = std::atomic<std::uint8_t>;

// The channel's reports, shared with its tasks. Each attempt and each tunnel reports in the
// round that was current when it started; close() and reap() end the round and empty the
// queue under the same lock, so nothing of what they took is delivered afterwards.
class Reports {
 public:
  explicit Reports(rt::queue::Sender<Event> to) : to_(std::move(to)) {}

  std::uint64_t round() const {
    std::lock_guard lock(mutex_);
    return round_;
  }

  // Queues `event` while `round` is current; an Ended also marks the round's tunnel as ended.
  void report(std::uint64_t round, Event event) {
    std::lock_guard lock(mutex_);
    if (round != round_) return;
    if (std::holds_alternative<Event::Ended>(event.kind)) ended_ = true;
    (void)to_.try_send(std::move(event));
  }

  // Whether the current round's tunnel has ended.
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Ends the current round and drops its reports still queued in `events`.
  void end_round(rt::queue::Receiver<Event>& events) {
    std::lock_guard lock(mutex_);
    ++round_;
    ended_ = false;
    while (events.try_recv().ok()) {
    }
  }

 private:
  mutable std::mutex mutex_;
  rt::queue::Sender<Event> to_;
  std::uint64_t round_ = 0;
  bool ended_ = false;
};

// The deadline of an attempt that starts now; none when now + timeout does not fit the clock.
std::optional<Clock::time_point> deadline_after(Duration timeout) {
  const auto now = Clock::now();
  if (timeout > std::chrono::duration_cast<Duration>(Clock::time_point::max() - now)) return std::nullopt;
  return now + timeout;
}

asio::awaitable<void> connect_local(std::shared_ptr<Reports> reports, std::uint64_t round, std::uint64_t id,
                                    std::uint16_t port, Duration timeout) {
  const auto ex = co_await asio::this_coro::executor;
  const auto strand = rt::task::strand_of(ex);
  tcp::socket socket(strand.get_inner_executor());
  const tcp::endpoint local(asio::ip::address_v4::loopback(), port);
  boost::system::error_code error = asio::error::timed_out;
  if (const auto deadline = deadline_after(timeout)) {
    auto attempt = socket.async_connect(local, kAsTuple);
    auto done = co_await rt::time::timeout_at(*deadline, std::move(attempt));
    if (done.ok()) error = std::get<0>(*done);
  } else {
    auto [e] = co_await socket.async_connect(local, kAsTuple);
    error = e;
  }
  if (error) {
    reports->report(round, {Event::Failed{id}});
    co_return;
  }
  net::tune_stream(socket);
  reports->report(round, {Event::Connected{id, std::move(socket)}});
}

// Everything one tunnel task works with.
struct Tunnel {
  std::uint64_t id;
  std::shared_ptr<tcp::socket> socket;  // shared with the two directions while they run
  ToPhone to_phone;
  rt::queue::Receiver<Bytes> chunks;
  rt::oneshot::Receiver<Stop> stop;
  std::shared_ptr<Counts> counts;
  std::shared_ptr<Announce> announce;
  // The gate: the channel's previous tunnel, which must have ended before this one starts.
  std::optional<rt::task::Handle<void>> previous;
  std::shared_ptr<Reports> reports;
  std::uint64_t round;
};

// The stop that arrived; a sender dropped without a word counts as Closed.
Stop stop_of(rt::oneshot::Receiver<Stop>& stop) {
  auto got = stop.try_recv();
  return got.ok() ? *got : Stop::Closed;
}

net::ws::Message text(const message::Message& m) { return {MessageKind::Text, message::encode(m)}; }

// Waits for the gate and a place in the phone's queue, then tells the phone "open" unless the
// channel was closed first. False: end silently.
asio::awaitable<bool> announce(Tunnel& t) {
  if (t.previous) {
    rt::select::Select gate(rt::select::Order::Fixed);
    const std::size_t stopped = gate.add(t.stop);
    gate.add(*t.previous);
    const std::size_t arm = co_await gate.next();
    if (arm == stopped) co_return false;
  }
  rt::select::Select room(rt::select::Order::Fixed);
  const std::size_t stopped = room.add(t.stop);
  room.add(t.to_phone);
  for (;;) {
    const std::size_t arm = co_await room.next();
    if (arm == stopped) co_return false;
    auto place = t.to_phone.try_reserve();
    if (!place.ok()) {
      if (place.error() == rt::queue::TrySendError::Closed) co_return false;
      continue;
    }
    std::uint8_t expected = kNotAnnounced;
    if (!t.announce->compare_exchange_strong(expected, kAnnounced)) co_return false;
    (void)std::move(*place).send(text(message::RdpState{t.id, message::RdpChannelState::Open, std::nullopt}));
    co_return true;
  }
}

// PC to phone: each read becomes one frame, queued once the phone's queue has room (which
// slows the reads from a PC faster than the phone). Ends when the PC closes, on an error and
// when the phone's queue is closed.
asio::awaitable<void> pc_to_phone(tcp::socket& socket, const ToPhone& to_phone, Counts& counts) {
  std::vector<std::uint8_t> buffer(kReadBytes);
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
    if (error || n == 0) co_return;
    const Bytes frame = frame::encode_rdp(frame::ByteView(buffer.data(), n));
    auto place = co_await to_phone.reserve();
    if (!place.ok()) co_return;
    if (!std::move(*place).send({MessageKind::Binary, std::string(frame.begin(), frame.end())}).ok()) co_return;
    counts.to_phone.fetch_add(n, kRelaxed);
  }
}

// Phone to PC: writes every chunk in full. True when the queue ended (the feed let go and
// everything queued was written), false when a write failed.
asio::awaitable<bool> phone_to_pc(tcp::socket& socket, rt::queue::Receiver<Bytes>& chunks, Counts& counts) {
  for (;;) {
    auto chunk = co_await chunks.recv();
    if (!chunk.ok()) co_return true;
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(*chunk), kAsTuple);
    if (error) co_return false;
    counts.to_pc.fetch_add(n, kRelaxed);
  }
}

// Runs both directions until one of them ends or a stop comes; gives whether the phone is to
// be told "closed". Both directions have ended when it returns.
asio::awaitable<bool> carry(Tunnel& t) {
  const auto ex = co_await asio::this_coro::executor;
  const auto strand = rt::task::strand_of(ex);
  auto up = rt::task::spawn(strand, [socket = t.socket, to = t.to_phone, counts = t.counts] {
    return pc_to_phone(*socket, to, *counts);
  });
  auto down = rt::task::spawn(strand, [socket = t.socket, chunks = std::move(t.chunks), counts = t.counts]() mutable {
    return phone_to_pc(*socket, chunks, *counts);
  });
  rt::select::Select select(rt::select::Order::Random);
  const std::size_t stopped = select.add(t.stop);
  select.add(up);
  const std::size_t phone = select.add(down);
  const std::size_t first = co_await select.next();
  up.abort();  // nothing more goes to the phone, however the tunnel ends
  bool tell = true;  // the PC's side ended, or a write to it failed
  if (first == phone) {
    const auto wrote = co_await down.join();
    if (wrote.ok() && *wrote) {
      // The feed let go, which the session does when it closes: its stop decides.
      const auto why = co_await t.stop.recv();
      tell = why.ok() && *why == Stop::Unavailable;
    }
  } else if (first == stopped) {
    tell = stop_of(t.stop) == Stop::Unavailable;
    if (!tell) {
      // Closed: what the phone already queued is still written, for a while.
      rt::time::Deadline limit(strand, Clock::now() + kDrainAfterClose);
      rt::select::Select drain(rt::select::Order::Fixed);
      drain.add(down);
      drain.add(limit);
      (void)co_await drain.next();
    }
  }
  down.abort();
  co_await up.ready();
  co_await down.ready();
  co_return tell;
}

asio::awaitable<void> run_tunnel(Tunnel t) {
  bool tell = false;
  const bool opened = co_await announce(t);
  if (opened) tell = co_await carry(t);
  boost::system::error_code ignored;
  t.socket->shutdown(tcp::socket::shutdown_both, ignored);
  t.socket->close(ignored);
  if (tell) {
    net::ws::Message closed = text(message::RdpState{std::nullopt, message::RdpChannelState::Closed, std::nullopt});
    (void)co_await t.to_phone.send(std::move(closed));
  }
  t.reports->report(t.round, {Event::Ended{}});
}

class TcpChannel final : public Channel {
 public:
  TcpChannel(asio::any_io_executor ex, rt::task::Group owner) : ex_(std::move(ex)), owner_(std::move(owner)) {
    auto [to, from] = rt::queue::unbounded<Event>();
    reports_ = std::make_shared<Reports>(std::move(to));
    events_.emplace(std::move(from));
  }
  ~TcpChannel() override { (void)close(Stop::Closed); }

  rt::queue::Receiver<Event>& events() override { return *events_; }
  bool idle() const override { return std::holds_alternative<std::monostate>(state_); }
  std::optional<std::uint64_t> connecting() const override {
    if (const auto* c = std::get_if<Connecting>(&state_)) return c->id;
    return std::nullopt;
  }

  void connect(std::uint64_t id, std::uint16_t port, Duration timeout) override {
    assert(idle());
    auto task = owner_.spawn(ex_, [reports = reports_, round = reports_->round(), id, port, timeout] {
      return connect_local(reports, round, id, port, timeout);
    });
    state_ = Connecting{id, std::move(task)};
  }

  rt::queue::Sender<Bytes> open(std::uint64_t id, tcp::socket stream, ToPhone to_phone) override {
    auto [stop_to, stop_from] = rt::oneshot::channel<Stop>();
    auto [chunks_to, chunks_from] = rt::queue::bounded<Bytes>(kChunkQueueChunks);
    auto counts = std::make_shared<Counts>();
    auto announce = std::make_shared<Announce>(kNotAnnounced);
    Tunnel tunnel{id,     std::make_shared<tcp::socket>(std::move(stream)),
                  std::move(to_phone), std::move(chunks_from), std::move(stop_from), counts, announce,
                  last_tunnel_, reports_, reports_->round()};
    // The tunnel is never aborted by the channel: a stop ends it, after its drain, which may
    // outlast the channel; the owner awaits it then.
    auto task = owner_.spawn(ex_, [t = std::move(tunnel)]() mutable { return run_tunnel(std::move(t)); });
    last_tunnel_.emplace(std::move(task));
    state_.emplace<Open>(id, std::move(counts), std::move(announce), std::move(stop_to));
    return std::move(chunks_to);
  }

  CloseOutcome close(Stop stop) override {
    CloseOutcome outcome{CloseOutcome::WasIdle{}};
    if (auto* c = std::get_if<Connecting>(&state_)) {
      c->task.abort();
      outcome = {CloseOutcome::WasConnecting{c->id}};
    } else if (auto* o = std::get_if<Open>(&state_)) {
      std::uint8_t expected = kNotAnnounced;
      const bool before_announce = o->announce->compare_exchange_strong(expected, kClosedFirst);
      (void)std::move(o->stop).send(stop);
      const Traffic traffic = o->counts->traffic();
      if (before_announce) {
        outcome = {CloseOutcome::NotAnnounced{o->id, traffic}};
      } else {
        outcome = {CloseOutcome::WasOpen{traffic}};
      }
    } else {
      return outcome;
    }
    reports_->end_round(*events_);
    state_ = std::monostate{};
    return outcome;
  }

  std::optional<Traffic> reap() override {
    const auto* o = std::get_if<Open>(&state_);
    if (!o || !reports_->ended()) return std::nullopt;
    const Traffic traffic = o->counts->traffic();
    reports_->end_round(*events_);
    state_ = std::monostate{};
    return traffic;
  }

 private:
  struct Connecting {
    std::uint64_t id;
    rt::task::Handle<void> task;
  };
  struct Open {
    Open(std::uint64_t id, std::shared_ptr<Counts> counts, std::shared_ptr<Announce> announce,
         rt::oneshot::Sender<Stop> stop)
        : id(id), counts(std::move(counts)), announce(std::move(announce)), stop(std::move(stop)) {}
    std::uint64_t id;
    std::shared_ptr<Counts> counts;
    std::shared_ptr<Announce> announce;
    rt::oneshot::Sender<Stop> stop;
  };

  const asio::any_io_executor ex_;
  rt::task::Group owner_;
  std::shared_ptr<Reports> reports_;
  std::optional<rt::queue::Receiver<Event>> events_;
  std::variant<std::monostate, Connecting, Open> state_;
  std::optional<rt::task::Handle<void>> last_tunnel_;  // the gate of the next tunnel
};

}  // namespace

std::unique_ptr<Channel> make_channel(const asio::any_io_executor& ex, rt::task::Group owner) {
  return std::make_unique<TcpChannel>(ex, std::move(owner));
}

}  // namespace quillmere::rdp_channel
