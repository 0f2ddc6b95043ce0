/*
 * Turns the phone's modifier byte, key usages and typed text into the events layer's terms,
 * keeping no state between calls. Both modifier functions read kModifierKeys, so that table alone
 * decides their answers. Text goes through one code point at a time into a run, which is closed
 * before each Return or Tab and at the end, so the units keep the text's order.
 */
#include "app/desktop/key_map.hpp"

#include <optional>
#include <utility>

#include "proto/utf8.hpp"

namespace quillmere::key_map {

namespace {

constexpr char32_t kReplacement = 0xfffd;

// The code point at `i` (U+FFFD for a byte that starts none), advancing `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const std::optional<utf8::Scalar> scalar = utf8::scalar_at(text, i);
  i += scalar ? scalar->length : 1;
  return scalar ? scalar->value : kReplacement;
}

}  // namespace

events::Modifiers modifiers_of(std::uint8_t modifier_byte) {
  events::Modifiers modifiers = events::kNoModifiers;
  for (std::size_t bit = 0; bit < kModifierKeys.size(); ++bit) {
    if (modifier_byte & (1u << bit)) modifiers |= kModifierKeys[bit].modifier;
  }
  return modifiers;
}

bool is_modifier_key(std::uint16_t usage) {
  // Comparing with the two ends is enough only while the table's usages ascend without gaps.
  return usage >= kModifierKeys.front().usage.id && usage <= kModifierKeys.back().usage.id;
}

std::vector<TextUnit> text_units(std::string_view text) {
  std::vector<TextUnit> units;
  std::u16string run;
  const auto end_run = [&] {
    if (!run.empty()) units.emplace_back(std::exchange(run, {}));
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (cp == '\r') {
      // CR LF and a lone CR are both one line break.
      if (i < text.size() && text[i] == '\n') ++i;
      cp = '\n';
    }
    if (cp == '\n' || cp == '\t') {
      end_run();
      units.emplace_back(cp == '\n' ? kReturn : kTab);
      continue;
    }
    const std::size_t width = cp >= 0x10000 ? 2 : 1;
    if (run.size() + width > kMaxRunUnits) end_run();
    if (width == 2) {
      // U+1F600 less 0x10000 is 0xF600: its upper bits, 0x3D, give 0xD83D and its lower ten,
      // 0x200, give 0xDE00.
      run.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
      run.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      run.push_back(static_cast<char16_t>(cp));
    }
  }
  end_run();
  return units;
}

}  // namespace quillmere::key_map
