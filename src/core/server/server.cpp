/*
 * Starts a local server and carries each connection from accept to its session. start_with binds a
 * port, builds the shared state and spawns the accept loop, where admit must yield a slot before
 * session::run gets the socket. That slot is a PendingPermit, which travels with the session and
 * is returned when the phone authenticates or the permit is dropped. Shared holds one active
 * device: activate fills its place, deactivate or disconnect_device empties it, and the log
 * closing and events follow once the lock is released. ServerHandle::shutdown raises the shutdown
 * watch first, which also stops new direct and relay slots, and then waits for the tasks.
 */
#include "core/server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include "core/remote/direct_link.hpp"
#include "core/service/discovery.hpp"
#include "base/log.hpp"
#include "core/files/put_file.hpp"
#include "rt/time.hpp"
#include "core/remote/relay_link.hpp"
#include "core/session/session.hpp"
#include "proto/qr.hpp"

namespace quillmere::server {

namespace {

// One fewer, stopping at 0.
void decrement(std::size_t& count) {
  // The counts are unsigned: taking one from 0 would wrap to the largest value, and the admission
  // checks would then refuse everyone.
  if (count > 0) --count;
}

}  // namespace

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, which the cast below would turn into a
  // huge unsigned time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// ---- PendingPermit ----------------------------------------------------------------------

PendingPermit::PendingPermit(PendingPermit&& other) noexcept
    : confirm_(std::move(other.confirm_)),
      shared_(std::move(other.shared_)),
      direct_(other.direct_),
      peer_(std::move(other.peer_)) {}

// Covers the paths where the phone never authenticates. A moved-from permit has a null shared_, so
// destroying it gives nothing back and a slot is not counted down twice.
PendingPermit::~PendingPermit() { give_back(); }

// Callable only on an rvalue: the slot moves on to the returned permit, and the one it was called
// on is left empty.
PendingPermit PendingPermit::for_session(std::string name) && {
  confirm_ = std::move(name);
  return std::move(*this);
}

void PendingPermit::authenticated() && {
  // Both tests matter: a permit already given back has no state to reach, and a local or direct
  // one has no session name to confirm.
  if (shared_ && confirm_) (void)shared_->confirms.try_send(std::move(*confirm_));
  give_back();
}

void PendingPermit::give_back() {
  // Moving shared_ out below makes this test true on a second call, so the destructor that runs
  // after authenticated() does nothing.
  if (!shared_) return;
  // Released after the lock: this may be the last holder of the state.
  const std::shared_ptr<Shared> shared = std::move(shared_);
  // The kind is read from two fields: direct_ set means outside-direct, no peer means relayed, and
  // a peer means local network. The order counts, because a direct permit has no peer either and
  // would otherwise be taken off the relay count.
  shared->pending.with([this](Pending& p) {
    if (direct_) {
      decrement(p.direct);
    } else if (!peer_) {
      decrement(p.relay);
    } else {
      decrement(p.total);
      if (auto it = p.per_address.find(*peer_); it != p.per_address.end()) {
        decrement(it->second);
        // Dropping the entry at 0 keeps the map as small as the number of addresses now waiting.
        // With two connections from one phone the count goes 2, 1, 0, and the entry leaves with
        // the second.
        if (it->second == 0) p.per_address.erase(it);
      }
    }
  });
}

std::optional<PendingPermit> try_pending(const std::shared_ptr<Shared>& shared, const asio::ip::address& peer) {
  // The test and the increments share one lock, so two connections arriving together cannot both
  // take the last slot.
  const bool admitted = shared->pending.with([&](Pending& p) {
    // Looked up with find, not with [], so that a refused address does not leave an entry of 0
    // behind.
    const auto it = p.per_address.find(peer);
    const std::size_t from_peer = it == p.per_address.end() ? 0 : it->second;
    // Either limit refuses on its own: with pending_per_ip at 3, an address that already has 3
    // waiting is turned away even when the total has room.
    if (p.total >= shared->config.pending_total || from_peer >= shared->config.pending_per_ip) return false;
    ++p.total;
    // A new address starts at 0 here and becomes 1.
    ++p.per_address[peer];
    return true;
  });
  if (!admitted) return std::nullopt;
  // The stored peer marks this as a local-network slot and tells give_back which address to count
  // down.
  return PendingPermit(shared, false, peer);
}

// Checks the stop signal and the mapping before touching any count, so a refusal there leaves the
// pending counts and the rate window as they were.
std::optional<PendingPermit> reserve_direct(const std::shared_ptr<Shared>& shared) {
  if (*shared->shutdown.borrow()) return std::nullopt;
  if (!std::holds_alternative<direct::DirectStatus::Open>(shared->direct_status.borrow()->state)) {
    return std::nullopt;
  }
  const auto now = Clock::now();
  const bool admitted = shared->pending.with([&](Pending& p) {
    if (p.direct >= shared->config.direct_pending) return false;
    // Asked only after the waiting count has room, so a connection refused by that count does not
    // reach the rate window. This is the one place where a second lock is taken under `pending`;
    // taking them the other way round elsewhere could deadlock.
    const bool in_window = shared->direct_window.with(
        [&](rdp::OpenWindow& window) { return window.allow(now, shared->config.direct_per_minute); });
    if (!in_window) return false;
    ++p.direct;
    return true;
  });
  if (!admitted) return std::nullopt;
  return PendingPermit(shared, true, std::nullopt);
}

std::optional<PendingPermit> reserve_remote(const std::shared_ptr<Shared>& shared) {
  if (*shared->shutdown.borrow()) return std::nullopt;
  {
    // The block ends the store lock before `pending` is locked.
    const auto store = shared->store->lock();
    if (!store->settings().allow_remote || !store->relay_key()) return std::nullopt;
  }
  const bool admitted = shared->pending.with([&](Pending& p) {
    if (p.relay >= shared->config.relay_pending) return false;
    ++p.relay;
    return true;
  });
  if (!admitted) return std::nullopt;
  // Neither direct nor with a peer, which give_back reads as a relayed slot.
  return PendingPermit(shared, false, std::nullopt);
}

Result<net::ws::ServerTls, std::string> tls_acceptor(const identity::Identity& identity) {
  return net::ws::ServerTls::from_der(identity.cert, identity.key);
}

// ---- Shared -----------------------------------------------------------------------------

std::shared_ptr<Shared> Shared::create(SharedInit init) {
  return std::shared_ptr<Shared>(new Shared(std::move(init)));
}

// Members are built in the order the class declares them, not the order listed here. rdp_watch and
// files_watch compute their first values from config and store, so those two must stay declared
// ahead of them.
Shared::Shared(SharedInit init)
    : config(std::move(init.config)),
      store(std::move(init.store)),
      gate(std::move(init.gate)),
      pairing_ui(std::move(init.pairing_ui)),
      session_parts(std::move(init.session_parts)),
      tls(std::move(init.tls)),
      pc_name(std::move(init.pc_name)),
      shutdown(std::move(init.shutdown)),
      events(rt::broadcast::channel<ServerEvent>(kEventCapacity).first),
      relay_status(rt::watch::channel(relay::RelayStatus::Off).first),
      direct_status(rt::watch::channel(direct::DirectStatus{direct::DirectStatus::Off{}}).first),
      confirms(std::move(init.confirms)),
      rdp_watch(rt::watch::channel(rdp_now(config, *store)).first),
      files_watch(rt::watch::channel(files_now(config, *store)).first),
      rdp_log(std::move(init.rdp_log)),
      remote_log(std::move(init.remote_log)) {}

void Shared::activate(std::uint64_t session_id, std::string_view device_id, std::string_view device_name,
                      rt::queue::Sender<message::ByeReason> bye, bool remote) {
  std::optional<std::uint64_t> entry;
  // Opened before the slot is filled, so that the Active stored below already carries its entry
  // and note_remote_action can find it at once.
  if (remote) entry = remote_log->with([&](rdp_log::RdpLog& log) { return log.begin(device_name, true, unix_now()); });

  // The exchange puts the new device in and takes the old one out in one step, so there is no
  // moment without an active device, and exactly one caller gets each previous holder to close.
  std::optional<Active> previous = active_.with([&](std::optional<Active>& slot) {
    return std::exchange(slot, Active{entry, std::string(device_id), std::move(bye), session_id, remote});
  });

  if (!previous) {
    emit({ServerEvent::Connected{std::string(device_id), std::string(device_name)}});
  } else {
    close_remote_entry(previous->log_entry);
    (void)previous->bye.try_send(message::ByeReason::Replaced);
    // Moves the old id out of `previous`, so it has to come after the other uses of that value.
    emit({ServerEvent::Replaced{std::move(previous->device_id), std::string(device_id)}});
    previous.reset();
  }
  if (remote) emit({ServerEvent::RemoteConnected{std::string(device_id), std::string(device_name)}});
}

void Shared::deactivate(std::uint64_t session_id) {
  std::optional<Active> ended = active_.with([&](std::optional<Active>& slot) -> std::optional<Active> {
    // The session id decides, not the device. If session 7 was replaced by session 8, the late
    // deactivate(7) finds 8 in the slot and returns, leaving the new session active and emitting
    // no Disconnected.
    if (!slot || slot->session_id != session_id) return std::nullopt;
    return std::exchange(slot, std::nullopt);
  });
  if (!ended) return;
  close_remote_entry(ended->log_entry);
  emit({ServerEvent::Disconnected{std::move(ended->device_id)}});
}

bool Shared::disconnect_device(std::string_view device_id, message::ByeReason reason) {
  // Empties the slot itself instead of waiting for the session to end. When that session later
  // calls deactivate, the slot no longer holds its id, so Disconnected is emitted once.
  std::optional<Active> ended = active_.with([&](std::optional<Active>& slot) -> std::optional<Active> {
    if (!slot || slot->device_id != device_id) return std::nullopt;
    return std::exchange(slot, std::nullopt);
  });
  if (!ended) return false;
  close_remote_entry(ended->log_entry);
  (void)ended->bye.try_send(reason);
  emit({ServerEvent::Disconnected{std::move(ended->device_id)}});
  return true;
}

void Shared::close_remote_entry(std::optional<std::uint64_t> entry) {
  // Local-network sessions have no entry, so callers can pass log_entry on without checking it.
  if (!entry) return;
  remote_log->with([&](rdp_log::RdpLog& log) { log.close(*entry, unix_now()); });
}

void Shared::refuse_remote(std::optional<std::string_view> device_id, std::string_view reason) {
  std::string name(kUnknownPhone);
  std::optional<std::string> known_id;
  if (device_id) {
    // A copy of the list: the store lock ends with this statement, before the access log is locked
    // further down.
    const auto devices = store->lock()->devices();
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [&](const identity::PairedDevice& d) { return d.id == *device_id; });
    if (it != devices.end()) {
      name = it->name;
      known_id = it->id;
    }
  }
  remote_log->with([&](rdp_log::RdpLog& log) {
    log.note(name, std::move(known_id), std::string(reason), std::nullopt, unix_now());
  });
}

