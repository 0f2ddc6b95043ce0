#include "core/state/identity.hpp"

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/encoder.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "proto/json.hpp"
#include "proto/record.hpp"

namespace quillmere::identity {
namespace {

namespace fs = std::filesystem;
using state_file::Outcome;

constexpr std::string_view kIdentityFile = "identity.json";
constexpr std::string_view kCertFile = "cert.der";
constexpr std::string_view kKeyFile = "key.protected";
constexpr std::string_view kLegacyKeyFile = "key.der";
constexpr std::string_view kDevicesFile = "devices.json";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kRelayFile = "relay.protected";
constexpr std::string_view kLegacyRelayFile = "relay.json";

// The certificate's one subject-alternative name, and its subject's common name.
constexpr std::string_view kCertName = "Quillmere PC";
// Validity: from long before any installation to RFC 5280's "no expiry" date.
constexpr const char* kCertNotBefore = "19750101000000Z";
constexpr const char* kCertNotAfter = "99991231235959Z";

}  // namespace

// ---- TLS identity ------------------------------------------------------------------------

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_core::identity"); }

Error openssl_error(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return Error::of(Outcome::Other, std::move(text));
}

// A strict PKCS#8 read: the whole input is one PrivateKeyInfo.
Pkey parse_pkcs8(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != der.data() + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  Pkey key(EVP_PKCS82PKEY(info.get()));
  ERR_clear_error();
  return key;
}

Result<Bytes, Error> pkcs8_der(EVP_PKEY* key) {
  EncoderPtr encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1) {
    return Err(openssl_error("private key encoding"));
  }
  Bytes out(data, data + length);
  OPENSSL_clear_free(data, length);
  return out;
}

// A self-signed ECDSA P-256 / SHA-256 certificate whose one subject-alternative name is the
// DNS name "Quillmere PC" (the blank rules out the library's DNS-name helpers).
Result<X509Ptr, Error> self_signed(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return Err(openssl_error("certificate"));
  pairing::Bytes32 random = pairing::random_32();
  random[0] &= 0x7f;  // a positive serial number of 16 bytes
  BIGNUM* serial_bn = BN_bin2bn(random.data(), 16, nullptr);
  ASN1_INTEGER* serial = X509_get_serialNumber(cert.get());
  const bool serial_set = serial_bn != nullptr && BN_to_ASN1_INTEGER(serial_bn, serial) != nullptr;
  BN_free(serial_bn);

  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(kCertName.data());
  bool ok = serial_set && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kCertNotBefore) == 1 &&
            ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kCertNotAfter) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn,
                                       static_cast<int>(kCertName.size()), -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1;

  NamesPtr names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!names || !dns || !text ||
      ASN1_STRING_set(text, kCertName.data(), static_cast<int>(kCertName.size())) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(text);
    return Err(openssl_error("certificate name"));
  }
  GENERAL_NAME_set0_value(dns, GEN_DNS, text);
  if (sk_GENERAL_NAME_push(names.get(), dns) == 0) {
    GENERAL_NAME_free(dns);
    return Err(openssl_error("certificate name"));
  }
  ok = ok && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
       X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return Err(openssl_error("certificate"));
  return cert;
}

Result<Identity, Error> make_identity(std::string pc_id) {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return Err(openssl_error("key generation"));
  auto cert = self_signed(key.get());
  if (!cert) return Err(std::move(cert.error()));
  unsigned char* der = nullptr;
  const int der_length = i2d_X509(cert->get(), &der);
  if (der_length <= 0) return Err(openssl_error("certificate encoding"));
  Identity id{std::move(pc_id), Bytes(der, der + der_length), {}};
  OPENSSL_free(der);
  auto pkcs8 = pkcs8_der(key.get());
  if (!pkcs8) return Err(std::move(pkcs8.error()));
  id.key = std::move(*pkcs8);
  return id;
}

// The compact one-member state objects {"pcId": ...} and {"key": ...}.
struct PcIdFile {
  std::string pc_id;
  static constexpr auto fields() { return std::tuple{record::required("pcId", &PcIdFile::pc_id)}; }
};
struct RelayKeyFile {
  pairing::Bytes32 key{};
  static constexpr auto fields() {
    return std::tuple{record::required<Base64Key>("key", &RelayKeyFile::key)};
  }
};

