/*
 * Turns a configuration and the lent service parts into a running server, and later winds it down.
 * Whatever can fail (TLS, binding, reading the port) comes before the first task is started, so an
 * early return has no task to stop. After that, the tasks share one Shared through shared_ptr,
 * which also holds the receiving end of the stop watch whose sender the handle keeps. Shutdown
 * sends that signal first and waits afterwards, since the tracker's members end only by seeing it.
 */
#include "core/service/server_start.hpp"

#include "core/files/put_file.hpp"
#include "core/pairing/pairing_state.hpp"
#include "core/service/accept.hpp"
#include "core/service/direct_link.hpp"
#include "core/service/discovery.hpp"
#include "core/service/relay_link.hpp"
#include "core/state/identity.hpp"
#include "proto/qr.hpp"
#include "rt/queue.hpp"
#include "rt/time.hpp"

namespace quillmere::server {

Result<net::ws::ServerTls, std::string> tls_acceptor(const identity::Identity& identity) {
  return net::ws::ServerTls::from_der(identity.cert, identity.key);
}

// ---- ServerHandle -----------------------------------------------------------------------

void ServerHandle::refresh_rdp() { shared_->rdp_watch.send(rdp_now(shared_->config, *shared_->store)); }

std::string ServerHandle::open_qr_pairing(Clock::duration window, std::vector<asio::ip::address_v4> hosts,
                                          std::string name) {
  // The gate goes first because it makes the secret that the link has to carry.
  const pairing::Bytes16 secret = shared_->gate->open_qr(window, Clock::now());
  const pairing::Bytes32 c = shared_->store->lock()->identity().cert_sha256();
  qr::PairQr link{{}, std::move(name), c, secret, port_};
  for (const auto& host : hosts) link.hosts.push_back(host.to_bytes());
  return link.to_uri();
}

asio::awaitable<void> ServerHandle::shutdown() {
  shutdown_.send(true);
  accept_loop_.abort();
  // Members are not aborted: each ends when it sees the shutdown watch. Those still running
  // after kStopWait are left to end on their own.
  shared_->tracker.close();
  // Taken before the tracker wait, so that wait counts towards kDirectRemovalWait: if it uses its
  // full 2 s, the direct task gets the remaining 18 s.
  const auto started = Clock::now();
  (void)co_await shared_->tracker.wait_for(kStopWait);
  if (direct_task_ && !direct_task_->is_finished()) {
    const auto left = kDirectRemovalWait - (Clock::now() - started);
    auto joined = direct_task_->join();
    // A task still running after that is left to end on its own, like the other members.
    const auto ended = co_await rt::time::timeout(left, std::move(joined));
    (void)ended;
  }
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
  // The temporary lock lasts to the end of this statement, so the identity stays locked while the
  // acceptor is built from it.
  auto tls = tls_acceptor(parts.store->lock()->identity());
  if (!tls.ok()) return Err(std::move(tls.error()));
  auto listener = bind_first(ex, config.bind_address, config.ports);
  if (!listener.ok()) return Err(std::move(listener.error()));
  boost::system::error_code ec;
  // Read back from the bound listener because bind_first is given several candidate ports; it must
  // happen before the listener moves into the accept task.
  const std::uint16_t port = listener->local_endpoint(ec).port();
  if (ec) return Err(ec.message());

  auto [stop_sender, stop_receiver] = rt::watch::channel(false);
  if (config.shared_folder) put_file::sweep_parts(*config.shared_folder);
  auto [confirm_sender, confirm_receiver] = rt::queue::unbounded<std::string>();
  // This moves config away, so everything below reads shared->config instead.
  auto shared = Shared::create(SharedInit{std::move(config), parts.store, parts.gate, std::move(*tls),
                                          discovery::pc_name(), std::move(stop_receiver),
                                          std::move(confirm_sender), parts.rdp_log, parts.remote_log,
                                          parts.pairing_ui,
                                          std::make_shared<const SessionParts>(production_session_parts())});
  // The relay link is the confirm queue's only reader; without a relay it has none.
  if (shared->config.relay) {
    shared->tracker.start(ex, [shared, relay = *shared->config.relay, q = std::move(confirm_receiver)]() mutable {
      return relay_link::run(shared, std::move(relay), std::move(q));
    });
  } else {
    confirm_receiver.close();
  }
  // Stays empty without a port mapper, and shutdown then skips its second wait.
  std::optional<rt::task::Handle<void>> direct_task;
  if (auto mapper = shared->config.port_mapper) {
    direct_task = shared->tracker.spawn(ex, [shared, mapper, port] { return direct_link::run(shared, mapper, port); });
  }

  // Spawned outside the tracker, with its own handle, because shutdown aborts this loop but lets
  // tracker members finish by themselves.
  auto accepting = rt::task::spawn(ex, [shared, l = std::move(*listener)]() mutable {
    return accept_loop(l, shared);
  });
  shared->emit({ServerEvent::Listening{port}});
  return ServerHandle(std::move(shared), std::move(stop_sender), std::move(accepting), std::move(direct_task), port);
}

}  // namespace quillmere::server
