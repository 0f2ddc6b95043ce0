/*
 * Keeps a single secret in a small text file that lookup reads afresh each time, so another object
 * given the same path finds what was stored. Storing turns the bytes into hexadecimal and rewrites
 * the whole file. Lookup compares both names with the stored ones before it decodes the third
 * line. The mutex orders calls on one object only.
 */
#include "support/file_keychain.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmere::test {

namespace {

keychain::Error failed(const std::string& what) {
  return {keychain::Failure::Unavailable, what + ": " + std::strerror(errno)};
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High half first, two digits for small values too: 0xfe gives 15 and 14, so "fe", and 1 gives
    // "01".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>, keychain::Error> FileKeychain::lookup(std::string_view service,
                                                                                       std::string_view account) {
  std::lock_guard lock(mutex_);
  std::ifstream in(file_);
  if (!in) {
    // No file yet means nothing was stored, which is a success without a value, unlike a file that
    // exists but will not open.
    if (!std::filesystem::exists(file_)) return std::optional<std::vector<std::uint8_t>>();
    return Err(failed("keychain file unreadable"));
  }
  std::string stored_service, stored_account, hex;
  std::getline(in, stored_service);
  std::getline(in, stored_account);
  std::getline(in, hex);
  if (stored_service != service || stored_account != account) return std::optional<std::vector<std::uint8_t>>();
  auto bytes = from_hex(hex);
  if (!bytes) return Err(keychain::Error{keychain::Failure::Unavailable, "keychain file damaged"});
  return std::optional(std::move(*bytes));
}

Status<keychain::Error> FileKeychain::store(std::string_view service, std::string_view account,
                                            std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  // The names must hold no newline, since lookup takes them back line by line.
  const std::string text = std::string(service) + "\n" + std::string(account) + "\n" + to_hex(data) + "\n";
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(failed("keychain file not written"));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Closing happens even after a short write, so the descriptor is released, and a failed close
  // also fails the store.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return Err(failed("keychain file not written"));
  return Unit{};
}

}  // namespace quillmere::test
