/*
 * Checks the pairing primitives against fixed vectors, strictness rules and properties of the
 * random draws. Digests are compared as base64url text, so those tests also rely on b64 being
 * right. The strict decoding test alters one valid 43-character digest in many ways. The tests of
 * the PIN bound call pin_from_draw, which takes the draw as an argument and so needs no
 * randomness; only the tests of random_pin and random_32 depend on real random output.
 */
#include "proto/pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <set>

namespace quillmere::pairing {
namespace {

// Expected values below were computed independently (Python hashlib and base64) with the
// same labels, so they double as vectors for the phone application.

template <std::size_t N>
std::array<std::uint8_t, N> counting_from(std::uint8_t first) {
  // Counts upward from `first`: the runs from 0, 32, 64 and 96 used below do not overlap, so a
  // swapped input shows up.
  std::array<std::uint8_t, N> bytes{};
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// 31 zero bytes, then `last`.
Bytes32 small_number(std::uint8_t last) {
  Bytes32 bytes{};
  bytes.back() = last;
  return bytes;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string kEmptyDigest = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";

TEST(PairingB64, KnownVectors) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // The lengths cover each rest of a division by three. Bytes 0xFB 0xFF split into 62, 63 and 15
  // << 2 = 60, hence "-_8"; 0xFB 0xEF 0xBE is four times 62.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // the two URL-safe characters
      {"\xfb\xef\xbe\xff\xff\xff", "----____"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(b64(bytes_of(bytes)), text) << text;

  EXPECT_EQ(b64(sha256({})), kEmptyDigest);
  EXPECT_EQ(b64(Bytes32{}).size(), 43u);
  EXPECT_EQ(b64(Bytes16{}).size(), 22u);
}

TEST(PairingUnb64, RoundTripsThirtyTwoBytes) {
  Bytes32 all_ones{};
  all_ones.fill(0xff);
  for (const Bytes32& bytes : {Bytes32{}, all_ones, counting_from<32>(0), sha256({})}) {
    const auto decoded = unb64_32(b64(bytes));
    ASSERT_TRUE(decoded) << b64(bytes);
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(PairingUnb64, RejectsEveryNonStrictText) {
  const std::string valid = kEmptyDigest;
  // Replacing a character keeps the length at 43, so these texts pass the length check and must
  // fail at the alphabet lookup. '\xc3' is negative where char is signed, and '\0' lies inside the
  // text without ending it.
  auto with_char = [&](std::size_t pos, char ch) {
    std::string text = valid;
    text[pos] = ch;
    return text;
  };
  // The last entry turns 'U', value 20 or 010100, into 'V', 21 or 010101: the decoded 32 bytes
  // would be the same, and only the check of the leftover bits refuses it.
  const std::string rejected[] = {
      "",
      valid + "=",                 // padded to 44
      valid.substr(0, 42),         // 42 characters
      valid + "A",                 // 44 characters
      valid.substr(0, 41) + "==",  // padding inside the length
      valid.substr(0, 40) + "A",   // 41 = 4k+1: a lone character
      with_char(10, '+'),          // standard alphabet
      with_char(10, '/'),
      with_char(10, '='),
      " " + valid.substr(1),  // a space in place of a character
      " " + valid,            // leading, trailing and inner white space
      valid + " ",
      valid + "\n",
      valid.substr(0, 20) + "\n" + valid.substr(20),
      with_char(5, '\0'),
      with_char(5, '\xc3'),
      valid.substr(0, 42) + "V",  // non-zero unused bits (…uFU -> …uFV)
  };
  for (const auto& text : rejected) EXPECT_FALSE(unb64_32(text)) << '"' << text << '"';
}

TEST(PairingUnb64, LastCharacterMustHaveZeroUnusedBits) {
  // 32 bytes leave two unused bits in the last character, 16 bytes leave four.
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Values divisible by 4, such as 'A' = 0 and 'E' = 4, end in two zero bits; those divisible by
  // 16, 'A', 'Q', 'g' and 'w', end in four.
  const std::string_view canonical_32 = "AEIMQUYcgkosw048";
  const std::string_view canonical_16 = "AQgw";
  for (const char last : alphabet) {
    const std::string text_32 = std::string(42, 'A') + last;
    const std::string text_16 = std::string(21, 'A') + last;
    Bytes16 out{};
    EXPECT_EQ(unb64_32(text_32).has_value(), canonical_32.find(last) != std::string_view::npos)
        << last;
    EXPECT_EQ(unb64_exact(text_16, out), canonical_16.find(last) != std::string_view::npos) << last;
  }
}

TEST(PairingDigests, KnownValuesAndLabels) {
  const std::string abc = "abc";
  EXPECT_EQ(b64(sha256(bytes_of(abc))), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");

  const Bytes32 nonce = counting_from<32>(0);
  EXPECT_EQ(b64(sha256(nonce)), "Yw3NKWbEM2aRElRIu7JbT_QSpJxzLbLIq8G4WBvXEN0");
  EXPECT_EQ(token_hash(nonce), sha256(nonce));
  EXPECT_EQ(b64(commit(nonce)), "N5KWC2H0aTDDDEICgtxj9BiuM__Hc__TcHRDlVabO9w");
  EXPECT_NE(commit(nonce), sha256(nonce));

  EXPECT_EQ(kCommitLabel.size(), 14u);
  EXPECT_EQ(kSasLabel.size(), 11u);
  EXPECT_EQ(kQrLabel.size(), 10u);
}

TEST(PairingSas, KnownValuesAndDigitClamp) {
  const Bytes32 a = counting_from<32>(0);
  const Bytes32 b = counting_from<32>(32);
  const Bytes32 c = counting_from<32>(64);
  struct Case {
    std::uint8_t digits;
    std::string_view expected;
  };
  // These results come from one 32-bit number, so fewer digits are the tail of more: 46653754 ends
  // in 53754 and in 4. Counts 0 and 255 fall back to 1 and 8.
  const Case cases[] = {{0, "4"},        {1, "4"},        {5, "53754"},
                        {8, "46653754"}, {9, "46653754"}, {255, "46653754"}};
  for (const auto& [digits, expected] : cases) {
    EXPECT_EQ(sas_with(a, b, c, digits), expected) << int{digits};
  }
  // The phone's nonce comes before the computer's.
  EXPECT_EQ(sas_with(a, c, b, 5), "99572");
  // A remainder below 10,000 keeps its leading zero.
  EXPECT_EQ(sas_with(a, b, small_number(3), 5), "07547");
}

TEST(PairingQrCode, KnownValuesKeepFourDigits) {
  const Bytes32 a = counting_from<32>(0);
  const Bytes16 b = counting_from<16>(96);
  EXPECT_EQ(qr_code(a, b, counting_from<32>(64)), "6393");
  EXPECT_EQ(qr_code(a, b, small_number(131)), "0056");
  EXPECT_EQ(qr_code(a, b, small_number(132)), "0000");
}

// The largest draw gives 2^32 * 100000 - 100000: high half 99999, low half 4,294,867,296. That is
// above the bound, so it is refused although other draws do give 99999.
TEST(PairingPin, DrawRejectionBound) {
  struct Case {
    std::uint32_t x;
    std::optional<std::string> pin;
  };
  // low32(x * 100000) is always a multiple of 32; 0xC34FFFE0 is the largest accepted low half.
  const Case cases[] = {
      {0, "00000"},
      {32'767, "00000"},       // low half 3,276,700,000
      {32'768, std::nullopt},  // low half 3,276,800,000: the bound is not 4,294,899,999
      {70'556'131, "01642"},   // low half 0xC34FFFE0
      {4'294'957'114, "99999"},
      {0xFFFF'FFFF, std::nullopt},
  };
  for (const auto& [x, pin] : cases) EXPECT_EQ(pin_from_draw(x), pin) << x;
}

TEST(PairingPin, EveryPinHasTheSameNumberOfAcceptedDraws) {
  // The draws whose high half is `pin` form one run of x; exactly 2^15 of them are accepted.
  for (const std::uint64_t pin : {0u, 1u, 12'345u, 50'000u, 99'999u}) {
    // Adding 99,999 rounds the division up to the first x whose high half is `pin`. For PIN 1 that
    // is 42,950, so PIN 0 has the draws 0 to 42,949, and the first 32,768 of them are accepted.
    const std::uint64_t first = ((pin << 32) + 99'999) / 100'000;
    const std::uint64_t end = (((pin + 1) << 32) + 99'999) / 100'000;
    char expected[8];
    std::snprintf(expected, sizeof expected, "%05u", static_cast<unsigned>(pin));
    int accepted = 0;
    // x stays 64 bits wide: for PIN 99999 `end` is 2^32, which a 32-bit counter would never reach.
    for (std::uint64_t x = first; x < end; ++x) {
      const auto drawn = pin_from_draw(static_cast<std::uint32_t>(x));
      if (drawn) {
        EXPECT_EQ(*drawn, expected);
        ++accepted;
      }
    }
    EXPECT_EQ(accepted, 1 << 15) << pin;
  }
}

TEST(PairingPin, RandomPinIsFiveAsciiDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string pin = random_pin();
    ASSERT_EQ(pin.size(), kPinDigits);
    EXPECT_TRUE(std::all_of(pin.begin(), pin.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        << pin;
    seen.insert(pin);
  }
  EXPECT_GT(seen.size(), 150u);  // 200 uniform draws from 100,000 values barely repeat
}

TEST(PairingPin, MatchComparesWholeBytes) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool match;
  };
  // The literals with a zero byte are split after \0, because "\0234" would be read as the octal
  // escape \023 and '4'. They differ only behind that byte, so a comparison that stops at a
  // terminator would call them equal.
  const Case cases[] = {
      {"", "", true},
      {"01234", "01234", true},
      {"01234", "0123", false},
      {"01234", "01234 ", false},
      {"01234", "1234", false},
      {"01234", "01235", false},
      {"11234", "01234", false},
      {"01234", "\xef\xbc\x90\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94",
       false},  // full width
      {std::string_view("0\0"
                        "234",
                        5),
       std::string_view("0\0"
                        "235",
                        5),
       false},
  };
  for (const auto& [a, b, match] : cases) {
    EXPECT_EQ(pins_match(a, b), match) << '"' << a << "\" vs \"" << b << '"';
    EXPECT_EQ(pins_match(b, a), match);
  }
}

TEST(PairingBytes, MatchAndRandom) {
  const Bytes32 first = random_32();
  const Bytes32 second = random_32();
  EXPECT_NE(first, second);
  EXPECT_NE(first, Bytes32{});
  EXPECT_TRUE(bytes_match(first, first));
  EXPECT_FALSE(bytes_match(first, second));
  Bytes32 last_differs = first;
  // Flips one bit in the last byte, so a comparison that ends early would still report a match.
  last_differs.back() ^= 1;
  EXPECT_FALSE(bytes_match(first, last_differs));
  EXPECT_FALSE(bytes_match(first, std::span(first).first(31)));
}

}  // namespace
}  // namespace quillmere::pairing