void Shared::log_remote_event(std::string_view device_name, std::string_view device_id, std::string_view event) {
  remote_log->with([&](rdp_log::RdpLog& log) {
    log.note(device_name, std::string(device_id), std::nullopt, std::string(event), unix_now());
  });
}

void Shared::note_remote_action(std::uint64_t session_id, std::string_view action) {
  // Only the entry number is copied out under the lock, and the log is locked afterwards. The
  // result is empty for a session that was replaced and for a local one.
  const std::optional<std::uint64_t> entry = active_.with([&](std::optional<Active>& slot) {
    return slot && slot->session_id == session_id ? slot->log_entry : std::nullopt;
  });
  if (!entry) return;
  remote_log->with([&](rdp_log::RdpLog& log) { log.note_action(*entry, action); });
}

void Shared::emit(ServerEvent event) const { events.send(std::move(event)); }

void Shared::refresh_files() { files_watch.send(files_now(config, *store)); }

std::optional<std::string> Shared::active_device() {
  return active_.with([](std::optional<Active>& slot) -> std::optional<std::string> {
    if (!slot) return std::nullopt;
    return slot->device_id;
  });
}

bool Shared::active_remote() {
  return active_.with([](std::optional<Active>& slot) { return slot && slot->remote; });
}

// ---- Watched values ---------------------------------------------------------------------

