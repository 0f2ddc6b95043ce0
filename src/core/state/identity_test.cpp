/*
 * Runs `Store` and `SharedStore` on real files in a temporary folder with a fake keychain, and
 * pins what a start, a save or a failure leaves on disk, in memory, in the watches and in the log.
 * The usual course is to open a store, change or block something in its folder, open again, and
 * compare the file bytes and the live state. The fixture's key cache outlives a store, so a test
 * calls restart() where the file key must come from the keychain again. A directory put in the
 * place of a file makes its read fail, and one in the place of its ".tmp" file makes the write
 * fail. Log lines pile up across steps, so take_logs() has to drain them before the step that is
 * judged.
 */
#include "core/state/identity.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "platform/fakes/fake_keychain.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::identity {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_text;
using test::write_text;

// Sets or clears the file's immutable flag (which only a privileged user may change).
bool set_immutable(const fs::path& p, bool on) {
  // Read-only is enough for the flag calls, and it is needed: an immutable file cannot be opened
  // for writing, so a write descriptor would make it impossible to clear the flag again.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The set call replaces the whole flag word, so the present flags are read first and only the
  // one bit is changed.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Skipped when the read failed, since `flags` would then be built on 0 and would clear the
  // file's other flags.
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Google Test makes a new fixture object for each test, so each test gets its own temporary
// folder. `temp` must stay declared before `dir`: members are initialised in declaration order and
// `dir` takes its path from it.
class FilesTest : public ::testing::Test {
 public:
  // A fatal failure in SetUp keeps the test body from running, so no test works on paths built
  // from an empty `dir`.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  test::TempDir temp{"identity"};
  fs::path dir = temp.path();
};

// ---- Store -------------------------------------------------------------------------------

constexpr std::string_view kNewCertWarning =
    "TLS 인증서가 없거나 손상되어 새로 만듭니다. 이미 짝 맺은 폰은 다시 짝 맺어야 합니다.";

// These helpers copy by length and not up to a zero byte, so binary keys and certificates pass
// through a std::string whole.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes file_bytes(const fs::path& p) { return bytes_of(read_text(p)); }

// All 32 bytes hold the one value, so token(1) and token(3) are two different tokens that a test
// can name by a single number.
pairing::Bytes32 token(std::uint8_t v) {
  pairing::Bytes32 t;
  t.fill(v);
  return t;
}

// The token byte also goes into the name: device("a", 3, 300) is called "폰 3" and holds the hash
// of 32 bytes of 3. Two devices built from different arguments therefore differ under ==, which
// compares every field.
PairedDevice device(std::string id, std::uint8_t token_byte, std::uint64_t paired_at) {
  return PairedDevice{std::move(id), "폰 " + std::to_string(token_byte), pairing::token_hash(token(token_byte)),
                      paired_at, message::Platform::Ios};
}

// Public, so that the damage tables can reach the fixture.
class StoreTest : public FilesTest {
 public:
  // Lies one level below the temporary folder and is not made by the fixture, so the first open()
  // has to create it, and a test can delete it whole or keep files beside it.
  fs::path folder() const { return dir / "Quillmere PC"; }
  fs::path at(std::string_view name) const { return folder() / name; }
  // Hands over the fixture's current `keys`, so all opens between two restart() calls share one
  // key cache.
  Result<Store, Error> open() { return Store::open(folder(), keys); }

  // A new process: the keychain stays, the cached file key goes.
  void restart() { keys = std::make_shared<secret::KeyCache>(keychain); }

  // The log lines since the last call.
  std::vector<std::string> take_logs() { return logs.take(); }

  // Opens a sealed file with the fixture's own key cache, so it also shows that the file was
  // sealed under the key the store uses. A failure is recorded with EXPECT, because ASSERT cannot
  // be used in a function that returns a value; the caller then compares against empty bytes.
  Bytes unsealed(std::string_view name) {
    auto plain = secret::imp::unprotect(*keys, file_bytes(at(name)));
    EXPECT_TRUE(plain.ok());
    return plain.ok() ? *plain : Bytes();
  }

  // Must be declared before `keys`, whose initialiser reads it. Tests keep this pointer to make
  // lookups fail or to plant an item after the cache was built.
  std::shared_ptr<keychain::FakeKeychain> keychain = std::make_shared<keychain::FakeKeychain>();
  std::shared_ptr<secret::KeyCache> keys = std::make_shared<secret::KeyCache>(keychain);
  test::LogCapture logs{log::get("quillmere_core::identity"), 32};
};

// A substring match, so the expected text may be just a part of the logged line.
bool contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

// Covers both halves of a start: what an empty folder is filled with, and that a later start reads
// the same identity back instead of making another.
TEST_F(StoreTest, FreshFolderGetsANewIdentityAndKeepsItAcrossRestarts) {
  auto first = open();
  ASSERT_TRUE(first.ok()) << first.error().text;
  const Identity id = first->identity();
  EXPECT_EQ(mode_of(folder()), 0700u);

  const std::string id_file = read_text(at("identity.json"));
  // The exact bytes matter here: one key, no spaces and no line end.
  EXPECT_EQ(id_file, "{\"pcId\":\"" + id.pc_id + "\"}");
  ASSERT_EQ(id.pc_id.size(), 36u);
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it. That digit holds the UUID's version.
  EXPECT_EQ(id.pc_id[14], '4') << "a version 4 UUID";
  // Compares the id with a lower-cased copy of itself, which is equal only when the id has no
  // capital letter.
  EXPECT_EQ(id.pc_id, [&] { auto l = id.pc_id; for (auto& c : l) c = static_cast<char>(std::tolower(c)); return l; }());

  EXPECT_TRUE(secret::is_sealed(file_bytes(at("key.protected"))));
  EXPECT_EQ(mode_of(at("key.protected")), 0600u);
  EXPECT_EQ(unsealed("key.protected"), id.key);
  EXPECT_EQ(file_bytes(at("cert.der")), id.cert);
  EXPECT_TRUE(valid_pair(id.cert, id.key));
  EXPECT_EQ(id.cert_sha256(), pairing::sha256(id.cert));

  EXPECT_TRUE(first->devices().empty());
  EXPECT_EQ(first->settings(), settings::Settings{});
  EXPECT_FALSE(first->relay_key());
  // Defaults stay in memory; opening alone writes neither settings nor a relay key, as outside
  // access is off.
  EXPECT_FALSE(fs::exists(at("settings.json")));
  EXPECT_FALSE(fs::exists(at("relay.protected")));
  EXPECT_FALSE(*first->remote_watch().borrow());
  EXPECT_FALSE(*first->direct_watch().borrow());
  const auto logged = take_logs();
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(logged.empty()) << "a first start has no paired phone to warn of: " << logged.front();

  // With a fresh key cache, the second open has to fetch the file key from the keychain before it
  // can open "key.protected", as a real restart would.
  restart();
  auto second = open();
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(second->identity().pc_id, id.pc_id);
  EXPECT_EQ(second->identity().cert, id.cert);
  EXPECT_EQ(second->identity().key, id.key);
  EXPECT_TRUE(take_logs().empty());
}

// The warning that phones must pair again is for an identity that was there: a certificate or
// key file, or a device list (the damaged pairs are the next test's). A folder from an earlier
// start that never made a certificate has nothing to warn of.
TEST_F(StoreTest, ANewCertificateWarnsOnlyWhereAnIdentityWasBefore) {
  // `leave` puts files into an otherwise empty folder and `warned` tells whether the next open
  // must log the warning. An empty device list "[]" already counts, since it is the file's
  // presence that shows an earlier identity.
  const struct {
    std::string_view what;
    std::function<void(StoreTest&)> leave;
    bool warned;
  } cases[] = {
      {"nothing stored", [](StoreTest&) {}, false},
      {"an id and settings only",
       [](StoreTest& t) {
         write_text(t.at("identity.json"), R"({"pcId":"0b5e6c1a-8a55-4b1a-9c57-7f1c3c2d0e11"})");
         write_text(t.at("settings.json"), "{}");
       },
       false},
      {"a device list without certificate or key", [](StoreTest& t) { write_text(t.at("devices.json"), "[]"); },
       true},
      {"a certificate without its key", [](StoreTest& t) { write_text(t.at("cert.der"), "PEM?"); }, true},
  };
  // The folder is emptied for each case, because the open of the case before has filled it with a
  // full identity. The log is drained after `leave`, so only the open's own lines are judged.
  for (const auto& c : cases) {
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.leave(*this);
    take_logs();
    ASSERT_TRUE(open().ok()) << c.what;
    EXPECT_EQ(contains(take_logs(), kNewCertWarning), c.warned) << c.what;
  }
}

// Reads the certificate back with OpenSSL's own parser, so the checks rest on the stored DER bytes
// and not on the code that made them.
TEST_F(StoreTest, CertificateIsSelfSignedP256WithTheProductName) {
  auto store = open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  const Bytes& der = store->identity().cert;
  // The d2i functions move the pointer they are given past what they parsed, so they get this copy
  // and not the vector's own pointer.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  // Borrowed from the certificate: it must not be freed on its own and is gone once X509_free has
  // run.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  char group[32] = {};
  EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  // The call gives 1 for a good signature, 0 for a bad one and a negative value on an error, so
  // the comparison with 1 refuses both other results.
  EXPECT_EQ(X509_verify(cert, pub), 1) << "signed by its own key";
  EXPECT_GT(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), 4102444800), 0) << "valid past 2100";
  EXPECT_LT(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), 946684800), 0) << "valid since before 2000";

  // This one is a newly allocated copy, unlike the public key above, and needs its own free.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  const auto* text = name->d.dNSName;
  // The string is built from pointer and length, because an ASN.1 string carries its length and
  // need not end in a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)), ASN1_STRING_length(text)),
            "Quillmere PC");
  GENERAL_NAMES_free(names);
  X509_free(cert);

  // The key is PKCS#8 (PrivateKeyInfo), not SEC1.
  const Bytes& key = store->identity().key;
  p = key.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key.size()));
  ASSERT_NE(info, nullptr);
  // The parser has moved `p` to the end of what it read; being equal to the end of the key shows
  // that no byte follows the structure.
  EXPECT_EQ(p, key.data() + key.size());
  PKCS8_PRIV_KEY_INFO_free(info);
}

