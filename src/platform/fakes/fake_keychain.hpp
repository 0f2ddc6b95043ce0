#pragma once
// An in-memory keychain for tests: items in a map, a switchable failure for lookups and for
// stores, and counters of the calls made.

#include <map>
#include <mutex>
#include <utility>

#include "platform/keychain.hpp"

namespace quillmere::keychain {

class FakeKeychain final : public Keychain {
 public:
  Result<std::optional<std::vector<std::uint8_t>>, Error> lookup(std::string_view service,
                                                                 std::string_view account) override;
  Status<Error> store(std::string_view service, std::string_view account,
                      std::span<const std::uint8_t> data) override;

  // Makes every later lookup (or store) fail this way; none makes it work again.
  void fail_lookups(std::optional<Error> error);
  void fail_stores(std::optional<Error> error);

  void put(std::string_view service, std::string_view account, std::vector<std::uint8_t> data);
  std::optional<std::vector<std::uint8_t>> item(std::string_view service,
                                                std::string_view account) const;

  int lookups() const;
  int stores() const;

 private:
  using Name = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Name, std::vector<std::uint8_t>> items_;
  std::optional<Error> lookup_failure_;
  std::optional<Error> store_failure_;
  int lookups_ = 0;
  int stores_ = 0;
};

}  // namespace quillmere::keychain
