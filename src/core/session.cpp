#include "core/session.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <span>
#include <string>
#include <utility>
#include <variant>

#include "core/hello.hpp"
#include "core/outbound.hpp"
#include "core/pairing_flow.hpp"
#include "core/rt/queue.hpp"
#include "core/rt/select.hpp"
#include "core/rt/task.hpp"
#include "core/rt/time.hpp"
#include "core/status.hpp"
#include "core/wake.hpp"
#include "proto/frame.hpp"
#include "proto/message.hpp"

namespace quillmere::session {

namespace {

namespace asio = boost::asio;

using message::ByeReason;
using message::ErrorCode;
using message::Message;
using net::ws::MessageKind;
using server::ConnKind;
using Clock = rt::time::Clock;
using Incoming = Result<net::ws::Message, net::ws::Error>;

// Whether the session goes on after a step.
enum class Next { Continue, End };

bool is_open(const direct::DirectStatus& status) {
  return std::holds_alternative<direct::DirectStatus::Open>(status.state);
}

// The phone's messages, each handed over before the next is read; ends after the first error,
// or when the session has dropped the queue.
asio::awaitable<void> read_loop(net::ws::Connection& ws, rt::queue::Sender<Incoming> to) {
  for (;;) {
    Incoming m = co_await ws.read();
    const bool last = !m.ok();
    if (!(co_await to.send(std::move(m))).ok() || last) co_return;
  }
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Session {
 public:
  Session(std::shared_ptr<server::Shared> shared, std::uint64_t id, server::PendingPermit permit,
          ConnKind kind, ViewLimit view_limit, rt::watch::Receiver<identity::RelayKey> relay_key,
          rt::watch::Receiver<direct::DirectStatus> direct, const asio::any_io_executor& ex)
      : shared_(std::move(shared)),
        config_(shared_->config),
        id_(id),
        kind_(kind),
        view_limit_(view_limit),
        preempted_(shared_->gate->preempted()),
        relay_key_(std::move(relay_key)),
        direct_(std::move(direct)),
        rdp_(shared_->rdp_watch.subscribe()),
        files_(shared_->files_watch.subscribe()),
        peer_(permit.peer()),
        permit_(std::move(permit)),
        deadline_(ex, Clock::now() + config_.handshake),
        shutdown_(shared_->shutdown) {}

  // The handshakes, the loop and the teardown.
  asio::awaitable<void> serve(net::ws::Transport stream);

 private:
  asio::awaitable<Next> loop(rt::queue::Receiver<Incoming>& incoming);
  asio::awaitable<void> teardown(rt::task::Handle<void>& writer, bool aborted);

  asio::awaitable<Next> on_incoming(rt::queue::Receiver<Incoming>& incoming);
  asio::awaitable<Next> on_text(const std::string& text);
  Next on_binary(const std::string& data);
  asio::awaitable<Next> route(Message m);
  asio::awaitable<Next> route_anonymous(Message m);
  Next route_authenticated(Message m);
  Next on_relay_key();
  Next on_direct();
  // The steps every authentication ends with.
  Next complete(std::string device_id, bool after_hello);
  // What the pairing steps see of the session, and the phase a step leaves it in.
  pairing_flow::Context pairing_context() {
    return {shared_, out_->control(), deadline_, preempted_, bye_.first, id_, kind_, peer_};
  }
  Next after(pairing_flow::Step step);

  void renew() { deadline_.set(Clock::now() + config_.idle); }
  void send(const Message& m) { outbound::send(out_->control(), m); }
  Next reply(Message m) { return outbound::reply(out_->control(), std::move(m)).ok() ? Next::Continue : Next::End; }
  Next end_with(ByeReason reason) {
    send(message::Bye{reason});
    return Next::End;
  }
  bool authenticated() const { return state_ == State::Authenticated; }

  std::shared_ptr<server::Shared> shared_;
  const server_config::ServerConfig& config_;
  const std::uint64_t id_;
  const ConnKind kind_;
  const ViewLimit view_limit_;  // for the screen view of a relayed connection
  rt::watch::Receiver<std::uint64_t> preempted_;
  rt::watch::Receiver<identity::RelayKey> relay_key_;
  rt::watch::Receiver<direct::DirectStatus> direct_;
  std::optional<Message> last_direct_;
  rt::watch::Receiver<rdp::RdpNow> rdp_;
  std::optional<message::RdpAvailability> last_rdp_;
  rt::watch::Receiver<server::FilesNow> files_;
  std::optional<server::FilesNow> last_files_;
  const std::optional<asio::ip::address> peer_;  // a local-network phone's, for the knock limits
  std::optional<server::PendingPermit> permit_;
  rt::time::Deadline deadline_;
  std::optional<outbound::Out> out_;
  // Shared's way to end this session; the session keeps a sender, so it never closes.
  std::pair<rt::queue::Sender<ByeReason>, rt::queue::Receiver<ByeReason>> bye_ = rt::queue::unbounded<ByeReason>();
  rt::watch::Receiver<bool> shutdown_;
  State state_ = State::Anonymous;
  pairing_flow::Attempt pairing_;  // runs exactly while the state is Pairing
  std::optional<std::string> device_id_;
};

asio::awaitable<void> Session::serve(net::ws::Transport stream) {
  const net::ws::ServerOptions options{kMaxMessageBytes, deadline_.when()};
  auto accepted = co_await net::ws::accept(std::move(stream), shared_->tls, options);
  if (!accepted.ok()) co_return;
  net::ws::Connection ws = std::move(*accepted);

  const auto strand = rt::task::strand_of(co_await asio::this_coro::executor);
  auto [out, sources] = outbound::Out::make();
  out_.emplace(std::move(out));
  auto writer = rt::task::spawn(strand, [&ws, in = std::move(sources)]() mutable -> asio::awaitable<void> {
    co_await outbound::write_loop(ws, std::move(in));
  });
  auto [to_session, incoming] = rt::queue::bounded<Incoming>(kReadAheadMessages);
  auto reader = rt::task::spawn(strand, [&ws, to = std::move(to_session)]() mutable -> asio::awaitable<void> {
    co_await read_loop(ws, std::move(to));
  });

  // An abort of the session unwinds the loop; the teardown still runs, so that neither task is
  // left with the connection after it is gone.
  bool aborted = false;
  try {
    co_await loop(incoming);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    aborted = true;
  }
  if (aborted) co_await asio::this_coro::reset_cancellation_state();
  incoming.close();
  co_await teardown(writer, aborted);
  ws.shutdown();
  (void)co_await reader.join();
}

asio::awaitable<Next> Session::loop(rt::queue::Receiver<Incoming>& incoming) {
  rt::select::Select select(rt::select::Order::Random);
  const std::size_t from_phone = select.add(incoming);
  const std::size_t deadline = select.add(deadline_);
  const std::size_t bye = select.add(bye_.second);
  const std::size_t shutdown = select.add(shutdown_);
  const std::size_t relay_key = select.add(relay_key_);
  const std::size_t direct = select.add(direct_);
  const std::size_t answer = select.add(pairing_.confirmation(), false);
  const std::size_t preempted = select.add(preempted_, false);
  for (;;) {
    // The user's answer counts only while a dialog is open; a pre-emption only during a number
    // pairing that may still give way.
    select.enable(answer, pairing_.confirmation().pending());
    select.enable(preempted, pairing_.preemptible());
    const std::size_t arm = co_await select.next();
    Next next = Next::Continue;
    if (arm == from_phone) {
      next = co_await on_incoming(incoming);
    } else if (arm == deadline) {
      if (authenticated()) {
        next = end_with(ByeReason::Timeout);
      } else if (state_ == State::Pairing) {
        auto c = pairing_context();
        next = after(pairing_.on_deadline(c));
      } else {
        next = Next::End;  // an anonymous phone that said nothing useful goes without a word
      }
    } else if (arm == answer) {
      auto c = pairing_context();
      next = after(pairing_.on_answer(c));
    } else if (arm == preempted) {
      auto c = pairing_context();
      next = after(pairing_.on_preempted(c));
    } else if (arm == bye) {
      auto reason = bye_.second.try_recv();
      if (reason.ok()) next = end_with(*reason);
    } else if (arm == shutdown) {
      // A closed watch means the server is gone: stop as well.
      const bool stopping = !shutdown_.has_changed() || *shutdown_.borrow_and_update();
      if (stopping) next = end_with(ByeReason::Shutdown);
    } else if (arm == relay_key) {
      if (relay_key_.has_changed()) {
        next = on_relay_key();
      } else {
        select.enable(relay_key, false);  // the store is gone
      }
    } else if (arm == direct) {
      if (direct_.has_changed()) {
        next = on_direct();
      } else {
        select.enable(direct, false);
      }
    }
    if (next == Next::End) co_return next;
  }
}

asio::awaitable<void> Session::teardown(rt::task::Handle<void>& writer, bool aborted) {
  if (authenticated()) shared_->deactivate(id_);
  // The write loop sends what is queued, then a Close frame, and ends.
  out_.reset();
  // (g++ 12 miscompiles a co_await on the right of ||, so the wait is a statement of its own.)
  bool ended = false;
  if (!aborted) ended = (co_await rt::time::timeout(kWriteLoopWait, writer.join())).ok();
  if (!ended) (void)co_await writer.abort_and_join();
  // An attempt still running ends under its own rules (a failure).
  pairing_.drop();
}

asio::awaitable<Next> Session::on_incoming(rt::queue::Receiver<Incoming>& incoming) {
  auto got = incoming.try_recv();
  if (!got.ok()) co_return got.error() == rt::queue::TryRecvError::Empty ? Next::Continue : Next::End;
  Incoming& m = *got;
  if (!m.ok()) {
    // Only an oversized message is answered; every other failure ends the session silently.
    if (m.error().kind == net::ws::Error::Kind::TooLarge) send(message::Error{std::nullopt, ErrorCode::TooLarge});
    co_return Next::End;
  }
  if (m->kind == MessageKind::Binary) co_return on_binary(m->data);
  const Next next = co_await on_text(m->data);
  co_return next;
}

asio::awaitable<Next> Session::on_text(const std::string& text) {
  if (text.size() > kMaxTextBytes) {
    send(message::Error{std::nullopt, ErrorCode::TooLarge});
    co_return Next::End;
  }
  if (authenticated()) renew();
  auto decoded = message::decode(text);
  if (decoded.ok()) {
    const Next next = co_await route(std::move(*decoded));
    co_return next;
  }
  if (decoded.error().kind == message::DecodeError::Kind::Malformed) {
    co_return reply(message::Error{std::nullopt, ErrorCode::BadRequest});
  }
  const ErrorCode code = authenticated() ? ErrorCode::Unsupported : ErrorCode::Unauthorized;
  co_return reply(message::Error{message::peek_id(text), code});
}

Next Session::on_binary(const std::string& data) {
  const auto bytes = as_bytes(data);
  if (authenticated() && (frame::decode_rdp(bytes) || frame::decode_file_chunk(bytes))) {
    // Remote-desktop data and file chunks keep the session alive; no tunnel or transfer is
    // open to take them yet, so they go nowhere.
    renew();
    return Next::Continue;
  }
  return reply(message::Error{std::nullopt, ErrorCode::BadRequest});
}

asio::awaitable<Next> Session::route(Message m) {
  switch (state_) {
    case State::Anonymous: {
      const Next next = co_await route_anonymous(std::move(m));
      co_return next;
    }
    case State::Pairing: {
      auto c = pairing_context();
      co_return after(pairing_.on_message(m, c));
    }
    case State::Authenticated:
      co_return route_authenticated(std::move(m));
  }
  co_return Next::End;
}

asio::awaitable<Next> Session::route_anonymous(Message m) {
  if (auto* hello = std::get_if<message::Hello>(&m)) {
    // While remote access is off an outside phone learns nothing, not even a refusal.
    if (server::is_remote(kind_) && !relay_key_.borrow()->has_value()) co_return Next::End;
    auto device = hello::hello(*hello, id_, *shared_, out_->control(), bye_.first, kind_);
    if (!device) co_return Next::End;
    co_return complete(std::move(*device), true);
  }
  if (auto* request = std::get_if<message::Wake>(&m)) {
    if (server::is_remote(kind_) && !relay_key_.borrow()->has_value()) co_return Next::End;
    co_await wake::wake_request(*request, *shared_, out_->control(), kind_);
    co_return Next::End;  // the connection ends after the answer, whatever it was
  }
  if (auto* start = std::get_if<message::PairStart>(&m)) {
    auto c = pairing_context();
    co_return after(pairing_.start(*start, c));
  }
  if (auto* start = std::get_if<message::PairQr>(&m)) {
    auto c = pairing_context();
    pairing_flow::Step step = co_await pairing_.start_qr(*start, c);
    co_return after(std::move(step));
  }
  const bool pairing_step = std::holds_alternative<message::PairReveal>(m) ||
                            std::holds_alternative<message::PairEntered>(m) ||
                            std::holds_alternative<message::PairAbort>(m);
  const ErrorCode code = pairing_step ? ErrorCode::BadRequest : ErrorCode::Unauthorized;
  co_return reply(message::Error{message::request_id(m), code});
}

Next Session::route_authenticated(Message m) {
  if (auto* ping = std::get_if<message::Ping>(&m)) return reply(message::Pong{ping->id});
  return reply(message::Error{message::request_id(m), ErrorCode::Unsupported});
}

Next Session::on_relay_key() {
  const identity::RelayKey key = *relay_key_.borrow_and_update();
  if (server::is_remote(kind_) && !key) return authenticated() ? end_with(ByeReason::Shutdown) : Next::End;
  if (!authenticated()) return Next::Continue;
  // Removing a phone rotates the key: every session of a removed phone ends here.
  if (!shared_->store->lock()->is_paired(*device_id_)) return end_with(ByeReason::Unpaired);
  return reply(status::relay_message(key));
}

Next Session::on_direct() {
  const direct::DirectStatus status = *direct_.borrow_and_update();
  if (kind_ == ConnKind::Direct && !is_open(status)) {
    return authenticated() ? end_with(ByeReason::Shutdown) : Next::End;
  }
  if (!authenticated() || !config_.port_mapper) return Next::Continue;
  Message m = status::direct_message(status);
  if (m == last_direct_) return Next::Continue;
  last_direct_ = m;
  return reply(std::move(m));
}

Next Session::after(pairing_flow::Step step) {
  switch (step.kind) {
    case pairing_flow::Step::Kind::End:
      return Next::End;
    case pairing_flow::Step::Kind::Paired:
      return complete(std::move(step.device_id), false);
    case pairing_flow::Step::Kind::Continue:
      break;
  }
  state_ = pairing_.running() ? State::Pairing : State::Anonymous;
  return Next::Continue;
}

Next Session::complete(std::string device_id, bool after_hello) {
  device_id_ = std::move(device_id);
  state_ = State::Authenticated;
  pairing_.drop();
  std::move(*permit_).authenticated();
  permit_.reset();
  renew();
  const identity::RelayKey key = *relay_key_.borrow_and_update();
  if (after_hello && server::is_remote(kind_) && !key) return end_with(ByeReason::Shutdown);
  if (reply(status::relay_message(key)) == Next::End) return Next::End;
  if (config_.rdp_offered && reply(status::rdp_message(rdp_, last_rdp_)) == Next::End) return Next::End;
  if (config_.shared_folder &&
      reply(status::files_message(shared_->files_watch, last_files_, std::nullopt)) == Next::End) {
    return Next::End;
  }
  if (config_.port_mapper) {
    Message m = status::direct_message(*direct_.borrow_and_update());
    last_direct_ = m;
    return reply(std::move(m));
  }
  return Next::Continue;
}

}  // namespace

asio::awaitable<void> run(net::ws::Transport stream, std::shared_ptr<server::Shared> shared,
                          std::uint64_t session_id, server::PendingPermit permit, ConnKind kind,
                          ViewLimit view_limit) {
  // The gates that close a connection before any TLS byte: an outside connection while remote
  // access is off, and an outside-direct one while the router mapping is not open.
  auto relay_key = shared->store->lock()->remote_watch();
  if (server::is_remote(kind) && !relay_key.borrow()->has_value()) co_return;
  auto direct = shared->direct_status.subscribe();
  if (kind == ConnKind::Direct && !is_open(*direct.borrow())) co_return;

  Session session(std::move(shared), session_id, std::move(permit), kind, view_limit,
                  std::move(relay_key), std::move(direct), co_await asio::this_coro::executor);
  co_await session.serve(std::move(stream));
}

}  // namespace quillmere::session
