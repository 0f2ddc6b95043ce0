#pragma once
// The state of one running local server, which the accept loop, every session, the relay link
// and tunnels, the direct-connection task and the service handle reach: the one active device
// and the outside-access log entry tied to it, the pre-authentication counts, the rate windows,
// the event broadcast and the status watches. Built once per server start, held in shared
// ownership. The store, the pairing gate and dialogs, the access logs and the session parts are
// only held here; their headers are the business of those who use them.
//
// Locks: `active`, each access log, `pending`, each rate window and `router_ip` have their own
// mutex, and no operation holds two of them, except that reserve_direct takes the direct window
// while holding `pending`. The Store's lock is taken before none of them. Events are emitted
// after every lock is released.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/files.hpp"
#include "core/rdp/rdp.hpp"
#include "core/remote/direct.hpp"
#include "core/remote/relay.hpp"
#include "core/server/events.hpp"
#include "core/server/server_config.hpp"
#include "core/state/settings.hpp"
#include "net/ws.hpp"
#include "proto/message_session.hpp"
#include "rt/broadcast.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/repeat_log.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace spdlog {
class logger;
}
namespace quillmere::identity {
class SharedStore;
}
namespace quillmere::pairing_state {
class PairingGate;
}
namespace quillmere::pairing_flow {
class PairingUi;
}
namespace quillmere::rdp_log {
class RdpLog;
}

namespace quillmere::server {

namespace asio = boost::asio;

using server_config::ServerConfig;

inline constexpr std::string_view kUnknownPhone = "모르는 폰";  // refusals of an unknown device
// Refusals of one reason are logged at most this often, so that a flood of them cannot fill the log.
inline constexpr std::chrono::minutes kRefusalQuiet{1};

// What each session builds its screen view, remote-desktop channel and file transfers from
// (session_parts.hpp).
struct SessionParts;

// The value of the file-access watch.
struct FilesNow {
  std::vector<files::Root> roots;  // what phones may browse
  bool off = true;                 // the effective mode is off
  bool on = false;                 // the effective mode is not off
  settings::FileAccess mode = settings::FileAccess::Off;

  friend bool operator==(const FilesNow&, const FilesNow&) = default;
};

// The active device.
struct Active {
  std::optional<std::uint64_t> log_entry;  // its open entry in the outside-access log
  std::string device_id;
  rt::queue::Sender<message::ByeReason> bye;  // a reason here ends its session with bye
  std::uint64_t session_id = 0;
  bool remote = false;  // relayed or outside-direct
};

// The admission slot of one local-network connection before it authenticates.
struct LocalSlot {
  asio::ip::address peer;
  bool spoke = false;               // its peer has sent a byte: the slot cannot be taken
  rt::oneshot::Sender<Unit> taken;  // told when a newer connection takes the slot
};

// Pre-authentication slots and counts (admission.hpp hands them out).
struct Pending {
  std::map<std::uint64_t, LocalSlot> local;  // local-network connections by number, oldest first
  std::uint64_t next_local = 0;              // the number of the next local slot
  std::size_t relay = 0;                     // relayed sessions
  std::size_t direct = 0;                    // outside-direct connections

  // The local slots held by connections from `peer`.
  std::size_t from(const asio::ip::address& peer) const {
    std::size_t n = 0;
    for (const auto& [number, slot] : local) n += slot.peer == peer ? 1 : 0;
    return n;
  }
};

// A value behind its own mutex; `with` runs `f` on it under the lock.
template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

// What the server start creates and hands to Shared; Shared makes the rest itself.
struct SharedInit {
  ServerConfig config;
  std::shared_ptr<identity::SharedStore> store;
  std::shared_ptr<pairing_state::PairingGate> gate;
  net::ws::ServerTls tls;
  std::string pc_name;
  rt::watch::Receiver<bool> shutdown;          // true once the server is being stopped
  rt::queue::Sender<std::string> confirms;     // relay session names to confirm
  // The access logs of the service, kept across server restarts.
  std::shared_ptr<Locked<rdp_log::RdpLog>> rdp_log;     // "rdp-access.json"
  std::shared_ptr<Locked<rdp_log::RdpLog>> remote_log;  // "remote-access.json"
  std::shared_ptr<pairing_flow::PairingUi> pairing_ui;  // the desktop application's dialogs
  std::shared_ptr<const SessionParts> session_parts;
};

class Shared {
 public:
  // Creates the event broadcast (kEventCapacity), the relay and direct status watches (Off),
  // and the remote-desktop and file-access watches from rdp_now and files_now.
  static std::shared_ptr<Shared> create(SharedInit init);

