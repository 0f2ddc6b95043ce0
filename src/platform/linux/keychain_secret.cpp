// The keychain over the freedesktop Secret Service (gnome-keyring, KWallet), through libsecret.
// Items use the generic schema with the attributes "service" and "account", as secret-tool does.
//
// The simple password lookup answers "nothing" both for a missing item and for an item in a
// locked collection, so lookups search all items (locked ones included) and look at each
// item's lock state. A store that fails is explained by the default keyring's state: missing
// (the service's message names only a D-Bus object path) or locked.

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/keychain.hpp"

namespace quillmere::keychain {
namespace {

const SecretSchema* generic_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemsFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

Error failure(Failure kind, std::string_view what, const ErrorPtr& error) {
  std::string text(what);
  if (error && error->message) {
    text += ": ";
    text += error->message;
  }
  return Error{kind, std::move(text)};
}

std::unique_ptr<GHashTable, TableUnref> attributes(std::string_view service,
                                                   std::string_view account) {
  const std::string s(service);
  const std::string a(account);
  return std::unique_ptr<GHashTable, TableUnref>(secret_attributes_build(
      generic_schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
}

// Why an item could not go into the default keyring: it is missing or locked, or neither.
Failure store_failure() {
  GError* raw = nullptr;
  std::unique_ptr<SecretService, GObjectUnref> secrets(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  if (!secrets) return Failure::NoService;
  std::unique_ptr<SecretCollection, GObjectUnref> keyring(secret_collection_for_alias_sync(
      secrets.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  error.reset(raw);
  if (error) return Failure::Unavailable;
  if (!keyring) return Failure::NoKeyring;
  return secret_collection_get_locked(keyring.get()) ? Failure::Locked : Failure::Unavailable;
}

class SecretServiceKeychain final : public Keychain {
 public:
  Result<std::optional<std::vector<std::uint8_t>>, Error> lookup(std::string_view service,
                                                                 std::string_view account) override {
    GError* raw = nullptr;
    std::unique_ptr<SecretService, GObjectUnref> secrets(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!secrets) return Err(failure(Failure::NoService, "no secret service", error));

    const auto attrs = attributes(service, account);
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    std::unique_ptr<GList, ItemsFree> items(
        secret_service_search_sync(secrets.get(), generic_schema(), attrs.get(), flags, nullptr, &raw));
    error.reset(raw);
    if (error) return Err(failure(Failure::Unavailable, "search failed", error));
    if (!items) return std::optional<std::vector<std::uint8_t>>();

    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) continue;
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      if (!value) {
        if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
          error.reset(raw);
          return Err(failure(Failure::Unavailable, "reading the item failed", error));
        }
        value.reset(secret_item_get_secret(item));
        if (!value) return Err(Error{Failure::Unavailable, "the item has no secret"});
      }
      gsize length = 0;
      const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
      return std::optional(std::vector<std::uint8_t>(data, data + length));
    }
    return Err(Error{Failure::Locked, "the keyring holding the item is locked"});
  }

  Status<Error> store(std::string_view service, std::string_view account,
                      std::span<const std::uint8_t> data) override {
    const auto attrs = attributes(service, account);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                         "application/octet-stream"));
    const std::string label(service);
    GError* raw = nullptr;
    const bool stored = secret_password_storev_binary_sync(generic_schema(), attrs.get(),
                                                           SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                           value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored) return Err(failure(store_failure(), "storing the item failed", error));
    return Unit{};
  }
};

}  // namespace

std::shared_ptr<Keychain> Keychain::create() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace quillmere::keychain
