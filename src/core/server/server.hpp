#pragma once
// The state of one running local server, which the accept loop, every session, the relay link
// and tunnels, the direct-connection task and the service handle reach: the one active device
// and the outside-access log entry tied to it, the pre-authentication admission slots, the rate
// windows, the event broadcast and the status watches. Built once per server start, held in
// shared ownership. Also the server's events, the supervisor's handle on a running server, the
// server start and the accept loop that admits connections before any TLS byte is read.
//
// Locks: `active`, each access log, `pending`, each rate window and `router_ip` have their own
// mutex, and no operation holds two of them, except that reserve_direct takes the direct window
// while holding `pending`. The Store's lock is taken before none of them. Events are emitted
// after every lock is released.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/remote/direct.hpp"
#include "core/files/file_session.hpp"
#include "core/files/files.hpp"
#include "core/state/identity.hpp"
#include "net/ws.hpp"
#include "core/pairing/pairing_flow.hpp"
#include "core/pairing/pairing_state.hpp"
#include "core/rdp/rdp.hpp"
#include "core/rdp/rdp_channel.hpp"
#include "core/state/rdp_log.hpp"
#include "core/remote/relay.hpp"
#include "rt/broadcast.hpp"
#include "rt/queue.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "core/server/server_config.hpp"
#include "core/state/settings.hpp"
#include "proto/message_session.hpp"
#include "base/result.hpp"

namespace quillmere::server {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;
using server_config::ServerConfig;

inline constexpr std::size_t kEventCapacity = 64;  // events kept for a slow receiver
inline constexpr std::chrono::seconds kStopWait{2};  // a stopping server waits this long for its tasks
// ... and this long for the direct-connection task to remove its router mapping: one removal
// exchange (4 s to connect, 4 s to write, 8 s to collect the answer) with room to spare.
inline constexpr std::chrono::seconds kDirectRemovalWait{20};
inline constexpr std::string_view kUnknownPhone = "모르는 폰";  // refusals of an unknown device
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};  // after a failed accept
inline constexpr std::string_view kNoPortAvailable = "no port available";  // an empty port list

// How a session's phone reached the computer. Relay and Direct are the remote kinds.
enum class ConnKind : std::uint8_t { Lan = 0, Relay = 1, Direct = 2 };
inline bool is_remote(ConnKind kind) { return kind != ConnKind::Lan; }

// What the server tells the supervisor and the desktop application. One alternative per kind.
struct ServerEvent {
  struct Listening {  // the server listens on this TCP port
    std::uint16_t port;
  };
  struct Connected {  // a phone became the active device while none was
    std::string device_id, device_name;
  };
  struct Disconnected {  // the active device went away
    std::string device_id;
  };
  struct Replaced {  // a phone became active in place of another, which was told "replaced"
    std::string previous_id, device_id;
  };
  struct ViewStarted {
    std::string device_id;
  };
  struct ViewStopped {
    std::string device_id;
  };
  struct RemoteConnected {  // the newly active phone came from outside the home
    std::string device_id, device_name;
  };
  struct RelayStatusChanged {
    relay::RelayStatus status;
  };
  struct DirectStatusChanged {
    direct::DirectStatus status;
  };
  struct RelaySeatTaken {};  // another computer with this certificate took the relay seat
  struct RdpOpened {
    std::string device_id, device_name;
    bool remote;
  };
  struct RdpClosed {
    std::string device_id, device_name;
    std::uint64_t to_phone, to_pc;
    bool remote;
  };
  struct FileReceived {  // the phone finished sending a file
    std::string device_id, file_name;
    bool remote;
  };
  struct FileTaken {  // the phone took a file
    std::string device_id, file_name;
    bool remote;
  };

  std::variant<Listening, Connected, Disconnected, Replaced, ViewStarted, ViewStopped,
               RemoteConnected, RelayStatusChanged, DirectStatusChanged, RelaySeatTaken, RdpOpened,
               RdpClosed, FileReceived, FileTaken>
      kind;
};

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