// An id is kept as the exact text in the file, whether it is upper case, in braces or without
// hyphens. Replaced are a text that is not a UUID, one with 11 digits in the last group where 12
// belong, a repeated "pcId", a missing "pcId" and a file that is not JSON.
TEST_F(StoreTest, ComputerIdIsKeptWhenValidAndReplacedSilentlyOtherwise) {
  const struct {
    std::string_view file;
    std::optional<std::string_view> kept;
  } cases[] = {
      {R"({"pcId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {R"({"pcId":"{0f8fad5b-d9cb-469f-a165-70867728950e}","other":1})",
       "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
      {R"({"pcId":"0f8fad5bd9cb469fa16570867728950e"})", "0f8fad5bd9cb469fa16570867728950e"},
      {R"({"pcId":"my computer"})", std::nullopt},
      {R"({"pcId":"0f8fad5b-d9cb-469f-a165-70867728950"})", std::nullopt},
      {R"({"pcId":"0f8fad5b-d9cb-469f-a165-70867728950e","pcId":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
       std::nullopt},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})", std::nullopt},
      {"not json", std::nullopt},
  };
  auto first = open();  // the identity files exist from here on
  ASSERT_TRUE(first.ok());
  take_logs();
  for (const auto& c : cases) {
    write_text(at("identity.json"), c.file);
    auto store = open();
    ASSERT_TRUE(store.ok()) << c.file;
    if (c.kept) {
      EXPECT_EQ(store->identity().pc_id, *c.kept) << c.file;
      // Compared with the raw text of the case, so even the unknown key "other" has to be still
      // there after the open.
      EXPECT_EQ(read_text(at("identity.json")), c.file) << "a valid file is not rewritten";
    } else {
      // No old id is expected back here, just a well-formed new one that has also been written to
      // the file.
      EXPECT_EQ(store->identity().pc_id.size(), 36u) << c.file;
      EXPECT_EQ(read_text(at("identity.json")), "{\"pcId\":\"" + store->identity().pc_id + "\"}");
    }
    EXPECT_EQ(store->identity().cert, first->identity().cert) << "the certificate does not depend on the id";
  }
  EXPECT_TRUE(take_logs().empty());
}

// Puts the folder into the legacy state by hand: the certificate stays, the sealed key is deleted
// and the same key is written as plain "key.der". The pair still matches, so the open must keep
// the identity and only change how the key is stored.
TEST_F(StoreTest, LegacyPlainKeyIsSealedAndRemoved) {
  Identity id;
  {
    auto store = open();
    ASSERT_TRUE(store.ok());
    id = store->identity();
  }
  fs::remove(at("key.protected"));
  write_text(at("key.der"), as_text(id.key));
  take_logs();

  restart();
  auto store = open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  EXPECT_EQ(store->identity().key, id.key);
  EXPECT_EQ(store->identity().cert, id.cert);
  // The plain file may go only because the sealed one exists; the next two checks show that it
  // holds the same key.
  EXPECT_FALSE(fs::exists(at("key.der")));
  EXPECT_TRUE(secret::is_sealed(file_bytes(at("key.protected"))));
  EXPECT_EQ(unsealed("key.protected"), id.key);
  EXPECT_TRUE(take_logs().empty());
}