rdp::RdpNow rdp_now(const ServerConfig& config, identity::SharedStore& store) {
  // The lock lasts for this statement only, so the hook's facts() runs without holding the store.
  const bool allowed = store.lock()->settings().allow_rdp;
  const std::optional<rdp::RdpFacts> facts =
      config.rdp ? std::optional<rdp::RdpFacts>(config.rdp->facts()) : std::nullopt;
  using message::RdpAvailability;
  // Off wins over the computer's own state. With the setting on, no hook or offered false gives
  // Unsupported, while offered true with enabled false gives Disabled.
  RdpAvailability availability = RdpAvailability::Off;
  if (allowed) {
    if (!facts || !facts->offered) {
      availability = RdpAvailability::Unsupported;
    } else {
      availability = facts->enabled ? RdpAvailability::Ready : RdpAvailability::Disabled;
    }
  }
  // The port is reported whenever the hook exists, even with availability Off; 0 stands for no
  // hook.
  return rdp::RdpNow{facts ? facts->port : std::uint16_t{0}, availability};
}

FilesNow files_now(const ServerConfig& config, identity::SharedStore& store) {
  const settings::Settings s = store.lock()->settings();
  const settings::FileAccess mode = s.effective_file_access();
  std::vector<files::Root> roots = config.browse_roots;
  std::vector<files::Root> custom = files::custom_roots(s.browse_folders);
  // The configured roots come first and the user's folders after them; the gate then goes over the
  // joined list, so it applies to both.
  roots.insert(roots.end(), std::make_move_iterator(custom.begin()), std::make_move_iterator(custom.end()));
  if (config.browse_gate) roots = files::offered_roots(std::move(roots), *config.browse_gate);
  const bool off = mode == settings::FileAccess::Off;
  return FilesNow{std::move(roots), off, !off, mode};
}