// A state file's value, read strictly (each known key at most once); none when any rule is
// broken.
template <class T>
std::optional<T> read_state(std::span<const std::uint8_t> bytes) {
  const auto parsed = json::parse(state_file::text_of(bytes));
  T value{};
  if (!parsed || record::read_value(*parsed, value, "", record::Repeats::Refused)) return std::nullopt;
  return value;
}

// Removes what writes of this folder's files left half-done: nothing reads a temporary sibling.
void remove_stale_temps(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto name : {kIdentityFile, kCertFile, kKeyFile, kLegacyKeyFile, kDevicesFile,
                          kSettingsFile, kRelayFile, kLegacyRelayFile}) {
    files.push_back(dir / name);
  }
  state_file::remove_stale_temps(files);
}

bool is_uuid(const std::string& text) {
  try {
    (void)boost::uuids::string_generator()(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}


// The id in "identity.json", or a new one written there. Only a missing or unusable file
// makes a new id; a file that cannot be read fails.
Result<std::string, Error> load_pc_id(const fs::path& dir) {
  const auto path = dir / kIdentityFile;
  const auto bytes = state_file::read(path);
  if (!bytes && bytes.error().outcome != Outcome::NotFound) return Err(bytes.error());
  if (bytes) {
    if (auto id = read_pc_id(*bytes)) return std::move(*id);
  }
  std::string id = new_uuid();
  auto written = state_file::write_atomic(path, record::write(PcIdFile{id}, record::Layout::Compact));
  if (!written) return Err(std::move(written.error()));
  return id;
}

// The private key that goes with `cert`, none when the files show it missing or damaged.
// A keychain that cannot be used, or a file that cannot be read, fails instead.
Result<std::optional<Bytes>, Error> load_key(const fs::path& dir, secret::KeyCache& keys,
                                               const Bytes& cert) {
  const auto key_path = dir / kKeyFile;
  const auto stored = state_file::read(key_path);
  if (stored) {
    auto key = secret::imp::unprotect(keys, *stored);
    if (!key) {
      if (key.error().outcome != Outcome::Damaged) return Err(std::move(key.error()));
      logger()->warn("PC 개인 키를 풀 수 없습니다: {}", key.error().text);
      return std::optional<Bytes>();
    }
    if (valid_pair(cert, *key)) {
      // No copy of the key stays in the clear: a plain key file is sealed now, and a legacy
      // one left beside it goes.
      if (!secret::is_sealed(*stored)) (void)secret::write_sealed(keys, key_path, *key);
      state_file::remove_ignoring_errors(dir / kLegacyKeyFile);
    }
    return std::optional(std::move(*key));
  }
  if (stored.error().outcome != Outcome::NotFound) return Err(stored.error());

  const auto legacy_path = dir / kLegacyKeyFile;
  auto legacy = state_file::read(legacy_path);
  if (!legacy) {
    if (legacy.error().outcome != Outcome::NotFound) return Err(std::move(legacy.error()));
    return std::optional<Bytes>();
  }
  if (!valid_pair(cert, *legacy)) return std::optional<Bytes>();
  // Migration: a failed seal keeps the plain file and uses the key this time.
  if (secret::write_sealed(keys, key_path, *legacy)) state_file::remove_ignoring_errors(legacy_path);
  return std::optional(std::move(*legacy));
}

// Sets an old certificate or key file aside before a new identity replaces it, private to the
// user. Key bytes found in plain form are sealed on the way, so no private key stays in the
// clear. None when there is no such file.
Result<std::optional<fs::path>, Error> set_aside(secret::KeyCache& keys, const fs::path& path,
                                                   bool key_material) {
  if (key_material) {
    auto bytes = state_file::read(path);
    if (!bytes) {
      if (bytes.error().outcome == Outcome::NotFound) return std::optional<fs::path>();
      return Err(std::move(bytes.error()));
    }
    if (!secret::is_sealed(*bytes)) {
      const auto target = state_file::aside_name(path);
      if (auto written = secret::write_sealed(keys, target, *bytes); !written) {
        return Err(std::move(written.error()));
      }
      if (::unlink(path.c_str()) != 0) {
        return Err(Error::from_errno(errno, "remove " + path.string()));
      }
      return std::optional(target);
    }
  }
  return state_file::set_aside(path);
}

// A new TLS identity. The keychain is asked first, so that an unusable one fails before any
// file is touched; old certificate and key files are then set aside, never overwritten. Phones
// are told to pair again only when there was an identity before (a certificate or key file, or
// a device list): a first start makes its identity without a warning.
Result<Identity, Error> new_identity(const fs::path& dir, secret::KeyCache& keys, std::string pc_id) {
  if (auto key = secret::imp::key(keys); !key) return Err(std::move(key.error()));
  bool warned = false;
  const auto warn_once = [&warned] {
    if (std::exchange(warned, true)) return;
    logger()->warn("TLS 인증서가 없거나 손상되어 새로 만듭니다. 이미 짝 맺은 폰은 다시 짝 맺어야 합니다.");
  };
  std::error_code ignored;
  if (fs::exists(dir / kDevicesFile, ignored)) warn_once();
  auto id = make_identity(std::move(pc_id));
  if (!id) return Err(std::move(id.error()));
  for (const auto name : {kCertFile, kKeyFile, kLegacyKeyFile}) {
    const auto path = dir / name;
    auto aside = set_aside(keys, path, name != kCertFile);
    if (!aside) return Err(std::move(aside.error()));
    if (*aside) {
      warn_once();
      logger()->warn("옛 파일을 옮겨 둡니다: {} → {}", path.filename().string(),
                     (*aside)->filename().string());
    }
  }
  if (auto written = secret::write_sealed(keys, dir / kKeyFile, id->key); !written) {
    return Err(std::move(written.error()));
  }
  if (auto written = state_file::write_atomic(dir / kCertFile, id->cert); !written) {
    return Err(std::move(written.error()));
  }
  return id;
}

Result<Identity, Error> load_cert(const fs::path& dir, secret::KeyCache& keys, std::string pc_id) {
  auto cert = state_file::read(dir / kCertFile);
  if (!cert && cert.error().outcome != Outcome::NotFound) return Err(std::move(cert.error()));
  if (cert) {
    auto key = load_key(dir, keys, *cert);
    if (!key) return Err(std::move(key.error()));
    if (*key && valid_pair(*cert, **key)) {
      return Identity{std::move(pc_id), std::move(*cert), std::move(**key)};
    }
  }
  return new_identity(dir, keys, std::move(pc_id));
}

// ---- devices ---------------------------------------------------------------------------

Result<std::vector<PairedDevice>, Error> load_devices(const fs::path& dir) {
  const auto path = dir / kDevicesFile;
  const auto bytes = state_file::read(path);
  if (!bytes && bytes.error().outcome == Outcome::NotFound) return std::vector<PairedDevice>();
  if (bytes) {
    if (auto devices = read_devices(*bytes)) return std::move(*devices);
  }
  logger()->warn("devices.json이 손상되어 devices.json.broken으로 옮깁니다.");
  if (auto moved = state_file::set_aside(path); !moved) return Err(std::move(moved.error()));
  return std::vector<PairedDevice>();
}

// ---- relay key -------------------------------------------------------------------------

RelayKey load_relay_key(const fs::path& dir, secret::KeyCache& keys) {
  const auto path = dir / kRelayFile;
  const auto stored = state_file::read(path);
  if (stored) {
    const auto plain = secret::imp::unprotect(keys, *stored);
    if (!plain) {
      logger()->warn("중계 열쇠를 풀 수 없습니다: {}", plain.error().text);
      return std::nullopt;
    }
    const auto key = read_relay_key(*plain);
    if (key) {
      // No copy of the key stays in the clear: a plain key file is sealed now, and a legacy
      // one left beside it goes.
      if (!secret::is_sealed(*stored)) (void)secret::write_sealed(keys, path, *plain);
      state_file::remove_ignoring_errors(dir / kLegacyRelayFile);
    }
    return key;
  }
  if (stored.error().outcome != Outcome::NotFound) {
    logger()->warn("중계 열쇠를 풀 수 없습니다: {}", stored.error().text);
    return std::nullopt;
  }
  const auto legacy_path = dir / kLegacyRelayFile;
  const auto legacy = state_file::read(legacy_path);
  if (!legacy) return std::nullopt;
  const auto key = read_relay_key(*legacy);
  if (key && secret::write_sealed(keys, path, *legacy)) state_file::remove_ignoring_errors(legacy_path);
  return key;
}

}  // namespace

std::string new_uuid() {
  boost::uuids::uuid id;
  pairing::random_bytes(std::span(id.data, sizeof id.data));
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0f) | 0x40);  // version 4
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return boost::uuids::to_string(id);
}