// A plain key can be read without the keychain, so a locked one does not stop the start; just the
// sealing has to wait. "key.der" must then stay, as it is the only copy of the key on disk.
TEST_F(StoreTest, LegacyKeyStaysWhenItCannotBeSealedYet) {
  Identity id;
  {
    auto store = open();
    ASSERT_TRUE(store.ok());
    id = store->identity();
  }
  fs::remove(at("key.protected"));
  write_text(at("key.der"), as_text(id.key));
  keychain->fail_lookups(keychain::Error{keychain::Failure::Locked, "locked"});
  // Drops the cached file key; with it still in memory the sealing could succeed and the locked
  // keychain would not be noticed.
  restart();
  auto store = open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  EXPECT_EQ(store->identity().key, id.key);
  EXPECT_TRUE(fs::exists(at("key.der")));
  EXPECT_FALSE(fs::exists(at("key.protected")));
}

// Here the file with the sealed name holds the plain key bytes. The open takes the key from it,
// seals it in place and removes "key.der", although that file's contents are no key at all.
TEST_F(StoreTest, PlainProtectedKeyIsUsedAndSealed) {
  Identity id;
  {
    auto store = open();
    ASSERT_TRUE(store.ok());
    id = store->identity();
  }
  write_text(at("key.protected"), as_text(id.key));
  write_text(at("key.der"), "left over");
  take_logs();
  auto store = open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  EXPECT_EQ(store->identity().key, id.key);
  EXPECT_EQ(store->identity().cert, id.cert);
  EXPECT_TRUE(secret::is_sealed(file_bytes(at("key.protected"))));
  EXPECT_EQ(unsealed("key.protected"), id.key);
  EXPECT_FALSE(fs::exists(at("key.der"))) << "no plain copy stays beside the sealed key";
  EXPECT_TRUE(take_logs().empty());
}

// Each case damages the pair in its own way; a new identity follows and every old file is
// kept under ".broken" with its bytes.
TEST_F(StoreTest, DamagedPairGivesANewIdentityAndKeepsTheOldFiles) {
  // `damage` changes the files of a finished identity and gets the old identity for cases that
  // need its key. `unseal_warning` is true just for the cases where a file is recognised as sealed
  // but cannot be opened; the others fail for another reason and must not log that line.
  const struct {
    std::string_view what;
    std::function<void(StoreTest&, const Identity&)> damage;
    bool unseal_warning;
  } cases[] = {
      {"certificate missing", [](StoreTest& t, const Identity&) { fs::remove(t.at("cert.der")); }, false},
      {"both key files missing", [](StoreTest& t, const Identity&) { fs::remove(t.at("key.protected")); }, false},
      {"key of another pair",
       [](StoreTest& t, const Identity&) {
         // Takes a real key from a second store, so the key is valid by itself and only the
         // comparison with the certificate can refuse it.
         fs::remove(t.at("key.protected"));
         const fs::path other = t.dir / "other";
         auto made = Store::open(other, t.keys);
         ASSERT_TRUE(made.ok());
         write_text(t.at("key.der"), as_text(made->identity().key));
       },
       false},
      {"sealed under another file key",
       [](StoreTest& t, const Identity& id) {
         // Sealed in the right form, but under a key that is not the keychain's, so the file is
         // recognised as sealed and then fails to open.
         secret::Key other;
         other.fill(0x42);
         write_text(t.at("key.protected"), as_text(*secret::seal(other, id.key)));
       },
       true},
      {"sealed file cut short",
       [](StoreTest& t, const Identity&) {
         const auto b = file_bytes(t.at("key.protected"));
         write_text(t.at("key.protected"), as_text(Bytes(b.begin(), b.begin() + 20)));
       },
       true},
      {"empty key file", [](StoreTest& t, const Identity&) { write_text(t.at("key.protected"), ""); }, false},
      {"certificate not DER", [](StoreTest& t, const Identity&) { write_text(t.at("cert.der"), "PEM?"); }, false},
  };
  for (const auto& c : cases) {
    // Also clears the ".broken" files of the case before; otherwise the names below would be taken
    // and the new ones would get a number.
    fs::remove_all(folder());
    Identity old;
    {
      auto first = open();
      ASSERT_TRUE(first.ok()) << c.what;
      old = first->identity();
    }
    c.damage(*this, old);
    // Records what the damage left behind, not what the first open had made. A file that the case
    // deleted is absent from the map, so no ".broken" copy is expected of it.
    std::map<std::string, Bytes> before;
    for (const auto* name : {"cert.der", "key.protected", "key.der"}) {
      if (fs::exists(at(name))) before[name] = file_bytes(at(name));
    }
    take_logs();

    auto store = open();
    ASSERT_TRUE(store.ok()) << c.what << ": " << store.error().text;
    EXPECT_NE(store->identity().cert, old.cert) << c.what;
    // The computer's id lives in its own file and survives a new certificate and key.
    EXPECT_EQ(store->identity().pc_id, old.pc_id) << c.what;
    EXPECT_TRUE(valid_pair(store->identity().cert, store->identity().key)) << c.what;
    EXPECT_EQ(file_bytes(at("cert.der")), store->identity().cert) << c.what;
    EXPECT_EQ(unsealed("key.protected"), store->identity().key) << c.what;
    EXPECT_FALSE(fs::exists(at("key.der"))) << c.what;
    for (const auto& [name, bytes] : before) {
      const auto kept = file_bytes(at(name + ".broken"));
      // The certificate is public and a sealed key is already protected, so both are compared byte
      // for byte. For "key of another pair" the map holds "cert.der" and the plain "key.der": the
      // first takes this branch, the second the other one.
      if (name == "cert.der" || secret::is_sealed(bytes)) {
        EXPECT_EQ(kept, bytes) << c.what << ": " << name << " kept";
      } else {
        // A plain private key is kept sealed, never in the clear.
        EXPECT_TRUE(secret::is_sealed(kept)) << c.what << ": " << name;
        EXPECT_EQ(unsealed(name + ".broken"), bytes) << c.what << ": " << name << " kept";
      }
    }
    const auto logged = take_logs();
    EXPECT_TRUE(contains(logged, kNewCertWarning)) << c.what;
    EXPECT_EQ(contains(logged, "PC 개인 키를 풀 수 없습니다: sealed secret is damaged or uses another key"),
              c.unseal_warning)
        << c.what;
  }
}

