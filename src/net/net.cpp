/*
 * Decides from an address's leading bytes whether a peer is on the local network, sets the
 * no-delay option on streams and peeks at a socket for its first byte. Both address families end
 * in the same IPv4 rule when an IPv6 address wraps an IPv4 one. Failures become a log line or a
 * "ready" answer, not an exception.
 */
#include "net/net.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/log.hpp"

namespace quillmere::net {

namespace {

bool is_private_v4(const asio::ip::address_v4& address) {
  const std::array<std::uint8_t, 4> b = address.to_bytes();
  // The mask keeps the upper four bits of the second byte: 31 & 0xF0 is 16 and matches, 32 & 0xF0
  // is 32 and does not.
  return b[0] == 10 ||                            // 10.0.0.0/8
         (b[0] == 172 && (b[1] & 0xF0) == 16) ||  // 172.16.0.0/12
         (b[0] == 192 && b[1] == 168) ||          // 192.168.0.0/16
         b[0] == 127 ||                           // 127.0.0.0/8
         (b[0] == 169 && b[1] == 254);            // 169.254.0.0/16
}

bool is_private_v6(const asio::ip::address_v6& address) {
  // Must come first: a mapped address starts with zero bytes and would match none of the ranges
  // below.
  if (address.is_v4_mapped()) return is_private_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, address));
  const std::array<std::uint8_t, 16> b = address.to_bytes();
  return address.is_loopback() ||                // ::1
         (b[0] & 0xFE) == 0xFC ||                // fc00::/7
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);  // fe80::/10
}

}  // namespace

bool is_private(const asio::ip::address& address) {
  return address.is_v4() ? is_private_v4(address.to_v4()) : is_private_v6(address.to_v6());
}

void tune_stream(asio::ip::tcp::socket& socket) {
  boost::system::error_code error;
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  if (error) log::get("quillmere_core::net")->debug("TCP_NODELAY 설정 실패: {}", error.message());
}

bool Readable::is_ready() const {
  char byte = 0;
  for (;;) {
    // A byte or the end of the stream (0) is there; only "nothing yet" is not ready.
    if (::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
    // A call interrupted by a signal says nothing about the socket, so it is repeated. Other
    // errors count as ready, and the next real read reports them.
    if (errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

}  // namespace quillmere::net
