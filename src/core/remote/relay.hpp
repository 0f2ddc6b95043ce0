#pragma once
// The relay link's settings, its published state, its errors and the texts of the relay
// protocol: what the computer sends (register, ping, confirm) and how it reads what the relay
// sends (challenge, incoming, ready). No networking here; the link itself is service/relay_link.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json.hpp"
#include "proto/pairing.hpp"
#include "base/result.hpp"

namespace quillmere::relay {

// The relay service this build talks to.
inline constexpr std::string_view kRelayHost = "relay.quillmere.app";
// The wait between attempts when the back-off list is empty.
inline constexpr std::chrono::seconds kEmptyBackoffWait{30};
// The domain-separation label in front of the nonce in the registration signature.
inline constexpr std::string_view kRegisterLabel = "quillmere-relay-register-v01";
static_assert(kRegisterLabel.size() == 28);
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kControlMessageBytes = 65'536;  // largest message on the control link
inline constexpr std::size_t kTunnelMessageBytes = 1'049'600;  // largest message on a tunnel
inline constexpr std::size_t kTunnelChunkBytes = 32'768;  // largest chunk sent on a tunnel
inline constexpr std::size_t kConfirmOutboxNames = 8;    // names kept for confirming
inline constexpr std::size_t kMaxSessionNameBytes = 64;
inline constexpr std::uint16_t kSeatTakenCode = 4409;  // another computer holds the seat
inline constexpr std::uint16_t kNoCloseFrameCode = 1006;
inline constexpr std::uint16_t kNormalCloseCode = 1000;
// The ping, byte for byte.
// The environment variable that replaces the relay's URL.
inline constexpr const char* kUrlVariable = "QUILLMERE_RELAY_URL";
inline constexpr std::string_view kPing = R"({"type":"ping"})";

struct RelayConfig {
  using Duration = std::chrono::milliseconds;

  // Base URL: the control connection is url + "/pc", a tunnel url + "/pc/session/" + its name.
  std::string url;
  // Wait before the next attempt, by attempt counter; the last entry repeats.
  std::vector<Duration> backoff;
  Duration ping_every;        // ping interval on the control connection
  Duration answer_within;     // the relay must send some text message this soon after a ping
  Duration seat_taken_pause;  // wait after close code 4409: another computer holds the seat
  Duration connect_timeout;   // dialling plus registration; a tunnel's attach
  Duration send_timeout;      // each send of a tunnel; not used by the control link

  // The built-in settings.
  static RelayConfig production();
  // The application's start-up hook: a set QUILLMERE_RELAY_URL (`value`, when valid UTF-8)
  // replaces `url` whole, unchecked (dialling applies its rules), with an INFO line. Gives
  // whether it did.
  bool override_url(const char* value);

  // The wait after a failed attempt, by the attempt counter (0 after the first failure): its
  // entry of `backoff`, the last entry past the end, kEmptyBackoffWait when the list is empty.
  Duration backoff_for(std::size_t attempt) const;
};

// The state of the relay link, published through a watch.
enum class RelayStatus : std::uint8_t {
  Off = 0,         // no relay key: access through the relay is off
  Connecting = 1,  // the first attempt after Off
  Online = 2,      // registered
  Retrying = 3,    // an attempt or a registered connection ended; waiting or trying again
};

// The error of every relay operation.
struct RelayError {
  enum class Kind { Io, Closed, Timeout, Address };
  Kind kind;
  std::string text;        // Io, Address: the text
  std::uint16_t code = 0;  // Closed: the close code

  static RelayError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static RelayError closed(std::uint16_t code) { return {Kind::Closed, {}, code}; }
  static RelayError timeout() { return {Kind::Timeout, {}}; }
  static RelayError address(std::string text) { return {Kind::Address, std::move(text)}; }

  // "io: ...", "중계가 닫음 (4409)", "시간 초과", "받지 않는 주소: ...".
  std::string display() const;
};

// Session names still to be confirmed to the relay, oldest first, at most kConfirmOutboxNames:
// a push onto a full outbox discards the oldest.
class ConfirmOutbox {
 public:
  void push(std::string name);
  // The oldest name was sent: it leaves. Nothing happens on an empty outbox.
  void sent();
  const std::string* oldest() const { return names_.empty() ? nullptr : &names_.front(); }
  std::size_t size() const { return names_.size(); }

 private:
  std::deque<std::string> names_;
};

// The bytes signed at registration: the label, then the nonce (60 bytes).
std::vector<std::uint8_t> register_payload(const pairing::Bytes32& nonce);
// The DER ECDSA P-256 / SHA-256 signature of the payload with this computer's PKCS#8 key.
Result<std::vector<std::uint8_t>, RelayError> sign_register(std::span<const std::uint8_t> pkcs8_key,
                                                             const pairing::Bytes32& nonce);
// {"cert":...,"confirms":true,"relayKey":...,"sig":...,"type":"register"}, keys in byte order.
std::string register_message(std::span<const std::uint8_t> cert, const pairing::Bytes32& relay_key,
                             std::span<const std::uint8_t> signature);
// {"session":NAME,"type":"confirm"}.
std::string confirm_message(std::string_view session);

// The value of a JSON object's "type" when it is a string, else empty.
std::string kind(const json::Value& value);
// The nonce of a challenge: "type" is "challenge" and "nonce" decodes to exactly 32 bytes.
std::optional<pairing::Bytes32> challenge_nonce(const json::Value& value);

// The limit a relay announces for the screen view of one tunnel.
struct ViewLimit {
  std::optional<std::uint64_t> bytes_per_sec;
  std::optional<std::uint32_t> max_side;
  friend bool operator==(const ViewLimit&, const ViewLimit&) = default;
};
// "view"."bytesPerSec" (a non-negative integer within 64 bits) and "view"."maxSide" (below
// 2^32) of an incoming notice; a value that is missing or not such an integer is none.
ViewLimit view_limit(const json::Value& notice);
// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool valid_session_name(std::string_view name);

// What a text from the relay on the control connection asks for once registered.
struct Incoming {
  std::string session;  // the "session" string, unchecked
  ViewLimit view;
};
// An incoming notice ("type" "incoming" with a string "session"); none for anything else,
// including text that is not JSON.
std::optional<Incoming> incoming_notice(std::string_view text);

}  // namespace quillmere::relay