// Pre-authentication counts.
struct Pending {
  std::map<asio::ip::address, std::size_t> per_address;  // only addresses above 0
  std::size_t total = 0;   // local-network connections
  std::size_t relay = 0;   // relayed sessions
  std::size_t direct = 0;  // outside-direct connections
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

class Shared;

// The admission slot of one connection before it authenticates. Given back once: by
// authenticated() or by being dropped.
class PendingPermit {
 public:
  PendingPermit(PendingPermit&& other) noexcept;
  PendingPermit& operator=(PendingPermit&&) = delete;
  ~PendingPermit();

  // The same permit, now carrying the relay session name to confirm at authentication.
  PendingPermit for_session(std::string name) &&;
  // The phone proved itself: a relay session name goes to the confirm queue (dropped when it is
  // closed) and the slot is given back.
  void authenticated() &&;

  // The local-network peer whose slot this is; none for the other kinds.
  const std::optional<asio::ip::address>& peer() const { return peer_; }

 private:
  friend std::optional<PendingPermit> try_pending(const std::shared_ptr<Shared>&, const asio::ip::address&);
  friend std::optional<PendingPermit> reserve_direct(const std::shared_ptr<Shared>&);
  friend std::optional<PendingPermit> reserve_remote(const std::shared_ptr<Shared>&);
  PendingPermit(std::shared_ptr<Shared> shared, bool direct, std::optional<asio::ip::address> peer)
      : shared_(std::move(shared)), direct_(direct), peer_(std::move(peer)) {}
  void give_back();

  std::optional<std::string> confirm_;
  std::shared_ptr<Shared> shared_;  // null once given back
  bool direct_ = false;
  std::optional<asio::ip::address> peer_;
};

// What each session builds its screen view, remote-desktop channel and file transfers from.
// An absent part leaves that service out: the phone is answered as if the hook were missing.
struct SessionParts {
  view::RunView run_view;
  rdp_channel::MakeChannel rdp_channel;
  file_session::MakeFileSession file_session;
};

// The parts every server's sessions use.
SessionParts production_session_parts();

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
  SessionParts session_parts;
};

class Shared {
 public:
  // Creates the event broadcast (64), the relay and direct status watches (Off), and the
  // remote-desktop and file-access watches from rdp_now and files_now.
  static std::shared_ptr<Shared> create(SharedInit init);

  const ServerConfig config;
  const std::shared_ptr<identity::SharedStore> store;
  const std::shared_ptr<pairing_state::PairingGate> gate;
  const std::shared_ptr<pairing_flow::PairingUi> pairing_ui;
  const SessionParts session_parts;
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
};

// Whole seconds since the Unix epoch, 0 before it: the clock of the access logs.
std::uint64_t unix_now();

// The remote-desktop availability from the setting "allowRdp" and the configuration's hook.
rdp::RdpNow rdp_now(const ServerConfig& config, identity::SharedStore& store);
// The file-access state from the settings, the default and user browse roots and the gate.
FilesNow files_now(const ServerConfig& config, identity::SharedStore& store);

// A local-network slot for `peer` while fewer than pending_total wait in all and fewer than
// pending_per_ip from that address.
std::optional<PendingPermit> try_pending(const std::shared_ptr<Shared>& shared, const asio::ip::address& peer);
// An outside-direct slot: not while stopping, only while the mapping is open, within
// direct_pending waiting and direct_per_minute admissions in the last 60 s.
std::optional<PendingPermit> reserve_direct(const std::shared_ptr<Shared>& shared);
// A relayed slot: not while stopping, only with "allowRemote" on and a relay key, within
// relay_pending waiting.
std::optional<PendingPermit> reserve_remote(const std::shared_ptr<Shared>& shared);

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

// Takes connections on `listener` forever and starts a session for each one admitted: an
// outside-direct one (a peer that `is_private` rejects, or the router forwarding under its own
// address while the mapping is open) within the direct limits, a local-network one while the
// LAN gate is open and within the pending limits. Refused connections are closed at once. Ends
// only when its task is aborted.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, std::shared_ptr<Shared> shared);

// A listener on `address` and the first port of `ports` that can be bound; else the text of the
// last port's error, kNoPortAvailable for an empty list.
Result<asio::ip::tcp::acceptor, std::string> bind_first(const asio::any_io_executor& ex,
                                                         const asio::ip::address& address,
                                                         std::span<const std::uint16_t> ports);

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
