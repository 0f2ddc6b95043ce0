#pragma once
// A paired phone asking, as the first message of a connection, that this computer wake another
// machine of the local network: the request carries the phone's own credentials, is limited per
// device, and is answered once (wake_ok with the count of adapters that sent, or an error).

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "core/server/admission.hpp"
#include "core/session/outbound.hpp"
#include "proto/message.hpp"

namespace quillmere::server {
class Shared;
}

namespace quillmere::wake {

inline constexpr std::string_view kEvent = "wake";  // in the outside-access log
inline constexpr std::string_view kRefusal = "unauthorized";

// Checks the request in order (protocol, credentials, MAC text, an adapter host, the device's
// rate window), sends the magic packets on the runtime's blocking pool, and queues one answer
// on `out` without waiting. An outside refusal of the credentials and an outside wake are
// recorded in the outside-access log.
boost::asio::awaitable<void> wake_request(const message::Wake& request, server::Shared& shared,
                                          const outbound::Sender& out, server::ConnKind kind);

}  // namespace quillmere::wake
