#pragma once
// The fixed settings of the local server, its sessions, the relay link and the direct-connection
// task, and the platform hooks through which the core reaches this computer. Plain data: copied
// into each server's shared state at every start; the hooks, the port mapper and the LAN gate are
// shared, so copies share them (and the LAN gate's current flag).

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/remote/direct.hpp"
#include "core/files/files.hpp"
#include "core/view/input.hpp"
#include "net/net.hpp"
#include "core/view/power.hpp"
#include "core/rdp/rdp.hpp"
#include "core/remote/relay.hpp"
#include "core/view/screen.hpp"
#include "core/view/video.hpp"
#include "core/view/view.hpp"
#include "platform/lan_host.hpp"

namespace quillmere::server_config {

namespace asio = boost::asio;

// The production values.
inline constexpr std::uint16_t kPorts[] = {47811, 47812, 47813, 47814, 47815};
inline constexpr std::chrono::seconds kIdleTimeout{6};
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kPairRevealTimeout{10};
inline constexpr std::chrono::seconds kPairWindow{120};
inline constexpr std::chrono::seconds kPairMinShown{2};
inline constexpr std::chrono::seconds kPairingLockout{600};
inline constexpr std::chrono::seconds kRdpConnectTimeout{3};
inline constexpr std::chrono::seconds kDirectRenewAfter{1200};
inline constexpr std::chrono::seconds kDirectRetryAfter{300};
inline constexpr std::size_t kMaxPendingTotal = 16;
inline constexpr std::size_t kMaxPendingPerIp = 4;
inline constexpr std::size_t kMaxRelayPending = 4;
inline constexpr std::size_t kMaxDirectPending = 4;
inline constexpr std::uint32_t kDirectAdmissionsPerMinute = 30;
inline constexpr std::uint32_t kRdpOpensPerMinute = 6;
inline constexpr std::uint32_t kWakesPerMinute = 10;

// The server's view tuning for a relayed connection, before the relay's own limit.
inline constexpr view::ViewTuning kRelayViewTuning{
    .budget = 120'000,
    .max_side = 640,
    .motion_max_side = std::nullopt,
    .h264_max_side = 960,
    .min_interval = std::chrono::milliseconds{100},
    .idle_after = std::chrono::seconds{2},
    .pause_after = std::chrono::seconds{10},
    .idle_interval = std::chrono::seconds{1},
    .h264_bitrate = 800'000,
    .quality_motion = 40,
    .quality_sharp = 70,
};

struct ServerConfig {
  using Duration = std::chrono::milliseconds;

  // Screen-view tuning of a relayed connection.
  view::ViewTuning view_tuning;
  // The settings folder: the store and both access logs.
  std::filesystem::path dir;
  // TCP ports to try, in order; the first that can be bound is used.
  std::vector<std::uint16_t> ports;
  // Address of the TCP listener and of the discovery responder's UDP socket.
  asio::ip::address bind_address;
  // Default browse roots: (root key, folder), in order.
  std::vector<files::Root> browse_roots;
  // The receive folder; absent means no file transfers.
  std::optional<std::filesystem::path> shared_folder;
  // The relay link runs only when present.
  std::optional<relay::RelayConfig> relay;
  // The direct-connection task runs, and direct status is announced, only when present.
  std::shared_ptr<direct::PortMapper> port_mapper;
  // The "btAddress" of welcome.
  std::optional<std::string> bt_address;

  // Platform hooks; each may be absent (null).
  std::shared_ptr<screen::ScreenSource> screen;
  std::shared_ptr<input::InputSink> input;
  std::shared_ptr<video::VideoEncoderFactory> video;
  std::shared_ptr<power::PowerHost> power;
  std::shared_ptr<lan_host::LanHost> lan;
  std::shared_ptr<rdp::RdpHost> rdp;
  std::shared_ptr<files::BrowseGate> browse_gate;

  // Whether sessions send remote-desktop status.
  bool rdp_offered = false;
  // Lets local-network phones in; never null. Set by the desktop application's trust decision.
  std::shared_ptr<net::LanGate> lan_gate = std::make_shared<net::LanGate>();
  // Which peers count as on the local network.
  std::function<bool(const asio::ip::address&)> is_private = net::is_private;

  Duration idle{};              // an authenticated phone must send this often
  Duration handshake{};         // TLS, WebSocket and first message; also after a refused pairing
  Duration pair_step{};         // number pairing: reveal timeout from pair_start
  Duration pair_confirm{};      // a pairing not complete after this ends with "timeout"
  Duration pair_min_shown{};    // least display time of the code before a PIN counts
  Duration pairing_failures{};  // failure lock-out, within which failures are counted
  Duration rdp_connect{};       // connecting the remote-desktop tunnel to the local port
  Duration direct_renew{};      // renew the router mapping after this long
  Duration direct_retry{};      // pause before retrying a failed mapping

  std::size_t pending_total = 0;   // unauthenticated local connections, all addresses
  std::size_t pending_per_ip = 0;  // the same, per peer address
  std::size_t relay_pending = 0;   // unauthenticated relayed sessions
  std::size_t direct_pending = 0;  // unauthenticated outside-direct connections
  std::uint32_t direct_per_minute = 0;     // outside-direct admissions per sliding 60 s
  std::uint32_t rdp_opens_per_minute = 0;  // tunnel opens per sliding 60 s, whole server
  std::uint32_t wakes_per_minute = 0;      // wake requests per sliding 60 s, per key

  // The values of every build, for the given settings folder. The desktop application fills in
  // the platform hooks and folders afterwards. The router port mapper is the UPnP client.
  static ServerConfig production(std::filesystem::path dir);
};

}  // namespace quillmere::server_config
