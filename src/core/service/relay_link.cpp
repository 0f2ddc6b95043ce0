#include "core/service/relay_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "core/state/identity.hpp"
#include "base/log.hpp"
#include "net/net.hpp"
#include "net/pipe.hpp"
#include "rt/repeat_log.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "core/server/admission.hpp"
#include "core/server/shared.hpp"
#include "core/session/session.hpp"

namespace quillmere::relay_link {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using relay::RelayStatus;
using Clock = std::chrono::steady_clock;
using Read = Result<net::ws::Message, net::ws::Error>;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kDefaultTlsPort = 443;
constexpr std::uint16_t kDefaultPlainPort = 80;
constexpr std::string_view kNotJson = "JSON이 아님";
constexpr std::string_view kBinaryBeforeReady = "맞붙기 전의 바이너리";

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("quillmere_core::relay");
  return l;
}

// ---- Dialling ------------------------------------------------------------------------------

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string resource;  // path and query, "/" at least
};

Result<Target, RelayError> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Err(RelayError::address(parsed.error().message()));
  const auto& u = *parsed;
  std::string host(u.encoded_host());
  if (host.empty()) return Err(RelayError::address("호스트 없음"));
  Target t;
  const std::string scheme(u.scheme());
  if (scheme == "wss") {
    t.tls = true;
    t.port = kDefaultTlsPort;
  } else if (scheme == "ws") {
    if (host != "[::1]" && host != "127.0.0.1" && host != "localhost") {
      return Err(RelayError::address("암호화하지 않은 연결은 이 컴퓨터로만: " + host));
    }
    t.port = kDefaultPlainPort;
  } else {
    return Err(RelayError::address("모르는 방식: " + scheme));
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(host.begin());
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  t.host = std::move(host);
  if (u.has_port()) t.port = u.port_number();
  t.resource = std::string(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

RelayError from_ws(const net::ws::Error& e) {
  switch (e.kind) {
    case net::ws::Error::Kind::Timeout: return RelayError::timeout();
    case net::ws::Error::Kind::BadHost: return RelayError::address(e.text);
    case net::ws::Error::Kind::Closed: return RelayError::closed(e.close_code.value_or(relay::kNoCloseFrameCode));
    case net::ws::Error::Kind::Ended: return RelayError::closed(relay::kNoCloseFrameCode);
    default: return RelayError::io(e.text);
  }
}

asio::awaitable<Result<tcp::socket, RelayError>> connect_tcp(const Target& target) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [resolve_error, found] = co_await resolver.async_resolve(target.host, std::to_string(target.port), kAsTuple);
  if (resolve_error) co_return Err(RelayError::io(resolve_error.message()));
  if (found.empty()) co_return Err(RelayError::io("주소 없음: " + target.host));
  tcp::socket socket(ex);
  auto [connect_error, at] = co_await asio::async_connect(socket, found, kAsTuple);
  if (connect_error) co_return Err(RelayError::io(connect_error.message()));
  net::tune_stream(socket);
  co_return std::move(socket);
}

// The roots the relay's certificate must chain to: the system's, loaded once.
const Result<net::ws::ClientTls, std::string>& relay_roots() {
  static const Result<net::ws::ClientTls, std::string> roots = net::ws::ClientTls::system_roots();
  return roots;
}

// A refused or failed handshake is a failure of this connection, not a close by the relay.
Result<net::ws::Connection, RelayError> handshake_result(Result<net::ws::Connection, net::ws::Error> opened) {
  if (opened.ok()) return std::move(*opened);
  const net::ws::Error& e = opened.error();
  if (e.kind == net::ws::Error::Kind::Timeout || e.kind == net::ws::Error::Kind::BadHost) return Err(from_ws(e));
  return Err(RelayError::io(e.text));
}

// ---- One WebSocket and its reader ------------------------------------------------------------

// A relay connection and the task that alone reads it, on the strand it was made on. Stop it
// (shut, then join the reader) before it goes.
class Link {
 public:
  Link(net::ws::Connection ws, rt::task::Strand strand) : ws_(std::move(ws)), strand_(strand) {
    auto [to, from] = rt::queue::bounded<Read>(1);
    reads_.emplace(std::move(from));
    reader_.emplace(rt::task::spawn(strand_, [&ws = ws_, to = std::move(to)]() mutable -> asio::awaitable<void> {
      for (;;) {
        Read r = co_await ws.read();
        const bool last = !r.ok();
        if (!(co_await to.send(std::move(r))).ok() || last) co_return;
      }
    }));
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  net::ws::Connection& ws() { return ws_; }
  rt::queue::Receiver<Read>& reads() { return *reads_; }
  const rt::task::Strand& strand() const { return strand_; }

  asio::awaitable<void> stop() {
    ws_.shutdown();
    reads_->close();
    (void)co_await reader_->join();
  }

  asio::awaitable<Status<RelayError>> send_text(std::string_view text) {
    auto sent = co_await ws_.write_text(text);
    if (!sent.ok()) co_return Err(from_ws(sent.error()));
    co_return Unit{};
  }

 private:
  net::ws::Connection ws_;
  rt::task::Strand strand_;
  std::optional<rt::queue::Receiver<Read>> reads_;
  std::optional<rt::task::Handle<void>> reader_;
};

// One read of a Link as the relay code sees it.
struct Text {
  std::string text;
};
struct Binary {};
using Event = std::variant<Text, Binary, RelayError>;

Event event_of(Read r) {
  if (!r.ok()) return from_ws(r.error());
  if (r->kind == net::ws::MessageKind::Binary) return Binary{};
  return Text{std::move(r->data)};
}

// A JSON value of a text, or the error a text that is not JSON, a binary message, a close or
// a failure gives before the connection is set up.
Result<json::Value, RelayError> json_of(Event event) {
  if (auto* e = std::get_if<RelayError>(&event)) return Err(std::move(*e));
  if (std::holds_alternative<Binary>(event)) return Err(RelayError::io(std::string(kBinaryBeforeReady)));
  auto value = json::parse(std::get<Text>(event).text);
  if (!value) return Err(RelayError::io(std::string(kNotJson)));
  return std::move(*value);
}

// Dials `url`, bounded by `deadline`, and gives the connection with its reader on this task's
// strand.
asio::awaitable<Result<std::unique_ptr<Link>, RelayError>> open_link(std::string url, std::size_t max_message_bytes,
                                                                     Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<RelayConfig::Duration>(deadline - Clock::now());
  auto dialed = co_await dial(std::move(url), max_message_bytes, left);
  if (!dialed.ok()) co_return Err(std::move(dialed.error()));
  const auto strand = rt::task::strand_of(co_await asio::this_coro::executor);
  auto link = std::make_unique<Link>(std::move(*dialed), strand);
  co_return std::move(link);
}

// ---- The control link --------------------------------------------------------------------

// Why a standby or a wait of the link loop stopped early.
enum class Interrupt { None, KeyChanged, KeyGone, Shutdown };

struct Watches {
  rt::watch::Receiver<identity::RelayKey> key;
  rt::watch::Receiver<bool> shutdown;

  // Adds both watches to `select`; gives the key arm's index (the shutdown arm follows it).
  std::size_t add_to(rt::select::Select& select) {
    const std::size_t first = select.add(key);
    select.add(shutdown);
    return first;
  }
  // What a ready arm of the two means.
  Interrupt of(std::size_t arm, std::size_t key_arm) const {
    if (arm != key_arm) return Interrupt::Shutdown;
    return key.has_changed() ? Interrupt::KeyChanged : Interrupt::KeyGone;
  }
};

struct Standby {
  StandbyEnd end;
  Interrupt interrupt = Interrupt::None;
};

class ControlLink {
 public:
  ControlLink(std::shared_ptr<server::Shared> shared, RelayConfig config, rt::queue::Receiver<std::string> confirms,
              Watches watches)
      : shared_(std::move(shared)), config_(std::move(config)), confirms_(std::move(confirms)),
        watches_(std::move(watches)) {}

  asio::awaitable<void> run();

 private:
  asio::awaitable<Standby> standby(pairing::Bytes32 key);
  asio::awaitable<Result<std::unique_ptr<Link>, RelayError>> dial_interruptibly(Clock::time_point deadline,
                                                                               Interrupt& interrupt);
  asio::awaitable<Result<bool, RelayError>> register_on(Link& link, const pairing::Bytes32& key,
                                                        Clock::time_point deadline, Interrupt& interrupt);
  asio::awaitable<void> online(Link& link, Standby& result);
  asio::awaitable<Interrupt> pause(RelayConfig::Duration wait);
  // A failure of the link, logged while it lasts as the repeat gate allows.
  void note_failure(spdlog::level::level_enum level, const std::string& line);
  // An attempt that failed with `e`; a close with 4409 is told apart in `end` (the pause after it
  // says so).
  void note_failed_attempt(const RelayError& e, StandbyEnd& end);

  std::shared_ptr<server::Shared> shared_;
  const RelayConfig config_;
  rt::queue::Receiver<std::string> confirms_;
  Watches watches_;
  relay::ConfirmOutbox outbox_;
  rt::repeat_log::RepeatLog problems_;  // the attempts failing since the link was last registered
};

void ControlLink::note_failure(spdlog::level::level_enum level, const std::string& line) {
  if (const auto due = problems_.failed(Clock::now(), line)) {
    logger()->log(level, "{}{}", line, rt::repeat_log::left_out_tail(*due));
  }
}

void ControlLink::note_failed_attempt(const RelayError& e, StandbyEnd& end) {
  if (e.kind != RelayError::Kind::Closed) {
    note_failure(spdlog::level::info, "중계에 붙지 못함: " + e.display());
    return;
  }
  end.seat_taken = e.code == relay::kSeatTakenCode;
  if (!end.seat_taken) note_failure(spdlog::level::info, "중계 등록이 닫힘: " + std::to_string(e.code));
}

asio::awaitable<void> ControlLink::run() {
  std::size_t attempt = 0;
  for (;;) {
    if (*watches_.shutdown.borrow()) co_return;
    const identity::RelayKey key = *watches_.key.borrow_and_update();
    if (!key) {
      set_status(*shared_, RelayStatus::Off);
      attempt = 0;
      rt::select::Select select(rt::select::Order::Random);
      const std::size_t key_arm = watches_.add_to(select);
      const std::size_t arm = co_await select.next();
      if (watches_.of(arm, key_arm) != Interrupt::KeyChanged) co_return;
      continue;
    }
    if (*shared_->relay_status.borrow() == RelayStatus::Off) set_status(*shared_, RelayStatus::Connecting);
    const Standby s = co_await standby(*key);
    if (s.interrupt == Interrupt::KeyChanged) {
      attempt = 0;
      continue;
    }
    if (s.interrupt != Interrupt::None) co_return;

    set_status(*shared_, RelayStatus::Retrying);
    if (s.end.registered) attempt = 0;
    RelayConfig::Duration wait = config_.backoff_for(attempt);
    if (s.end.seat_taken) {
      note_failure(spdlog::level::warn,
                   "같은 인증서의 다른 Quillmere PC가 집 밖 연결 자리를 잡았습니다. 잠시 쉬었다가 다시 시도합니다.");
      shared_->emit({server::ServerEvent::RelaySeatTaken{}});
      wait = config_.seat_taken_pause;
    }
    ++attempt;
    const Interrupt stopped = co_await pause(wait);
    if (stopped == Interrupt::KeyChanged) attempt = 0;
    if (stopped == Interrupt::KeyGone || stopped == Interrupt::Shutdown) co_return;
  }
}

asio::awaitable<Interrupt> ControlLink::pause(RelayConfig::Duration wait) {
  rt::time::Deadline until(co_await asio::this_coro::executor, Clock::now() + wait);
  rt::select::Select select(rt::select::Order::Random);
  const std::size_t key_arm = watches_.add_to(select);
  const std::size_t elapsed = select.add(until);
  const std::size_t arm = co_await select.next();
  if (arm == elapsed) co_return Interrupt::None;
  co_return watches_.of(arm, key_arm);
}

// The dial as a task of its own, so that a key change or the shutdown ends it at once.
asio::awaitable<Result<std::unique_ptr<Link>, RelayError>> ControlLink::dial_interruptibly(Clock::time_point deadline,
                                                                                        Interrupt& interrupt) {
  const auto strand = rt::task::strand_of(co_await asio::this_coro::executor);
  auto dialing = rt::task::spawn(strand, [url = config_.url + "/pc", deadline]() mutable {
    return open_link(std::move(url), relay::kControlMessageBytes, deadline);
  });
  rt::select::Select select(rt::select::Order::Fixed);
  const std::size_t done = select.add(dialing);
  const std::size_t key_arm = watches_.add_to(select);
  const std::size_t arm = co_await select.next();
  if (arm != done) {
    interrupt = watches_.of(arm, key_arm);
    auto aborted = co_await dialing.abort_and_join();
    // A dial that finished before the abort took effect left a link to stop.
    if (aborted.ok() && aborted->ok()) {
      std::unique_ptr<Link> stray = std::move(**aborted);
      co_await stray->stop();
    }
    co_return Err(RelayError::timeout());
  }
  auto joined = co_await dialing.join();
  if (!joined.ok()) co_return Err(RelayError::io(joined.error().text));
  co_return std::move(*joined);
}

// Waits for the challenge, registers and waits for "registered": true once registered, false
// when the deadline passed or an interrupt came (set in `interrupt`).
asio::awaitable<Result<bool, RelayError>> ControlLink::register_on(Link& link, const pairing::Bytes32& key,
                                                                   Clock::time_point deadline, Interrupt& interrupt) {
  rt::time::Deadline until(co_await asio::this_coro::executor, deadline);
  rt::select::Select select(rt::select::Order::Random);
  const std::size_t key_arm = watches_.add_to(select);
  const std::size_t timeout = select.add(until);
  const std::size_t from_relay = select.add(link.reads());
  bool challenged = false;
  for (;;) {
    const std::size_t arm = co_await select.next();
    if (arm == timeout) co_return false;
    if (arm != from_relay) {
      interrupt = watches_.of(arm, key_arm);
      co_return false;
    }
    auto next = link.reads().try_recv();
    if (!next.ok()) co_return Err(RelayError::closed(relay::kNoCloseFrameCode));
    auto value = json_of(event_of(std::move(*next)));
    if (!value.ok()) co_return Err(std::move(value.error()));
    if (challenged) {
      if (relay::kind(*value) == "registered") co_return true;
      continue;
    }
    const auto nonce = relay::challenge_nonce(*value);
    if (!nonce) co_return Err(RelayError::io("challenge가 아님"));
    challenged = true;
    identity::Bytes cert;
    identity::Bytes private_key;
    {
      auto store = shared_->store->lock();
      cert = store->identity().cert;
      private_key = store->identity().key;
    }
    auto signature = relay::sign_register(private_key, *nonce);
    if (!signature.ok()) co_return Err(std::move(signature.error()));
    const std::string message = relay::register_message(cert, key, *signature);
    auto sent = co_await link.send_text(message);
    if (!sent.ok()) co_return Err(std::move(sent.error()));
  }
}

asio::awaitable<Standby> ControlLink::standby(pairing::Bytes32 key) {
  Standby result;
  const Clock::time_point deadline = Clock::now() + config_.connect_timeout;
  auto dialed = co_await dial_interruptibly(deadline, result.interrupt);
  if (result.interrupt != Interrupt::None) co_return result;
  if (!dialed.ok()) {
    const RelayError& e = dialed.error();
    if (e.kind != RelayError::Kind::Timeout) note_failed_attempt(e, result.end);
    co_return result;
  }
  Link& link = **dialed;
  auto registered = co_await register_on(link, key, deadline, result.interrupt);
  if (!registered.ok()) {
    note_failed_attempt(registered.error(), result.end);
  } else if (*registered) {
    result.end.registered = true;
    if (problems_.cleared()) logger()->info("중계에 다시 붙었습니다");
    set_status(*shared_, RelayStatus::Online);
    co_await online(link, result);
  }
  // No close message of its own: the connection is dropped.
  co_await link.stop();
  co_return result;
}

asio::awaitable<void> ControlLink::online(Link& link, Standby& result) {
  const auto ex = co_await asio::this_coro::executor;
  rt::time::Deadline next_ping(ex, Clock::now() + config_.ping_every);
  rt::time::Deadline answer(ex, Clock::time_point::max());
  rt::select::Select select(rt::select::Order::Random);
  const std::size_t key_arm = watches_.add_to(select);
  const std::size_t ping = select.add(next_ping);
  const std::size_t answer_due = select.add(answer, false);
  const std::size_t confirm = select.add(confirms_);
  const std::size_t from_relay = select.add(link.reads());
  for (;;) {
    while (const std::string* name = outbox_.oldest()) {
      const std::string message = relay::confirm_message(*name);
      auto sent = co_await link.send_text(message);
      if (!sent.ok()) co_return;
      outbox_.sent();
    }
    const std::size_t arm = co_await select.next();
    if (arm == ping) {
      // One full interval after this tick, however late it came.
      next_ping.set(Clock::now() + config_.ping_every);
      auto sent = co_await link.send_text(relay::kPing);
      if (!sent.ok()) co_return;
      if (!select.enabled(answer_due)) {
        answer.set(Clock::now() + config_.answer_within);
        select.enable(answer_due, true);
      }
    } else if (arm == answer_due) {
      logger()->debug("중계가 답하지 않아 다시 붙습니다");
      co_return;
    } else if (arm == confirm) {
      auto name = confirms_.try_recv();
      if (name.ok()) {
        outbox_.push(std::move(*name));
      } else if (name.error() == rt::queue::TryRecvError::Closed) {
        select.enable(confirm, false);
      }
    } else if (arm == from_relay) {
      auto next = link.reads().try_recv();
      if (!next.ok()) co_return;
      Event event = event_of(std::move(*next));
      if (auto* text = std::get_if<Text>(&event)) {
        select.enable(answer_due, false);
        answer.set(Clock::time_point::max());
        if (auto notice = relay::incoming_notice(text->text)) {
          incoming(shared_, ex, config_, std::move(notice->session), notice->view);
        }
      } else if (auto* error = std::get_if<RelayError>(&event)) {
        // A close frame with 4409 means another computer took the seat; any other end, too,
        // ends this standby.
        result.end.seat_taken = error->kind == RelayError::Kind::Closed && error->code == relay::kSeatTakenCode;
        co_return;
      }
    } else {
      result.interrupt = watches_.of(arm, key_arm);
      co_return;
    }
  }
}

// ---- Tunnels -----------------------------------------------------------------------------

// Awaited, makes the rest of a task's waits immune to an abort (the one that came and any later
// one), so that what the task holds is still stopped; for teardowns that end on their own (a
// link's connection is shut first). Not a coroutine of its own: after an abort, awaiting one
// throws.
auto uncut() { return asio::this_coro::reset_cancellation_state(asio::disable_cancellation()); }

// Waits for the tunnel's "ready" until `deadline`: none once it came, else why the attach fails.
asio::awaitable<std::optional<RelayError>> wait_ready(Link& link, Clock::time_point deadline) {
  rt::time::Deadline until(co_await asio::this_coro::executor, deadline);
  rt::select::Select select(rt::select::Order::Fixed);
  const std::size_t from_relay = select.add(link.reads());
  select.add(until);
  for (;;) {
    if (co_await select.next() != from_relay) co_return RelayError::timeout();
    auto next = link.reads().try_recv();
    if (!next.ok()) co_return RelayError::closed(relay::kNoCloseFrameCode);
    auto value = json_of(event_of(std::move(*next)));
    if (!value.ok()) co_return std::move(value.error());
    if (relay::kind(*value) == "ready") co_return std::nullopt;
  }
}

// Dials the tunnel and waits for "ready", both within `connect_timeout`.
asio::awaitable<Result<std::unique_ptr<Link>, RelayError>> attach_ready(std::string url,
                                                                        RelayConfig::Duration connect_timeout) {
  const Clock::time_point deadline = Clock::now() + connect_timeout;
  auto opened = co_await open_link(std::move(url), relay::kTunnelMessageBytes, deadline);
  if (!opened.ok()) co_return Err(std::move(opened.error()));
  std::unique_ptr<Link> link = std::move(*opened);
  std::optional<RelayError> failure;
  std::exception_ptr thrown;  // an abort's operation_aborted, or a failure
  try {
    failure = co_await wait_ready(*link, deadline);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!thrown && !failure) co_return std::move(link);
  co_await uncut();
  co_await link->stop();
  if (thrown) std::rethrow_exception(thrown);
  co_return Err(std::move(*failure));
}

// Ends a send of the pump that takes longer than its bound, by shutting the connection (a
// write in flight then fails). Lives on the pump's strand for the pump's whole life.
class SendWatchdog {
 public:
  SendWatchdog(Link& link, const asio::any_io_executor& ex)
      : link_(link), due_(ex, Clock::time_point::max()) {}

  void arm(RelayConfig::Duration limit) { due_.set(Clock::now() + limit); }
  void disarm() { due_.set(Clock::time_point::max()); }
  bool fired() const { return fired_; }

  asio::awaitable<void> watch() {
    rt::select::Select select(rt::select::Order::Fixed);
    select.add(due_);
    for (;;) {
      co_await select.next();
      if (!due_.is_ready()) continue;
      fired_ = true;
      link_.ws().shutdown();
      co_return;
    }
  }

 private:
  Link& link_;
  rt::time::Deadline due_;
  bool fired_ = false;
};

// The session's bytes to the relay, in binary messages of at most kTunnelChunkBytes. At the end
// of the session's stream, a close 1000 (unless the relay already ended the tunnel).
asio::awaitable<void> pump_out(Link& link, net::pipe::End& end, RelayConfig::Duration send_timeout,
                               const bool& inbound_over) {
  const auto ex = co_await asio::this_coro::executor;
  SendWatchdog watchdog(link, ex);
  auto watching = rt::task::spawn(link.strand(), [&watchdog]() { return watchdog.watch(); });
  std::vector<std::uint8_t> buffer(relay::kTunnelChunkBytes);
  for (;;) {
    auto [error, n] = co_await end.async_read_some(asio::buffer(buffer), kAsTuple);
    if (error || n == 0) {
      if (!inbound_over) {
        watchdog.arm(send_timeout);
        (void)co_await link.ws().close(relay::kNormalCloseCode);
      }
      break;
    }
    watchdog.arm(send_timeout);
    const std::span<const std::uint8_t> chunk(buffer.data(), n);
    auto sent = co_await link.ws().write_binary(chunk);
    watchdog.disarm();
    if (!sent.ok() || watchdog.fired()) break;
  }
  (void)co_await watching.abort_and_join();
  // The tunnel is over for the inbound direction too, even while it waits for room in the pipe
  // (a session that no longer reads): its write fails and the session reads the end of its input.
  end.shutdown_send();
}

// Joins the tunnel and the pipe end until either side ends, or the task is aborted (its group
// stopping its members).
asio::awaitable<void> pump(std::unique_ptr<Link> link, net::pipe::End end, RelayConfig::Duration send_timeout) {
  bool inbound_over = false;
  auto outbound = rt::task::spawn(link->strand(), [&link, &end, send_timeout, &inbound_over]() {
    return pump_out(*link, end, send_timeout, inbound_over);
  });
  std::exception_ptr thrown;  // an abort's operation_aborted, or a failure
  try {
    rt::select::Select select(rt::select::Order::Random);
    const std::size_t from_relay = select.add(link->reads());
    select.add(outbound);
    for (;;) {
      if (co_await select.next() != from_relay) break;
      auto next = link->reads().try_recv();
      const bool data = next.ok() && next->ok() && (*next)->kind == net::ws::MessageKind::Binary;
      if (!data) {
        inbound_over = true;
        break;
      }
      const std::string& bytes = (*next)->data;
      auto [error, n] = co_await asio::async_write(end, asio::buffer(bytes), kAsTuple);
      if (error) {
        inbound_over = true;
        break;
      }
    }
  } catch (...) {
    thrown = std::current_exception();
    inbound_over = true;  // the tunnel is dropped, without a close of its own
  }
  co_await uncut();
  // The session reads the end of its stream; the outbound direction stops reading it and a
  // send in flight fails.
  end.shutdown_send();
  end.shutdown_receive();
  link->ws().shutdown();
  (void)co_await outbound.join();
  co_await link->stop();
  if (thrown) std::rethrow_exception(thrown);
}

asio::awaitable<void> attach(std::shared_ptr<server::Shared> shared, RelayConfig config, std::string url,
                             server::PendingPermit permit, relay::ViewLimit view) {
  auto ready = co_await attach_ready(std::move(url), config.connect_timeout);
  if (!ready.ok()) {
    logger()->debug("전달 연결을 열지 못함: {}", ready.error().display());
    co_return;  // the permit goes with this frame, freeing the slot
  }
  std::unique_ptr<Link> link = std::move(*ready);
  const auto ex = co_await asio::this_coro::executor;
  auto [tunnel_end, session_end] = net::pipe::make(ex);
  const std::uint64_t id = shared->next_session_id();
  shared->tracker.start(ex, [shared, id, s = std::move(session_end), p = std::move(permit), view]() mutable {
    return session::run(std::move(s), shared, id, std::move(p), server::ConnKind::Relay, view);
  });
  // This task goes on as the tunnel's pump, on the strand its connection was made on, so that
  // the server's group stops and awaits it as it does the session it carries.
  co_await pump(std::move(link), std::move(tunnel_end), config.send_timeout);
}

}  // namespace

asio::awaitable<Result<net::ws::Connection, RelayError>> dial(std::string url, std::size_t max_message_bytes,
                                                              RelayConfig::Duration connect_timeout) {
  const Clock::time_point deadline = Clock::now() + connect_timeout;
  auto target = parse_target(url);
  if (!target.ok()) co_return Err(std::move(target.error()));
  auto connected = co_await rt::time::timeout_at(deadline, connect_tcp(*target));
  if (!connected.ok()) co_return Err(RelayError::timeout());
  if (!connected->ok()) co_return Err(std::move(connected->error()));
  net::ws::ClientOptions options{target->host, target->port, target->resource, max_message_bytes, deadline};
  net::ws::Transport transport(std::move(**connected));
  if (target->tls) {
    const auto& roots = relay_roots();
    if (!roots.ok()) co_return Err(RelayError::io(roots.error()));
    net::ws::ClientTls tls = *roots;
    auto opened = co_await net::ws::connect(std::move(transport), std::move(tls), std::move(options));
    co_return handshake_result(std::move(opened));
  }
  auto opened = co_await net::ws::connect_plain(std::move(transport), std::move(options));
  co_return handshake_result(std::move(opened));
}

void set_status(server::Shared& shared, RelayStatus status) {
  if (shared.relay_status.send(status)) shared.emit({server::ServerEvent::RelayStatusChanged{status}});
}

void incoming(const std::shared_ptr<server::Shared>& shared, const asio::any_io_executor& ex,
              const RelayConfig& config, std::string session, relay::ViewLimit view_limit) {
  if (!relay::valid_session_name(session)) {
    logger()->debug("이상한 session 이름을 무시합니다");
    return;
  }
  std::string url = config.url + "/pc/session/" + session;
  auto reserved = server::reserve_remote(shared);
  if (!reserved) return;
  server::PendingPermit permit = std::move(*reserved).for_session(std::move(session));
  shared->tracker.start(ex, [shared, config, u = std::move(url), p = std::move(permit), view_limit]() mutable {
    return attach(shared, std::move(config), std::move(u), std::move(p), view_limit);
  });
}

asio::awaitable<void> run(std::shared_ptr<server::Shared> shared, RelayConfig config,
                          rt::queue::Receiver<std::string> confirms) {
  Watches watches{shared->store->lock()->remote_watch(), shared->shutdown};
  ControlLink link(std::move(shared), std::move(config), std::move(confirms), std::move(watches));
  co_await link.run();
}

}  // namespace quillmere::relay_link
