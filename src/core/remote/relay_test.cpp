#include "core/remote/relay.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/certificates.hpp"

namespace quillmere::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayConfig, ProductionTalksToTheRelayServiceOverTls) {
  const auto config = RelayConfig::production();
  EXPECT_EQ(config.url, "wss://relay.quillmere.app/quillmere/relay/v1");
}

TEST(RelayConfig, BackoffFollowsTheListAndRepeatsItsLastEntry) {
  const auto config = RelayConfig::production();
  const RelayConfig::Duration expected[] = {2s, 5s, 15s, 30s, 30s, 30s};
  for (std::size_t attempt = 0; attempt < std::size(expected); ++attempt) {
    EXPECT_EQ(config.backoff_for(attempt), expected[attempt]) << "attempt " << attempt;
  }
  EXPECT_EQ(config.backoff_for(SIZE_MAX), 30s);
}

TEST(RelayConfig, AnEmptyBackoffListWaitsThirtySeconds) {
  auto config = RelayConfig::production();
  config.backoff.clear();
  EXPECT_EQ(config.backoff_for(0), 30s);
  EXPECT_EQ(config.backoff_for(7), 30s);
}

TEST(RelayConfig, TheUrlOverrideReplacesTheUrlWholeOnlyWhenSetAndValid) {
  auto config = RelayConfig::production();
  EXPECT_FALSE(config.override_url(nullptr));
  EXPECT_FALSE(config.override_url("wss://x/\xff"));
  EXPECT_EQ(config.url, RelayConfig::production().url);
  EXPECT_TRUE(config.override_url("not even a url"));
  EXPECT_EQ(config.url, "not even a url");
}

TEST(RelayError, DisplayTexts) {
  EXPECT_EQ(RelayError::io("challenge가 아님").display(), "io: challenge가 아님");
  EXPECT_EQ(RelayError::closed(4409).display(), "중계가 닫음 (4409)");
  EXPECT_EQ(RelayError::timeout().display(), "시간 초과");
  EXPECT_EQ(RelayError::address("호스트 없음").display(), "받지 않는 주소: 호스트 없음");
}

TEST(ConfirmOutbox, KeepsTheNewestEightInOrder) {
  ConfirmOutbox box;
  box.sent();  // nothing on an empty outbox
  EXPECT_EQ(box.oldest(), nullptr);
  for (int i = 1; i <= 9; ++i) box.push("s" + std::to_string(i));
  EXPECT_EQ(box.size(), 8u);
  EXPECT_EQ(*box.oldest(), "s2");
  box.sent();
  EXPECT_EQ(*box.oldest(), "s3");
}

// Whether `signature` is a valid ECDSA P-256 / SHA-256 signature of `payload` by `cert`'s key.
bool verifies(const test::Certificate& cert, const std::vector<std::uint8_t>& payload,
              const std::vector<std::uint8_t>& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, cert.key.get()) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), payload.data(), payload.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

TEST(Register, TheSignatureCoversTheLabelThenTheNonce) {
  const auto cert = test::make_certificate("Quillmere PC", nullptr, nullptr, false);
  pairing::Bytes32 nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7);
  const auto payload = register_payload(nonce);
  ASSERT_EQ(payload.size(), 60u);
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 28), "quillmere-relay-register-v01");
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), payload.begin() + 28));

  const auto signature = sign_register(cert.pkcs8_der(), nonce);
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ((*signature)[0], 0x30);  // a DER sequence
  EXPECT_TRUE(verifies(cert, payload, *signature));
  pairing::Bytes32 other = nonce;
  other[0] ^= 1;
  EXPECT_FALSE(verifies(cert, register_payload(other), *signature));
}

TEST(Register, AKeyThatIsNotPkcs8P256IsRefusedWithTheReason) {
  const std::vector<std::uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x00};
  const auto signed_junk = sign_register(junk, pairing::Bytes32{});
  ASSERT_FALSE(signed_junk.ok());
  EXPECT_EQ(signed_junk.error().kind, RelayError::Kind::Io);
  EXPECT_TRUE(signed_junk.error().text.starts_with("인증서 키를 읽을 수 없습니다: ")) << signed_junk.error().text;
}

