#pragma once
// The status messages a session pushes to its phone (relay, direct, rdp, files), the small
// checks the session makes against the server's state, and the record of a remote-desktop
// tunnel's end. None of them fails towards the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rdp/rdp.hpp"
#include "core/rdp/rdp_channel.hpp"
#include "core/remote/direct.hpp"
#include "core/server/admission.hpp"
#include "core/server/server_config.hpp"
#include "core/server/shared.hpp"
#include "core/state/identity.hpp"
#include "core/state/rdp_log.hpp"
#include "core/view/input.hpp"
#include "core/view/view.hpp"
#include "proto/message.hpp"
#include "rt/watch.hpp"

namespace quillmere::status {

// {"enabled": whether remote access is on, "key": the key in URL-safe base64 when it is}.
message::Message relay_message(const identity::RelayKey& key);
// {"enabled": true, "host", "port"} while the mapping is open; {"enabled": false} otherwise.
message::Message direct_message(const direct::DirectStatus& status);
// {"state": the availability}; marks the watch's value seen and stores it in `last`.
message::Message rdp_message(rt::watch::Receiver<rdp::RdpNow>& now,
                             std::optional<message::RdpAvailability>& last);

// The root keys that a connection's file transfers offer, the receive folder first; none when
// the connection browses nothing.
using OfferedRoots = std::optional<std::vector<std::string>>;

// files_message_for of the watch's current value.
message::Message files_message(const rt::watch::Sender<server::FilesNow>& files,
                               std::optional<server::FilesNow>& last, const OfferedRoots& offered);
// {"state": "off"} alone while files are off; else "ready", "roots" (when browsing is allowed
// and the connection offers roots), "resume": true and "access" (unless the mode is off).
// Stores `now` in `last`.
message::Message files_message_for(const server::FilesNow& now, std::optional<server::FilesNow>& last,
                                   const OfferedRoots& offered);

// A receive folder is configured and files are not off.
bool files_ready(server::Shared& shared);
// files_ready, browsing allowed and at least one browse root.
bool browse_ready(server::Shared& shared);
// The setting "allowScreenView".
bool screen_view_allowed(server::Shared& shared);

// The feature words of `welcome`, in their fixed order, from the hooks present. Asks the input
// sink whether it can open web addresses.
std::vector<std::string> features(const server_config::ServerConfig& config);
// This computer's welcome, but for the request's id and protocol: its id and name, the
// features, the Bluetooth address and the MAC addresses of its adapters (asked of the LAN hook
// now).
message::Welcome welcome(server::Shared& shared);

// The paired device's name, or the id itself when no device has it.
std::string device_name(server::Shared& shared, std::string_view device_id);
// Whole seconds since the Unix epoch; 0 before it. The server's clock of the access logs.
using server::unix_now;

// The refusal of the same name as an availability that is not "ready"; none for "ready".
std::optional<message::RdpRefusal> refusal_of(message::RdpAvailability availability);

// Opens the session's remote-desktop channel for request `id`, unless refused: by the server's
// open window (too_many; every request counts, refused or not), a channel that is not idle
// (busy), or the availability (off, unsupported, disabled). A session without a channel cannot
// tunnel: a ready host is then unsupported too. None when the channel is now connecting.
std::optional<message::RdpRefusal> rdp_open(server::Shared& shared, rdp_channel::Channel* channel,
                                            std::uint64_t id);

// One input message of the authenticated phone as one call of the sink: "open_app" opens the
// app word's address, and nothing for an unknown word. Other kinds do nothing.
void apply_input(input::InputSink& sink, const message::Message& m);

// How a view of this kind of connection paces and encodes its frames: fixed presets for the
// local network and outside-direct connections; for a relayed one the configuration's relay
// preset, lowered to the limit the relay announced for the tunnel (bytes per second, at least
// kRelayMinBytesPerSec; largest side, at least kRelayMinSide).
inline constexpr std::uint64_t kRelayMinBytesPerSec = 8'000;
inline constexpr std::uint32_t kRelayMinSide = 240;
view::ViewTuning view_tuning(server::ConnKind kind, const view::ViewTuning& relay_preset,
                             std::optional<std::uint64_t> relay_bytes_per_sec,
                             std::optional<std::uint32_t> relay_max_side);

// Records the end of a tunnel: closes its remote-desktop access-log entry when one is open,
// and emits RdpClosed when the device is known.
void rdp_closed(server::Shared& shared, const std::optional<std::string>& device_id,
                server::ConnKind kind, rdp_log::TunnelBytes bytes, std::optional<std::uint64_t> entry);

}  // namespace quillmere::status
