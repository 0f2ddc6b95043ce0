#pragma once
// A small UPnP Internet Gateway Device client on plain blocking sockets: an SSDP search finds
// the router, a minimal HTTP/1.1 client fetches its description and sends SOAP control requests,
// and a few text routines pick the needed values out of the answers. `UpnpMapper` is the router
// port mapper built on it. Every socket operation blocks the calling thread with time-outs: run
// them on the blocking pool.

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/remote/direct.hpp"
#include "core/remote/upnp_text.hpp"
#include "base/result.hpp"

namespace quillmere::upnp {

namespace asio = boost::asio;
using direct::SocketAddressV4;
using upnp_text::HttpAnswer;

inline constexpr std::chrono::seconds kSearchTimeout{3};
inline constexpr std::chrono::seconds kGatewayTimeout{4};
inline constexpr std::size_t kMaxDatagramBytes = 2'048;
inline constexpr std::size_t kMaxAnswerBytes = 262'144;
inline constexpr std::size_t kReadBytes = 4'096;
inline constexpr std::uint32_t kLeaseSeconds = 3'600;
inline constexpr std::uint32_t kPermanentLease = 0;
inline constexpr int kExternalPortTries = 8;
inline constexpr std::uint16_t kPortTakenCode = 718;
inline constexpr std::uint16_t kOnlyPermanentLeaseCode = 725;
inline constexpr std::string_view kMappingDescription = "Quillmere PC";
inline constexpr std::string_view kIgdTargetV1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr std::string_view kIgdTargetV2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
// The SSDP multicast group and port.
inline const SocketAddressV4 kSsdpGroup{asio::ip::make_address_v4("239.255.255.250"), 1900};

// The failure of an HTTP or SOAP exchange.
struct GatewayError {
  struct Io {
    std::string text;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Status {
    std::uint16_t status;
    friend bool operator==(Status, Status) = default;
  };
  struct Upnp {
    std::uint16_t code;
    friend bool operator==(Upnp, Upnp) = default;
  };
  struct Malformed {
    friend bool operator==(Malformed, Malformed) = default;
  };
  std::variant<Io, Status, Upnp, Malformed> error;
  friend bool operator==(const GatewayError&, const GatewayError&) = default;
};

// ---- Blocking socket operations ----

// The first acceptable "location" of an answer to the search sent from `local` to `ssdp`
// within `search_time`.
std::optional<std::string> discover(const asio::ip::address_v4& local, const SocketAddressV4& ssdp,
                                    std::chrono::nanoseconds search_time);
// This computer's IPv4 address toward the internet (a UDP connect: nothing is sent).
std::optional<asio::ip::address_v4> default_local_ip();
// One HTTP exchange: connect, write `request`, collect the answer within twice `timeout`.
Result<HttpAnswer, GatewayError> http(const SocketAddressV4& server, std::string_view request,
                                      std::chrono::nanoseconds timeout);

// One control endpoint of a router.
struct Gateway {
  std::string control;  // path of the control URL, begins with "/"
  std::string service;  // service type exactly as the description gives it
  std::chrono::nanoseconds timeout{};
  SocketAddressV4 addr;  // the router's HTTP server
  friend bool operator==(const Gateway&, const Gateway&) = default;

  static Result<Gateway, GatewayError> from_location(std::string_view location,
                                                      std::chrono::nanoseconds timeout);
  // The full control request for `action`, byte for byte.
  std::string soap_request(std::string_view action, std::string_view arguments) const;
  Result<std::string, GatewayError> soap(std::string_view action, std::string_view arguments) const;
  Status<GatewayError> add_port(std::uint16_t external_port, const SocketAddressV4& internal,
                                std::uint32_t lease_seconds) const;
  Status<GatewayError> delete_port(std::uint16_t external_port) const;
  Result<asio::ip::address_v4, GatewayError> external_ip() const;
};

// The SOAP answer of a non-200 status: its UPnP error code when the body has one.
GatewayError soap_failure(std::uint16_t status, std::string_view body);

// The router port mapper. Remembers the gateway and external port of its last mapping, so a
// renewal asks the same router for the same port first.
class UpnpMapper final : public direct::PortMapper {
 public:
  struct Mapping {
    Gateway gateway;
    std::uint16_t external_port = 0;
    bool permanent = false;  // the router only took a lease of 0: it never expires by itself
  };

  UpnpMapper() = default;
  // For tests: where to search, from which address, for how long.
  UpnpMapper(SocketAddressV4 ssdp, std::optional<asio::ip::address_v4> local_ip,
             std::chrono::nanoseconds search_timeout, std::chrono::nanoseconds gateway_timeout);

  Result<SocketAddressV4, direct::DirectProblem> open(std::uint16_t local_port) override;
  void close() override;
  std::optional<asio::ip::address_v4> gateway() const override;

  Result<SocketAddressV4, direct::DirectProblem> open_on(Gateway gateway, const asio::ip::address_v4& local,
                                                         std::uint16_t local_port, std::uint16_t first_external);
  // A permanent mapping whose removal failed, still to be removed.
  std::optional<Mapping> leftover() const;

 private:
  void remove_leftover();

  std::chrono::nanoseconds search_timeout_ = kSearchTimeout;
  std::chrono::nanoseconds gateway_timeout_ = kGatewayTimeout;
  SocketAddressV4 ssdp_ = kSsdpGroup;
  std::optional<asio::ip::address_v4> local_ip_;
  mutable std::mutex mutex_;
  std::optional<Mapping> cache_;
  std::optional<Mapping> leftover_;
};

}  // namespace quillmere::upnp
