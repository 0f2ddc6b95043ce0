#include "core/server/server_config.hpp"

#include <iterator>
#include <memory>

#include "core/remote/upnp.hpp"

namespace quillmere::server_config {

ServerConfig ServerConfig::production(std::filesystem::path dir) {
  ServerConfig config;
  config.view_tuning = kRelayViewTuning;
  config.dir = std::move(dir);
  config.ports.assign(std::begin(kPorts), std::end(kPorts));
  config.bind_address = asio::ip::address_v4::any();
  config.relay = relay::RelayConfig::production();
  config.rdp_offered = true;
  config.idle = kIdleTimeout;
  config.handshake = kHandshakeTimeout;
  config.pair_step = kPairRevealTimeout;
  config.pair_confirm = kPairWindow;
  config.pair_min_shown = kPairMinShown;
  config.pairing_failures = kPairingLockout;
  config.rdp_connect = kRdpConnectTimeout;
  config.direct_renew = kDirectRenewAfter;
  config.direct_retry = kDirectRetryAfter;
  config.port_mapper = std::make_shared<upnp::UpnpMapper>();
  config.pending_total = kMaxPendingTotal;
  config.pending_per_ip = kMaxPendingPerIp;
  config.relay_pending = kMaxRelayPending;
  config.direct_pending = kMaxDirectPending;
  config.direct_per_minute = kDirectAdmissionsPerMinute;
  config.rdp_opens_per_minute = kRdpOpensPerMinute;
  config.wakes_per_minute = kWakesPerMinute;
  return config;
}

}  // namespace quillmere::server_config
