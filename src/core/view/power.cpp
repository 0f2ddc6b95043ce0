#include "core/view/power.hpp"

#include <array>

namespace quillmere::power {

namespace {

constexpr std::array<std::string_view, 4> kWords{"lock", "sleep", "restart", "shutdown"};

}  // namespace

std::optional<PowerAction> parse_action(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<PowerAction>(i);
  }
  return std::nullopt;
}

}  // namespace quillmere::power
