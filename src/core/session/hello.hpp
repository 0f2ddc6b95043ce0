#pragma once
// A paired phone proving itself at the start of a connection: `hello` names its device and
// presents the token it got at pairing; a match is answered with `welcome` (this computer's id
// and name and the features its hooks offer) and makes the device the server's active one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/session/outbound.hpp"
#include "rt/queue.hpp"
#include "core/server/server.hpp"
#include "core/server/server_config.hpp"
#include "proto/message.hpp"

namespace quillmere::hello {

inline constexpr std::uint32_t kProto = 1;  // the protocol version this computer speaks
inline constexpr std::string_view kRefusal = "unauthorized";  // logged for a refused outside hello

// The feature words of `welcome`, in their fixed order, from the hooks present. Asks the input
// sink whether it can open web addresses.
std::vector<std::string> features(const server_config::ServerConfig& config);

// Checks the hello and queues the answer on `out` without waiting: `welcome` (then the device
// becomes active, its session reachable through `bye`), or an error ("proto_unsupported" for
// protocol 0, "unauthorized" for any token or device that does not match; an outside refusal is
// also recorded). The device id on success; none when refused or the welcome could not be queued.
std::optional<std::string> hello(const message::Hello& request, std::uint64_t session_id,
                                 server::Shared& shared, const outbound::Sender& out,
                                 const rt::queue::Sender<message::ByeReason>& bye, server::ConnKind kind);

}  // namespace quillmere::hello