// ---- ServerHandle -----------------------------------------------------------------------

void ServerHandle::refresh_rdp() { shared_->rdp_watch.send(rdp_now(shared_->config, *shared_->store)); }

std::string ServerHandle::open_qr_pairing(Clock::duration window, std::vector<asio::ip::address_v4> hosts,
                                          std::string name) {
  // Opening the window also yields the secret placed in the link, so each call begins a new
  // opening on the gate.
  const pairing::Bytes16 secret = shared_->gate->open_qr(window, Clock::now());
  const pairing::Bytes32 c = shared_->store->lock()->identity().cert_sha256();
  qr::PairQr link{{}, std::move(name), c, secret, port_};
  for (const auto& host : hosts) link.hosts.push_back(host.to_bytes());
  return link.to_uri();
}

// This coroutine uses the handle's members after it has been suspended, so the handle must stay
// alive and in place until the wait is over.
asio::awaitable<void> ServerHandle::shutdown() {
  shutdown_.send(true);
  accept_loop_.abort();
  // Members are not aborted: each ends when it sees the shutdown watch. Those still running
  // after kStopWait are left to end on their own.
  shared_->tracker.close();
  const auto started = Clock::now();
  (void)co_await shared_->tracker.wait_for(kStopWait);
  if (direct_task_ && !direct_task_->is_finished()) {
    // The time already spent counts towards the limit: if the tracker wait used its full 2 s, the
    // direct task gets about 18 s more.
    const auto left = kDirectRemovalWait - (Clock::now() - started);
    auto joined = direct_task_->join();
    // A task still running after that is left to end on its own, like the other members.
    const auto ended = co_await rt::time::timeout(left, std::move(joined));
    (void)ended;
  }
}