  const ServerConfig config;
  const std::shared_ptr<identity::SharedStore> store;
  const std::shared_ptr<pairing_state::PairingGate> gate;
  const std::shared_ptr<pairing_flow::PairingUi> pairing_ui;
  const std::shared_ptr<const SessionParts> session_parts;
  const net::ws::ServerTls tls;
  const std::string pc_name;
  const rt::watch::Receiver<bool> shutdown;
  const rt::broadcast::Sender<ServerEvent> events;
  rt::task::Group tracker;  // the sessions, the relay link and the direct task
  rt::watch::Sender<relay::RelayStatus> relay_status;
  rt::watch::Sender<direct::DirectStatus> direct_status;
  const rt::queue::Sender<std::string> confirms;
  rt::watch::Sender<rdp::RdpNow> rdp_watch;
  rt::watch::Sender<FilesNow> files_watch;
  const std::shared_ptr<Locked<rdp_log::RdpLog>> rdp_log;     // "rdp-access.json"
  const std::shared_ptr<Locked<rdp_log::RdpLog>> remote_log;  // "remote-access.json"
  Locked<Pending> pending;
  Locked<rdp::OpenWindow> direct_window;  // outside-direct admissions
  Locked<std::optional<asio::ip::address_v4>> router_ip;  // while the direct mapping is open
  Locked<rdp::OpenWindow> rdp_window;     // remote-desktop tunnel opens, all devices
  Locked<std::map<std::string, rdp::OpenWindow>> wake_windows;  // wake requests per key

  // Each new session takes the current value.
  std::uint64_t next_session_id() { return next_session_.fetch_add(1); }

  // Makes this session's device the one active device: for a remote one an outside-access log
  // entry opens; a previous device's entry closes and its session is told "replaced". Emits
  // Connected or Replaced, then RemoteConnected for a remote one.
  void activate(std::uint64_t session_id, std::string_view device_id, std::string_view device_name,
                rt::queue::Sender<message::ByeReason> bye, bool remote);
  // Empties the slot when this session still holds it: closes its log entry, emits Disconnected.
  void deactivate(std::uint64_t session_id);
  // Records a refused outside attempt in the outside-access log, under the device's name when it
  // is paired, else as kUnknownPhone without id. Emits nothing.
  void refuse_remote(std::optional<std::string_view> device_id, std::string_view reason);
  // Records a one-off outside event ("wake").
  void log_remote_event(std::string_view device_name, std::string_view device_id, std::string_view event);
  // Adds an action to the log entry of this session, when it is still the active one and has one.
  void note_remote_action(std::uint64_t session_id, std::string_view action);
  // Sends on the event broadcast; no receiver is not an error.
  void emit(ServerEvent event) const;
  // Logs a refused connection or request, `line`, at INFO on `to`: the first of each `reason` at
  // once, then at most once per kRefusalQuiet with the count of those left out.
  void log_refusal(spdlog::logger& to, std::string_view reason, std::string_view line);
  // Recomputes files_now and publishes it when it differs.
  void refresh_files();

  // The active device's id and remote flag; for the service handle.
  std::optional<std::string> active_device();
  bool active_remote();
  // Ends the active device's session with `reason` when it is this device; true when it was.
  bool disconnect_device(std::string_view device_id, message::ByeReason reason);

 private:
  explicit Shared(SharedInit init);
  void close_remote_entry(std::optional<std::uint64_t> entry);

  std::atomic<std::uint64_t> next_session_{1};
  Locked<std::optional<Active>> active_;
  Locked<std::map<std::string, rt::repeat_log::RepeatLog, std::less<>>> refusals_;
};

// Whole seconds since the Unix epoch, 0 before it: the clock of the access logs.
std::uint64_t unix_now();

// The remote-desktop availability from the setting "allowRdp" and the configuration's hook.
rdp::RdpNow rdp_now(const ServerConfig& config, identity::SharedStore& store);
// The file-access state from the settings, the default and user browse roots and the gate.
FilesNow files_now(const ServerConfig& config, identity::SharedStore& store);

}  // namespace quillmere::server
