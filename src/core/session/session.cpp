#include "core/session/session.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "core/session/hello.hpp"
#include "core/session/outbound.hpp"
#include "core/pairing/pairing_flow.hpp"
#include "core/server/session_parts.hpp"
#include "core/server/shared.hpp"
#include "core/state/identity.hpp"
#include "net/net.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "core/session/status.hpp"
#include "core/session/wake.hpp"
#include "core/view/view.hpp"
#include "core/files/file_session.hpp"
#include "core/rdp/rdp_channel.hpp"
#include "core/view/power.hpp"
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
using Bytes = std::vector<std::uint8_t>;

// Whether the session goes on after a step.
enum class Next { Continue, End };

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_core::session"); }

// Why an authenticated session ended, as the log line of its end says it.
std::string_view end_text(ByeReason reason) {
  switch (reason) {
    case ByeReason::Replaced:
      return "다른 연결이 대신함";
    case ByeReason::Shutdown:
      return "PC가 연결을 닫음";
    case ByeReason::Timeout:
      return "폰이 응답하지 않음";
    case ByeReason::Unpaired:
      return "짝이 지워짐";
  }
  return {};
}

std::string_view end_text(net::ws::Error::Kind kind) {
  switch (kind) {
    case net::ws::Error::Kind::Closed:
    case net::ws::Error::Kind::Ended:
      return "폰이 연결을 닫음";
    case net::ws::Error::Kind::TooLarge:
      return "너무 큰 메시지";
    default:
      return "연결 오류";
  }
}

