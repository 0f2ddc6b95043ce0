#pragma once
// One phone connection, from the first TLS byte to the last: the TLS and WebSocket handshakes
// under one deadline, the phone proving itself (hello) and then being served, until the
// connection ends, a deadline passes, the server stops or ends the session; then everything is
// taken down in a fixed order, so that no task of the session outlives it. An abort of the
// session's task during the take-down does not cut it short.
//
// The session is one coroutine on its strand. Beside it run a reader task (the only reader of
// the WebSocket, feeding a small queue) and the write loop (the only writer); the session waits
// on all of its sources in one select, and never waits on the phone.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/remote/relay.hpp"
#include "core/server/admission.hpp"
#include "net/ws.hpp"

namespace quillmere::server {
class Shared;
}

namespace quillmere::session {

inline constexpr std::size_t kMaxMessageBytes = 131'072;  // any WebSocket message or frame
inline constexpr std::size_t kMaxTextBytes = 65'536;      // a text the session decodes
inline constexpr std::size_t kReadAheadMessages = 1;      // read from the phone before served
inline constexpr std::chrono::seconds kWriteLoopWait{2};  // teardown's wait for the write loop

// The phase of a session.
enum class State : std::uint8_t {
  Anonymous = 0,      // the peer is not known yet
  Pairing = 1,        // a pairing is under way
  Authenticated = 2,  // a paired device: only now are requests served
};

// The limit a relay announced for the screen view of its tunnel.
using ViewLimit = relay::ViewLimit;

// Serves one connection; every way it ends is internal. `session_id` comes from the server's
// counter, `permit` is the connection's admission slot, given back at authentication or end. A
// local-network connection over TCP waits for its peer's first byte before its TLS handshake,
// and ends if a newer connection takes its slot meanwhile.
boost::asio::awaitable<void> run(net::ws::Transport stream, std::shared_ptr<server::Shared> shared,
                                 std::uint64_t session_id, server::PendingPermit permit,
                                 server::ConnKind kind, ViewLimit view_limit);

}  // namespace quillmere::session
