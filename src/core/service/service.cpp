/*
 * Runs two long-lived tasks, the server supervisor and the discovery responder, and carries out
 * the handle's calls on the state they share in Inner. run() builds that state, spawns both tasks
 * and a third that joins them. The supervisor places each started server in Inner's slot, where
 * the handle's queries find it under the slot's lock, and passes the port to the responder through
 * the announce watch. Both loops wait out failures with the same back-off and end on one stop
 * watch, which ServiceHandle::stop() sets before it awaits the joiner.
 */
#include "core/service/service.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/log.hpp"
#include "rt/repeat_log.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "platform/keychain.hpp"
#include "proto/qr.hpp"

namespace quillmere::service {

namespace {

using server::ServerEvent;
using server::ServerHandle;
using udp = asio::ip::udp;
using Log = server::Locked<rdp_log::RdpLog>;

// Looked up on first use and kept; the initialisation of a function's static is thread-safe, so
// both tasks may be the first to log.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("quillmere_core::service");
  return l;
}

// Waits out the back-off after `failures` failures; false when a stop request came meanwhile
// or is found afterwards.
asio::awaitable<bool> backoff_passed(const std::vector<Duration>& backoff, std::uint32_t failures,
                                     rt::watch::Receiver<bool>& shutdown) {
  rt::time::Deadline delay(co_await asio::this_coro::executor, Clock::now() + backoff_delay(backoff, failures));
  // In fixed order the stop watch, added first, wins when the delay has run out at the same
  // moment.
  rt::select::Select select(rt::select::Order::Fixed);
  // This also wakes when the sender is gone, so dropping the handle ends the wait although the
  // value is still false.
  const std::size_t stop = select.add(shutdown);
  select.add(delay);
  if (co_await select.next() == stop) co_return false;
  co_return !*shutdown.borrow();
}

// The base executor under a task's strand, for I/O objects and new tasks.
asio::any_io_executor base_of(const asio::any_io_executor& ex) {
  // The strand is made only to reach its inner executor and is then dropped.
  return rt::task::new_strand(ex).get_inner_executor();
}

}  // namespace

ServiceConfig ServiceConfig::production(std::filesystem::path dir) {
  ServiceConfig config;
  config.server = server_config::ServerConfig::production(std::move(dir));
  // The constants are seconds and the list holds milliseconds, so the first entry becomes 1000.
  config.backoff.assign(std::begin(kBackoff), std::end(kBackoff));
  config.discovery_port = kDiscoveryPort;
  // Copies of the config share this one cache, since they copy only the pointer.
  config.keys = std::make_shared<secret::KeyCache>(keychain::Keychain::create());
  return config;
}

// With waits of 1, 2, 5 and 10 s, 0 or 1 failures give index 0 and 1 s, 3 failures give index 2
// and 5 s, and 9 failures are capped at index 3 and 10 s.
Clock::duration backoff_delay(const std::vector<Duration>& backoff, std::uint32_t failures) {
  // Must come first: for an empty list, size() - 1 below would wrap round and the index would lie
  // outside the list.
  if (backoff.empty()) return kEmptyBackoff;
  // The lower bound of 1 is applied before the subtraction. An unsigned 0 - 1 would wrap to a huge
  // number and pick the last, longest wait instead of the first.
  const std::size_t at = std::min<std::size_t>(std::max<std::uint32_t>(failures, 1) - 1, backoff.size() - 1);
  return backoff[at];
}

// ---- Supervisor --------------------------------------------------------------------------

asio::awaitable<WatchEnd> watch_until_failure(rt::watch::Receiver<bool>& shutdown,
                                              rt::broadcast::Receiver<ServerEvent>& server_events,
                                              const rt::broadcast::Sender<ServerEvent>& service_events) {
  // The stop watch is added first, so a steady flow of events cannot hold up a stop request.
  rt::select::Select select(rt::select::Order::Fixed);
  const std::size_t stop = select.add(shutdown);
  select.add(server_events);
  for (;;) {
    if (co_await select.next() == stop) co_return WatchEnd::Stop;
    auto event = server_events.try_recv();
    if (event.ok()) {
      // The server's own Listening is left out because supervise sends one itself, after the slot
      // and the status are set; subscribers would otherwise get it twice.
      if (!std::holds_alternative<ServerEvent::Listening>(event->kind)) service_events.send(std::move(*event));
    } else if (event.error() == rt::broadcast::TryRecvError::Closed) {
      co_return WatchEnd::Failed;
    }
    // A lag: the missed events are lost; go on.
  }
}

