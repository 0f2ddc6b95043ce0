#include "core/session/lan.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace quillmere::lan {

namespace {

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace

MagicPacket magic_packet(const MacAddress& mac) {
  MagicPacket packet{};
  std::fill_n(packet.begin(), kSyncBytes, 0xFF);
  for (std::size_t i = 0; i < kMacRepeats; ++i) {
    std::copy(mac.begin(), mac.end(), packet.begin() + kSyncBytes + i * mac.size());
  }
  return packet;
}

bool is_local(const Ipv4& a) {
  return a[0] == 10 ||                            // 10.0.0.0/8
         (a[0] == 172 && (a[1] & 0xF0) == 16) ||  // 172.16.0.0/12
         (a[0] == 192 && a[1] == 168);            // 192.168.0.0/16
}

std::vector<std::string> welcome_macs(std::span<const Adapter> adapters) {
  std::vector<std::string> out;
  for (const Adapter& adapter : adapters) {
    if (adapter.kind != lan_host::kIpv4Adapter || !is_local(adapter.ipv4)) continue;
    std::string text = mac_address::to_text(adapter.mac);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::optional<Endpoint> wake_destination(const Adapter& adapter) {
  if (adapter.kind != lan_host::kIpv4Adapter || !is_local(adapter.ipv4)) return std::nullopt;
  if (adapter.prefix_bits < kMinPrefixBits || adapter.prefix_bits > kMaxPrefixBits) return std::nullopt;
  const std::uint32_t host_bits = ~std::uint32_t{0} >> adapter.prefix_bits;
  Endpoint to{adapter.ipv4, kWakePort};
  for (std::size_t i = 0; i < to.address.size(); ++i) {
    to.address[i] |= static_cast<std::uint8_t>(host_bits >> (8 * (3 - i)));
  }
  return to;
}

unsigned wake(LanHost& host, const MacAddress& mac) {
  const MagicPacket packet = magic_packet(mac);
  unsigned adapters_reached = 0;
  for (const Adapter& adapter : host.adapters()) {
    const std::optional<Endpoint> to = wake_destination(adapter);
    if (!to) continue;
    bool reached = false;
    for (int i = 0; i < kSendsPerAdapter; ++i) {
      const Status<std::string> sent = host.send_datagram(adapter.ipv4, *to, packet);
      if (sent) {
        reached = true;
      } else {
        log::get("quillmere_core::lan")
            ->debug("wake packet from {} to {} not sent: {}", ipv4_text(adapter.ipv4),
                    ipv4_text(to->address), sent.error());
      }
    }
    if (reached) ++adapters_reached;
  }
  return adapters_reached;
}

}  // namespace quillmere::lan