// A recovery that fails halfway (here: the new certificate cannot be written) and runs again
// sets the files of the failed attempt aside beside the originals, never over them.
TEST_F(StoreTest, RepeatedRecoveryKeepsTheOriginalFiles) {
  ASSERT_TRUE(open().ok());
  write_text(at("cert.der"), "PEM?");
  const auto original_key = file_bytes(at("key.protected"));
  // The store writes through "cert.tmp", and a directory there blocks it. The first recovery has
  // by then set the old pair aside and saved a new key, but it stops at the certificate.
  fs::create_directory(at("cert.tmp"));
  restart();
  ASSERT_FALSE(open().ok());
  // The damaged certificate was already moved away when the attempt failed, so the next start
  // finds a key without a certificate and recovers again.
  EXPECT_FALSE(fs::exists(at("cert.der")));

  fs::remove(at("cert.tmp"));
  restart();
  auto store = open();
  ASSERT_TRUE(store.ok()) << store.error().text;
  EXPECT_EQ(file_bytes(at("key.protected.broken")), original_key);
  EXPECT_EQ(read_text(at("cert.der.broken")), "PEM?");
  // The key saved by the failed attempt. The plain ".broken" name already holds the original, so
  // this one goes to the next free name, ".broken.2".
  EXPECT_TRUE(fs::exists(at("key.protected.broken.2")));
  EXPECT_EQ(unsealed("key.protected"), store->identity().key);
}

// The opposite of the damage cases: a fault that may pass, or that proves nothing about the files,
// must fail the open. A new identity made here would cut off all paired phones while the old one
// is still good.
TEST_F(StoreTest, UnusableKeychainOrUnreadableFileNeverReplacesTheIdentity) {
  const struct {
    std::string_view what;
    std::function<void(StoreTest&)> cause;
    bool store_unavailable;
  } cases[] = {
      {"keychain locked",
       [](StoreTest& t) { t.keychain->fail_lookups(keychain::Error{keychain::Failure::Locked, "locked"}); }, true},
      {"keychain unavailable",
       [](StoreTest& t) { t.keychain->fail_lookups(keychain::Error{keychain::Failure::Unavailable, "no bus"}); },
       true},
      {"keychain item of the wrong length",
       [](StoreTest& t) { t.keychain->put(secret::kKeychainService, secret::kKeychainAccount, Bytes(16, 1)); },
       false},
      {"certificate unreadable",
       [](StoreTest& t) {
         // The directory now in the file's place exists but cannot be read as a file, which counts
         // neither as missing nor as damaged. The real file is moved outside folder().
         fs::rename(t.at("cert.der"), t.dir / "cert.saved");
         fs::create_directory(t.at("cert.der"));
       },
       false},
      {"key file unreadable",
       [](StoreTest& t) {
         fs::rename(t.at("key.protected"), t.dir / "key.saved");
         fs::create_directory(t.at("key.protected"));
       },
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    fs::remove(dir / "cert.saved");
    fs::remove(dir / "key.saved");
    // A set lookup failure or a planted item lives in the fake keychain, so each case needs a new
    // one. The restart() after it builds the key cache on that new keychain.
    keychain = std::make_shared<keychain::FakeKeychain>();
    restart();
    ASSERT_TRUE(open().ok()) << c.what;
    const auto cert = file_bytes(at("cert.der"));
    const auto key = file_bytes(at("key.protected"));
    // Without this the cached file key would open "key.protected" and the keychain's fault would
    // go unseen.
    restart();
    c.cause(*this);
    take_logs();

    const auto store = open();
    ASSERT_FALSE(store.ok()) << c.what;
    // The outcome tells a keychain that cannot be reached from one that answers with a wrong item:
    // the 16-byte item fails the open too, but with another outcome.
    EXPECT_EQ((store.error().outcome == state_file::Outcome::KeychainUnavailable), c.store_unavailable) << c.what << ": " << store.error().text;
    // In the two unreadable cases a directory stands at one of these paths, so its bytes are
    // compared only where a regular file is left.
    if (fs::is_regular_file(at("cert.der"))) {
      EXPECT_EQ(file_bytes(at("cert.der")), cert) << c.what;
    }
    if (fs::is_regular_file(at("key.protected"))) {
      EXPECT_EQ(file_bytes(at("key.protected")), key) << c.what;
    }
    EXPECT_FALSE(fs::exists(at("cert.der.broken"))) << c.what;
    EXPECT_FALSE(fs::exists(at("key.protected.broken"))) << c.what;
    EXPECT_FALSE(contains(take_logs(), kNewCertWarning)) << c.what;
  }
}

// With the sealed key gone a new identity is due, but its key could not be sealed. The keychain
// must therefore be tried before the certificate is set aside, or each start with a locked
// keychain would move more files away.
TEST_F(StoreTest, NewIdentityNeedsAUsableKeychainBeforeTouchingFiles) {
  ASSERT_TRUE(open().ok());
  fs::remove(at("key.protected"));
  const auto cert = file_bytes(at("cert.der"));
  restart();
  keychain->fail_lookups(keychain::Error{keychain::Failure::Locked, "locked"});
  take_logs();
  const auto store = open();
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE((store.error().outcome == state_file::Outcome::KeychainUnavailable));
  EXPECT_EQ(file_bytes(at("cert.der")), cert);
  EXPECT_FALSE(fs::exists(at("cert.der.broken")));
  EXPECT_FALSE(contains(take_logs(), kNewCertWarning));
}

// The directory made here blocks the id file and also creates the folder. The missing "cert.der"
// shows that the open stops at the id, before it makes a certificate.
TEST_F(StoreTest, UnreadableIdentityFileFailsTheOpen) {
  fs::create_directories(at("identity.json"));
  const auto store = open();
  ASSERT_FALSE(store.ok());
  EXPECT_FALSE(fs::exists(at("cert.der")));
}

// Builds the smallest inputs that meet or break one rule each, without a real certificate: any
// bytes that begin with 0x30 and contain the public key pass.
TEST(ValidPair, IsAByteSearchForThePublicKey) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(key);
  unsigned char* pub = nullptr;
  const std::size_t pub_length = EVP_PKEY_get1_encoded_public_key(key.get(), &pub);
  // The uncompressed point of P-256: one leading byte, then two coordinates of 32 bytes each.
  ASSERT_EQ(pub_length, 65u);
  const Bytes point(pub, pub + pub_length);
  OPENSSL_free(pub);
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself and the caller frees it.
  const int der_length = i2d_PrivateKey(key.get(), &der);  // SEC1, not PKCS#8
  const Bytes sec1(der, der + der_length);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  // Must be null again before the next call. Otherwise OpenSSL would write into the buffer that
  // was just freed instead of allocating a new one.
  der = nullptr;
  const int p8_length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  const Bytes pkcs8(der, der + p8_length);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);

  Bytes holder = {0x30, 0x82, 0x01};  // anything that begins like a DER sequence
  holder.insert(holder.end(), point.begin(), point.end());
  holder.push_back(0x00);
  Bytes not_sequence = holder;
  // Differs from `holder` in the first byte alone, so the public key is still inside and only the
  // check of the 0x30 can refuse it.
  not_sequence[0] = 0x31;
  Bytes without_key = {0x30, 0x01, 0x02};
  Bytes trailing = pkcs8;
  // One extra byte after a complete key: the key bytes must be used up to the end, not merely
  // start with a valid structure.
  trailing.push_back(0);

  EXPECT_TRUE(valid_pair(holder, pkcs8));
  EXPECT_FALSE(valid_pair(not_sequence, pkcs8));
  EXPECT_FALSE(valid_pair({}, pkcs8));
  EXPECT_FALSE(valid_pair(without_key, pkcs8));
  EXPECT_FALSE(valid_pair(holder, sec1));
  EXPECT_FALSE(valid_pair(holder, trailing));
  EXPECT_FALSE(valid_pair(holder, {}));
}

