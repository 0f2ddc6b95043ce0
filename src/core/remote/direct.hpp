#pragma once
// Direct connections from outside the home through a router port: the port-mapper interface,
// why a mapping failed, and the published state of the mapping.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace quillmere::direct {

namespace asio = boost::asio;

// An IPv4 address with a port.
struct SocketAddressV4 {
  asio::ip::address_v4 address;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

// Why no mapping was made.
enum class DirectProblem : std::uint8_t {
  NoGateway = 0,  // no router found, or unusable (no local address, no answer, bad description)
  NotPublic = 1,  // the router's external address is not public: a mapping would be unreachable
  Refused = 2,    // the router refused or failed the mapping, or the mapping work failed
};

// The problem's name in log lines ("NoGateway", ...).
std::string_view name(DirectProblem problem);

// A router port mapper. Its operations block the calling thread (run them on the blocking pool)
// and may be called from any thread. Held in shared ownership.
class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // Maps a public port to `local_port` of this computer; gives the public address phones use.
  virtual Result<SocketAddressV4, DirectProblem> open(std::uint16_t local_port) = 0;
  // Removes the mapping of the last successful open(), if any.
  virtual void close() = 0;
  // The router's address on the local network while a mapping is held.
  virtual std::optional<asio::ip::address_v4> gateway() const = 0;
};

// The published state of direct connections. Equal when the same alternative with equal payloads.
struct DirectStatus {
  // Not wanted, or the server is stopping; no mapping is held.
  struct Off {
    friend bool operator==(Off, Off) = default;
  };
  // The first mapping is being asked for.
  struct Opening {
    friend bool operator==(Opening, Opening) = default;
  };
  // The mapping stands: phones connect to this public address.
  struct Open {
    SocketAddressV4 address;
    friend bool operator==(const Open&, const Open&) = default;
  };
  // The last attempt failed; another follows after the retry interval.
  struct Failed {
    DirectProblem problem;
    friend bool operator==(Failed, Failed) = default;
  };

  // In the order of the states' values, 0 to 3.
  std::variant<Off, Opening, Open, Failed> state;
  friend bool operator==(const DirectStatus&, const DirectStatus&) = default;
};

// Whether a connection from `peer` is the router forwarding an outside phone under its own
// address: the mapping is open and `peer` is the router's (IPv4) address.
bool through_router(const DirectStatus& status, const std::optional<asio::ip::address_v4>& router,
                    const asio::ip::address& peer);

}  // namespace quillmere::direct