void Base64Key::write(record::Writer& w, const pairing::Bytes32& key) { w.string(pairing::b64(key)); }

record::Problem Base64Key::read(const json::Value& j, pairing::Bytes32& key, std::string_view field,
                                record::Repeats) {
  const auto* text = j.as_string();
  const auto bytes = text ? pairing::unb64_32(*text) : std::nullopt;
  if (!bytes) return record::wrong_type(field);
  key = *bytes;
  return std::nullopt;
}

std::optional<std::string> read_pc_id(std::span<const std::uint8_t> bytes) {
  auto file = read_state<PcIdFile>(bytes);
  if (!file || !is_uuid(file->pc_id)) return std::nullopt;
  return std::move(file->pc_id);
}

std::optional<std::vector<PairedDevice>> read_devices(std::span<const std::uint8_t> bytes) {
  return read_state<std::vector<PairedDevice>>(bytes);
}

RelayKey read_relay_key(std::span<const std::uint8_t> bytes) {
  const auto file = read_state<RelayKeyFile>(bytes);
  if (!file) return std::nullopt;
  return file->key;
}

bool valid_pair(std::span<const std::uint8_t> cert, std::span<const std::uint8_t> key) {
  if (cert.empty() || cert[0] != 0x30) return false;
  Pkey parsed = parse_pkcs8(key);
  if (!parsed) return false;
  unsigned char* raw = nullptr;
  const std::size_t raw_length = EVP_PKEY_get1_encoded_public_key(parsed.get(), &raw);
  ERR_clear_error();
  if (raw_length == 0) return false;
  const bool inside = std::search(cert.begin(), cert.end(), raw, raw + raw_length) != cert.end();
  OPENSSL_free(raw);
  return inside;
}

