#pragma once
// Starting a local server and the supervisor's handle on a running one: the start makes the TLS
// acceptor, binds the listener, builds the shared state and runs the accept loop, the relay link
// and the direct-connection task; the handle stops them again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server/events.hpp"
#include "core/server/server_config.hpp"
#include "core/server/session_parts.hpp"
#include "core/server/shared.hpp"
#include "net/ws.hpp"
#include "proto/message_session.hpp"
#include "rt/broadcast.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "base/result.hpp"

namespace quillmere::identity {
struct Identity;
}

namespace quillmere::server {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kStopWait{2};  // a stopping server waits this long for its tasks
// ... and this long for the direct-connection task to remove its router mapping: one removal
// exchange (4 s to connect, 4 s to write, 8 s to collect the answer) with room to spare.
inline constexpr std::chrono::seconds kDirectRemovalWait{20};

// The parts every server's sessions use.
SessionParts production_session_parts();

// This computer's TLS acceptor, shared by every session of a server; the text is the TLS
// library's when the certificate or key is refused.
Result<net::ws::ServerTls, std::string> tls_acceptor(const identity::Identity& identity);

// The supervisor's handle on a running server.
class ServerHandle {
 public:
  ServerHandle(std::shared_ptr<Shared> shared, rt::watch::Sender<bool> shutdown,
               rt::task::Handle<void> accept_loop, std::optional<rt::task::Handle<void>> direct_task,
               std::uint16_t port)
      : shared_(std::move(shared)), shutdown_(std::move(shutdown)),
        accept_loop_(std::move(accept_loop)), direct_task_(std::move(direct_task)), port_(port) {}

  const std::shared_ptr<Shared>& shared() const { return shared_; }
  std::uint16_t port() const { return port_; }

  rt::broadcast::Receiver<ServerEvent> subscribe() const { return shared_->events.subscribe(); }
  // Recomputes rdp_now and publishes it when port or availability changed.
  void refresh_rdp();
  std::optional<std::string> active_device() const { return shared_->active_device(); }
  bool active_remote() const { return shared_->active_remote(); }
  // Opens the QR pairing window and gives the link that the QR code carries.
  std::string open_qr_pairing(Clock::duration window, std::vector<asio::ip::address_v4> hosts,
                              std::string name);
  bool disconnect_device(std::string_view device_id, message::ByeReason reason) {
    return shared_->disconnect_device(device_id, reason);
  }
  // Signals the stop, aborts the accept loop, closes the tracker and waits for its members at
  // most kStopWait; then gives the direct-connection task the rest of its own removal time
  // (kDirectRemovalWait in all), so a router mapping is not left behind at quit.
  asio::awaitable<void> shutdown();

 private:
  std::shared_ptr<Shared> shared_;
  rt::watch::Sender<bool> shutdown_;
  rt::task::Handle<void> accept_loop_;
  std::optional<rt::task::Handle<void>> direct_task_;  // a member of the tracker as well
  std::uint16_t port_;
};

// What the service keeps across server restarts and lends to every server it starts.
struct ServiceParts {
  std::shared_ptr<identity::SharedStore> store;
  std::shared_ptr<pairing_state::PairingGate> gate;
  std::shared_ptr<pairing_flow::PairingUi> pairing_ui;
  std::shared_ptr<Locked<rdp_log::RdpLog>> rdp_log;
  std::shared_ptr<Locked<rdp_log::RdpLog>> remote_log;
};

// Starts a server: its TLS acceptor from this computer's identity, the listener (bind_first),
// its shared state and the accept loop on `ex`; the server's own Listening event is emitted
// before the handle is returned. A failure leaves nothing running and gives the error's text.
Result<ServerHandle, std::string> start_with(const asio::any_io_executor& ex, ServerConfig config,
                                             const ServiceParts& parts);

}  // namespace quillmere::server
