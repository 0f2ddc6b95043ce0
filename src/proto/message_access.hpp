#pragma once
// Outside-access, remote-desktop, power and wake kinds.

#include <cstdint>
#include <optional>
#include <string>

#include "proto/record.hpp"

namespace quillmere::message {

enum class RdpAvailability { Ready, Off, Unsupported, Disabled };
enum class RdpChannelState { Open, Refused, Closed };
enum class RdpRefusal { Off, Unsupported, Disabled, Busy, Failed, TooMany, Local };

struct Relay {
  static constexpr std::string_view tag = "relay";
  bool enabled = false;
  std::optional<std::string> key;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("enabled", &Relay::enabled), record::optional("key", &Relay::key)};
  }
  friend bool operator==(const Relay&, const Relay&) = default;
};

struct Direct {
  static constexpr std::string_view tag = "direct";
  bool enabled = false;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("enabled", &Direct::enabled), record::optional("host", &Direct::host),
                      record::optional("port", &Direct::port)};
  }
  friend bool operator==(const Direct&, const Direct&) = default;
};

struct Rdp {
  static constexpr std::string_view tag = "rdp";
  RdpAvailability state = RdpAvailability::Off;
  static constexpr auto fields() { return std::tuple{record::required("state", &Rdp::state)}; }
  friend bool operator==(const Rdp&, const Rdp&) = default;
};

struct RdpOpen {
  static constexpr std::string_view tag = "rdp_open";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{record::required("id", &RdpOpen::id)}; }
  friend bool operator==(const RdpOpen&, const RdpOpen&) = default;
};

struct RdpState {
  static constexpr std::string_view tag = "rdp_state";
  std::optional<std::uint64_t> id;
  RdpChannelState state = RdpChannelState::Closed;
  std::optional<RdpRefusal> reason;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{record::optional("id", &RdpState::id), required("state", &RdpState::state),
                      record::optional("reason", &RdpState::reason)};
  }
  friend bool operator==(const RdpState&, const RdpState&) = default;
};

struct RdpClose {
  static constexpr std::string_view tag = "rdp_close";
  static constexpr auto fields() { return std::tuple<>{}; }
  friend bool operator==(const RdpClose&, const RdpClose&) = default;
};

struct Power {
  static constexpr std::string_view tag = "power";
  std::uint64_t id = 0;
  std::string action;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &Power::id), required("action", &Power::action)};
  }
  friend bool operator==(const Power&, const Power&) = default;
};

struct PowerOk {
  static constexpr std::string_view tag = "power_ok";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{record::required("id", &PowerOk::id)}; }
  friend bool operator==(const PowerOk&, const PowerOk&) = default;
};

struct Wake {
  static constexpr std::string_view tag = "wake";
  std::uint64_t id = 0;
  std::uint32_t proto = 0;
  std::string device_id;
  std::string token;
  std::string mac;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &Wake::id), required("proto", &Wake::proto),
                      required("deviceId", &Wake::device_id), required("token", &Wake::token),
                      required("mac", &Wake::mac)};
  }
  friend bool operator==(const Wake&, const Wake&) = default;
};

struct WakeOk {
  static constexpr std::string_view tag = "wake_ok";
  std::uint64_t id = 0;
  std::uint32_t sent = 0;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &WakeOk::id), required("sent", &WakeOk::sent)};
  }
  friend bool operator==(const WakeOk&, const WakeOk&) = default;
};

}  // namespace quillmere::message

namespace quillmere::record {
template <>
struct ValueNames<message::RdpAvailability> {
  static constexpr std::array<std::string_view, 4> names{"ready", "off", "unsupported", "disabled"};
};
template <>
struct ValueNames<message::RdpChannelState> {
  static constexpr std::array<std::string_view, 3> names{"open", "refused", "closed"};
};
template <>
struct ValueNames<message::RdpRefusal> {
  static constexpr std::array<std::string_view, 7> names{
      "off", "unsupported", "disabled", "busy", "failed", "too_many", "local"};
};
}  // namespace quillmere::record
