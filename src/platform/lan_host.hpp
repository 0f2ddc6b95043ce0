#pragma once
// The computer's network adapters as Wake-on-LAN sees them: the list of adapter addresses with
// their hardware (MAC) addresses, and one UDP datagram sent from a chosen adapter address.
// Calls block and may come from any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quillmere::lan_host {

using Ipv4 = std::array<std::uint8_t, 4>;  // network order
using Mac = std::array<std::uint8_t, 6>;

// What an adapter entry carries. Only IPv4 entries are used by Wake-on-LAN; the others are
// listed as they are and skipped by their readers.
enum AdapterKind : std::uint8_t {
  kIpv4Adapter = 0,
  kIpv6Adapter = 1,
};

// One address of one network adapter.
struct Adapter {
  std::uint8_t kind = kIpv4Adapter;
  Mac mac{};
  Ipv4 ipv4{};                   // zero unless the kind is kIpv4Adapter
  std::uint8_t prefix_bits = 0;  // leading one bits of the subnet mask

  friend bool operator==(const Adapter&, const Adapter&) = default;
};

struct Endpoint {
  Ipv4 address{};
  std::uint16_t port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

class LanHost {
 public:
  virtual ~LanHost() = default;

  // Every adapter address that has a 6-byte hardware address, in the order the system gives.
  virtual std::vector<Adapter> adapters() = 0;

  // Sends one UDP datagram from the adapter address `from` (broadcast destinations allowed).
  // The error is the system's text.
  virtual Status<std::string> send_datagram(const Ipv4& from, const Endpoint& to,
                                            std::span<const std::uint8_t> bytes) = 0;

  // This computer's adapters (getifaddrs and UDP sockets on Linux).
  static std::shared_ptr<LanHost> create();
};

}  // namespace quillmere::lan_host
