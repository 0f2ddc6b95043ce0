#pragma once
// Wake-on-LAN: the MAC addresses this computer tells a phone about, and magic packets sent to
// the directed broadcast address of each local-network adapter. MAC text is read and written
// by proto/mac_address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/lan_host.hpp"
#include "proto/mac_address.hpp"

namespace quillmere::lan {

using lan_host::Adapter;
using lan_host::Endpoint;
using lan_host::Ipv4;
using lan_host::LanHost;
using mac_address::MacAddress;

inline constexpr std::uint16_t kWakePort = 9;
inline constexpr std::size_t kSyncBytes = 6;  // 0xFF each
inline constexpr std::size_t kMacRepeats = 16;
inline constexpr std::size_t kMagicPacketBytes =
    kSyncBytes + kMacRepeats * std::tuple_size_v<MacAddress>;  // 102
inline constexpr int kSendsPerAdapter = 3;
// Prefix lengths whose subnet has a directed broadcast address distinct from its hosts.
inline constexpr std::uint8_t kMinPrefixBits = 1;
inline constexpr std::uint8_t kMaxPrefixBits = 30;

using MagicPacket = std::array<std::uint8_t, kMagicPacketBytes>;

// Six bytes 0xFF, then the MAC sixteen times.
MagicPacket magic_packet(const MacAddress& mac);

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 (not loopback, not link-local).
bool is_local(const Ipv4& address);

// The MAC texts of the IPv4 adapters with a local address, in order, each text once.
std::vector<std::string> welcome_macs(std::span<const Adapter> adapters);

// Where a magic packet for this adapter goes: its directed broadcast address, port 9. None
// unless it is an IPv4 adapter with a local address and a prefix of 1 to 30 bits.
std::optional<Endpoint> wake_destination(const Adapter& adapter);

// Sends the magic packet for `mac` three times from each qualifying adapter of `host` to its
// destination. Send errors are dropped. The count of adapters on which at least one send went
// out. Blocks while it sends: run it on the blocking pool.
unsigned wake(LanHost& host, const MacAddress& mac);

}  // namespace quillmere::lan
