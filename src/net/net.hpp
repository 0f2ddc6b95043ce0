#pragma once
// Small helpers for the server's sockets: which peers count as on the local network, the
// tuning every TCP stream gets, the wait for a peer's first byte, and the gate that lets
// local-network phones in or not.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <utility>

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

// A peer's first byte on a TCP socket, waited for without taking it: a source for rt::select.
// Ready once the socket has a byte to read, the peer has ended its side, or the socket failed;
// what follows (a TLS handshake) reads and reports it. Used from the socket's strand, while the
// socket stays where it is.
class Readable {
 public:
  explicit Readable(asio::ip::tcp::socket& socket) : socket_(socket) {}

  bool is_ready() const;

  // Completes (with an error code) when the socket becomes readable.
  template <class Handler>
  void ready(Handler&& handler) {
    socket_.async_wait(asio::ip::tcp::socket::wait_read, std::forward<Handler>(handler));
  }

 private:
  asio::ip::tcp::socket& socket_;
};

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
