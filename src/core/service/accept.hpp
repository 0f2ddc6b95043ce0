#pragma once
// The accept loop of a local server: binds the listener, and admits each connection before any
// TLS byte is read, starting its session under the server's tracker.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmere::server {

class Shared;

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};  // after a failed accept
inline constexpr std::string_view kNoPortAvailable = "no port available";  // an empty port list

// Takes connections on `listener` forever and starts a session for each one admitted: an
// outside-direct one (a peer that `is_private` rejects, or the router forwarding under its own
// address while the mapping is open) within the direct limits, a local-network one while the
// LAN gate is open and within the pending limits. Refused connections are closed at once. Ends
// only when its task is aborted.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, std::shared_ptr<Shared> shared);

// A listener on `address` and the first port of `ports` that can be bound; else a text naming
// the ports tried with the last port's error, kNoPortAvailable for an empty list.
Result<asio::ip::tcp::acceptor, std::string> bind_first(const asio::any_io_executor& ex,
                                                         const asio::ip::address& address,
                                                         std::span<const std::uint16_t> ports);

}  // namespace quillmere::server