TEST(Register, MessagesAreCompactWithKeysInByteOrder) {
  const std::vector<std::uint8_t> cert = {1, 2, 3};
  pairing::Bytes32 key{};
  key[31] = 0xff;
  const std::vector<std::uint8_t> sig = {0xfb, 0xff};
  EXPECT_EQ(register_message(cert, key, sig),
            R"({"cert":"AQID","confirms":true,"relayKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAP8","sig":"-_8","type":"register"})");
  EXPECT_EQ(confirm_message("abc-1"), R"({"session":"abc-1","type":"confirm"})");
  EXPECT_EQ(kPing.size(), 15u);
}

std::optional<pairing::Bytes32> nonce_of(std::string_view text) {
  const auto value = json::parse(text);
  return value ? challenge_nonce(*value) : std::nullopt;
}

TEST(Challenge, OnlyAChallengeWithExactlyThirtyTwoNonceBytesIsTaken) {
  const std::string b64_32 = pairing::b64(std::vector<std::uint8_t>(32, 9));
  const std::string b64_31 = pairing::b64(std::vector<std::uint8_t>(31, 9));
  const std::string b64_33 = pairing::b64(std::vector<std::uint8_t>(33, 9));
  EXPECT_TRUE(nonce_of(R"({"type":"challenge","nonce":")" + b64_32 + "\"}"));
  EXPECT_TRUE(nonce_of(R"({"nonce":")" + b64_32 + R"(","type":"challenge","extra":1})"));
  const std::string refused[] = {
      R"({"type":"challenge","nonce":")" + b64_31 + "\"}",
      R"({"type":"challenge","nonce":")" + b64_33 + "\"}",
      R"({"type":"chalenge","nonce":")" + b64_32 + "\"}",
      R"({"type":"challenge"})",
      R"({"type":"challenge","nonce":32})",
      R"({"type":1,"nonce":")" + b64_32 + "\"}",
      R"(["challenge"])",
  };
  for (const auto& text : refused) EXPECT_FALSE(nonce_of(text)) << text;
}

TEST(Incoming, TheViewLimitTakesOnlyUnsignedIntegersInRange) {
  struct Case {
    std::string view;
    ViewLimit expected;
  };
  const Case cases[] = {
      {R"({"bytesPerSec":500,"maxSide":720})", {500, 720}},
      {R"({"bytesPerSec":18446744073709551615,"maxSide":4294967295})", {UINT64_MAX, UINT32_MAX}},
      {R"({"maxSide":4294967296})", {}},
      {R"({"bytesPerSec":18446744073709551616})", {}},
      {R"({"maxSide":-1,"bytesPerSec":-0})", {}},
      {R"({"maxSide":720.5,"bytesPerSec":1e3})", {}},
      {R"({"maxSide":"720"})", {}},
      {R"([500,720])", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    const auto notice = incoming_notice(R"({"type":"incoming","session":"s","view":)" + c.view + "}");
    ASSERT_TRUE(notice) << c.view;
    EXPECT_EQ(notice->view, c.expected) << c.view;
  }
  const auto bare = incoming_notice(R"({"type":"incoming","session":"s"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->view, ViewLimit{});
}

TEST(Incoming, ANoticeNeedsItsTypeAndAStringSession) {
  EXPECT_EQ(incoming_notice(R"({"type":"incoming","session":"a b"})")->session, "a b");  // checked later
  for (const char* text : {R"({"type":"incoming","session":7})", R"({"type":"incoming"})",
                           R"({"type":"ready","session":"s"})", "not json", ""}) {
    EXPECT_FALSE(incoming_notice(text)) << text;
  }
}

TEST(Incoming, SessionNamesAreOneToSixtyFourLettersDigitsDashesAndUnderscores) {
  EXPECT_TRUE(valid_session_name(std::string(64, 'a')));
  EXPECT_TRUE(valid_session_name("Az09-_"));
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("a b"),
                                 std::string("\xc3\xa9"), std::string("a/b")}) {
    EXPECT_FALSE(valid_session_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmere::relay
