// The keychain layer and the file key against a real Secret Service. run.sh starts the service
// and runs the groups in order: NoService (no bus at all), Unlocked, then Locked (which locks
// the default collection for good); NoKeyring on a service of its own that has no keyring.

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "core/state/secret.hpp"
#include "platform/keychain.hpp"

namespace quillmere {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kService = "Quillmere PC";
constexpr std::string_view kTestAccount = "keychain-test";

// The sum wraps modulo 256: index 0 gives 0xf0, index 1 gives 277 - 256 = 21. Index 3 would give
// 95 before it is overwritten. Code that handled the secret as a C string would cut it short
// there.
Bytes arbitrary_bytes() {
  Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 0xf0);
  b[3] = 0;  // a NUL in the middle must survive
  return b;
}

// Returns void because the ASSERT macros leave the enclosing function with a plain return.
void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                       nullptr, &error);
  ASSERT_NE(collection, nullptr) << error->message;
  // The list only borrows the collection: g_list_free releases the links, and the reference is
  // dropped on its own below.
  GList* objects = g_list_append(nullptr, collection);
  const int locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  // The call returns how many objects it locked, so 1 means this collection. The count can be 0
  // with no error set, hence the null check before the message is read.
  ASSERT_EQ(locked, 1) << (error ? error->message : "nothing locked");
}

TEST(NoService, KeychainIsUnusableNotEmpty) {
  const auto keychain = keychain::Keychain::create();
  const auto found = keychain->lookup(kService, kTestAccount);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().failure, keychain::Failure::NoService);

  secret::KeyCache cache(keychain);
  const auto key = secret::imp::key(cache);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().outcome, state_file::Outcome::KeychainUnavailable);
  // rfind from position 0 can match only at the start, so this is a prefix check: the failure has
  // to be reported as one of reading.
  EXPECT_EQ(key.error().text.rfind("keychain read: ", 0), 0u) << key.error().text;
}

// The outer result tells whether the lookup worked, the inner optional whether the item exists.
TEST(Unlocked, MissingItemIsNotFound) {
  const auto found = keychain::Keychain::create()->lookup(kService, "never-stored");
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_FALSE(found->has_value());
}

TEST(Unlocked, StoredBytesComeBackAndAreReplaced) {
  const auto keychain = keychain::Keychain::create();
  const Bytes first = arbitrary_bytes();
  ASSERT_TRUE(keychain->store(kService, kTestAccount, first).ok());
  auto found = keychain->lookup(kService, kTestAccount);
  ASSERT_TRUE(found.ok()) << found.error().text;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, first);

  // Same length but different content, so a lookup that still returned the first value would fail
  // the comparison.
  const Bytes second(32, 0x11);
  ASSERT_TRUE(keychain->store(kService, kTestAccount, second).ok());
  found = keychain->lookup(kService, kTestAccount);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ(**found, second);
  // The account exists under kService by now, so an empty result shows that the service name takes
  // part in the match.
  EXPECT_FALSE(keychain->lookup("Another service", kTestAccount)->has_value());
}

TEST(Unlocked, FileKeyIsMadeOnceAndFoundByTheNextProcess) {
  const auto keychain = keychain::Keychain::create();
  secret::KeyCache first(keychain);
  const auto made = secret::imp::key(first);
  ASSERT_TRUE(made.ok()) << made.error().text;
  const auto item = keychain->lookup(secret::kKeychainService, secret::kKeychainAccount);
  ASSERT_TRUE(item.ok() && item->has_value());
  EXPECT_EQ(**item, Bytes(made->begin(), made->end()));

  // A second cache has not seen the key, so an equal one must come from the stored item.
  secret::KeyCache next(keychain::Keychain::create());
  const auto found = secret::imp::key(next);
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_EQ(*found, *made);
}

// Depends on what the Unlocked tests left stored: the test account and the file key must exist for
// their lookups to fail as locked.
TEST(Locked, LockedItemIsToldApartFromAMissingOne) {
  lock_default_collection();
  const auto keychain = keychain::Keychain::create();
  const auto found = keychain->lookup(kService, kTestAccount);
  ASSERT_FALSE(found.ok()) << "a locked item must not read as missing";
  EXPECT_EQ(found.error().failure, keychain::Failure::Locked);

  const auto missing = keychain->lookup(kService, "never-stored");
  ASSERT_TRUE(missing.ok()) << missing.error().text;
  EXPECT_FALSE(missing->has_value());

  secret::KeyCache cache(keychain);
  const auto key = secret::imp::key(cache);
  ASSERT_FALSE(key.ok()) << "no new file key may be made over a locked one";
  EXPECT_EQ(key.error().outcome, state_file::Outcome::KeychainUnavailable);
  EXPECT_EQ(key.error().text.rfind("keychain read: ", 0), 0u) << key.error().text;

  // This account was just found missing, so the refusal comes from the locked collection, not from
  // an existing item.
  const auto stored = keychain->store(kService, "never-stored", arbitrary_bytes());
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().failure, keychain::Failure::Locked) << stored.error().text;
}

// Without a keyring a lookup simply matches nothing and succeeds empty; only the store needs a
// collection to write into.
TEST(NoKeyring, AStoreWithoutADefaultKeyringSaysSo) {
  const auto keychain = keychain::Keychain::create();
  const auto found = keychain->lookup(kService, kTestAccount);
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_FALSE(found->has_value());

  const auto stored = keychain->store(kService, kTestAccount, arbitrary_bytes());
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().failure, keychain::Failure::NoKeyring) << stored.error().text;
}

}  // namespace
}  // namespace quillmere
