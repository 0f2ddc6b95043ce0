#pragma once
// LAN discovery: phones on the local network send `discover` to UDP port 47810 and this computer
// answers the sender with `announce` (its id, name, operating system and the TCP port its local
// server listens on). Only private senders are answered, and only while the LAN gate is open;
// everything else is dropped without an answer and without a log line.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/net.hpp"
#include "rt/watch.hpp"
#include "proto/message.hpp"

namespace quillmere::discovery {

namespace asio = boost::asio;

inline constexpr std::size_t kDatagramBytes = 1'500;  // received and sent, at most
inline constexpr std::size_t kMaxNonceBytes = 64;
inline constexpr std::uint32_t kErrorsBeforePause = 10;     // receive errors in a row before pausing
inline constexpr std::chrono::milliseconds kErrorPause{50};  // after each further one

// What the computer announces; the supervisor updates the port at every server start.
struct AnnounceInfo {
  std::string pc_id;
  std::string name;
  std::uint16_t port = 0;  // 0 until a server has started
  message::Os os = message::kThisOs;

  friend bool operator==(const AnnounceInfo&, const AnnounceInfo&) = default;
};

// Answers discover requests on `socket` from senders that `is_private` accepts while `gate` is
// open. Absorbs receive errors, unusable datagrams and failed sends; ends only when cancelled.
asio::awaitable<void> run_discovery(asio::ip::udp::socket& socket, rt::watch::Receiver<AnnounceInfo> announce,
                                    std::shared_ptr<net::LanGate> gate,
                                    std::function<bool(const asio::ip::address&)> is_private);

// This computer's display name: host_label of the host name (invalid UTF-8 replaced by U+FFFD).
std::string pc_name();
// The host name without surrounding white space and without a trailing ".local" (any case);
// "PC" when nothing is left.
std::string host_label(std::string_view host_name);

}  // namespace quillmere::discovery
