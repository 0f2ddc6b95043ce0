#include "app/desktop/key_map.hpp"

#include <utility>

#include "proto/utf8.hpp"

namespace quillmere::key_map {

namespace {

// Usages 4 to 111; 0xff marks an unmapped usage.
constexpr std::uint16_t kFirstUsage = 4;
constexpr std::uint8_t kNone = 0xff;
constexpr std::array<std::uint8_t, 108> kKeycodes{
    // 4-29: A-Z
    0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6,
    // 30-39: 1-9, 0
    18, 19, 20, 21, 23, 22, 26, 28, 25, 29,
    // 40-57: Return ... Caps Lock
    36, 53, 51, 48, 49, 27, 24, 33, 30, 42, 42, 41, 39, 50, 43, 47, 44, 57,
    // 58-69: F1-F12
    122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111,
    // 70-73: Print Screen, Scroll Lock, Pause, Insert
    kNone, kNone, kNone, kNone,
    // 74-82: Home ... Up
    115, 116, 117, 119, 121, 124, 123, 125, 126,
    // 83: Num Lock
    kNone,
    // 84-99: keypad
    75, 67, 78, 69, 76, 83, 84, 85, 86, 87, 88, 89, 91, 92, 82, 65,
    // 100-103: non-US backslash, Application, Power, keypad equals
    kNone, kNone, kNone, kNone,
    // 104-111: F13-F20
    105, 107, 113, 106, 64, 79, 80, 90,
};

constexpr std::array<std::pair<std::uint16_t, std::uint8_t>, 6> kMedia{{
    {0xB5, 17}, {0xB6, 18}, {0xCD, 16}, {0xE2, 7}, {0xE9, 0}, {0xEA, 1},
}};

constexpr char32_t kReplacement = 0xfffd;

// The code point at `i` (U+FFFD for a byte that starts none), advancing `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const std::optional<utf8::Scalar> scalar = utf8::scalar_at(text, i);
  i += scalar ? scalar->length : 1;
  return scalar ? scalar->value : kReplacement;
}

}  // namespace

std::uint64_t flags_of(std::uint8_t modifiers) {
  std::uint64_t flags = 0;
  for (std::size_t bit = 0; bit < kModifierKeycodes.size(); ++bit) {
    if (modifiers & (1u << bit)) flags |= kModifierKeycodes[bit].flag;
  }
  return flags;
}

std::optional<std::uint16_t> hid_to_mac_keycode(std::uint16_t usage) {
  if (usage < kFirstUsage || usage >= kFirstUsage + kKeycodes.size()) return std::nullopt;
  const std::uint8_t code = kKeycodes[usage - kFirstUsage];
  if (code == kNone) return std::nullopt;
  return code;
}

std::optional<std::uint8_t> media_key_type(std::uint16_t consumer_usage) {
  for (const auto& [usage, type] : kMedia) {
    if (usage == consumer_usage) return type;
  }
  return std::nullopt;
}

std::vector<MacTextUnit> mac_text_units(std::string_view text) {
  std::vector<MacTextUnit> units;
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