pairing::Bytes32 Identity::cert_sha256() const { return pairing::sha256(cert); }

// ---- Store -----------------------------------------------------------------------------

Store::Store(fs::path dir, std::shared_ptr<secret::KeyCache> keys)
    : dir_(std::move(dir)),
      keys_(std::move(keys)),
      relay_watch_(rt::watch::channel<RelayKey>(std::nullopt).first),
      direct_watch_(rt::watch::channel<bool>(false).first),
      view_watch_(rt::watch::channel<bool>(false).first) {}

Result<Store, Error> Store::open(const fs::path& dir, std::shared_ptr<secret::KeyCache> keys) {
  Store store(dir, std::move(keys));
  if (auto made = state_file::create_private_folder(dir); !made) return Err(std::move(made.error()));
  remove_stale_temps(dir);

  auto pc_id = load_pc_id(dir);
  if (!pc_id) return Err(std::move(pc_id.error()));
  auto identity = load_cert(dir, *store.keys_, std::move(*pc_id));
  if (!identity) return Err(std::move(identity.error()));
  store.identity_ = std::move(*identity);

  auto devices = load_devices(dir);
  if (!devices) return Err(std::move(devices.error()));
  store.devices_ = std::move(*devices);

  if (const auto bytes = state_file::read(dir / kSettingsFile)) {
    if (auto read = settings::read(state_file::text_of(*bytes))) store.settings_ = std::move(*read);
  }

  store.relay_key_ = load_relay_key(dir, *store.keys_);
  if (store.settings_.allow_remote && !store.relay_key_) {
    if (auto made = store.new_relay_key(); !made) return Err(std::move(made.error()));
  }
  store.publish();
  return store;
}

