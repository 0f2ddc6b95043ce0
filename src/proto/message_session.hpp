/*
 * Describes the messages that find a computer and then open, keep alive and end a connection,
 * using the same tag and fields() scheme as the other message headers. Discover and Announce carry
 * a nonce and no id, while Hello, Welcome, Ping and Pong carry a required id. Bye has no id, and
 * Error has one that may be unknown. The ValueNames tables at the end give the wire text of the
 * three enums and must keep their order.
 */
#pragma once
// Discovery and session kinds: finding the computer, opening, keeping and ending a connection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/record.hpp"

namespace quillmere::message {

enum class Os { Windows, Macos, Linux };
// Separate from the pairing DenyReason although both have a Timeout written as "timeout"; each
// enum has its own table, so a change to one leaves the other alone.
enum class ByeReason { Replaced, Shutdown, Timeout, Unpaired };
enum class ErrorCode { Unsupported, Unauthorized, ProtoUnsupported, TooLarge, BadRequest, RateLimited };

// What this computer writes in "announce" and "welcome".
inline constexpr std::uint32_t kProtoVersion = 1;
// The structs below do not pick up these constants by themselves: proto starts at 0, so whoever
// builds an Announce or Welcome has to set it.
inline constexpr Os kThisOs = Os::Linux;

struct Discover {
  static constexpr std::string_view tag = "discover";
  std::uint32_t proto = 0;
  std::string nonce;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("proto", &Discover::proto), required("nonce", &Discover::nonce)};
  }
  friend bool operator==(const Discover&, const Discover&) = default;
};

struct Announce {
  static constexpr std::string_view tag = "announce";
  std::uint32_t proto = 0;
  std::string nonce;
  std::string pc_id;
  std::string name;
  Os os = Os::Linux;
  // The 16-bit type is also the range check: "port":65536 is rejected, not wrapped to 0. A port of
  // 0 is still written out as 0.
  std::uint16_t port = 0;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("proto", &Announce::proto), required("nonce", &Announce::nonce),
                      required("pcId", &Announce::pc_id),  required("name", &Announce::name),
                      required("os", &Announce::os),       required("port", &Announce::port)};
  }
  friend bool operator==(const Announce&, const Announce&) = default;
};

struct Hello {
  static constexpr std::string_view tag = "hello";
  // Ids use the full 64-bit range, up to 18446744073709551615, so they must not pass through a
  // double, which is exact only up to 2^53.
  std::uint64_t id = 0;
  std::uint32_t proto = 0;
  std::string device_id;
  std::string token;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &Hello::id), required("proto", &Hello::proto),
                      required("deviceId", &Hello::device_id), required("token", &Hello::token)};
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Welcome {
  static constexpr std::string_view tag = "welcome";
  std::uint64_t id = 0;
  std::uint32_t proto = 0;
  std::string pc_id;
  std::string name;
  Os os = Os::Linux;
  // features and macs are both lists but treat emptiness differently. An empty features is written
  // as [], while an empty macs is left out altogether.
  std::vector<std::string> features;
  std::optional<std::string> bt_address;
  std::vector<std::string> macs;
  static constexpr auto fields() {
    using namespace record;
    // non_empty reads a missing "macs" as an empty list but rejects "macs":null. The optional
    // btAddress accepts null and treats it as missing.
    return std::tuple{required("id", &Welcome::id),
                      required("proto", &Welcome::proto),
                      required("pcId", &Welcome::pc_id),
                      required("name", &Welcome::name),
                      required("os", &Welcome::os),
                      required("features", &Welcome::features),
                      record::optional("btAddress", &Welcome::bt_address),
                      non_empty("macs", &Welcome::macs)};
  }
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct Ping {
  static constexpr std::string_view tag = "ping";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{record::required("id", &Ping::id)}; }
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  static constexpr std::string_view tag = "pong";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{record::required("id", &Pong::id)}; }
  friend bool operator==(const Pong&, const Pong&) = default;
};

struct Bye {
  static constexpr std::string_view tag = "bye";
  ByeReason reason = ByeReason::Shutdown;
  static constexpr auto fields() { return std::tuple{record::required("reason", &Bye::reason)}; }
  friend bool operator==(const Bye&, const Bye&) = default;
};

struct Error {
  static constexpr std::string_view tag = "error";
  // Empty when the error cannot be tied to a request id, which keeps that case apart from a real
  // id of 0.
  std::optional<std::uint64_t> id;
  ErrorCode code = ErrorCode::BadRequest;
  static constexpr auto fields() {
    using namespace record;
    // null_when_absent writes "id":null where optional would drop the member, giving
    // {"type":"error","id":null,"code":"too_large"}. Reading accepts both null and a missing id.
    return std::tuple{null_when_absent("id", &Error::id), required("code", &Error::code)};
  }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace quillmere::message

namespace quillmere::record {
// The texts are compared exactly, so "Windows" and "mac" are both refused.
template <>
struct ValueNames<message::Os> {
  static constexpr std::array<std::string_view, 3> names{"windows", "macos", "linux"};
};
template <>
struct ValueNames<message::ByeReason> {
  static constexpr std::array<std::string_view, 4> names{"replaced", "shutdown", "timeout",
                                                         "unpaired"};
};
// Listed in the order of ErrorCode; TooLarge has value 3 and names[3] is "too_large".
template <>
struct ValueNames<message::ErrorCode> {
  static constexpr std::array<std::string_view, 6> names{
      "unsupported", "unauthorized", "proto_unsupported", "too_large", "bad_request",
      "rate_limited"};
};
}  // namespace quillmere::record
