#pragma once
// The network adapters of this computer, as waking other machines needs them.

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "proto/result.hpp"

namespace quillmere::lan {

namespace asio = boost::asio;

// One adapter address.
struct Adapter {
  std::uint8_t kind = 0;  // 0: an IPv4 entry; other kinds are skipped
  std::array<std::uint8_t, 6> mac{};
  asio::ip::address_v4 ipv4;
  std::uint8_t prefix_len = 0;  // leading one bits of the subnet mask
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

// Held in shared ownership; this build installs none. Blocking: called on the blocking pool.
class LanHost {
 public:
  virtual ~LanHost() = default;
  // The adapters, possibly none.
  virtual std::vector<Adapter> adapters() = 0;
  // Sends one UDP datagram from the adapter address `from` to `to`:`port`.
  virtual Status<std::error_code> send(asio::ip::address_v4 from, asio::ip::address_v4 to,
                                       std::uint16_t port,
                                       std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace quillmere::lan