// Follows the list through a second pairing of one phone: [a1], then [a1, b2], then [b2, a3]. The
// old "a" is dropped and the new one is appended, so "b" moves to the front and the token of the
// first pairing stops working.
TEST_F(StoreTest, DevicesAreAddedReplacedVerifiedAndKept) {
  auto store = open();
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->add_device(device("a", 1, 100)).ok());
  ASSERT_TRUE(store->add_device(device("b", 2, 200)).ok());
  ASSERT_TRUE(store->add_device(device("a", 3, 300)).ok());  // paired again: one entry, at the end

  const auto list = store->devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[1], device("a", 3, 300));
  EXPECT_TRUE(store->is_paired("a"));
  EXPECT_FALSE(store->is_paired("c"));
  EXPECT_EQ(store->verify("a", token(3)), device("a", 3, 300));
  EXPECT_FALSE(store->verify("a", token(1))) << "the old token no longer works";
  // The token belongs to "b", which is in the list; it must still fail for "a", as the id and the
  // token have to match in the same record.
  EXPECT_FALSE(store->verify("a", token(2))) << "another phone's token";
  EXPECT_FALSE(store->verify("c", token(3)));

  const std::string b_hash = pairing::b64(pairing::token_hash(token(2)));
  const std::string a_hash = pairing::b64(pairing::token_hash(token(3)));
  // Pins the file's exact form: list order, key order, two-space indents and no line end after the
  // closing bracket.
  EXPECT_EQ(read_text(at("devices.json")),
            "[\n"
            "  {\n"
            "    \"deviceId\": \"b\",\n"
            "    \"name\": \"폰 2\",\n"
            "    \"platform\": \"ios\",\n"
            "    \"tokenHash\": \"" + b_hash + "\",\n"
            "    \"pairedAt\": 200\n"
            "  },\n"
            "  {\n"
            "    \"deviceId\": \"a\",\n"
            "    \"name\": \"폰 3\",\n"
            "    \"platform\": \"ios\",\n"
            "    \"tokenHash\": \"" + a_hash + "\",\n"
            "    \"pairedAt\": 300\n"
            "  }\n"
            "]");

  auto reopened = open();
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->devices(), list);

  ASSERT_TRUE(reopened->save_devices({}).ok());
  // Saving an empty list leaves a file with an empty array; it does not delete the file.
  EXPECT_EQ(read_text(at("devices.json")), "[]");
}

// No "devices.json" exists before the call, so a needless write of the unchanged list would show
// up as a new file.
TEST_F(StoreTest, RemovingAnUnknownDeviceWritesNothing) {
  auto store = open();
  ASSERT_TRUE(store.ok());
  const auto removed = store->remove_device("nobody");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(at("devices.json")));
}

TEST_F(StoreTest, FailedDeviceWriteKeepsTheLiveList) {
  auto store = open();
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->add_device(device("a", 1, 1)).ok());
  // Blocks the temporary file of the device list, so that the add and the removal both fail at
  // their write. The list in memory must still be the one on disk.
  fs::create_directory(at("devices.tmp"));
  EXPECT_FALSE(store->add_device(device("b", 2, 2)).ok());
  const auto removed = store->remove_device("a");
  EXPECT_FALSE(removed.ok());
  EXPECT_EQ(store->devices(), std::vector{device("a", 1, 1)});
}

// A removal changes two files, the relay key and then the device list. Here only the second is
// blocked, so the key in memory, in the watch and on disk must all be the one from before the
// removal.
TEST_F(StoreTest, FailedRemovalKeepsTheRelayKey) {
  auto store = open();
  ASSERT_TRUE(store.ok());
  settings::Settings s;
  s.allow_remote = true;
  ASSERT_TRUE(store->save_settings(s).ok());
  ASSERT_TRUE(store->add_device(device("a", 1, 1)).ok());
  const auto key = *store->relay_key();
  auto relay = store->remote_watch();
  fs::create_directory(at("devices.tmp"));

  EXPECT_FALSE(store->remove_device("a").ok());
  EXPECT_EQ(store->devices(), std::vector{device("a", 1, 1)});
  EXPECT_EQ(store->relay_key(), key);
  EXPECT_FALSE(relay.has_changed());
  // Reading the key through a new cache and a new store shows what the disk holds, not what the
  // first store remembers.
  restart();
  fs::remove(at("devices.tmp"));
  auto reopened = open();
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->relay_key(), key) << "the key on disk is the old one";
}

