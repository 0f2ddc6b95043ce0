#pragma once
// The user's keychain: one generic-password item, named by service and account, holding
// arbitrary bytes. A lookup tells three outcomes apart: the item's bytes, no such item, and a
// keychain that cannot be used now, with the reason (locked, no keyring, no keychain service).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillmere::keychain {

enum class Failure : std::uint8_t {
  Locked,       // the item or the keyring it goes into is locked
  NoKeyring,    // the service runs, but there is no default keyring to keep items in
  NoService,    // no keychain service answers (none runs, or no session bus)
  Unavailable,  // access refused, or any other failure
};

struct Error {
  Failure failure = Failure::Unavailable;
  std::string text;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's bytes, none when no item has this service and account, or why the keychain
  // could not be asked.
  virtual Result<std::optional<std::vector<std::uint8_t>>, Error> lookup(std::string_view service,
                                                                         std::string_view account) = 0;

  // Adds the item (replacing one with the same service and account).
  virtual Status<Error> store(std::string_view service, std::string_view account,
                              std::span<const std::uint8_t> data) = 0;

  // The user's keychain on this platform (the Secret Service on Linux). Calls block and may
  // come from any thread.
  static std::shared_ptr<Keychain> create();
};

}  // namespace quillmere::keychain
