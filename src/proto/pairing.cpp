/*
 * Derives the digests, short codes and random values of a pairing and converts bytes to and from
 * base64url text. The derivations go through sha256_of; the two numeric codes then read the first
 * four digest bytes as one number, reduce it by a modulus and pad it with zeros. Random values
 * start at random_bytes, and random_pin keeps drawing until pin_from_draw accepts a draw. Nothing
 * is kept between calls. Bad text gives a false or empty result, while a failing OpenSSL call ends
 * the process.
 */
#include "proto/pairing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>

namespace quillmere::pairing {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecodeTable = make_decode_table();

// A broken crypto library or random source is a broken invariant: stop rather than go on with
// a weak or missing value.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "quillmere: %s\n", what);
  std::abort();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// SHA-256 of the parts joined without separators.
Bytes32 sha256_of(std::initializer_list<std::span<const std::uint8_t>> parts) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) die("SHA-256 unavailable");
  for (const auto part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) die("SHA-256 failed");
  }
  Bytes32 digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    die("SHA-256 failed");
  }
  return digest;
}

// The first four bytes as a big-endian unsigned integer.
std::uint32_t big_endian_u32(std::span<const std::uint8_t> bytes) {
  // Needs at least four bytes. Each byte is widened before the shift, because a promoted int would
  // overflow for a first byte of 0x80 or more.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Fills digits from the right: 56 at width 4 becomes "0056". A value with more digits than the
// width would lose its leading ones, so callers reduce it first.
std::string zero_padded(std::uint32_t value, std::size_t width) {
  std::string text(width, '0');
  for (std::size_t i = width; i > 0 && value != 0; --i) {
    text[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return text;
}

std::uint32_t pow10(std::uint8_t exponent) {
  std::uint32_t result = 1;
  // 10^9 is the largest power of ten that fits 32 bits; sas_with clamps the exponent to 8 before
  // it gets here.
  for (std::uint8_t i = 0; i < exponent; ++i) result *= 10;
  return result;
}

// The number of base64url characters that carry `count` bytes without padding.
constexpr std::size_t encoded_length(std::size_t count) {
  // A rest of 1 byte takes 2 characters and a rest of 2 takes 3: 32 bytes give 10 * 4 + 3 = 43, 16
  // bytes give 5 * 4 + 2 = 22.
  return count / 3 * 4 + (count % 3 == 0 ? 0 : count % 3 + 1);
}

}  // namespace

std::string b64(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(encoded_length(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += kAlphabet[group >> 18];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    text += kAlphabet[bytes[i] >> 2];
    text += kAlphabet[(bytes[i] & 3) << 4];
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
    text += kAlphabet[group >> 10];
    text += kAlphabet[(group >> 4) & 63];
    text += kAlphabet[(group & 15) << 2];
  }
  return text;
}

bool unb64_exact(std::string_view text, std::span<std::uint8_t> out) {
  // The exact length check also rules out padding and a lone character in the last group.
  if (text.size() != encoded_length(out.size())) return false;
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::size_t written = 0;
  for (const char ch : text) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be a negative
    // index. The table has 256 entries, so any byte value is in range.
    const std::int8_t value = kDecodeTable[static_cast<unsigned char>(ch)];
    if (value == kNotInAlphabet) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      // The length check bounds this index: 43 characters carry 258 bits, which give 32 whole
      // bytes and leave two bits.
      out[written++] = static_cast<std::uint8_t>(bits >> bit_count);
      bits &= (1u << bit_count) - 1;
    }
  }
  // The bits left over carry no data; a canonical text has them all zero.
  return bits == 0;
}

std::optional<Bytes32> unb64_32(std::string_view text) {
  Bytes32 bytes{};
  if (!unb64_exact(text, bytes)) return std::nullopt;
  return bytes;
}

Bytes32 sha256(std::span<const std::uint8_t> bytes) { return sha256_of({bytes}); }

Bytes32 token_hash(const Bytes32& token) { return sha256(token); }

Bytes32 commit(const Bytes32& nonce) { return sha256_of({bytes_of(kCommitLabel), nonce}); }

// The digest covers the plain concatenation, so swapping two different inputs changes what is
// hashed; both ends must agree on the order.
std::string sas_with(const Bytes32& a, const Bytes32& b, const Bytes32& c, std::uint8_t digits) {
  const std::uint8_t clamped = std::clamp(digits, kMinSasDigits, kMaxSasDigits);
  const std::uint32_t v = big_endian_u32(sha256_of({bytes_of(kSasLabel), a, b, c}));
  return zero_padded(v % pow10(clamped), clamped);
}

std::string qr_code(const Bytes32& a, const Bytes16& b, const Bytes32& c) {
  const std::uint32_t v = big_endian_u32(sha256_of({bytes_of(kQrLabel), a, b, c}));
  return zero_padded(v % kQrCodeValues, kQrCodeDigits);
}

void random_bytes(std::span<std::uint8_t> out) {
  constexpr std::size_t kMaxDraw = std::numeric_limits<int>::max();
  while (!out.empty()) {
    const std::size_t count = std::min(out.size(), kMaxDraw);
    if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
      die("the secure random source failed");
    }
    out = out.subspan(count);
  }
}

Bytes32 random_32() {
  Bytes32 bytes{};
  random_bytes(bytes);
  return bytes;
}

std::optional<std::string> pin_from_draw(std::uint32_t x) {
  // The high half of the 64-bit product, below 100000, is the PIN, and the low half decides
  // acceptance. For x = 32,768 the low half is 3,276,800,000, one above the bound, so the draw is
  // refused.
  const std::uint64_t m = std::uint64_t{x} * kPinValues;
  if (static_cast<std::uint32_t>(m) > kPinLowBound) return std::nullopt;
  return zero_padded(static_cast<std::uint32_t>(m >> 32), kPinDigits);
}

// About 24% of draws are refused, so the loop has no fixed limit but rarely runs more than a few
// times.
std::string random_pin() {
  for (;;) {
    std::array<std::uint8_t, 4> draw{};
    random_bytes(draw);
    if (auto pin = pin_from_draw(big_endian_u32(draw))) return *std::move(pin);
  }
}

bool pins_match(std::string_view a, std::string_view b) {
  return bytes_match(bytes_of(a), bytes_of(b));
}

// An empty pair counts as equal without a call, since empty spans may hold null pointers.
bool bytes_match(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp ORs the XOR of every byte pair over the whole length, with no early exit.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmere::pairing
