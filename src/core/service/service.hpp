#pragma once
// The core service: started once per process, it keeps exactly one local server running (the
// supervisor restarts it with a back-off when it cannot be opened or stops working), answers LAN
// discovery beside it, relays the server's events to the desktop application and publishes the
// service status. The desktop application talks to it only through the ServiceHandle.
//
// Lock order: the handle's server slot before the Store or any lock of the server's state.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/remote/direct.hpp"
#include "core/service/discovery.hpp"
#include "core/state/identity.hpp"
#include "core/pairing/pairing_flow.hpp"
#include "core/pairing/pairing_state.hpp"
#include "core/rdp/rdp.hpp"
#include "core/state/rdp_log.hpp"
#include "core/remote/relay.hpp"
#include "rt/broadcast.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "core/state/secret.hpp"
#include "core/service/server_start.hpp"
#include "core/server/server_config.hpp"
#include "proto/message_session.hpp"
#include "base/result.hpp"

namespace quillmere::service {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// The production values.
inline constexpr std::chrono::seconds kBackoff[] = {std::chrono::seconds{1}, std::chrono::seconds{2},
                                                   std::chrono::seconds{5}, std::chrono::seconds{10}};
inline constexpr std::chrono::seconds kEmptyBackoff{10};  // the wait when the back-off list is empty
inline constexpr std::uint16_t kDiscoveryPort = 47810;

// The service's state as the desktop application sees it.
struct ServiceStatus {
  struct Starting {  // no server has been opened yet
    friend bool operator==(Starting, Starting) = default;
  };
  struct Running {  // the local server listens on this TCP port
    std::uint16_t port;
    friend bool operator==(Running, Running) = default;
  };
  struct Retrying {  // this many failed or ended server runs in a row; a new start follows
    std::uint32_t failures;
    friend bool operator==(Retrying, Retrying) = default;
  };
  struct Stopped {  // the supervisor ended after a stop request
    friend bool operator==(Stopped, Stopped) = default;
  };

  std::variant<Starting, Running, Retrying, Stopped> kind;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ServiceConfig {
  // Copied afresh at every server start; the discovery responder reads its bind address, LAN
  // gate and private-address test.
  server_config::ServerConfig server;
  // Waits after consecutive failures (the last entry repeats); kEmptyBackoff when empty.
  std::vector<Duration> backoff;
  std::uint16_t discovery_port = 0;  // UDP
  // The file key of the sealed state files, from the user's keychain.
  std::shared_ptr<secret::KeyCache> keys;

  // The values of every build for the settings folder, with the user's keychain. The desktop
  // application fills in the server's platform pieces afterwards.
  static ServiceConfig production(std::filesystem::path dir);
};

// The wait before the next attempt after `failures` failures in a row: the list's entry at
// min(max(failures, 1) - 1, length - 1), kEmptyBackoff for an empty list.
Clock::duration backoff_delay(const std::vector<Duration>& backoff, std::uint32_t failures);

// The service's shared state, held by the handle and the supervisor.
struct Inner {
  std::shared_ptr<identity::SharedStore> store;
  std::shared_ptr<pairing_state::PairingGate> gate;
  std::shared_ptr<server::Locked<rdp_log::RdpLog>> rdp_log;     // "rdp-access.json"
  std::shared_ptr<server::Locked<rdp_log::RdpLog>> remote_log;  // "remote-access.json"
  // The service's events: lives across server restarts.
  rt::broadcast::Sender<server::ServerEvent> events;
  rt::watch::Sender<ServiceStatus> status;
  // The running server, between a successful start and its shutdown.
  server::Locked<std::optional<server::ServerHandle>> server{};
};

// How watching a running server ended.
enum class WatchEnd : std::uint8_t {
  Stop,    // the shutdown watch changed or its sender went away
  Failed,  // the server's event channel closed
};

// Forwards every event of the server's channel but Listening to the service's channel (a
// subscriber that fell behind loses what it missed) until a stop request or the channel's end.
asio::awaitable<WatchEnd> watch_until_failure(rt::watch::Receiver<bool>& shutdown,
                                              rt::broadcast::Receiver<server::ServerEvent>& server_events,
                                              const rt::broadcast::Sender<server::ServerEvent>& service_events);

// Keeps one server running until a stop request: starts it, watches it, shuts it down, waits out
// the back-off after every failure. Publishes the status and the announced port; ends with
// Stopped.
asio::awaitable<void> supervise(ServiceConfig config, std::shared_ptr<pairing_flow::PairingUi> ui,
                                std::shared_ptr<Inner> inner, rt::watch::Sender<discovery::AnnounceInfo> announce,
                                rt::watch::Receiver<bool> shutdown);

// Keeps the discovery responder bound to the discovery port, with the same back-off, until a
// stop request.
asio::awaitable<void> discovery_loop(ServiceConfig config, rt::watch::Receiver<discovery::AnnounceInfo> announce,
                                     rt::watch::Receiver<bool> shutdown);

// An action that may be called once, from any thread.
using Action = std::function<void()>;

// The desktop application's handle on the service. Every operation but stop is short and may be
// called from any thread; those that need a running server answer with the defaults while none
// runs. Dropping the handle asks the service to stop without waiting for it.
class ServiceHandle {
 public:
  ServiceHandle(std::shared_ptr<Inner> inner, rt::watch::Sender<bool> shutdown, rt::task::Handle<void> joiner)
      : inner_(std::move(inner)), shutdown_(std::move(shutdown)), joiner_(std::move(joiner)) {}