asio::awaitable<void> supervise(ServiceConfig config, std::shared_ptr<pairing_flow::PairingUi> ui,
                                std::shared_ptr<Inner> inner, rt::watch::Sender<discovery::AnnounceInfo> announce,
                                rt::watch::Receiver<bool> shutdown) {
  const asio::any_io_executor ex = base_of(co_await asio::this_coro::executor);
  // These shared parts are handed to every server in turn, so an open pairing window and the
  // access logs are not tied to a single server run.
  const server::ServiceParts parts{inner->store, inner->gate, std::move(ui), inner->rdp_log, inner->remote_log};
  std::uint32_t failures = 0;
  rt::repeat_log::RepeatLog start_failures;
  for (;;) {
    auto started = server::start_with(ex, config.server, parts);
    if (!started.ok()) {
      // Every retry may fail with the same text; RepeatLog decides which of those failures is due
      // for a line, so the log is not filled.
      if (const auto due = start_failures.failed(Clock::now(), started.error())) {
        logger()->warn("서버를 열지 못했습니다: {}{}", started.error(), rt::repeat_log::left_out_tail(*due));
      }
      // Counted before the wait below: the first failure publishes Retrying{1} and then waits the
      // first back-off entry.
      inner->status.send({ServiceStatus::Retrying{++failures}});
    } else {
      // A successful start clears the count. After three failed starts, a server that opens and
      // later ends publishes Retrying{1}, not Retrying{4}.
      failures = 0;
      (void)start_failures.cleared();  // the line below says it
      const std::uint16_t port = started->port();
      logger()->info("서버를 열었습니다: 포트 {}", port);
      // The port and the subscription are taken while `started` still holds the server; it is
      // moved into the slot next.
      auto server_events = started->subscribe();
      // A file refresh asked for while the server was being made found no server: the new one
      // takes the file state again once it is in place.
      inner->server.with([&](std::optional<ServerHandle>& slot) {
        slot.emplace(std::move(*started));
        slot->shared()->refresh_files();
      });
      // Returning false marks the value as unchanged, so the responder is not woken when a
      // restarted server gets the same port.
      announce.modify([port](discovery::AnnounceInfo& info) {
        if (info.port == port) return false;
        info.port = port;
        return true;
      });
      // Sent only now that the slot is filled: whoever reacts to Running or Listening can already
      // reach the server through the handle.
      inner->status.send({ServiceStatus::Running{port}});
      inner->events.send({ServerEvent::Listening{port}});

      const WatchEnd end = co_await watch_until_failure(shutdown, server_events, inner->events);
      // exchange leaves the slot empty, where a plain move would leave an optional that still
      // holds a moved-from handle. From here on the handle's queries answer with their defaults.
      // The server leaves the slot before the shutdown is awaited, so the slot's lock is not held
      // during that wait.
      auto running = inner->server.with([](std::optional<ServerHandle>& slot) { return std::exchange(slot, {}); });
      // Published before the shutdown, which may take a while, so that the status does not go on
      // saying Running for a server that has failed.
      if (end == WatchEnd::Failed) inner->status.send({ServiceStatus::Retrying{++failures}});
      // Awaited before the next round, so the old server has shut down when a new one is started.
      if (running) co_await running->shutdown();
      if (end == WatchEnd::Stop) break;
    }
    if (!co_await backoff_passed(config.backoff, failures, shutdown)) break;
  }
  // Both ways out of the loop, a stop while a server runs and a stop during the back-off, lead
  // here.
  inner->status.send({ServiceStatus::Stopped{}});
}

// ---- Discovery loop ----------------------------------------------------------------------

namespace {

// Uses error codes rather than exceptions. Bind is tried only after a successful open, so the
// first error is the one returned, and the local socket closes itself on that path.
Result<udp::socket, boost::system::error_code> bind_udp(const asio::any_io_executor& ex, const udp::endpoint& at) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  if (ec) return Err(ec);
  return socket;
}