// ---- Accept loop and server start -------------------------------------------------------

namespace {

using tcp = asio::ip::tcp;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("quillmere_core::server");
  return l;
}

// An IPv4 peer that reached a dual-stack listener arrives as ::ffff:a.b.c.d; one phone must count
// under one address.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Whether a connection from `peer` comes from outside the home.
bool from_outside(Shared& shared, const asio::ip::address& peer) {
  // A private address is not enough to count as local: a router may forward outside connections
  // under its own address, so the mapping's state and the router's address are compared as well.
  if (!shared.config.is_private(peer)) return true;
  const direct::DirectStatus status = *shared.direct_status.borrow();
  const auto router = shared.router_ip.with([](const std::optional<asio::ip::address_v4>& ip) { return ip; });
  return direct::through_router(status, router, peer);
}

// The admission slot for a connection from `peer`, and the kind of its session; none when it is
// refused.
std::optional<std::pair<PendingPermit, ConnKind>> admit(const std::shared_ptr<Shared>& shared,
                                                        const asio::ip::address& peer) {
  // Outside connections are settled here and do not fall through to the local checks, so a closed
  // LAN gate does not stop them and they take no local slot.
  if (from_outside(*shared, peer)) {
    auto permit = reserve_direct(shared);
    if (!permit) return std::nullopt;
    return std::pair{std::move(*permit), ConnKind::Direct};
  }
  if (!shared->config.lan_gate->is_open()) return std::nullopt;
  auto permit = try_pending(shared, peer);
  if (!permit) {
    logger()->debug("인증 전 연결이 너무 많아 {} 연결을 닫습니다", peer.to_string());
    return std::nullopt;
  }
  return std::pair{std::move(*permit), ConnKind::Lan};
}

void start_session(tcp::socket socket, const std::shared_ptr<Shared>& shared, PendingPermit permit, ConnKind kind) {
  net::tune_stream(socket);
  const std::uint64_t id = shared->next_session_id();
  // Read before the socket is moved into the task below.
  const auto ex = socket.get_executor();
  // The permit moves into the task together with the socket, so the slot stays taken until the
  // session authenticates or drops it.
  shared->tracker.start(ex, [shared, id, kind, s = std::move(socket), p = std::move(permit)]() mutable {
    return session::run(std::move(s), shared, id, std::move(p), kind, session::ViewLimit{});
  });
}

// The next connection and its peer's address, or the error that came instead. An abort of the
// accept loop's task ends the wait by throwing.
asio::awaitable<Result<std::pair<tcp::socket, asio::ip::address>, boost::system::error_code>> next_connection(
    tcp::acceptor& listener) {
  auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  // Cancellation has to leave by exception: returned as an ordinary error, it would make
  // accept_loop pause and carry on.
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return Err(error);
  // A peer that has already gone can make this fail. The error is returned as a value and the
  // socket closes with this frame.
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) co_return Err(error);
  std::pair<tcp::socket, asio::ip::address> connection(std::move(socket), unmapped(peer.address()));
  co_return connection;
}

// A listener bound to `endpoint`. The address is reused as usual for servers, so that a restart
// is not refused while connections of the last run linger.
Result<tcp::acceptor, boost::system::error_code> listen_on(const asio::any_io_executor& ex, const tcp::endpoint& endpoint) {
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  listener.open(endpoint.protocol(), ec);
  // Has to be set before bind, since it affects how the address is claimed. Each step runs only if
  // the ones before it succeeded, so ec keeps the first failure.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(ec);
  return listener;
}

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor& listener, std::shared_ptr<Shared> shared) {
  for (;;) {
    auto next = co_await next_connection(listener);
    if (!next.ok()) {
      logger()->warn("연결 받기 오류 (잠시 뒤 계속): {}", next.error().message());
      // Keeps a lasting error, such as running out of file descriptors, from turning the loop into
      // a busy spin that floods the log.
      co_await rt::time::sleep_for(kAcceptErrorPause);
      continue;
    }
    auto& [socket, peer] = *next;
    // A refused connection is closed as its socket goes out of scope.
    if (auto admitted = admit(shared, peer)) {
      start_session(std::move(socket), shared, std::move(admitted->first), admitted->second);
    }
  }
}

