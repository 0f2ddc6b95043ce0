#include "proto/mac_address.hpp"

namespace quillmere::mac_address {

namespace {

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

std::string to_text(const MacAddress& mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(17);
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  return out;
}

std::optional<MacAddress> parse(std::string_view text) {
  // Six pairs and five separators, nothing else.
  if (text.size() != 17) return std::nullopt;
  const char sep = text.find(':') != std::string_view::npos ? ':' : '-';
  MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const std::size_t at = i * 3;
    if (i > 0 && text[at - 1] != sep) return std::nullopt;
    const auto hi = hex_digit(text[at]);
    const auto lo = hex_digit(text[at + 1]);
    if (!hi || !lo) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(*hi << 4 | *lo);
  }
  if (mac == MacAddress{} || (mac[0] & 1) != 0) return std::nullopt;
  return mac;
}

}  // namespace quillmere::mac_address