TEST_F(StoreTest, DamagedDeviceFileIsMovedAside) {
  const std::string hash = pairing::b64(pairing::token_hash(token(1)));
  // Builds one device record as JSON. `without` leaves out the field whose text contains it, and
  // `extra` is appended as written. The length is 1 while only "{" is there, so a comma goes
  // before each kept field except the first.
  const auto record = [&](std::string_view extra, std::string_view without = "") {
    std::string fields[] = {R"("deviceId":"a")", R"("name":"n")", R"("platform":"android")",
                            "\"tokenHash\":\"" + hash + "\"", R"("pairedAt":5)"};
    std::string out = "{";
    for (const auto& f : fields) {
      if (!without.empty() && f.find(without) != std::string::npos) continue;
      if (out.size() > 1) out += ",";
      out += f;
    }
    if (!extra.empty()) out += "," + std::string(extra);
    return out + "}";
  };
  // Each text breaks one rule: a missing field, a repeated known key, a good record beside a bad
  // one, an unknown platform, a short hash, a negative time, an object instead of an array, and a
  // cut-off text. For the hash, 42 base64 characters carry 252 bits, which is 31 whole bytes and
  // not 32.
  const std::string damaged[] = {
      "[" + record("", "pairedAt") + "]",
      "[" + record(R"("name":"again")") + "]",
      "[" + record(R"("later":1)") + "," + record("", "platform") + "]",
      R"([{"deviceId":"a","name":"n","platform":"windows","tokenHash":")" + hash + R"(","pairedAt":5}])",
      R"([{"deviceId":"a","name":"n","platform":"ios","tokenHash":")" + hash.substr(0, 42) + R"(","pairedAt":5}])",
      R"([{"deviceId":"a","name":"n","platform":"ios","tokenHash":")" + hash + R"(","pairedAt":-5}])",
      R"({"devices":[]})",
      "[",
  };
  ASSERT_TRUE(open().ok());
  take_logs();
  for (const auto& text : damaged) {
    // Asked before the open, while the name is still free. Afterwards the moved file has taken it
    // and the call would give the next one.
    const auto aside = state_file::aside_name(at("devices.json"));
    write_text(at("devices.json"), text);
    auto store = open();
    ASSERT_TRUE(store.ok()) << text;
    EXPECT_TRUE(store->devices().empty()) << text;
    EXPECT_FALSE(fs::exists(at("devices.json"))) << text;
    EXPECT_EQ(read_text(aside), text) << "each damaged list is kept, none replaced";
    EXPECT_TRUE(contains(take_logs(), "devices.json이 손상되어 devices.json.broken으로 옮깁니다.")) << text;
  }
  // Checked after all the moves: the first damaged list still has the plain ".broken" name and its
  // own bytes.
  EXPECT_EQ(read_text(at("devices.json.broken")), damaged[0]);

  // Unknown keys are skipped and two records with one id both stay.
  write_text(at("devices.json"), "[" + record(R"("later":{"x":[1]})") + "," + record("") + "]");
  auto store = open();
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->devices().size(), 2u);
  EXPECT_TRUE(take_logs().empty());

  // A damaged list the file system will not let go of.
  write_text(at("devices.json"), "[");
  // Skipping returns from the test at once, which is why this step stands last: everything above
  // has already been checked where the flag cannot be set.
  if (!set_immutable(at("devices.json"), true)) GTEST_SKIP() << "no immutable files here";
  const auto stuck = open();
  // Cleared before anything is judged, because the temporary folder could not be deleted with an
  // immutable file in it.
  ASSERT_TRUE(set_immutable(at("devices.json"), false));
  EXPECT_FALSE(stuck.ok()) << "a damaged list that cannot be moved aside fails the open";
  EXPECT_EQ(read_text(at("devices.json")), "[");
}

// Leftovers are recognised by the store's own six temporary names and not by the ".tmp" ending, so
// "notes.tmp" has to survive the open.
TEST_F(StoreTest, OpenRemovesWhatACutShortWriteLeft) {
  ASSERT_TRUE(open().ok());
  const auto settings_before = read_text(at("settings.json"));
  for (const auto name : {"identity.tmp", "cert.tmp", "key.tmp", "devices.tmp", "settings.tmp", "relay.tmp"}) {
    write_text(at(name), "half written");
  }
  write_text(at("notes.tmp"), "someone else's");
  ASSERT_TRUE(open().ok());
  for (const auto name : {"identity.tmp", "cert.tmp", "key.tmp", "devices.tmp", "settings.tmp", "relay.tmp"}) {
    EXPECT_FALSE(fs::exists(at(name))) << name;
  }
  EXPECT_TRUE(fs::exists(at("notes.tmp")));
  EXPECT_EQ(read_text(at("settings.json")), settings_before);
}

TEST_F(StoreTest, SettingsAreReadSilentlyAndSavedWhole) {
  ASSERT_TRUE(open().ok());
  take_logs();
  // A known key given twice breaks the whole record, so the defaults apply, without a log line and
  // without moving the file aside as a device list would be.
  write_text(at("settings.json"), R"({"allowRdp": true, "allowRdp": true})");
  {
    auto store = open();
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->settings(), settings::Settings{});
    EXPECT_EQ(read_text(at("settings.json")), R"({"allowRdp": true, "allowRdp": true})") << "left as it is";
    EXPECT_TRUE(take_logs().empty());

    settings::Settings changed;
    changed.allow_rdp = true;
    changed.browse_folders = {"/home/사진"};
    ASSERT_TRUE(store->save_settings(changed).ok());
    EXPECT_EQ(read_text(at("settings.json")), settings::write(changed));
    EXPECT_EQ(store->settings(), changed);

    settings::Settings broken = changed;
    // 0xC3 starts a two-byte UTF-8 character whose second byte is missing, so the text is not
    // valid UTF-8. The save must refuse it before the file is written.
    broken.browse_folders.push_back(std::string("\xc3", 1));
    const auto refused = store->save_settings(broken);
    ASSERT_FALSE(refused.ok()) << "a text that would not read back is refused";
    EXPECT_EQ(refused.error().outcome, state_file::Outcome::InvalidData);
    EXPECT_EQ(store->settings(), changed);

    // The other way a save can fail, at the write itself. `allow_rdp` stays true in memory and on
    // disk, which the reopened store confirms at the end.
    fs::create_directory(at("settings.tmp"));
    settings::Settings other = changed;
    other.allow_rdp = false;
    EXPECT_FALSE(store->save_settings(other).ok());
    EXPECT_EQ(store->settings(), changed);
    fs::remove(at("settings.tmp"));
  }
  auto reopened = open();
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE(reopened->settings().allow_rdp);
}

TEST_F(StoreTest, OutsideAccessMakesOneRelayKeyAndTheWatchesFollowIt) {
  auto store = open();
  ASSERT_TRUE(store.ok());
  // Subscribed before the first save, so both receivers have seen the empty values and
  // has_changed() reports what the saves publish.
  auto relay = store->remote_watch();
  auto direct = store->direct_watch();

  settings::Settings s;
  s.allow_remote = true;
  s.allow_direct = true;
  ASSERT_TRUE(store->save_settings(s).ok());
  ASSERT_TRUE(store->relay_key());
  const auto key = *store->relay_key();
  EXPECT_TRUE(relay.has_changed());
  // Marks the value as seen, so the next has_changed() speaks of the next save alone. borrow()
  // would leave the mark as it is.
  EXPECT_EQ(*relay.borrow_and_update(), key);
  EXPECT_TRUE(direct.has_changed());
  EXPECT_TRUE(*direct.borrow_and_update());
  EXPECT_TRUE(secret::is_sealed(file_bytes(at("relay.protected"))));
  EXPECT_EQ(mode_of(at("relay.protected")), 0600u);
  EXPECT_EQ(as_text(unsealed("relay.protected")), "{\"key\":\"" + pairing::b64(key) + "\"}");

  // The record is written again with the same contents, but the watches compare before they
  // publish.
  ASSERT_TRUE(store->save_settings(s).ok());
  EXPECT_FALSE(relay.has_changed()) << "an unchanged save wakes nobody";
  EXPECT_FALSE(direct.has_changed());

  s.allow_direct = false;
  ASSERT_TRUE(store->save_settings(s).ok());
  EXPECT_FALSE(relay.has_changed());
  EXPECT_TRUE(direct.has_changed());
  EXPECT_FALSE(*direct.borrow_and_update());

  s.allow_remote = false;
  s.allow_direct = true;  // direct alone is not enough
  ASSERT_TRUE(store->save_settings(s).ok());
  // Outside access is off, so the relay watch holds no key; the store itself still has one. The
  // direct watch needs both switches and stays false although `allow_direct` is true.
  EXPECT_FALSE(*relay.borrow_and_update());
  EXPECT_FALSE(*direct.borrow_and_update());
  EXPECT_EQ(store->relay_key(), key) << "turning outside access off keeps the key";
  EXPECT_TRUE(fs::exists(at("relay.protected")));

  s.allow_remote = true;
  ASSERT_TRUE(store->save_settings(s).ok());
  EXPECT_EQ(*relay.borrow_and_update(), key) << "the same key comes back";

  restart();
  auto reopened = open();
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->relay_key(), key);
  EXPECT_EQ(*reopened->remote_watch().borrow(), key);
  EXPECT_TRUE(*reopened->direct_watch().borrow());
  EXPECT_FALSE(reopened->remote_watch().has_changed()) << "a new receiver has seen the value";
}