  // Every event sent after this call (none of a server's own Listening events).
  rt::broadcast::Receiver<server::ServerEvent> events() const { return inner_->events.subscribe(); }
  ServiceStatus status() const { return *inner_->status.borrow(); }
  // Wakes on the next change.
  rt::watch::Receiver<ServiceStatus> status_watch() const { return inner_->status.subscribe(); }

  // The settings folder's Store that the service keeps.
  const std::shared_ptr<identity::SharedStore>& store() const { return inner_->store; }
  relay::RelayStatus relay_status() const;    // Off while no server runs
  direct::DirectStatus direct_status() const;  // Off while no server runs
  rdp::RdpNow rdp_now() const;                 // port 0, "off" while no server runs
  void refresh_rdp() const;
  void refresh_files() const;
  std::optional<std::string> active_device() const;
  bool active_remote() const;
  // Ends that phone's session with `reason`; whether it was the connected one.
  bool disconnect_device(std::string_view device_id, message::ByeReason reason) const;

  // Switches access from outside the home on or off ("allowRemote", saved): the relay link and
  // direct connections follow the Store's watches.
  Status<identity::Error> set_allow_remote(bool on) const;
  // Sets the file access ("fileAccess", saved) and publishes the new file state to the sessions.
  Status<identity::Error> set_file_access(settings::FileAccess access) const;

  // Number pairing is allowed for `window` from now.
  void open_pairing(Clock::duration window) const;
  bool pairing_busy() const;
  // An action that opens the number window then, but only while a server listens, and says
  // whether it did; it holds the pairing gate and the status, not the handle.
  std::function<bool()> number_opener(Clock::duration window) const;
  // Whether the number window is open now; it holds the pairing gate, not the handle.
  std::function<bool()> number_window_query() const;
  // Opens the QR pairing window and gives its link for these hosts, the server's port and the
  // name; none (and no window) while no server runs.
  std::optional<std::string> open_qr_pairing(Clock::duration window, std::vector<asio::ip::address_v4> hosts,
                                             std::string name) const;
  // An action that closes the QR window only while it is still the window of `link`; one that
  // does nothing for a text that is not a pairing link.
  Action qr_closer_for(std::string_view link) const;
  // Closes the QR window, whatever link it belongs to.
  void close_qr_pairing() const;

  // Entries of the access logs, newest first.
  std::vector<rdp_log::RdpAccess> rdp_recent() const;
  std::vector<rdp_log::RdpAccess> remote_recent() const;
  std::vector<rdp_log::RdpAccess> rdp_unnotified() const;
  // Marks every remote-desktop entry notified and saves the log, when any was not.
  void rdp_mark_notified() const;

  // Asks the service to stop and completes once the supervisor and the discovery responder have
  // ended. The last call.
  asio::awaitable<void> stop() &&;

 private:
  // `f(ServerHandle&)` while a server runs, else `fallback`.
  template <class T, class F>
  T with_server(T fallback, F&& f) const {
    return inner_->server.with([&](std::optional<server::ServerHandle>& running) -> T {
      if (!running) return fallback;
      return std::forward<F>(f)(*running);
    });
  }

  std::shared_ptr<Inner> inner_;
  rt::watch::Sender<bool> shutdown_;
  rt::task::Handle<void> joiner_;
};

// Starts the service on the caller's executor: opens the Store, the pairing gate and the access
// logs, then starts the discovery responder, the supervisor and the task that awaits both.
// Returns as soon as they are started; the Store's error when it cannot be opened (nothing is
// started then).
asio::awaitable<Result<ServiceHandle, identity::Error>> run(ServiceConfig config,
                                                            std::shared_ptr<pairing_flow::PairingUi> ui);

}  // namespace quillmere::service
