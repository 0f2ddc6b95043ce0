/*
 * Tests the sealed-file format with fixed keys, then the shared file key against a fake keychain.
 * The format tests call seal and open directly, on good, changed, shortened and wrongly keyed
 * input. The fixture tests go through imp::key and imp::unprotect with a KeyCache, and several
 * count the fake's lookups and stores to show when the keychain is asked and when a new key is
 * written. Two of them inject a failure and then lift it, so that they see the recovery as well as
 * the error.
 */
#include "core/state/secret.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fakes/fake_keychain.hpp"

namespace quillmere::secret {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Key key_filled(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

using state_file::Outcome;

// A changed file and a wrong key must give the same outcome and text, since a failed tag cannot
// tell them apart.
void expect_damaged(const Result<Bytes, Error>& r, const std::string& context) {
  ASSERT_FALSE(r.ok()) << context;
  EXPECT_EQ(r.error().outcome, Outcome::Damaged) << context;
  EXPECT_EQ(r.error().text, "sealed secret is damaged or uses another key") << context;
}

TEST(Seal, LayoutAndRoundTrip) {
  const Key key = key_filled(7);
  const auto empty = seal(key, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 32u);
  EXPECT_TRUE(is_sealed(*empty));
  const auto opened_empty = open(key, *empty);
  ASSERT_TRUE(opened_empty.ok());
  EXPECT_TRUE(opened_empty->empty());

  const Bytes plain = bytes_of("{\"key\":\"secret\"}");
  const auto a = seal(key, plain);
  const auto b = seal(key, plain);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), plain.size() + 32);
  EXPECT_EQ(Bytes(a->begin(), a->begin() + 4), bytes_of("QMK1"));
  EXPECT_NE(*a, *b) << "each seal draws a fresh nonce";
  EXPECT_EQ(*open(key, *a), plain);
  EXPECT_EQ(*open(key, *b), plain);
}

// Bytes sealed by an independent ChaCha20-Poly1305 (magic, 12-byte nonce, ciphertext, 16-byte
// tag, no associated data), so the layout is pinned and not only our own round trip.
TEST(Seal, OpensAnIndependentlySealedFile) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const char* hex =
      "514d4b316465666768696a6b6c6d6e6f4564d2a6f4c813209e43922e69e894075bff4b73756297bb2a";
  Bytes sealed;
  // Two hex digits make one byte; the 9-byte plaintext gives 4 + 12 + 9 + 16 = 41 bytes in all.
  for (const char* p = hex; *p != 0; p += 2) {
    sealed.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  const auto opened = open(key, sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, bytes_of("quillmere"));
}

TEST(Seal, EveryChangedByteIsDamage) {
  const Key key = key_filled(1);
  const Bytes sealed = *seal(key, bytes_of("private key"));
  // The 11-byte plaintext seals to 43 bytes: 0-3 are magic, 4-15 nonce, 16-26 ciphertext and 27-42
  // tag. Flipping one bit of each byte in turn shows that no part goes unchecked.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    expect_damaged(open(key, changed), "byte " + std::to_string(i));
  }
  expect_damaged(open(key_filled(2), sealed), "another key");
}

TEST(Seal, ShortInputIsDamage) {
  const Key key = key_filled(3);
  for (std::size_t n = 0; n < 32; ++n) {
    Bytes input(n, 0);
    // The magic goes in as far as it fits (length 2 gives "QM"), so from length 4 on it is correct
    // and the input is refused for being under 32 bytes.
    std::copy_n(kMagic.begin(), std::min<std::size_t>(n, 4), input.begin());
    expect_damaged(open(key, input), std::to_string(n) + " bytes");
  }
}

class FileKeyTest : public ::testing::Test {
 protected:
  std::optional<Bytes> item() const { return keychain->item(kKeychainService, kKeychainAccount); }

  std::shared_ptr<keychain::FakeKeychain> keychain = std::make_shared<keychain::FakeKeychain>();
  // Members are built in declaration order, so keychain must stay above cache, which is
  // constructed from it.
  KeyCache cache{keychain};
};

TEST_F(FileKeyTest, MissingItemIsMadeOnceAndCached) {
  const auto first = imp::key(cache);
  ASSERT_TRUE(first.ok()) << first.error().text;
  ASSERT_TRUE(item().has_value());
  EXPECT_EQ(*item(), Bytes(first->begin(), first->end()));
  EXPECT_NE(*first, Key{});

  const auto second = imp::key(cache);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(keychain->lookups(), 1);
  EXPECT_EQ(keychain->stores(), 1);

  KeyCache restarted(keychain);  // the next process finds the same item
  EXPECT_EQ(*imp::key(restarted), *first);
}

