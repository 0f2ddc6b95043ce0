#pragma once
// The computer's lasting state in its settings folder: its id, TLS certificate and key, the
// paired phones, the settings and the relay key, owned by one `Store`.
//
// Files of the settings folder: "identity.json", "cert.der", "key.protected" (the legacy plain
// "key.der" is migrated), "devices.json", "settings.json", "relay.protected" (the legacy plain
// "relay.json" is migrated). A damaged certificate, key or device list is set aside under a free
// ".broken" name before anything replaces it.

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/watch.hpp"
#include "core/state/secret.hpp"
#include "core/state/settings.hpp"
#include "core/state/state_file.hpp"
#include "proto/message_pairing.hpp"
#include "proto/pairing.hpp"
#include "proto/record.hpp"
#include "base/result.hpp"

namespace quillmere::identity {

using secret::Bytes;
using state_file::Error;

// True when the key bytes are a PKCS#8 private key, the certificate is a DER sequence (begins
// with 0x30) and the key's raw public key occurs somewhere inside the certificate bytes. A cheap
// check that the two belong together, not a certificate validation.
bool valid_pair(std::span<const std::uint8_t> cert, std::span<const std::uint8_t> key);

struct Identity {
  std::string pc_id;  // a UUID, exactly as "identity.json" holds it
  Bytes cert;         // self-signed X.509, DER
  Bytes key;          // ECDSA P-256 private key, PKCS#8 DER

  pairing::Bytes32 cert_sha256() const;
};

struct PairedDevice {
  std::string id;
  std::string name;
  pairing::Bytes32 token_hash{};  // SHA-256 of the phone's 32-byte token
  std::uint64_t paired_at = 0;    // Unix seconds
  message::Platform platform = message::Platform::Android;

  static constexpr auto fields();

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// 32 bytes kept as base64 text in a state file.
struct Base64Key {
  static void write(record::Writer& w, const pairing::Bytes32& key);
  static record::Problem read(const json::Value& j, pairing::Bytes32& key, std::string_view field,
                              record::Repeats repeats);
};

// A record of "devices.json".
constexpr auto PairedDevice::fields() {
  using namespace record;
  return std::tuple{required("deviceId", &PairedDevice::id), required("name", &PairedDevice::name),
                    required("platform", &PairedDevice::platform),
                    required<Base64Key>("tokenHash", &PairedDevice::token_hash),
                    required("pairedAt", &PairedDevice::paired_at)};
}

using RelayKey = std::optional<pairing::Bytes32>;

// A new random (version 4) UUID, hyphenated lower case, 36 characters.
std::string new_uuid();

// The readers of the state files' contents: none when any rule is broken.
// "identity.json": {"pcId": "<UUID>"}.
std::optional<std::string> read_pc_id(std::span<const std::uint8_t> bytes);
// "devices.json": an array of device records, each known key at most once.
std::optional<std::vector<PairedDevice>> read_devices(std::span<const std::uint8_t> bytes);
// The plaintext of "relay.protected" (or the legacy "relay.json"): {"key": "<base64>"}.
RelayKey read_relay_key(std::span<const std::uint8_t> bytes);

// The single owner of the computer's lasting state. Its methods assume that the caller holds
// the lock of the `SharedStore` it lives in; every file write happens under that lock. The three
// watches are the only state read without it: the relay key while outside access is allowed,
// whether direct outside connections are on, and whether the screen may be viewed; receivers
// wake only on a change.
class Store {
 public:
  // Opens the settings folder (created private to the user when missing): loads or makes the
  // id and TLS identity, loads the devices, settings and relay key, and publishes the watches.
  // Fails on a folder that cannot be made, an unusable keychain, a read error that is neither
  // "missing" nor provable damage, and any write it needs.
  static Result<Store, Error> open(const std::filesystem::path& dir,
                                     std::shared_ptr<secret::KeyCache> keys);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  const std::filesystem::path& dir() const { return dir_; }
  const Identity& identity() const { return identity_; }
  const RelayKey& relay_key() const { return relay_key_; }

