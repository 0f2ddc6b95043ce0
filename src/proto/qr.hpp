#pragma once
// The QR pairing link "quillmere://pair?v=1&h=...&p=...&c=...&k=...&n=...": where the phone
// connects, which certificate it must see, the secret of the open QR window and the computer's
// name. Written by `PairQr::to_uri`, validated and read by `PairQr::parse`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/pairing.hpp"

namespace quillmere::qr {

inline constexpr std::string_view kPrefix = "quillmere://pair?";
inline constexpr std::string_view kVersion = "1";
inline constexpr std::size_t kMaxHosts = 4;
inline constexpr std::size_t kMaxNameChars = 32;  // Unicode scalar values, not bytes

// An IPv4 address, most significant part first (as asio's address_v4::to_bytes()).
using Ipv4 = std::array<std::uint8_t, 4>;

struct PairQr {
  std::vector<Ipv4> hosts;  // a parsed link has 1 to 4, all private
  std::string name;         // a parsed link has it cleaned (see clean_name)
  pairing::Bytes32 c{};     // SHA-256 of the computer's TLS certificate (DER)
  pairing::Bytes16 k{};     // the secret of the open QR pairing window
  std::uint16_t port = 0;   // non-zero in a parsed link

  // The link text; hosts beyond the fourth are left out, the name is written as given.
  std::string to_uri() const;
  // The record a valid link carries; none for any invalid link.
  static std::optional<PairQr> parse(std::string_view text);

  friend bool operator==(const PairQr&, const PairQr&) = default;
};

// The text without the characters U+0000-U+001F and U+007F-U+009F, cut to 32 characters.
// Bytes that are not well-formed UTF-8 are dropped too.
std::string clean_name(std::string_view text);

// Strict base64url of exactly 16 bytes (22 characters), or none.
std::optional<pairing::Bytes16> unb64_secret(std::string_view text);

// 16 bytes from OpenSSL's per-thread generator, seeded from the operating system.
pairing::Bytes16 random_secret();

}  // namespace quillmere::qr