// Runs the responder on `socket` until a stop request (true) or until the responder itself
// ends (false, with how it ended in `outcome`).
asio::awaitable<bool> respond_until_stop(udp::socket& socket, const ServiceConfig& config,
                                         const rt::watch::Receiver<discovery::AnnounceInfo>& announce,
                                         rt::watch::Receiver<bool>& shutdown, std::string& outcome) {
  // The responder runs on this coroutine's own strand, so the two never run at the same time
  // although they share the socket.
  const auto strand = rt::task::strand_of(co_await asio::this_coro::executor);
  // The socket and the config are captured by reference. That holds only because this coroutine
  // does not return before the responder has been joined.
  auto responder = rt::task::spawn(strand, [&socket, announce, &config]() {
    return discovery::run_discovery(socket, announce, config.server.lan_gate, config.server.is_private);
  });
  rt::select::Select select(rt::select::Order::Fixed);
  const std::size_t stop = select.add(shutdown);
  select.add(responder);
  const bool stopped = co_await select.next() == stop;
  // The responder uses the socket: it has ended before the socket goes.
  auto ended = co_await responder.abort_and_join();
  // Also filled in after a stop, but the caller reads it only when this returns false.
  outcome = ended.ok() ? "ended" : ended.error().text;
  co_return stopped;
}

}  // namespace

asio::awaitable<void> discovery_loop(ServiceConfig config, rt::watch::Receiver<discovery::AnnounceInfo> announce,
                                     rt::watch::Receiver<bool> shutdown) {
  const asio::any_io_executor ex = base_of(co_await asio::this_coro::executor);
  const udp::endpoint at(config.server.bind_address, config.discovery_port);
  std::uint32_t failures = 0;
  rt::repeat_log::RepeatLog problems;
  for (;;) {
    auto socket = bind_udp(ex, at);
    if (!socket.ok()) {
      ++failures;
      const std::string text = socket.error().message();
      if (const auto due = problems.failed(Clock::now(), text)) {
        logger()->warn("찾기 포트 {}을(를) 열지 못했습니다: {}{}", config.discovery_port, text,
                       rt::repeat_log::left_out_tail(*due));
      }
    } else {
      failures = 0;
      // The line appears only after an earlier problem; a first bind that works is not logged.
      if (problems.cleared()) logger()->info("찾기 포트 {}을(를) 열었습니다", config.discovery_port);
      boost::system::error_code ignored;
      // A failure to set the option is ignored, and the responder starts all the same.
      socket->set_option(asio::socket_base::broadcast(true), ignored);
      std::string outcome;
      if (co_await respond_until_stop(*socket, config, announce, shutdown, outcome)) co_return;
      // The prefix keeps this text distinct from a bind error, so RepeatLog does not take the two
      // for the same problem.
      if (const auto due = problems.failed(Clock::now(), "stopped: " + outcome)) {
        logger()->warn("찾기 응답이 멈췄습니다: {}{}", outcome, rt::repeat_log::left_out_tail(*due));
      }
    }
    // After a responder that ended, `failures` is still 0, which backoff_delay treats like 1: the
    // first entry. Failed binds in a row climb the list.
    if (!co_await backoff_passed(config.backoff, failures, shutdown)) co_return;
  }
}

// ---- Start and stop ----------------------------------------------------------------------

