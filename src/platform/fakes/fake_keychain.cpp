#include "platform/fakes/fake_keychain.hpp"

namespace quillmere::keychain {

Result<std::optional<std::vector<std::uint8_t>>, Error> FakeKeychain::lookup(
    std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++lookups_;
  if (lookup_failure_) return Err(*lookup_failure_);
  const auto it = items_.find(Name(service, account));
  if (it == items_.end()) return std::optional<std::vector<std::uint8_t>>();
  return std::optional(it->second);
}

Status<Error> FakeKeychain::store(std::string_view service, std::string_view account,
                                  std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  ++stores_;
  if (store_failure_) return Err(*store_failure_);
  items_[Name(service, account)].assign(data.begin(), data.end());
  return Unit{};
}

void FakeKeychain::fail_lookups(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  lookup_failure_ = std::move(error);
}

void FakeKeychain::fail_stores(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  store_failure_ = std::move(error);
}

void FakeKeychain::put(std::string_view service, std::string_view account,
                       std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  items_[Name(service, account)] = std::move(data);
}

std::optional<std::vector<std::uint8_t>> FakeKeychain::item(std::string_view service,
                                                            std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(Name(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

int FakeKeychain::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

int FakeKeychain::stores() const {
  std::lock_guard lock(mutex_);
  return stores_;
}

}  // namespace quillmere::keychain