// Why a view that stopped by itself ended, from the last state it told.
std::string_view view_end_text(std::optional<message::ViewStateKind> last) {
  if (last == message::ViewStateKind::Denied) return "화면 보기를 허락하지 않음";
  if (last == message::ViewStateKind::Unavailable) return "화면을 볼 수 없음";
  return "화면 보기가 끝남";
}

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
        ex_(ex),
        config_(shared_->config),
        parts_(*shared_->session_parts),
        id_(id),
        kind_(kind),
        peer_(permit.peer()),
        permit_(std::move(permit)),
        deadline_(ex, Clock::now() + config_.handshake),
        shutdown_(shared_->shutdown),
        outside_{.relay_key = std::move(relay_key), .direct = std::move(direct)},
        pairing_{.preempted = shared_->gate->preempted()},
        view_{.limit = view_limit, .last_input = rt::watch::channel(Clock::now()).first},
        rdp_{.now = shared_->rdp_watch.subscribe()},
        files_{.now = shared_->files_watch.subscribe()} {
    auto [ready_to, ready_from] = rt::queue::unbounded<file_session::ReadyItem>();
    files_.ready.emplace(std::move(ready_from));
    const auto pool = rt::runtime::blocking_pool_of(ex);  // every session runs on a Runtime
    if (config_.shared_folder && parts_.file_session && pool) {
      files_.session = parts_.file_session(*config_.shared_folder, config_.dir, std::move(ready_to), *pool);
      const std::vector<files::Root> roots = files_.now.borrow()->roots;  // not under the watch's lock
      files_.session->set_roots(roots);
    }
    if (parts_.rdp_channel) channel_ = parts_.rdp_channel(ex, shared_->tracker);
  }

  // The handshakes, the loop and the teardown.
  asio::awaitable<void> serve(net::ws::Transport stream);

 private:
  // A running screen view: its parameters and its task.
  struct RunningView {
    rt::watch::Sender<view::ViewParams> params;
    rt::task::Handle<void> task;
  };

  // What the session holds per feature. The outside paths: the watches that can end an outside
  // session, and the direct status last pushed.
  struct Outside {
    rt::watch::Receiver<identity::RelayKey> relay_key;
    rt::watch::Receiver<direct::DirectStatus> direct;
    std::optional<Message> last_direct{};
  };
  // Pairing: the attempt, and the gate's pre-emption watch it gives way to.
  struct Pairing {
    pairing_flow::Attempt attempt{};  // runs exactly while the state is Pairing
    rt::watch::Receiver<std::uint64_t> preempted;
  };
  // The screen view and the phone's input.
  struct View {
    const ViewLimit limit;  // for the screen view of a relayed connection
    rt::watch::Sender<Clock::time_point> last_input;  // the phone's latest input, read by the view
    bool injected = false;  // input was injected: keys or buttons left held are released at the end
    std::optional<RunningView> running{};
    std::optional<rt::queue::Receiver<view::ViewOutput>> out{};  // the running view's queue
    std::optional<message::ViewStateKind> last_state{};  // the running view's latest state
  };
  // The remote-desktop availability last pushed and the open access-log entry of an opened
  // tunnel; the tunnel itself is the session's channel_ and feed_.
  struct Rdp {
    rt::watch::Receiver<rdp::RdpNow> now;
    std::optional<message::RdpAvailability> last{};
    std::optional<std::uint64_t> entry{};
  };
  // The file-access state last pushed, the transfers and the reports of their preparations on the blocking pool.
  struct Files {
    rt::watch::Receiver<server::FilesNow> now;
    std::optional<server::FilesNow> last{};
    std::unique_ptr<file_session::FileSession> session{};
    std::optional<rt::queue::Receiver<file_session::ReadyItem>> ready{};
  };

  // Until its peer sends a byte, a local-network connection's slot can be taken by a newer
  // connection (admission.hpp): waits for that byte, within the handshake deadline, and makes
  // the slot the connection's own. False when the slot was taken or the deadline passed first.
  // A pipe end (a connection from within this process) has no silent peer to wait for.
  asio::awaitable<bool> until_first_byte(net::ws::Transport& stream);
  asio::awaitable<Next> loop(rt::queue::Receiver<Incoming>& incoming);
  asio::awaitable<void> teardown(rt::task::Handle<void>& writer, bool aborted);

  asio::awaitable<Next> on_incoming(rt::queue::Receiver<Incoming>& incoming);
  asio::awaitable<Next> on_text(const std::string& text);
  Next on_binary(const std::string& data);
  asio::awaitable<Next> route(Message m);
  asio::awaitable<Next> route_anonymous(Message m);
  Next route_authenticated(Message m);

  // The loop's other sources.
  Next on_relay_key();
  Next on_direct();
  Next on_rdp_now();
  Next on_files_now();
  Next on_file_room();
  Next on_channel_event(rdp_channel::Event event);
  Next on_view_output();

  // The authenticated phone's requests.
  Next on_view_start(const message::ViewStart& m);
  Next on_view_stop(const message::ViewStop& m);
  Next on_input(const Message& m);
  Next on_power(const message::Power& m);
  Next on_rdp_open(const message::RdpOpen& m);
  Next on_file_list(const message::FileList& m);
  Next on_file_put(const message::FilePut& m);
  Next on_file_put_end(const message::FilePutEnd& m);
  Next on_file_get(const message::FileGet& m);

  // Stops the view, if one runs: its task is aborted and its queue dropped, so nothing more of
  // it reaches the phone. Tells whether one ran.
  bool stop_view();
  // stop_view, then, when a view ran, its log line with `why` and ViewStopped.
  void end_view(std::string_view why);
  // Closes the remote-desktop channel and closes the feed; a tunnel that was open is recorded
  // as ended. An attempt or a tunnel the phone was not told "open" of is refused with `refusal`
  // (none at teardown).
  Next close_rdp(rdp_channel::Stop stop, std::optional<message::RdpRefusal> refusal);
  // Records the end of the open tunnel.
  void rdp_ended(rdp_channel::Traffic traffic);
  // Reaps a tunnel that has ended.
  void reap_rdp();
  bool tunnel_open() const { return channel_ && !channel_->idle() && !channel_->connecting(); }
  // Files can be served: a receive folder, files not off, and a FileSession.
  bool files_ready() { return files_.session && status::files_ready(*shared_); }
  bool browse_ready() { return files_.session && status::browse_ready(*shared_); }
  Next file_error(std::uint64_t id, message::FileErrorReason reason) {
    return reply(message::FileError{id, std::nullopt, reason});
  }
  Next reply_all(std::vector<Message> messages);
  // Logs a refused request of the phone, as the server's refusal gate lets it.
  void log_refusal(std::string_view reason, std::string_view line) {
    shared_->log_refusal(*logger(), reason, line);
  }
  // Notes an outside phone's action in the outside-access log.
  void note_remote(std::string_view action) {
    if (server::is_remote(kind_)) shared_->note_remote_action(id_, action);
  }

  // The steps every authentication ends with.
  Next complete(std::string device_id, bool after_hello);
  // What hello sees of the session and its server.
  hello::Context hello_context();
  // What the pairing steps see of the session, and the phase a step leaves it in.
  pairing_flow::Context pairing_context() {
    return {shared_, replies(), deadline_, pairing_.preempted, bye_.first, id_, kind_, peer_};
  }
  Next after(pairing_flow::Step step);

  void renew() { deadline_.set(Clock::now() + config_.idle); }
  void send(const Message& m) { outbound::send(out_->control(), m); }
  Next reply(Message m) { return outbound::reply(out_->control(), std::move(m)).ok() ? Next::Continue : Next::End; }
  Next reply_some(std::optional<Message> m) {
    return outbound::reply_some(out_->control(), std::move(m)).ok() ? Next::Continue : Next::End;
  }
  // reply, for the steps that queue their own answers: false when it could not be queued.
  std::function<bool(Message)> replies() {
    return [this](Message m) { return reply(std::move(m)) == Next::Continue; };
  }
  // Says bye and ends; `why` is for the log line of the end, the reason's own text by default.
  Next end_with(ByeReason reason, std::string_view why = {}) {
    send(message::Bye{reason});
    ended_by_ = why.empty() ? end_text(reason) : why;
    return Next::End;
  }
  bool authenticated() const { return state_ == State::Authenticated; }

  // The connection: the server's state, who is on the other end, how far it got, and where
  // its messages go.
  std::shared_ptr<server::Shared> shared_;
  const asio::any_io_executor ex_;  // the session's strand
  const server_config::ServerConfig& config_;
  const server::SessionParts& parts_;
  const std::uint64_t id_;
  const ConnKind kind_;
  const std::optional<asio::ip::address> peer_;  // a local-network phone's, for the knock limits
  std::optional<server::PendingPermit> permit_;
  rt::time::Deadline deadline_;
  std::optional<outbound::Out> out_;
  // Shared's way to end this session; the session keeps a sender, so it never closes.
  std::pair<rt::queue::Sender<ByeReason>, rt::queue::Receiver<ByeReason>> bye_ = rt::queue::unbounded<ByeReason>();
  rt::watch::Receiver<bool> shutdown_;
  State state_ = State::Anonymous;
  std::optional<std::string> device_id_;
  std::string device_name_;  // once authenticated, for the log
  std::string ended_by_ = "연결이 끊김";  // why the session ended, for the log

  Outside outside_;
  Pairing pairing_;
  View view_;
  Rdp rdp_;
  // The remote-desktop tunnel, and the phone's bytes on their way into it.
  std::unique_ptr<rdp_channel::Channel> channel_;
  rdp_channel::Feed feed_;
  Files files_;
};

