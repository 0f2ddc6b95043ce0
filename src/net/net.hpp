#pragma once
// Small helpers for the server's sockets: which peers count as on the local network, the
// tuning every TCP stream gets, and the gate that lets local-network phones in or not.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>

namespace quillmere::net {

namespace asio = boost::asio;

// True for addresses of the local network or this computer: IPv4 10/8, 172.16/12, 192.168/16,
// 127/8 and 169.254/16; IPv6 ::1, fc00::/7, fe80::/10, and IPv4-mapped forms of the private
// IPv4 addresses. The unspecified address and IPv4-compatible forms are not private.
bool is_private(const asio::ip::address& address);

// Switches Nagle's algorithm off (TCP_NODELAY): small TLS and WebSocket writes go out at once
// instead of waiting up to 40 ms for an acknowledgement. A failure is logged at debug level and
// the stream is used as it is.
void tune_stream(asio::ip::tcp::socket& socket);

// Whether phones on the local network may connect and are answered by discovery. The desktop
// application sets it from its decision whether the current network is trusted; the accept loop
// and the discovery responder read it, from any thread. Created open. Held in shared ownership.
class LanGate {
 public:
  bool is_open() const { return open_.load(std::memory_order_relaxed); }
  void set_open(bool open) { open_.store(open, std::memory_order_relaxed); }

 private:
  std::atomic<bool> open_{true};
};

}  // namespace quillmere::net