TEST_F(StoreTest, TheViewWatchFollowsTheScreenViewSetting) {
  auto store = open();
  ASSERT_TRUE(store.ok());
  auto view = store->view_watch();
  EXPECT_TRUE(*view.borrow()) << "viewing is allowed by default";

  settings::Settings s;
  s.allow_screen_view = false;
  ASSERT_TRUE(store->save_settings(s).ok());
  EXPECT_TRUE(view.has_changed());
  EXPECT_FALSE(*view.borrow_and_update());
  // Saves a real change in a setting that the view watch does not carry, so the save publishes but
  // the value of this watch stays equal.
  s.allow_rdp = !s.allow_rdp;
  ASSERT_TRUE(store->save_settings(s).ok());
  EXPECT_FALSE(view.has_changed()) << "another setting's change wakes nobody";

  restart();
  auto reopened = open();
  ASSERT_TRUE(reopened.ok());
  EXPECT_FALSE(*reopened->view_watch().borrow()) << "published at open from the saved settings";
}

TEST_F(StoreTest, RelayKeyThatCannotBeSavedChangesNothing) {
  auto store = open();
  ASSERT_TRUE(store.ok());
  auto relay = store->remote_watch();
  // Blocks the relay key's file. The key is saved before the settings, so the save stops there and
  // "settings.json" is not even created.
  fs::create_directory(at("relay.tmp"));
  settings::Settings s;
  s.allow_remote = true;
  EXPECT_FALSE(store->save_settings(s).ok());
  EXPECT_FALSE(store->relay_key()) << "a key that is not on disk is not used";
  EXPECT_FALSE(store->settings().allow_remote);
  EXPECT_FALSE(fs::exists(at("settings.json")));
  EXPECT_FALSE(relay.has_changed());

  fs::remove(at("relay.tmp"));
  // The same save passes once the block is gone, so the failed attempt has left nothing behind
  // that stands in its way.
  ASSERT_TRUE(store->save_settings(s).ok());
  EXPECT_TRUE(store->relay_key());
}

TEST_F(StoreTest, RemovingAPhoneRotatesTheRelayKey) {
  // Runs with outside access on and off. In the second round the first save still makes a key and
  // the next one turns access off, so a stored but unpublished key is there to be rotated.
  for (const bool remote : {true, false}) {
    fs::remove_all(folder());
    auto store = open();
    ASSERT_TRUE(store.ok());
    settings::Settings s;
    s.allow_remote = true;
    ASSERT_TRUE(store->save_settings(s).ok());
    s.allow_remote = remote;
    ASSERT_TRUE(store->save_settings(s).ok());
    ASSERT_TRUE(store->add_device(device("a", 1, 1)).ok());
    // A copy: relay_key() gives a reference to the live value, which the removal replaces.
    const auto old_key = *store->relay_key();
    auto relay = store->remote_watch();
    auto direct = store->direct_watch();

    const auto removed = store->remove_device("a");
    ASSERT_TRUE(removed.ok() && *removed);
    ASSERT_TRUE(store->relay_key());
    EXPECT_NE(*store->relay_key(), old_key);
    EXPECT_EQ(as_text(unsealed("relay.protected")), "{\"key\":\"" + pairing::b64(*store->relay_key()) + "\"}");
    EXPECT_EQ(read_text(at("devices.json")), "[]");
    EXPECT_EQ(relay.has_changed(), remote) << "only a published key wakes the relay";
    // With outside access off the watch stays empty even though the store now holds a new key.
    EXPECT_EQ(*relay.borrow(), remote ? store->relay_key() : std::nullopt);
    EXPECT_FALSE(direct.has_changed());
  }
}

// Without a key there is nothing to rotate, and the removal must not create one: the relay file
// would otherwise appear although outside access was never turned on.
TEST_F(StoreTest, RemovingAPhoneWithoutRelayKeyWritesOnlyTheList) {
  auto store = open();
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->add_device(device("a", 1, 1)).ok());
  auto relay = store->remote_watch();
  ASSERT_TRUE(*store->remove_device("a"));
  EXPECT_FALSE(store->relay_key());
  EXPECT_FALSE(fs::exists(at("relay.protected")));
  EXPECT_FALSE(relay.has_changed());
}

TEST_F(StoreTest, RemovalFailsWhenTheRotatedKeyCannotBeSaved) {
  auto store = open();
  ASSERT_TRUE(store.ok());
  settings::Settings s;
  s.allow_remote = true;
  ASSERT_TRUE(store->save_settings(s).ok());
  ASSERT_TRUE(store->add_device(device("a", 1, 1)).ok());
  const auto key = *store->relay_key();
  const auto relay_file = file_bytes(at("relay.protected"));
  const auto devices_file = file_bytes(at("devices.json"));
  auto relay = store->remote_watch();

  // Blocks the first of the removal's two writes. The key is rotated before the list is touched,
  // so the device list must be the same both on disk and in memory.
  fs::create_directory(at("relay.tmp"));
  const auto removed = store->remove_device("a");
  ASSERT_FALSE(removed.ok()) << "a phone that could come back through the relay is not reported removed";
  EXPECT_TRUE(store->is_paired("a"));
  EXPECT_EQ(store->relay_key(), key);
  EXPECT_EQ(file_bytes(at("relay.protected")), relay_file);
  EXPECT_EQ(file_bytes(at("devices.json")), devices_file);
  EXPECT_FALSE(relay.has_changed());

  fs::remove(at("relay.tmp"));
  const auto retried = store->remove_device("a");
  ASSERT_TRUE(retried.ok() && *retried);
  EXPECT_NE(store->relay_key(), key);
}