asio::awaitable<Result<ServiceHandle, identity::Error>> run(ServiceConfig config,
                                                            std::shared_ptr<pairing_flow::PairingUi> ui) {
  auto opened = identity::Store::open(config.server.dir, config.keys);
  if (!opened.ok()) co_return Err(std::move(opened.error()));
  auto store = std::make_shared<identity::SharedStore>(std::move(*opened));
  auto gate = std::make_shared<pairing_state::PairingGate>(config.server.pairing_failures);
  // Only the sender is kept here and for the status; receivers are made later by subscribing
  // through Inner.
  auto events = rt::broadcast::channel<ServerEvent>(server::kEventCapacity).first;
  auto status = rt::watch::channel(ServiceStatus{ServiceStatus::Starting{}}).first;
  auto [stop_sender, stop_receiver] = rt::watch::channel(false);
  auto rdp_log = std::make_shared<Log>(rdp_log::RdpLog::open(config.server.dir));
  auto remote_log = std::make_shared<Log>(
      rdp_log::RdpLog::open_file(config.server.dir, rdp_log::kRemoteFileName, rdp_log::kRemoteLimit));
  // Sessions write the access logs through the blocking pool, never on their workers.
  const auto pool = rt::runtime::blocking_pool_of(co_await asio::this_coro::executor);
  // Done before the logs move into Inner and before any task starts, so no session can write to a
  // log that has no pool yet.
  for (Log* log : {rdp_log.get(), remote_log.get()}) log->with([&](rdp_log::RdpLog& l) { l.write_on(pool); });
  auto inner = std::shared_ptr<Inner>(
      new Inner{store, std::move(gate), std::move(rdp_log), std::move(remote_log), std::move(events), std::move(status)});

  // The port is left at its default; the supervisor fills it in once a server listens.
  discovery::AnnounceInfo info;
  info.pc_id = store->lock()->identity().pc_id;
  info.name = discovery::pc_name();
  auto [announce_sender, announce_receiver] = rt::watch::channel(std::move(info));

  const asio::any_io_executor ex = base_of(co_await asio::this_coro::executor);
  // Takes copies of the config and the stop receiver because the supervisor's lambda below moves
  // the originals; the order of the two spawns matters for that.
  auto responder = rt::task::spawn(
      ex, [config, announce = std::move(announce_receiver), shutdown = stop_receiver]() mutable {
        return discovery_loop(std::move(config), std::move(announce), std::move(shutdown));
      });
  auto supervisor = rt::task::spawn(ex, [config = std::move(config), ui = std::move(ui), inner,
                                         announce = std::move(announce_sender),
                                         shutdown = std::move(stop_receiver)]() mutable {
    return supervise(std::move(config), std::move(ui), std::move(inner), std::move(announce), std::move(shutdown));
  });
  // Gives stop() a single task to wait for. The join results are dropped, so a supervisor that
  // ended with an error does not keep the responder from being awaited.
  auto joiner = rt::task::spawn(ex, [supervisor, responder]() -> asio::awaitable<void> {
    (void)co_await supervisor.join();
    (void)co_await responder.join();
  });
  ServiceHandle handle(std::move(inner), std::move(stop_sender), std::move(joiner));
  co_return handle;
}

namespace {

// Takes its parts by value, so they live in the coroutine's own frame and the handle may be gone
// while this still runs.
asio::awaitable<void> stop_service(std::shared_ptr<Inner> inner, rt::watch::Sender<bool> shutdown,
                                   rt::task::Handle<void> joiner) {
  // Has to come before the join: both loops run until they see a stop.
  shutdown.send(true);
  (void)co_await joiner.join();
  inner.reset();  // the service's state goes last, once both tasks have ended
}

}  // namespace

// Not a coroutine itself: the members are moved out at the call, while the stop request is sent
// only when the returned awaitable is awaited.
asio::awaitable<void> ServiceHandle::stop() && {
  return stop_service(std::move(inner_), std::move(shutdown_), std::move(joiner_));
}

// ---- Handle queries ----------------------------------------------------------------------

Status<identity::Error> ServiceHandle::set_allow_remote(bool on) const {
  // The lock is held from the read to the save, so a change made by another thread in between
  // cannot be overwritten with old settings.
  auto store = inner_->store->lock();
  settings::Settings changed = store->settings();
  changed.allow_remote = on;
  return store->save_settings(changed);
}

Status<identity::Error> ServiceHandle::set_file_access(settings::FileAccess access) const {
  // The inner scope releases the Store before the refresh. refresh_files takes the server slot,
  // which must be locked before the Store, so keeping this lock would reverse the order and could
  // deadlock.
  Status<identity::Error> saved = [&] {
    auto store = inner_->store->lock();
    settings::Settings changed = store->settings();
    changed.file_access = access;
    return store->save_settings(changed);
  }();
  refresh_files();  // takes the Store's lock itself
  return saved;
}

// The value is copied out while the slot is locked, so the result does not depend on the server
// staying up.
relay::RelayStatus ServiceHandle::relay_status() const {
  return with_server(relay::RelayStatus::Off, [](ServerHandle& s) { return *s.shared()->relay_status.borrow(); });
}