TEST_F(FileKeyTest, ExistingItemIsUsed) {
  const Key stored = key_filled(0x5a);
  keychain->put(kKeychainService, kKeychainAccount, Bytes(stored.begin(), stored.end()));
  EXPECT_EQ(*imp::key(cache), stored);
  EXPECT_EQ(keychain->stores(), 0);
}

TEST_F(FileKeyTest, WrongLengthItemIsReportedAndLeftAlone) {
  keychain->put(kKeychainService, kKeychainAccount, Bytes(16, 9));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto got = imp::key(cache);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().outcome, Outcome::InvalidData);
    EXPECT_EQ(got.error().text, "keychain key has the wrong length");
  }
  EXPECT_EQ(keychain->lookups(), 2) << "a failure is not cached";
  EXPECT_EQ(*item(), Bytes(16, 9));
  EXPECT_EQ(keychain->stores(), 0);
}

// Only a definite "no such item" may lead to a new key. If a locked keychain were taken for an
// empty one, a new key could replace the real one, and files sealed under the old key could no
// longer be opened.
TEST_F(FileKeyTest, UnusableOrLockedKeychainIsNeverTakenForAMissingItem) {
  for (const auto failure : {keychain::Failure::Locked, keychain::Failure::NoService, keychain::Failure::Unavailable}) {
    keychain->fail_lookups(keychain::Error{failure, "the keyring is locked"});
    const auto got = imp::key(cache);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().outcome, Outcome::KeychainUnavailable);
    EXPECT_EQ(got.error().text, "keychain read: the keyring is locked");
    EXPECT_EQ(got.error().keychain, failure) << "the reason reaches whoever tells the user";
  }
  EXPECT_EQ(keychain->stores(), 0) << "no new key may replace one the keychain cannot show";

  keychain->fail_lookups(std::nullopt);
  EXPECT_TRUE(imp::key(cache).ok()) << "the next call asks again";
}

TEST_F(FileKeyTest, FailedStoreIsUnavailableAndNotCached) {
  keychain->fail_stores(keychain::Error{keychain::Failure::NoKeyring, "refused"});
  const auto got = imp::key(cache);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "keychain write: refused");
  EXPECT_EQ(got.error().outcome, Outcome::KeychainUnavailable);
  EXPECT_EQ(got.error().keychain, keychain::Failure::NoKeyring);

  // Had the key of the failed attempt been cached, the retry would succeed with no item stored,
  // and files sealed under that key would be unreadable after a restart.
  keychain->fail_stores(std::nullopt);
  const auto retried = imp::key(cache);
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(*item(), Bytes(retried->begin(), retried->end()));
}

TEST_F(FileKeyTest, ConcurrentFirstCallersShareOneNewItem) {
  // All eight slots exist before the first thread starts, so the vector does not reallocate and
  // each thread writes its own element without a lock.
  std::vector<Key> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&] { slot = *imp::key(cache); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(keychain->stores(), 1);
  for (const auto& k : seen) EXPECT_EQ(k, seen.front());
}

TEST_F(FileKeyTest, UnprotectOpensSealedAndPassesPlainBytes) {
  // The first four inputs are shorter than the 4-byte magic, three of them its beginnings; a
  // partial match must still count as plain.
  for (std::string_view plain : {"", "Q", "QM", "QMK", "{\"key\":\"abc\"}"}) {
    const auto got = imp::unprotect(cache, bytes_of(plain));
    ASSERT_TRUE(got.ok()) << plain;
    EXPECT_EQ(*got, bytes_of(plain));
  }
  EXPECT_EQ(keychain->lookups(), 0) << "plain bytes need no key";

  const Bytes sealed = *seal(*imp::key(cache), bytes_of("secret"));
  EXPECT_EQ(*imp::unprotect(cache, sealed), bytes_of("secret"));

  // These bytes carry the magic, so they must fail at the tag and not be passed through as plain.
  const Bytes foreign = *seal(key_filled(4), bytes_of("secret"));
  expect_damaged(imp::unprotect(cache, foreign), "sealed under another key");
}

TEST_F(FileKeyTest, UnprotectPassesKeychainFailureThrough) {
  const Bytes sealed = *seal(key_filled(4), bytes_of("secret"));
  keychain->fail_lookups(keychain::Error{keychain::Failure::Locked, "locked"});
  const auto got = imp::unprotect(cache, sealed);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().outcome, Outcome::KeychainUnavailable);
}

}  // namespace
}  // namespace quillmere::secret
