#pragma once
// The small cryptographic operations both ends of a pairing compute identically: base64url,
// SHA-256, the commitment, the confirmation number, the QR confirmation code, the PIN and the
// token hash. Pure functions apart from the draws from the secure random source.
//
// Random draws cannot fail in a way the caller could handle: when OpenSSL's random generator
// (or a digest) fails, the process aborts rather than continue with a weaker value.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::pairing {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes16 = std::array<std::uint8_t, 16>;

// Domain labels hashed in front of the inputs of each derivation; the phone uses the same bytes.
inline constexpr std::string_view kCommitLabel = "qm-pair-commit";
inline constexpr std::string_view kSasLabel = "qm-pair-sas";
inline constexpr std::string_view kQrLabel = "qm-pair-qr";

inline constexpr std::size_t kPinDigits = 5;
inline constexpr std::size_t kQrCodeDigits = 4;
inline constexpr std::uint32_t kQrCodeValues = 10'000;
inline constexpr std::uint8_t kMinSasDigits = 1;
inline constexpr std::uint8_t kMaxSasDigits = 8;
inline constexpr std::uint32_t kPinValues = 100'000;
// A draw x gives the PIN high32(x * 100000) unless low32(x * 100000) exceeds this bound
// (100000 << 15, minus one): every PIN then has exactly 2^15 accepted draws.
inline constexpr std::uint32_t kPinLowBound = (kPinValues << 15) - 1;
static_assert(kPinLowBound == 3'276'799'999);

// base64url (URL-safe alphabet, no padding).
std::string b64(std::span<const std::uint8_t> bytes);
// Strict reading: only the URL-safe alphabet, no padding, zero unused bits in the last
// character, and exactly out.size() decoded bytes. False (and `out` unspecified) otherwise.
bool unb64_exact(std::string_view text, std::span<std::uint8_t> out);
std::optional<Bytes32> unb64_32(std::string_view text);

Bytes32 sha256(std::span<const std::uint8_t> bytes);
Bytes32 token_hash(const Bytes32& token);
// SHA-256 of the commitment label followed by the nonce.
Bytes32 commit(const Bytes32& nonce);

// The confirmation number: SHA-256(label, a, b, c), first four bytes big-endian, modulo
// 10^digits, zero-padded. The digit count is clamped to 1..8.
std::string sas_with(const Bytes32& a, const Bytes32& b, const Bytes32& c, std::uint8_t digits);
// The 4-digit QR confirmation code: SHA-256(label, a, b, c), first four bytes mod 10000.
std::string qr_code(const Bytes32& a, const Bytes16& b, const Bytes32& c);

// Fills `out` from the operating system's secure random source (OpenSSL's per-thread DRBG).
void random_bytes(std::span<std::uint8_t> out);
Bytes32 random_32();
// A uniform 5-digit PIN, 00000 to 99999.
std::string random_pin();
// The PIN one 32-bit draw gives, or none when the draw is rejected (see kPinLowBound).
std::optional<std::string> pin_from_draw(std::uint32_t x);

// Byte-wise equality; the time depends only on the lengths, never on where the texts differ.
bool pins_match(std::string_view a, std::string_view b);
// The same constant-time comparison for secrets and digests held as bytes.
bool bytes_match(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace quillmere::pairing
