#pragma once
// The relay link: one long-lived task that keeps a registered control connection to the relay
// service while the Store holds a relay key, pings it, forwards the confirm queue, and turns
// each incoming notice into a tunnel: a second WebSocket to the relay joined to one end of an
// in-memory pipe, whose other end carries a whole session (TLS end to end inside the tunnel).
//
// Every WebSocket here has one reader task feeding a one-place queue, so that the link's waits
// are one select over the queue, timers and watches, and nothing is cancelled mid-frame: a link
// that is done shuts its connection, joins its reader and only then drops it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/ws.hpp"
#include "core/remote/relay.hpp"
#include "rt/queue.hpp"
#include "base/result.hpp"

namespace quillmere::server {
class Shared;
}

namespace quillmere::relay_link {

using relay::RelayConfig;
using relay::RelayError;

// Opens a WebSocket client connection to `url`: "wss" (TLS, port 443 by default, the relay's
// certificate checked against the system's roots) or "ws" (plain, port 80 by default, only to
// "[::1]", "127.0.0.1" or "localhost"). `max_message_bytes` bounds messages and frames;
// `connect_timeout` bounds the TCP connect and both handshakes.
boost::asio::awaitable<Result<net::ws::Connection, RelayError>> dial(std::string url, std::size_t max_message_bytes,
                                                                     RelayConfig::Duration connect_timeout);

// How one control connection ended.
struct StandbyEnd {
  bool registered = false;   // the relay answered "registered" on it
  bool seat_taken = false;   // it ended with close code 4409
};

// The link task: runs until the server's shutdown watch is set or changes, or the relay-key
// watch's sender is gone. Publishes the relay status on `shared` and emits its events; reads
// `confirms` (session names that passed authentication) and forwards them as "confirm".
boost::asio::awaitable<void> run(std::shared_ptr<server::Shared> shared, RelayConfig config,
                                 rt::queue::Receiver<std::string> confirms);

// Publishes `status` when it differs from the current one, with a RelayStatusChanged event.
void set_status(server::Shared& shared, relay::RelayStatus status);

// For one incoming notice: checks the name, reserves a relayed-session slot and spawns the
// attach task under the server's tracker, which dials the tunnel, waits for "ready", starts the
// session over a pipe and then pumps the tunnel until either side ends (or the tracker aborts
// it). Never waits on the network.
void incoming(const std::shared_ptr<server::Shared>& shared, const boost::asio::any_io_executor& ex,
              const RelayConfig& config, std::string session, relay::ViewLimit view_limit);

}  // namespace quillmere::relay_link