asio::awaitable<bool> Session::until_first_byte(net::ws::Transport& stream) {
  rt::oneshot::Receiver<Unit>* taken = permit_->taken();
  auto* socket = std::get_if<asio::ip::tcp::socket>(&stream);
  if (taken && socket) {
    net::Readable readable(*socket);
    rt::select::Select select(rt::select::Order::Fixed);
    const std::size_t spoke = select.add(readable);
    select.add(*taken);
    select.add(deadline_);
    if (co_await select.next() != spoke) co_return false;
  }
  co_return permit_->spoke().ok();
}

asio::awaitable<void> Session::serve(net::ws::Transport stream) {
  if (!co_await until_first_byte(stream)) co_return;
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

  // An abort of the session, or a failure, unwinds the loop; the teardown still runs, so that
  // neither task is left with the connection after it is gone. A failure goes on afterwards.
  // From the loop's end on, the session cannot be cancelled: the reader and the write loop use
  // `ws` until they are joined, so no abort, a first one or a repeated one, may unwind this
  // frame before that. The teardown's own waits bound it.
  bool aborted = false;
  std::exception_ptr failure;
  try {
    co_await loop(incoming);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      aborted = true;
      ended_by_ = "세션을 멈춤";
    } else {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) ended_by_ = "세션 오류";
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  incoming.close();
  co_await teardown(writer, aborted);
  ws.shutdown();
  (void)co_await reader.join();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<Next> Session::loop(rt::queue::Receiver<Incoming>& incoming) {
  rt::select::Select select(rt::select::Order::Random);
  const std::size_t relay_key = select.add(outside_.relay_key);
  const std::size_t direct = select.add(outside_.direct);
  const std::size_t rdp_now = select.add(rdp_.now);
  const std::size_t ready = select.add(*files_.ready);
  const std::size_t files_now = select.add(files_.now);
  const std::size_t file_room = select.add(out_->file(), false);
  // The arms whose source comes and goes start out pointed at a stand-in, switched off.
  const std::size_t channel = select.add(*files_.ready, false);
  const std::size_t feed = select.add(feed_, false);
  const std::size_t deadline = select.add(deadline_);
  const std::size_t view_output = select.add(*files_.ready, false);
  const std::size_t answer = select.add(pairing_.attempt.confirmation(), false);
  const std::size_t preempted = select.add(pairing_.preempted, false);
  const std::size_t shutdown = select.add(shutdown_);
  const std::size_t bye = select.add(bye_.second);
  const std::size_t from_phone = select.add(incoming);
  if (channel_) select.reset(channel, channel_->events(), true);
  // A changed watch is handled; one whose sender is gone (as a closed queue) is left out of
  // later waits.
  const auto on_watch = [&](std::size_t arm, const auto& watch, Next (Session::*handle)()) {
    if (watch.has_changed()) return (this->*handle)();
    select.enable(arm, false);
    return Next::Continue;
  };
  for (;;) {
    // The user's answer counts only while a dialog is open; a pre-emption only during a number
    // pairing that may still give way. While the feed keeps a chunk the tunnel could not take,
    // nothing more is read from the phone.
    select.enable(answer, pairing_.attempt.confirmation().pending());
    select.enable(preempted, pairing_.attempt.preemptible());
    select.enable(file_room, files_.session && files_.session->can_send());
    select.enable(feed, feed_.holds());
    select.enable(from_phone, !feed_.holds());
    if (view_.out) {
      select.reset(view_output, *view_.out, true);
    } else {
      select.enable(view_output, false);
    }
    const std::size_t arm = co_await select.next();
    Next next = Next::Continue;
    if (arm == from_phone) {
      next = co_await on_incoming(incoming);
    } else if (arm == deadline) {
      if (authenticated()) {
        next = end_with(ByeReason::Timeout);
      } else if (state_ == State::Pairing) {
        auto c = pairing_context();
        next = after(pairing_.attempt.on_deadline(c));
      } else {
        next = Next::End;  // an anonymous phone that said nothing useful goes without a word
      }
    } else if (arm == answer) {
      auto c = pairing_context();
      const pairing_flow::Step step = co_await pairing_.attempt.on_answer(c);
      next = after(step);
    } else if (arm == preempted) {
      auto c = pairing_context();
      next = after(pairing_.attempt.on_preempted(c));
    } else if (arm == bye) {
      auto reason = bye_.second.try_recv();
      if (reason.ok()) next = end_with(*reason);
    } else if (arm == shutdown) {
      // A closed watch means the server is gone: stop as well.
      const bool stopping = !shutdown_.has_changed() || *shutdown_.borrow_and_update();
      if (stopping) next = end_with(ByeReason::Shutdown, "서버를 멈춤");
    } else if (arm == view_output) {
      next = on_view_output();
    } else if (arm == file_room) {
      next = on_file_room();
    } else if (arm == feed) {
      feed_.flush();
    } else if (arm == channel) {
      auto event = channel_->events().try_recv();
      if (event.ok()) {
        next = on_channel_event(std::move(*event));
      } else if (event.error() == rt::queue::TryRecvError::Closed) {
        select.enable(channel, false);
      }
    } else if (arm == relay_key) {
      next = on_watch(relay_key, outside_.relay_key, &Session::on_relay_key);
    } else if (arm == direct) {
      next = on_watch(direct, outside_.direct, &Session::on_direct);
    } else if (arm == rdp_now) {
      next = on_watch(rdp_now, rdp_.now, &Session::on_rdp_now);
    } else if (arm == files_now) {
      next = on_watch(files_now, files_.now, &Session::on_files_now);
    } else if (arm == ready) {
      auto done = files_.ready->try_recv();
      if (done.ok()) {
        next = reply_some(files_.session->complete(std::move(*done)));
      } else if (done.error() == rt::queue::TryRecvError::Closed) {
        select.enable(ready, false);  // no file session holds its sender
      }
    }
    if (next == Next::End) co_return next;
  }
}

asio::awaitable<void> Session::teardown(rt::task::Handle<void>& writer, bool aborted) {
  end_view("연결이 끝남");
  (void)close_rdp(rdp_channel::Stop::Closed, std::nullopt);
  // A key left down repeats for ever on some systems: nothing stays pressed after the session.
  if (view_.injected) config_.input->release_all();
  if (authenticated()) {
    shared_->deactivate(id_);
    logger()->info("폰 연결 끊김: {} ({})", device_name_, ended_by_);
  }
  // The write loop sends what is queued, then a Close frame, and ends.
  out_.reset();
  // (g++ 12 miscompiles a co_await on the right of ||, so the wait is a statement of its own.)
  bool ended = false;
  if (!aborted) ended = (co_await rt::time::timeout(kWriteLoopWait, writer.join())).ok();
  if (!ended) (void)co_await writer.abort_and_join();
  // An attempt still running ends under its own rules (a failure).
  pairing_.attempt.drop();
}

asio::awaitable<Next> Session::on_incoming(rt::queue::Receiver<Incoming>& incoming) {
  auto got = incoming.try_recv();
  if (!got.ok()) co_return got.error() == rt::queue::TryRecvError::Empty ? Next::Continue : Next::End;
  Incoming& m = *got;
  if (!m.ok()) {
    // Only an oversized message is answered; every other failure ends the session silently.
    if (m.error().kind == net::ws::Error::Kind::TooLarge) send(message::Error{std::nullopt, ErrorCode::TooLarge});
    ended_by_ = end_text(m.error().kind);
    co_return Next::End;
  }
  if (m->kind == MessageKind::Binary) co_return on_binary(m->data);
  const Next next = co_await on_text(m->data);
  co_return next;
}

asio::awaitable<Next> Session::on_text(const std::string& text) {
  if (text.size() > kMaxTextBytes) {
    send(message::Error{std::nullopt, ErrorCode::TooLarge});
    ended_by_ = end_text(net::ws::Error::Kind::TooLarge);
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
  if (authenticated()) {
    if (auto tunnel = frame::decode_rdp(bytes)) {
      renew();
      feed_.push(Bytes(tunnel->begin(), tunnel->end()));
      return Next::Continue;
    }
    if (auto chunk = frame::decode_file_chunk(bytes)) {
      renew();
      if (!files_.session) return Next::Continue;  // no transfer can be running
      return reply_some(files_.session->chunk(*chunk));
    }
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
      co_return after(pairing_.attempt.on_message(m, c));
    }
    case State::Authenticated:
      co_return route_authenticated(std::move(m));
  }
  co_return Next::End;
}

asio::awaitable<Next> Session::route_anonymous(Message m) {
  if (auto* hello = std::get_if<message::Hello>(&m)) {
    // While remote access is off an outside phone learns nothing, not even a refusal.
    if (server::is_remote(kind_) && !outside_.relay_key.borrow()->has_value()) co_return Next::End;
    auto device = hello::hello(*hello, hello_context());
    if (!device) co_return Next::End;
    co_return complete(std::move(*device), true);
  }
  if (auto* request = std::get_if<message::Wake>(&m)) {
    if (server::is_remote(kind_) && !outside_.relay_key.borrow()->has_value()) co_return Next::End;
    co_await wake::wake_request(*request, *shared_, out_->control(), kind_);
    co_return Next::End;  // the connection ends after the answer, whatever it was
  }
  if (auto* start = std::get_if<message::PairStart>(&m)) {
    auto c = pairing_context();
    co_return after(pairing_.attempt.start(*start, c));
  }
  if (auto* start = std::get_if<message::PairQr>(&m)) {
    auto c = pairing_context();
    pairing_flow::Step step = co_await pairing_.attempt.start_qr(*start, c);
    co_return after(std::move(step));
  }
  const bool pairing_step = std::holds_alternative<message::PairReveal>(m) ||
                            std::holds_alternative<message::PairEntered>(m) ||
                            std::holds_alternative<message::PairAbort>(m);
  const ErrorCode code = pairing_step ? ErrorCode::BadRequest : ErrorCode::Unauthorized;
  co_return reply(message::Error{message::request_id(m), code});
}

bool is_input(const Message& m) {
  return std::holds_alternative<message::MouseMove>(m) || std::holds_alternative<message::MouseButton>(m) ||
         std::holds_alternative<message::MouseScroll>(m) || std::holds_alternative<message::Key>(m) ||
         std::holds_alternative<message::Media>(m) || std::holds_alternative<message::Text>(m) ||
         std::holds_alternative<message::OpenApp>(m);
}

Next Session::route_authenticated(Message m) {
  using namespace message;
  if (auto* ping = std::get_if<Ping>(&m)) return reply(Pong{ping->id});
  if (auto* start = std::get_if<ViewStart>(&m)) return on_view_start(*start);
  if (auto* stop = std::get_if<ViewStop>(&m)) return on_view_stop(*stop);
  if (is_input(m)) return on_input(m);
  if (auto* power = std::get_if<Power>(&m)) return on_power(*power);
  if (auto* open = std::get_if<RdpOpen>(&m)) return on_rdp_open(*open);
  if (std::holds_alternative<RdpClose>(m)) return close_rdp(rdp_channel::Stop::Closed, RdpRefusal::Failed);
  if (auto* list = std::get_if<FileList>(&m)) return on_file_list(*list);
  if (auto* put = std::get_if<FilePut>(&m)) return on_file_put(*put);
  if (auto* end = std::get_if<FilePutEnd>(&m)) return on_file_put_end(*end);
  if (auto* get = std::get_if<FileGet>(&m)) return on_file_get(*get);
  if (files_.session) {
    if (auto* ack = std::get_if<FileAck>(&m)) {
      files_.session->ack(ack->transfer, ack->received, Clock::now());
      return Next::Continue;
    }
    if (auto* cancel = std::get_if<FileCancel>(&m)) {
      files_.session->cancel(cancel->transfer);
      return Next::Continue;
    }
    if (auto* forget = std::get_if<FileForget>(&m)) {
      files_.session->forget(forget->resume);
      return Next::Continue;
    }
  }
  const bool transfer_control = std::holds_alternative<FileAck>(m) || std::holds_alternative<FileCancel>(m) ||
                                std::holds_alternative<FileForget>(m);
  if (transfer_control) return Next::Continue;  // no transfer can be running
  return reply(Error{request_id(m), ErrorCode::Unsupported});
}

Next Session::on_view_start(const message::ViewStart& m) {
  using message::ViewStateKind;
  if (!config_.screen || !parts_.run_view) return reply(message::Error{m.id, ErrorCode::Unsupported});
  if (tunnel_open()) {
    log_refusal("view rdp", fmt::format("화면 보기 거절: {}, 원격 데스크톱을 쓰는 중", device_name_));
    return reply(message::ViewState{m.id, ViewStateKind::Unavailable});
  }
  if (!status::screen_view_allowed(*shared_)) {
    log_refusal("view off", fmt::format("화면 보기 거절: {}, 화면 보기를 허락하지 않음", device_name_));
    return reply(message::ViewState{m.id, ViewStateKind::Denied});
  }
  const bool was_running = stop_view();
  std::shared_ptr<video::VideoEncoderFactory> encoder;
  if (m.codec == "h264") encoder = config_.video;
  const auto params = view::ViewParams::clamped(m.width, m.height, m.zoom, m.cursor_min, encoder != nullptr);
  auto [params_to, params_from] = rt::watch::channel(params);
  auto [out_to, out_from] = rt::queue::bounded<view::ViewOutput>(view::kViewOutputItems);
  view_.out.emplace(std::move(out_from));
  view::ViewTask task{std::move(params_from),
                      status::view_tuning(kind_, config_.view_tuning, view_.limit.bytes_per_sec, view_.limit.max_side),
                      config_.screen,
                      std::move(encoder),
                      std::move(out_to),
                      view_.last_input.subscribe(),
                      shared_->store->lock()->view_watch(),
                      m.id};
  auto handle = rt::task::spawn(ex_,
                                [run = parts_.run_view, task = std::move(task)]() mutable -> asio::awaitable<void> {
                                  co_await run(std::move(task));
                                });
  view_.running.emplace(RunningView{std::move(params_to), std::move(handle)});
  if (!was_running && device_id_) {
    logger()->info("화면 보기 시작: {} ({})", device_name_, params.h264 ? "H.264" : "JPEG");
    shared_->emit({server::ServerEvent::ViewStarted{*device_id_}});
  }
  return Next::Continue;
}

Next Session::on_view_stop(const message::ViewStop& m) {
  end_view("폰이 멈춤");
  out_->drop_frame();
  return reply(message::ViewState{m.id, message::ViewStateKind::Stopped});
}

Next Session::on_input(const Message& m) {
  view_.last_input.send(Clock::now());
  if (!config_.input) return reply(message::Error{std::nullopt, ErrorCode::Unsupported});
  // The phone's remote-desktop client has the keyboard and pointer while a tunnel is open.
  if (!tunnel_open()) {
    view_.injected = true;
    status::apply_input(*config_.input, m);
  }
  return Next::Continue;
}

Next Session::on_power(const message::Power& m) {
  const auto action = power::parse_action(m.action);
  if (!config_.power || !action) return reply(message::Error{m.id, ErrorCode::Unsupported});
  note_remote(m.action);
  if (reply(message::PowerOk{m.id}) == Next::End) return Next::End;
  config_.power->perform(*action, device_id_ ? status::device_name(*shared_, *device_id_) : std::string());
  return Next::Continue;
}

Next Session::on_rdp_open(const message::RdpOpen& m) {
  reap_rdp();
  const auto refusal = status::rdp_open(*shared_, channel_.get(), m.id);
  if (!refusal) return Next::Continue;  // the channel answers once it connected or failed
  return reply(message::RdpState{m.id, message::RdpChannelState::Refused, *refusal});
}

Next Session::on_file_list(const message::FileList& m) {
  using message::FileErrorReason;
  if (!files_ready()) return file_error(m.id, FileErrorReason::Off);
  if (!m.root) return reply_some(files_.session->list(m.id));
  if (!browse_ready()) return file_error(m.id, FileErrorReason::NotAllowed);
  return reply_some(files_.session->list_at(m.id, *m.root, m.path.value_or("")));
}

Next Session::on_file_put(const message::FilePut& m) {
  using message::FileErrorReason;
  if (!files_ready()) return file_error(m.id, FileErrorReason::Off);
  const settings::FileAccess mode = files_.now.borrow()->mode;
  if (mode != settings::FileAccess::Write && mode != settings::FileAccess::Both) {
    return file_error(m.id, FileErrorReason::NotAllowed);
  }
  if (!m.root) return reply_some(files_.session->begin_put(m));
  if (!browse_ready()) return file_error(m.id, FileErrorReason::NotAllowed);
  return reply_some(files_.session->begin_put_at(m));
}

Next Session::on_file_put_end(const message::FilePutEnd& m) {
  if (!files_.session) return reply(message::FileError{std::nullopt, m.transfer, message::FileErrorReason::Off});
  file_session::PutEnd end = files_.session->end_put(m.transfer, m.sha256);
  if (reply(std::move(end.answer)) == Next::End) return Next::End;
  if (end.received && device_id_) {
    logger()->info("폰에서 파일 받음: {} ({}바이트, {})", *end.received, end.bytes, device_name_);
    note_remote(fmt::format("파일 보냄: {}", *end.received));
    shared_->emit({server::ServerEvent::FileReceived{*device_id_, *end.received, server::is_remote(kind_)}});
  }
  return Next::Continue;
}

Next Session::on_file_get(const message::FileGet& m) {
  using message::FileErrorReason;
  if (!files_ready()) return file_error(m.id, FileErrorReason::Off);
  if (files_.now.borrow()->mode == settings::FileAccess::Write) return file_error(m.id, FileErrorReason::NotAllowed);
  if (!m.root) return reply_some(files_.session->begin_get(m));
  if (!browse_ready()) return file_error(m.id, FileErrorReason::NotAllowed);
  return reply_some(files_.session->begin_get_at(m));
}

Next Session::on_relay_key() {
  const identity::RelayKey key = *outside_.relay_key.borrow_and_update();
  if (server::is_remote(kind_) && !key) {
    return authenticated() ? end_with(ByeReason::Shutdown, "집 밖 연결을 끔") : Next::End;
  }
  if (!authenticated()) return Next::Continue;
  // Removing a phone rotates the key: every session of a removed phone ends here.
  if (!shared_->store->lock()->is_paired(*device_id_)) return end_with(ByeReason::Unpaired);
  return reply(status::relay_message(key));
}

Next Session::on_direct() {
  const direct::DirectStatus status = *outside_.direct.borrow_and_update();
  if (kind_ == ConnKind::Direct && !is_open(status)) {
    return authenticated() ? end_with(ByeReason::Shutdown, "직접 연결이 닫힘") : Next::End;
  }
  if (!authenticated() || !config_.port_mapper) return Next::Continue;
  Message m = status::direct_message(status);
  if (m == outside_.last_direct) return Next::Continue;
  outside_.last_direct = m;
  return reply(std::move(m));
}

Next Session::on_rdp_now() {
  const message::RdpAvailability availability = rdp_.now.borrow_and_update()->availability;
  if (authenticated() && config_.rdp_offered && availability != rdp_.last) {
    rdp_.last = availability;
    if (reply(message::Rdp{availability}) == Next::End) return Next::End;
  }
  const auto refusal = status::refusal_of(availability);
  if (!refusal) return Next::Continue;
  return close_rdp(rdp_channel::Stop::Unavailable, refusal);
}

Next Session::on_files_now() {
  using message::FileErrorReason;
  const server::FilesNow now = *files_.now.borrow_and_update();
  if (files_.session) files_.session->set_roots(now.roots);
  if (!authenticated() || !config_.shared_folder || now == files_.last) return Next::Continue;
  if (files_.session) {
    if (now.off) {
      if (reply_all(files_.session->abort(FileErrorReason::Off)) == Next::End) return Next::End;
    } else {
      if (now.mode == settings::FileAccess::Write &&
          reply_all(files_.session->abort_get(FileErrorReason::NotAllowed)) == Next::End) {
        return Next::End;
      }
      if (now.mode == settings::FileAccess::Read &&
          reply_all(files_.session->abort_put(FileErrorReason::NotAllowed)) == Next::End) {
        return Next::End;
      }
    }
  }
  std::optional<std::vector<std::string>> offered;
  if (files_.session) offered = files_.session->offered_roots();
  return reply(status::files_message_for(now, files_.last, offered));
}

Next Session::reply_all(std::vector<Message> messages) {
  for (Message& m : messages) {
    if (reply(std::move(m)) == Next::End) return Next::End;
  }
  return Next::Continue;
}

Next Session::on_file_room() {
  auto place = out_->file().try_reserve();
  if (!place.ok()) return place.error() == rt::queue::TrySendError::Closed ? Next::End : Next::Continue;
  auto step = files_.session->next_get();
  if (!step) return Next::Continue;  // the place is given back
  if (auto* chunk = std::get_if<file_session::GetStep::Chunk>(&step->kind)) {
    (void)std::move(*place).send({MessageKind::Binary, std::move(chunk->frame.bytes)});
    return Next::Continue;
  }
  if (auto* failed = std::get_if<file_session::GetStep::Failed>(&step->kind)) return reply(std::move(failed->error));
  auto& finished = std::get<file_session::GetStep::Finished>(step->kind);
  (void)std::move(*place).send({MessageKind::Text, message::encode(finished.end)});
  if (device_id_) {
    logger()->info("폰으로 파일 보냄: {} ({}바이트, {})", finished.label, finished.bytes, device_name_);
    note_remote(fmt::format("파일 가져감: {}", finished.label));
    shared_->emit({server::ServerEvent::FileTaken{*device_id_, finished.label, server::is_remote(kind_)}});
  }
  return Next::Continue;
}

Next Session::on_channel_event(rdp_channel::Event event) {
  using rdp_channel::Event;
  if (auto* connected = std::get_if<Event::Connected>(&event.kind)) {
    // The remote-desktop client takes over the screen: the view stops.
    if (view_.running) {
      end_view("원격 데스크톱이 화면을 씀");
      out_->drop_frame();
      if (reply(message::ViewState{std::nullopt, message::ViewStateKind::Stopped}) == Next::End) return Next::End;
    }
    feed_.attach(channel_->open(connected->id, std::move(connected->stream), out_->rdp()));
    if (device_id_) {
      const std::string name = status::device_name(*shared_, *device_id_);
      const bool remote = server::is_remote(kind_);
      rdp_.entry = shared_->rdp_log->with([&](rdp_log::RdpLog& log) { return log.begin(name, remote, status::unix_now()); });
      shared_->emit({server::ServerEvent::RdpOpened{*device_id_, name, remote}});
    }
    return Next::Continue;
  }
  if (auto* failed = std::get_if<Event::Failed>(&event.kind)) {
    (void)channel_->close(rdp_channel::Stop::Closed);  // the attempt is over: idle again
    return reply(message::RdpState{failed->id, message::RdpChannelState::Refused, message::RdpRefusal::Failed});
  }
  reap_rdp();  // the tunnel ended
  return Next::Continue;
}

Next Session::on_view_output() {
  auto got = view_.out->try_recv();
  if (!got.ok() && got.error() == rt::queue::TryRecvError::Empty) return Next::Continue;
  // A view task that is gone without a word ended like one that said so.
  if (!got.ok() || std::holds_alternative<view::ViewOutput::Ended>(got->kind)) {
    out_->drop_frame();
    end_view(view_end_text(view_.last_state));
    return Next::Continue;
  }
  if (auto* still = std::get_if<view::ViewOutput::Still>(&got->kind)) {
    out_->frame(std::move(still->bytes));
  } else if (auto* video = std::get_if<view::ViewOutput::Video>(&got->kind)) {
    out_->video(std::move(video->bytes), std::move(video->delivered));
  } else if (auto* state = std::get_if<view::ViewOutput::State>(&got->kind)) {
    out_->drop_frame();
    view_.last_state = state->state;
    return reply(message::ViewState{state->id, state->state});
  }
  return Next::Continue;
}

bool Session::stop_view() {
  view_.out.reset();
  view_.last_state.reset();
  if (!view_.running) return false;
  view_.running->task.abort();
  view_.running.reset();
  return true;
}

void Session::end_view(std::string_view why) {
  if (!stop_view() || !device_id_) return;
  logger()->info("화면 보기 끝: {} ({})", device_name_, why);
  shared_->emit({server::ServerEvent::ViewStopped{*device_id_}});
}

Next Session::close_rdp(rdp_channel::Stop stop, std::optional<message::RdpRefusal> refusal) {
  if (!channel_) return Next::Continue;
  using rdp_channel::CloseOutcome;
  CloseOutcome outcome = channel_->close(stop);
  feed_.close();
  std::optional<std::uint64_t> refused;
  if (auto* c = std::get_if<CloseOutcome::WasConnecting>(&outcome.kind)) {
    refused = c->id;
  } else if (auto* n = std::get_if<CloseOutcome::NotAnnounced>(&outcome.kind)) {
    rdp_ended(n->traffic);
    refused = n->id;
  } else if (auto* o = std::get_if<CloseOutcome::WasOpen>(&outcome.kind)) {
    rdp_ended(o->traffic);
  }
  if (!refused || !refusal) return Next::Continue;
  return reply(message::RdpState{*refused, message::RdpChannelState::Refused, *refusal});
}

void Session::rdp_ended(rdp_channel::Traffic traffic) {
  status::rdp_closed(*shared_, device_id_, kind_, traffic, std::exchange(rdp_.entry, std::nullopt));
}

void Session::reap_rdp() {
  if (!channel_) return;
  if (auto traffic = channel_->reap()) {
    feed_.close();
    rdp_ended(*traffic);
  }
}

hello::Context Session::hello_context() {
  hello::Context c;
  c.verify = [this](std::string_view device_id, const pairing::Bytes32& token) -> std::optional<hello::Device> {
    auto device = shared_->store->lock()->verify(device_id, token);
    if (!device) return std::nullopt;
    return hello::Device{std::move(device->id), std::move(device->name)};
  };
  c.refused = [this](std::string_view device_id, hello::Refusal why) {
    const std::string way = server::way_in(kind_, peer_);
    if (why == hello::Refusal::OldProtocol) {
      log_refusal("hello protocol", fmt::format("연결 거절: 폰({}), 프로토콜 버전 0은 지원하지 않음", way));
      return;
    }
    if (server::is_remote(kind_)) shared_->refuse_remote(device_id, hello::kRefusal);
    // An unknown phone's id is its own text: the line does not repeat it.
    if (shared_->store->lock()->is_paired(device_id)) {
      log_refusal("hello token", fmt::format("연결 거절: {}({}), 토큰이 맞지 않음",
                                             status::device_name(*shared_, device_id), way));
    } else {
      log_refusal("hello unknown", fmt::format("연결 거절: {}({}), 짝 맺지 않은 기기", server::kUnknownPhone, way));
    }
  };
  c.welcome = [this] { return status::welcome(*shared_); };
  c.reply = replies();
  c.activate = [this](const hello::Device& device) {
    shared_->activate(id_, device.id, device.name, bye_.first, server::is_remote(kind_));
  };
  return c;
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
  state_ = pairing_.attempt.running() ? State::Pairing : State::Anonymous;
  return Next::Continue;
}

Next Session::complete(std::string device_id, bool after_hello) {
  device_id_ = std::move(device_id);
  device_name_ = status::device_name(*shared_, *device_id_);
  logger()->info("폰 연결: {} ({})", device_name_, server::way_in(kind_, peer_));
  state_ = State::Authenticated;
  pairing_.attempt.drop();
  std::move(*permit_).authenticated();
  permit_.reset();
  renew();
  const identity::RelayKey key = *outside_.relay_key.borrow_and_update();
  if (after_hello && server::is_remote(kind_) && !key) return end_with(ByeReason::Shutdown, "집 밖 연결을 끔");
  if (reply(status::relay_message(key)) == Next::End) return Next::End;
  if (config_.rdp_offered && reply(status::rdp_message(rdp_.now, rdp_.last)) == Next::End) return Next::End;
  if (config_.shared_folder) {
    std::optional<std::vector<std::string>> offered;
    if (files_.session) offered = files_.session->offered_roots();
    if (reply(status::files_message(shared_->files_watch, files_.last, offered)) == Next::End) return Next::End;
  }
  if (config_.port_mapper) {
    Message m = status::direct_message(*outside_.direct.borrow_and_update());
    outside_.last_direct = m;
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
