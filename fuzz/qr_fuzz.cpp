// Feeds arbitrary text to the pairing-link reader. Whatever it accepts must satisfy the
// record's promises and survive writing and reading again unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/qr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = quillmere::qr::PairQr::parse(text);
  if (!parsed) return 0;
  if (parsed->hosts.empty() || parsed->hosts.size() > quillmere::qr::kMaxHosts ||
      parsed->port == 0 || quillmere::qr::clean_name(parsed->name) != parsed->name) {
    __builtin_trap();
  }
  if (quillmere::qr::PairQr::parse(parsed->to_uri()) != parsed) __builtin_trap();
  return 0;
}