TEST_F(StoreTest, RelayKeyFilesAreLoadedMigratedAndSealed) {
  const pairing::Bytes32 key = token(0x77);
  const std::string plain = "{\"key\":\"" + pairing::b64(key) + "\"}";
  settings::Settings remote;
  remote.allow_remote = true;
  ASSERT_TRUE(open().ok());
  // Written straight to the file, so that the next open meets outside access turned on while no
  // relay key has been made yet.
  write_text(at("settings.json"), settings::write(remote));
  take_logs();

  // A plain predecessor: migrated into the sealed file, then removed.
  write_text(at("relay.json"), plain);
  {
    auto store = open();
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->relay_key(), key);
    EXPECT_EQ(*store->remote_watch().borrow(), key);
    EXPECT_FALSE(fs::exists(at("relay.json")));
    EXPECT_TRUE(secret::is_sealed(file_bytes(at("relay.protected"))));
    EXPECT_EQ(as_text(unsealed("relay.protected")), plain);
  }
  // A sealed file in plain form: used, and sealed now.
  write_text(at("relay.protected"), plain);
  {
    auto store = open();
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->relay_key(), key);
    EXPECT_TRUE(secret::is_sealed(file_bytes(at("relay.protected"))));
  }
  EXPECT_TRUE(take_logs().empty());

  // A damaged sealed file: a warning, no key, and a new one since outside access is on.
  auto damaged = file_bytes(at("relay.protected"));
  // Flips one bit at the end. The start of the file is untouched, so it is still taken for a
  // sealed file and fails only when it is opened.
  damaged.back() ^= 1;
  write_text(at("relay.protected"), as_text(damaged));
  {
    auto store = open();
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->relay_key());
    EXPECT_NE(*store->relay_key(), key);
    EXPECT_TRUE(contains(take_logs(), "중계 열쇠를 풀 수 없습니다: sealed secret is damaged or uses another key"));
  }

  // Invalid contents: no key, silently; an invalid predecessor is left alone.
  write_text(at("settings.json"), "{}");
  // The settings were just reset to "{}", which turns outside access off. With it on, the open
  // would make a new key and hide that the invalid file gave none.
  for (const std::string bad : {"{\"key\":\"short\"}", "{\"key\":1}", "[]"}) {
    fs::remove(at("relay.protected"));
    write_text(at("relay.json"), bad);
    auto store = open();
    ASSERT_TRUE(store.ok());
    EXPECT_FALSE(store->relay_key()) << bad;
    // Just a predecessor that was read and sealed may be deleted; this one gave no key, so it
    // stays with its bytes.
    EXPECT_EQ(read_text(at("relay.json")), bad);
    EXPECT_FALSE(fs::exists(at("relay.protected")));
  }
  EXPECT_TRUE(take_logs().empty());
}

TEST_F(StoreTest, OpenMakesTheRelayKeyThatOutsideAccessNeeds) {
  ASSERT_TRUE(open().ok());
  settings::Settings remote;
  remote.allow_remote = true;
  write_text(at("settings.json"), settings::write(remote));
  auto store = open();
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->relay_key());
  EXPECT_EQ(*store->remote_watch().borrow(), store->relay_key());
  EXPECT_TRUE(fs::exists(at("relay.protected")));

  fs::remove(at("relay.protected"));
  // Unlike an invalid key file, this ends the open: outside access is on, and a key that exists
  // only in memory would differ after the next start.
  fs::create_directory(at("relay.tmp"));
  EXPECT_FALSE(open().ok()) << "a needed key that cannot be written fails the open";
}

TEST_F(StoreTest, SharedStoreSerialisesItsUsers) {
  auto opened = open();
  ASSERT_TRUE(opened.ok());
  auto shared = std::make_shared<SharedStore>(std::move(*opened));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads add five devices each. t * 10 + i gives 0 to 4, 10 to 14, 20 to 24 and 30 to
    // 34, so all 20 ids differ and no add replaces another.
    threads.emplace_back([shared, t] {
      for (int i = 0; i < 5; ++i) {
        // The guard lives until the end of the loop body, so reading the list, writing the file
        // and making it live are one step for the other threads.
        auto store = shared->lock();
        ASSERT_TRUE(store->add_device(device("d" + std::to_string(t * 10 + i), 1, 1)).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared->lock()->devices().size(), 20u);
  auto reopened = open();
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->devices().size(), 20u);
}

// The service's device saves write without the store's lock: while one waits on the disk (here
// a FIFO in the place of the temporary file holds it), the lock is free and the live list is the
// old one; a failed write is reported and changes nothing, and saves from many threads all land.
TEST_F(StoreTest, SharedDeviceSavesWriteOutsideTheLockInOrder) {
  auto opened = open();
  ASSERT_TRUE(opened.ok());
  auto shared = std::make_shared<SharedStore>(std::move(*opened));
  ASSERT_TRUE(shared->add_device(device("a", 1, 1)).ok());
  // Opening a FIFO for writing waits until someone opens it for reading, so the save hangs at its
  // temporary file for as long as the test wants.
  ASSERT_EQ(::mkfifo(at("devices.tmp").c_str(), 0600), 0);
  // Filled in by the saving thread and read only after join(), so it needs no lock of its own.
  std::optional<Status<Error>> held;
  std::thread saving([&] { held.emplace(shared->add_device(device("b", 2, 2))); });
  // If the save kept the lock during its write, this call would wait for ever, as the FIFO is
  // opened for reading only further down.
  EXPECT_EQ(shared->lock()->devices(), std::vector{device("a", 1, 1)});  // the lock is free
  {
    // Opening the FIFO lets the write go on; a FIFO cannot be synced, so the write fails.
    std::ifstream drain(at("devices.tmp"));
    // Reads until the writing side closes the FIFO, so the writer finds a reader for the whole of
    // its write.
    std::string ignored((std::istreambuf_iterator<char>(drain)), std::istreambuf_iterator<char>());
  }
  saving.join();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->ok());
  EXPECT_EQ(shared->lock()->devices(), std::vector{device("a", 1, 1)});
  EXPECT_FALSE(fs::exists(at("devices.tmp")));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared, t] {
      // Here the threads do not take the lock themselves. SharedStore has to line the saves up, or
      // two of them would start from the same list and the later one would drop the other's
      // device.
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(shared->add_device(device("d" + std::to_string(t * 10 + i), 1, 1)).ok());
    });
  }
  for (auto& th : threads) th.join();
  const auto removed = shared->remove_device("a");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  const auto live = shared->lock()->devices();
  // "a" was there from the start and has been removed, so 21 entries become 20; "b" is not among
  // them, as its save failed.
  EXPECT_EQ(live.size(), 20u);
  auto reopened = open();
  ASSERT_TRUE(reopened.ok());
  // Compares the order as well as the contents, so the last list written must also be the last one
  // made live.
  EXPECT_EQ(reopened->devices(), live);
}

}  // namespace
}  // namespace quillmere::identity
