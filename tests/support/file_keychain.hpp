#pragma once
// A keychain in a file, for running the service on machines without a desktop session (tests):
// it holds one item, readable by the user alone (mode 0600), as three lines: service, account,
// the bytes in hexadecimal. Storing another item replaces it.

#include <filesystem>
#include <mutex>

#include "platform/keychain.hpp"

namespace quillmere::test {

class FileKeychain final : public keychain::Keychain {
 public:
  explicit FileKeychain(std::filesystem::path file) : file_(std::move(file)) {}

  Result<std::optional<std::vector<std::uint8_t>>, keychain::Error> lookup(std::string_view service,
                                                                           std::string_view account) override;
  Status<keychain::Error> store(std::string_view service, std::string_view account,
                                std::span<const std::uint8_t> data) override;

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
};

}  // namespace quillmere::test
