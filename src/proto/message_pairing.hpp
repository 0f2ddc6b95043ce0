/*
 * Lays out the pairing messages as plain aggregates that describe their own JSON form. Each struct
 * pairs a tag, which is the value of the "type" member, with a fields() tuple that ties a wire
 * name to a member pointer and a presence rule. Encoding writes the members after "type" in the
 * order of that tuple, while decoding takes them in any order. Enum members travel as text, so the
 * ValueNames tables at the end have to stay in step with the enums at the top.
 */
#pragma once
// Pairing kinds: number pairing (PIN and confirmation number) and QR pairing.

#include <cstdint>
#include <optional>
#include <string>

#include "proto/record.hpp"

namespace quillmere::message {

// The names table at the end follows this order: Ios has value 1 and names[1] is "ios". Adding or
// moving a value here needs the same edit there.
enum class Platform { Android, Ios, Test };
enum class DenyReason { Rejected, Timeout, Busy, Closed, UpdateRequired };

// The tests fill this by position, as in PairStart{3, "P", Platform::Android, "c", true}, so
// reordering members changes what such a call means. Two strings that swap places would still
// compile.
struct PairStart {
  static constexpr std::string_view tag = "pair_start";
  std::uint64_t id = 0;
  std::string device_name;
  Platform platform = Platform::Android;
  std::string commit;
  bool pin = false;
  static constexpr auto fields() {
    using namespace record;
    // only_true leaves "pin" out of the text when it is false, and a missing "pin" reads back as
    // false. An explicit "pin":null is not the same as missing and makes the message malformed.
    return std::tuple{required("id", &PairStart::id), required("deviceName", &PairStart::device_name),
                      required("platform", &PairStart::platform),
                      required("commit", &PairStart::commit), only_true("pin", &PairStart::pin)};
  }
  friend bool operator==(const PairStart&, const PairStart&) = default;
};

struct PairChallenge {
  static constexpr std::string_view tag = "pair_challenge";
  std::uint64_t id = 0;
  std::string server_nonce;
  // An unset count is left out of the text, so "not given" stays distinct from a given 0.
  std::optional<std::uint8_t> pin_digits;
  std::optional<std::uint8_t> sas_digits;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &PairChallenge::id),
                      required("serverNonce", &PairChallenge::server_nonce),
                      record::optional("pinDigits", &PairChallenge::pin_digits),
                      record::optional("sasDigits", &PairChallenge::sas_digits)};
  }
  friend bool operator==(const PairChallenge&, const PairChallenge&) = default;
};

struct PairReveal {
  static constexpr std::string_view tag = "pair_reveal";
  std::uint64_t id = 0;
  std::string phone_nonce;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &PairReveal::id),
                      required("phoneNonce", &PairReveal::phone_nonce)};
  }
  friend bool operator==(const PairReveal&, const PairReveal&) = default;
};

struct PairEntered {
  static constexpr std::string_view tag = "pair_entered";
  std::uint64_t id = 0;
  // Held as text, not as a number, so leading zeros survive: "01234" comes back as five
  // characters.
  std::optional<std::string> pin;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &PairEntered::id), record::optional("pin", &PairEntered::pin)};
  }
  friend bool operator==(const PairEntered&, const PairEntered&) = default;
};

struct PairAbort {
  static constexpr std::string_view tag = "pair_abort";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{record::required("id", &PairAbort::id)}; }
  friend bool operator==(const PairAbort&, const PairAbort&) = default;
};

struct PairQr {
  static constexpr std::string_view tag = "pair_qr";
  std::uint64_t id = 0;
  std::string device_name;
  Platform platform = Platform::Android;
  std::string secret;
  std::string nonce;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &PairQr::id), required("deviceName", &PairQr::device_name),
                      required("platform", &PairQr::platform), required("secret", &PairQr::secret),
                      required("nonce", &PairQr::nonce)};
  }
  friend bool operator==(const PairQr&, const PairQr&) = default;
};

struct PairOk {
  static constexpr std::string_view tag = "pair_ok";
  std::uint64_t id = 0;
  std::string device_id;
  std::string token;
  std::string pc_id;
  std::optional<std::string> bt_address;
  static constexpr auto fields() {
    using namespace record;
    // btAddress is the one member that may be missing; without any of the other four the message
    // does not decode.
    return std::tuple{required("id", &PairOk::id), required("deviceId", &PairOk::device_id),
                      required("token", &PairOk::token), required("pcId", &PairOk::pc_id),
                      record::optional("btAddress", &PairOk::bt_address)};
  }
  friend bool operator==(const PairOk&, const PairOk&) = default;
};

struct PairDenied {
  static constexpr std::string_view tag = "pair_denied";
  std::uint64_t id = 0;
  // This default matters only for objects built in C++. A decoded message has to carry "reason"
  // itself.
  DenyReason reason = DenyReason::Rejected;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &PairDenied::id), required("reason", &PairDenied::reason)};
  }
  friend bool operator==(const PairDenied&, const PairDenied&) = default;
};

}  // namespace quillmere::message

namespace quillmere::record {
// An explicit specialization belongs to the namespace of its primary template, hence the switch to
// record, and it must be declared before any use that would instantiate it.
template <>
struct ValueNames<message::Platform> {
  static constexpr std::array<std::string_view, 3> names{"android", "ios", "test"};
};
// Matching is exact and case-sensitive, so a two-word value such as UpdateRequired is known only
// as "update_required".
template <>
struct ValueNames<message::DenyReason> {
  static constexpr std::array<std::string_view, 5> names{"rejected", "timeout", "busy", "closed",
                                                         "update_required"};
};
}  // namespace quillmere::record
