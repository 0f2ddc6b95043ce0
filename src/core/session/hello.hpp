#pragma once
// A paired phone proving itself at the start of a connection: `hello` names its device and
// presents the token it got at pairing; a match is answered with `welcome` (this computer's id
// and name and the features its hooks offer) and makes the device the server's active one.
// What the check reads and changes (the store, the outside-access log, the active device and
// the phone's control queue) the session lends as plain functions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proto/message.hpp"
#include "proto/pairing.hpp"

namespace quillmere::hello {

inline constexpr std::uint32_t kProto = 1;  // the protocol version this computer speaks
inline constexpr std::string_view kRefusal = "unauthorized";  // logged for a refused outside hello

// Why a hello was refused.
enum class Refusal : std::uint8_t {
  OldProtocol,   // protocol 0: "proto_unsupported"
  Unauthorized,  // no paired device with that id and token: "unauthorized"
};

// A paired device.
struct Device {
  std::string id;
  std::string name;
};

// What the session lends to the check.
struct Context {
  // The paired device with this id whose token matches; none when no device does.
  std::function<std::optional<Device>(std::string_view device_id, const pairing::Bytes32& token)> verify;
  // Told of each refusal, with the device id the phone named (the session logs it, and records
  // an outside phone's "unauthorized").
  std::function<void(std::string_view device_id, Refusal why)> refused;
  // This computer's welcome; its id is the request's.
  std::function<message::Welcome()> welcome;
  // Queues an answer without waiting; false when it could not be queued.
  std::function<bool(message::Message)> reply;
  // Makes the device the server's active one.
  std::function<void(const Device& device)> activate;
};

// Checks the hello and queues the answer without waiting: `welcome` (then the device becomes
// active), or, after `refused`, an error ("proto_unsupported" for protocol 0, "unauthorized" for
// any token or device that does not match). The device id on success; none when refused or the
// welcome could not be queued.
std::optional<std::string> hello(const message::Hello& request, const Context& c);

}  // namespace quillmere::hello