Result<tcp::acceptor, std::string> bind_first(const asio::any_io_executor& ex, const asio::ip::address& address,
                                              std::span<const std::uint16_t> ports) {
  std::string error(kNoPortAvailable);
  for (const std::uint16_t port : ports) {
    auto listener = listen_on(ex, tcp::endpoint(address, port));
    // The first success ends the search, so the order of `ports` is the order of preference.
    if (listener.ok()) return std::move(*listener);
    error = listener.error().message();
  }
  return Err(std::move(error));
}

SessionParts production_session_parts() {
  SessionParts parts;
  // A part left out is answered as if its hook were missing.
  parts.run_view = view::run_view;
  parts.rdp_channel = rdp_channel::make_channel;
  parts.file_session = file_session::make_file_session;
  return parts;
}

Result<ServerHandle, std::string> start_with(const asio::any_io_executor& ex, ServerConfig config,
                                             const ServiceParts& parts) {
  // Made before the port is bound, so a refused certificate or key returns without having opened a
  // listener.
  auto tls = tls_acceptor(parts.store->lock()->identity());
  if (!tls.ok()) return Err(std::move(tls.error()));
  auto listener = bind_first(ex, config.bind_address, config.ports);
  if (!listener.ok()) return Err(std::move(listener.error()));
  boost::system::error_code ec;
  // Asked of the listener and not taken from the configuration, because bind_first may have moved
  // past the first ports. The QR link and the Listening event carry this number.
  const std::uint16_t port = listener->local_endpoint(ec).port();
  if (ec) return Err(ec.message());

  auto [stop_sender, stop_receiver] = rt::watch::channel(false);
  // Done before any session can start, and before `config` is moved into the shared state below.
  if (config.shared_folder) put_file::sweep_parts(*config.shared_folder);
  auto [confirm_sender, confirm_receiver] = rt::queue::unbounded<std::string>();
  auto shared = Shared::create(SharedInit{std::move(config), parts.store, parts.gate, std::move(*tls),
                                          discovery::pc_name(), std::move(stop_receiver),
                                          std::move(confirm_sender), parts.rdp_log, parts.remote_log,
                                          parts.pairing_ui, production_session_parts()});
  // The relay link is the confirm queue's only reader; without a relay it has none.
  if (shared->config.relay) {
    shared->tracker.start(ex, [shared, relay = *shared->config.relay, q = std::move(confirm_receiver)]() mutable {
      return relay_link::run(shared, std::move(relay), std::move(q));
    });
  } else {
    // Closed so that names sent by authenticated() are dropped instead of piling up in an
    // unbounded queue that nobody reads.
    confirm_receiver.close();
  }
  std::optional<rt::task::Handle<void>> direct_task;
  if (auto mapper = shared->config.port_mapper) {
    // Uses spawn, not start, to get a handle: shutdown needs it to wait longer for this task than
    // for the other members.
    direct_task = shared->tracker.spawn(ex, [shared, mapper, port] { return direct_link::run(shared, mapper, port); });
  }

  // accept_loop takes the listener by reference, so the closure owns it and has to outlive the
  // running coroutine.
  auto accepting = rt::task::spawn(ex, [shared, l = std::move(*listener)]() mutable {
    return accept_loop(l, shared);
  });
  shared->emit({ServerEvent::Listening{port}});
  return ServerHandle(std::move(shared), std::move(stop_sender), std::move(accepting), std::move(direct_task), port);
}

}  // namespace quillmere::server