  std::vector<PairedDevice> devices() const { return devices_; }
  settings::Settings settings() const { return settings_.clone(); }
  bool is_paired(std::string_view device_id) const;
  // The first device with this id whose token hash matches the token's.
  std::optional<PairedDevice> verify(std::string_view device_id, const pairing::Bytes32& token) const;

  // Replaces any device with the same id and appends the new one at the end.
  Status<Error> add_device(PairedDevice device);
  // True when a device was removed. With a relay key, the key is first rotated (so that the
  // removed phone cannot use it again, restarts included); a rotation or a device list that
  // cannot be saved fails the removal and leaves the list and the key as they were.
  Result<bool, Error> remove_device(std::string_view device_id);
  // Writes the list and makes it the live one; on failure the live list stays.
  Status<Error> save_devices(std::vector<PairedDevice> devices);
  // The list with `device` in place of any device with the same id, at the end.
  std::vector<PairedDevice> devices_with(PairedDevice device) const;

  // Makes a relay key first when outside access is turned on without one, writes the file,
  // then makes the record live and publishes the watches. A failure leaves the settings as
  // they were; a relay key made and saved on the way stays.
  Status<Error> save_settings(const settings::Settings& settings);

  // Draws a new relay key and saves it sealed; it becomes the live key once saved. Publishes
  // nothing.
  Status<Error> new_relay_key();

  // New receivers that have seen the current value.
  rt::watch::Receiver<RelayKey> remote_watch() const { return relay_watch_.subscribe(); }
  rt::watch::Receiver<bool> direct_watch() const { return direct_watch_.subscribe(); }
  rt::watch::Receiver<bool> view_watch() const { return view_watch_.subscribe(); }

 private:
  Store(std::filesystem::path dir, std::shared_ptr<secret::KeyCache> keys);
  // Saves the key sealed; it becomes the live key once saved.
  Status<Error> save_relay_key(const pairing::Bytes32& key);
  void publish();
  // Writes "devices.json" of `dir` holding the list; touches no state.
  static Status<Error> write_devices(const std::filesystem::path& dir, const std::vector<PairedDevice>& devices);

  friend class SharedStore;
  std::filesystem::path dir_;
  std::shared_ptr<secret::KeyCache> keys_;
  Identity identity_;
  std::vector<PairedDevice> devices_;
  settings::Settings settings_;
  rt::watch::Sender<RelayKey> relay_watch_;
  rt::watch::Sender<bool> direct_watch_;
  rt::watch::Sender<bool> view_watch_;
  RelayKey relay_key_;
};

// The Store behind its one mutex, shared by reference counting. Lock order: before the file
// key cache. Nothing waits while holding the lock, except for a removal's writes.
class SharedStore {
 public:
  explicit SharedStore(Store store) : store_(std::move(store)) {}

  class Guard {
   public:
    Store& operator*() const { return *store_; }
    Store* operator->() const { return store_; }

   private:
    friend class SharedStore;
    Guard(std::mutex& mutex, Store& store) : lock_(mutex), store_(&store) {}
    std::unique_lock<std::mutex> lock_;
    Store* store_;
  };

  Guard lock() { return Guard(mutex_, store_); }

  // The device-list changes of the running service (a pairing, a removal from the desktop), one
  // at a time in the order asked. The list is taken under the lock, written without it, and made
  // live under it once written: a slow disk never holds the lock that sessions and the desktop
  // take. Results as Store::add_device and Store::remove_device give them; they block, so
  // sessions call them on the blocking pool.
  Status<Error> add_device(PairedDevice device);
  Result<bool, Error> remove_device(std::string_view device_id);

 private:
  std::mutex device_writes_;  // taken before mutex_
  std::mutex mutex_;
  Store store_;
};

}  // namespace quillmere::identity