direct::DirectStatus ServiceHandle::direct_status() const {
  return with_server(direct::DirectStatus{}, [](ServerHandle& s) { return *s.shared()->direct_status.borrow(); });
}

rdp::RdpNow ServiceHandle::rdp_now() const {
  return with_server(rdp::RdpNow{}, [](ServerHandle& s) { return *s.shared()->rdp_watch.borrow(); });
}

void ServiceHandle::refresh_rdp() const {
  inner_->server.with([](std::optional<ServerHandle>& s) {
    if (s) s->refresh_rdp();
  });
}

// Does nothing while no server runs. The change is not lost, because supervise refreshes the files
// itself when it fills the slot.
void ServiceHandle::refresh_files() const {
  inner_->server.with([](std::optional<ServerHandle>& s) {
    if (s) s->shared()->refresh_files();
  });
}

std::optional<std::string> ServiceHandle::active_device() const {
  return with_server(std::optional<std::string>{}, [](ServerHandle& s) { return s.active_device(); });
}

bool ServiceHandle::active_remote() const {
  return with_server(false, [](ServerHandle& s) { return s.active_remote(); });
}

// False has two meanings: no server runs, or the device was not the connected one.
bool ServiceHandle::disconnect_device(std::string_view device_id, message::ByeReason reason) const {
  return with_server(false, [&](ServerHandle& s) { return s.disconnect_device(device_id, reason); });
}

// Goes straight to the gate, so unlike number_opener it opens the window even while no server
// runs.
void ServiceHandle::open_pairing(Clock::duration window) const { inner_->gate->open_number(window, Clock::now()); }

bool ServiceHandle::pairing_busy() const { return inner_->gate->is_busy(); }

std::function<bool()> ServiceHandle::number_opener(Clock::duration window) const {
  return [gate = inner_->gate, status = inner_->status.subscribe(), window] {
    // Checked at each call, not when the action is made: one made during Starting works once the
    // server runs and stops working during a retry.
    if (!std::holds_alternative<ServiceStatus::Running>(status.borrow()->kind)) return false;
    gate->open_number(window, Clock::now());
    return true;
  };
}

std::function<bool()> ServiceHandle::number_window_query() const {
  // The time is read at each call, so the same query turns false once the window has run out.
  return [gate = inner_->gate] { return gate->number_open(Clock::now()); };
}

std::optional<std::string> ServiceHandle::open_qr_pairing(Clock::duration window,
                                                          std::vector<asio::ip::address_v4> hosts,
                                                          std::string name) const {
  // The arguments can be moved inside the lambda because with_server calls it at most once.
  return with_server(std::optional<std::string>{}, [&](ServerHandle& s) -> std::optional<std::string> {
    return s.open_qr_pairing(window, std::move(hosts), std::move(name));
  });
}

Action ServiceHandle::qr_closer_for(std::string_view link) const {
  const std::optional<qr::PairQr> parsed = qr::PairQr::parse(link);
  if (!parsed) return [] {};
  // Only the secret is kept. If the window of link A has been replaced by that of link B, A's
  // closer finds another secret and leaves B open.
  return [gate = inner_->gate, secret = parsed->k] { gate->close_qr_if(secret); };
}

void ServiceHandle::close_qr_pairing() const { inner_->gate->close_qr(); }

std::vector<rdp_log::RdpAccess> ServiceHandle::rdp_recent() const {
  // The entries are returned by value from under the log's lock, so the caller can go through them
  // while sessions add more.
  return inner_->rdp_log->with([](rdp_log::RdpLog& log) { return log.recent(); });
}

std::vector<rdp_log::RdpAccess> ServiceHandle::remote_recent() const {
  return inner_->remote_log->with([](rdp_log::RdpLog& log) { return log.recent(); });
}

std::vector<rdp_log::RdpAccess> ServiceHandle::rdp_unnotified() const {
  return inner_->rdp_log->with([](rdp_log::RdpLog& log) { return log.unnotified(); });
}

void ServiceHandle::rdp_mark_notified() const {
  inner_->rdp_log->with([](rdp_log::RdpLog& log) { log.mark_notified(); });
}

}  // namespace quillmere::service
