#include "core/remote/relay.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "base/log.hpp"
#include "proto/utf8.hpp"

namespace quillmere::relay {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kOpenSslErrorChars = 256;

// The oldest OpenSSL error of this thread, or `fallback`.
std::string openssl_reason(std::string_view fallback) {
  std::string text(fallback);
  if (unsigned long e = ERR_get_error()) {
    char buf[kOpenSslErrorChars];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A PKCS#8 DER key for ECDSA over P-256, with nothing after it.
Result<Key, std::string> read_p256_key(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), PKCS8_PRIV_KEY_INFO_free);
  if (!info) return Err(openssl_reason("not PKCS#8"));
  if (p != der.data() + der.size()) return Err(std::string("bytes after the key"));
  Key key(EVP_PKCS82PKEY(info.get()), EVP_PKEY_free);
  if (!key) return Err(openssl_reason("unreadable key"));
  char group[64] = {};
  std::size_t group_len = 0;
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    ERR_clear_error();
    return Err(std::string("not an ECDSA P-256 key"));
  }
  return key;
}

void append_key(std::string& out, std::string_view key) {
  json::append_string(out, key);
  out += ':';
}

// A "view" member that is a non-negative integer up to `max`.
template <class T>
std::optional<T> view_number(const json::Value* view, std::string_view name, std::uint64_t max) {
  if (!view || !view->is_object()) return std::nullopt;
  const json::Value* v = view->find(name);
  if (!v) return std::nullopt;
  const auto n = v->as_u64();
  if (!n || *n > max) return std::nullopt;
  return static_cast<T>(*n);
}

}  // namespace

RelayConfig RelayConfig::production() {
  return RelayConfig{
      .url = "wss://" + std::string(kRelayHost) + "/quillmere/relay/v1",
      .backoff = {2s, 5s, 15s, 30s},
      .ping_every = 25s,
      .answer_within = 15s,
      .seat_taken_pause = 60s,
      .connect_timeout = 10s,
      .send_timeout = 30s,
  };
}

bool RelayConfig::override_url(const char* value) {
  if (!value || !utf8::valid(value)) return false;
  url = value;
  log::get("quillmere_core::relay")->info("중계 주소를 환경 변수 값으로 바꿉니다: {}", url);
  return true;
}

RelayConfig::Duration RelayConfig::backoff_for(std::size_t attempt) const {
  if (backoff.empty()) return kEmptyBackoffWait;
  return backoff[std::min(attempt, backoff.size() - 1)];
}

std::string RelayError::display() const {
  switch (kind) {
    case Kind::Io: return "io: " + text;
    case Kind::Closed: return "중계가 닫음 (" + std::to_string(code) + ")";
    case Kind::Timeout: return "시간 초과";
    case Kind::Address: return "받지 않는 주소: " + text;
  }
  return text;
}

void ConfirmOutbox::push(std::string name) {
  if (names_.size() >= kConfirmOutboxNames) names_.pop_front();
  names_.push_back(std::move(name));
}

void ConfirmOutbox::sent() {
  if (!names_.empty()) names_.pop_front();
}

std::vector<std::uint8_t> register_payload(const pairing::Bytes32& nonce) {
  std::vector<std::uint8_t> payload(kRegisterLabel.begin(), kRegisterLabel.end());
  payload.insert(payload.end(), nonce.begin(), nonce.end());
  return payload;
}

Result<std::vector<std::uint8_t>, RelayError> sign_register(std::span<const std::uint8_t> pkcs8_key,
                                                             const pairing::Bytes32& nonce) {
  ERR_clear_error();
  auto key = read_p256_key(pkcs8_key);
  if (!key.ok()) return Err(RelayError::io("인증서 키를 읽을 수 없습니다: " + key.error()));
  const auto payload = register_payload(nonce);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &length, payload.data(), payload.size()) == 1;
  std::vector<std::uint8_t> signature(length);
  ok = ok && EVP_DigestSign(ctx.get(), signature.data(), &length, payload.data(), payload.size()) == 1;
  ERR_clear_error();
  if (!ok) return Err(RelayError::io("서명하지 못했습니다"));
  signature.resize(length);
  return signature;
}

std::string register_message(std::span<const std::uint8_t> cert, const pairing::Bytes32& relay_key,
                             std::span<const std::uint8_t> signature) {
  std::string out = "{";
  append_key(out, "cert");
  json::append_string(out, pairing::b64(cert));
  out += ',';
  append_key(out, "confirms");
  out += "true,";
  append_key(out, "relayKey");
  json::append_string(out, pairing::b64(relay_key));
  out += ',';
  append_key(out, "sig");
  json::append_string(out, pairing::b64(signature));
  out += ',';
  append_key(out, "type");
  json::append_string(out, "register");
  out += '}';
  return out;
}

std::string confirm_message(std::string_view session) {
  std::string out = "{";
  append_key(out, "session");
  json::append_string(out, session);
  out += ',';
  append_key(out, "type");
  json::append_string(out, "confirm");
  out += '}';
  return out;
}

std::string kind(const json::Value& value) {
  if (!value.is_object()) return {};
  const json::Value* type = value.find("type");
  const std::string* text = type ? type->as_string() : nullptr;
  return text ? *text : std::string();
}

std::optional<pairing::Bytes32> challenge_nonce(const json::Value& value) {
  if (kind(value) != "challenge") return std::nullopt;
  const json::Value* nonce = value.find("nonce");
  const std::string* text = nonce ? nonce->as_string() : nullptr;
  if (!text) return std::nullopt;
  return pairing::unb64_32(*text);
}

ViewLimit view_limit(const json::Value& notice) {
  const json::Value* view = notice.is_object() ? notice.find("view") : nullptr;
  return ViewLimit{
      view_number<std::uint64_t>(view, "bytesPerSec", std::numeric_limits<std::uint64_t>::max()),
      view_number<std::uint32_t>(view, "maxSide", std::numeric_limits<std::uint32_t>::max()),
  };
}

bool valid_session_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxSessionNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<Incoming> incoming_notice(std::string_view text) {
  const auto value = json::parse(text);
  if (!value || kind(*value) != "incoming") return std::nullopt;
  const json::Value* session = value->find("session");
  const std::string* name = session ? session->as_string() : nullptr;
  if (!name) return std::nullopt;
  return Incoming{*name, view_limit(*value)};
}

}  // namespace quillmere::relay