bool Store::is_paired(std::string_view device_id) const {
  return std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) { return d.id == device_id; });
}

std::optional<PairedDevice> Store::verify(std::string_view device_id,
                                          const pairing::Bytes32& token) const {
  const auto hash = pairing::token_hash(token);
  for (const auto& d : devices_) {
    if (d.id == device_id && pairing::bytes_match(d.token_hash, hash)) return d;
  }
  return std::nullopt;
}

std::vector<PairedDevice> Store::devices_with(PairedDevice device) const {
  auto list = devices_;
  std::erase_if(list, [&](const auto& d) { return d.id == device.id; });
  list.push_back(std::move(device));
  return list;
}

Status<Error> Store::add_device(PairedDevice device) { return save_devices(devices_with(std::move(device))); }

Result<bool, Error> Store::remove_device(std::string_view device_id) {
  auto list = devices_;
  if (std::erase_if(list, [&](const auto& d) { return d.id == device_id; }) == 0) return false;
  const RelayKey old_key = relay_key_;
  if (old_key) {
    if (auto rotated = new_relay_key(); !rotated) return Err(std::move(rotated.error()));
  }
  if (auto saved = save_devices(std::move(list)); !saved) {
    // The phone stays paired, so its old key goes back too. Should that fail, the new key is
    // the one on disk and stays live.
    if (old_key) (void)save_relay_key(*old_key);
    publish();
    return Err(std::move(saved.error()));
  }
  publish();
  return true;
}

Status<Error> Store::write_devices(const fs::path& dir, const std::vector<PairedDevice>& devices) {
  return state_file::write_atomic(dir / kDevicesFile, record::write(devices, record::Layout::Pretty));
}

Status<Error> Store::save_devices(std::vector<PairedDevice> devices) {
  if (auto written = write_devices(dir_, devices); !written) return written;
  devices_ = std::move(devices);
  return Unit{};
}

Status<Error> Store::save_settings(const settings::Settings& settings) {
  if (!settings.texts_valid()) return Err(Error::of(Outcome::InvalidData, "settings text is not valid UTF-8"));
  if (settings.allow_remote && !relay_key_) {
    if (auto made = new_relay_key(); !made) return made;
  }
  auto written = state_file::write_atomic(dir_ / kSettingsFile, settings::write(settings));
  if (!written) return written;
  settings_ = settings.clone();
  publish();
  return Unit{};
}

Status<Error> Store::new_relay_key() { return save_relay_key(pairing::random_32()); }

Status<Error> Store::save_relay_key(const pairing::Bytes32& key) {
  const std::string file = record::write(RelayKeyFile{key}, record::Layout::Compact);
  auto written = secret::write_sealed(*keys_, dir_ / kRelayFile, state_file::bytes_of(file));
  if (!written) return written;
  relay_key_ = key;
  state_file::remove_ignoring_errors(dir_ / kLegacyRelayFile);
  return Unit{};
}

// ---- SharedStore -----------------------------------------------------------------------

Status<Error> SharedStore::add_device(PairedDevice device) {
  std::lock_guard writing(device_writes_);
  const std::vector<PairedDevice> list = lock()->devices_with(std::move(device));
  // The folder never changes once the store is open; no other writer of the list runs now.
  if (auto written = Store::write_devices(store_.dir(), list); !written) return written;
  lock()->devices_ = list;
  return Unit{};
}

Result<bool, Error> SharedStore::remove_device(std::string_view device_id) {
  // A removal may rotate the relay key on the way, which settings changes also make: it holds
  // the lock throughout, as they do.
  std::lock_guard writing(device_writes_);
  return lock()->remove_device(device_id);
}

void Store::publish() {
  direct_watch_.send(settings_.allow_remote && settings_.allow_direct);
  relay_watch_.send(settings_.allow_remote ? relay_key_ : std::nullopt);
  view_watch_.send(settings_.allow_screen_view);
}

}  // namespace quillmere::identity
