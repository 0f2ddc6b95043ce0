#pragma once
// MAC address text: written as six upper-case hexadecimal pairs joined by ":"; read from six
// pairs of either case joined by ":" or "-" (":" when the text holds one anywhere).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::mac_address {

using MacAddress = std::array<std::uint8_t, 6>;

std::string to_text(const MacAddress& mac);

// The address a phone names for waking: none unless the text is well formed and names an
// individual (not group), non-zero address.
std::optional<MacAddress> parse(std::string_view text);

}  // namespace quillmere::mac_address
