#pragma once
// The key tables of input injection: HID keyboard usages to macOS virtual key codes, the
// modifier keys of the HID modifier byte, consumer usages to media keys, and typed text cut
// into units of key events.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmere::key_map {

// Modifier flags of keyboard events.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

inline constexpr std::uint16_t kReturn = 36;
inline constexpr std::uint16_t kTab = 48;
inline constexpr std::uint16_t kSpace = 49;
inline constexpr std::uint16_t kLeftControl = 59;

struct Modifier {
  std::uint16_t keycode;
  std::uint64_t flag;
};

// One row per bit of the HID modifier byte, bit 0 first: left Control, Shift, Option, Command,
// then the right ones.
inline constexpr std::array<Modifier, 8> kModifierKeycodes{{
    {59, kFlagControl}, {56, kFlagShift}, {58, kFlagAlternate}, {55, kFlagCommand},
    {62, kFlagControl}, {60, kFlagShift}, {61, kFlagAlternate}, {54, kFlagCommand},
}};

// The union of the flags of the bits set in `modifiers`.
std::uint64_t flags_of(std::uint8_t modifiers);

// The virtual key code of a HID keyboard usage; none for unmapped usages.
std::optional<std::uint16_t> hid_to_mac_keycode(std::uint16_t usage);

// The NX media key type of a HID consumer usage; none outside the media table.
std::optional<std::uint8_t> media_key_type(std::uint16_t consumer_usage);

// The longest run of UTF-16 units one text event carries.
inline constexpr std::size_t kMaxRunUnits = 20;

// A unit of typed text: a key (Return or Tab) or a run of 1 to 20 UTF-16 units.
using MacTextUnit = std::variant<std::uint16_t, std::u16string>;

// Cuts UTF-8 text into units: line breaks (CR LF, CR, LF) become Return, tabs Tab, and the
// rest runs that never split a surrogate pair. Invalid bytes count as U+FFFD.
std::vector<MacTextUnit> mac_text_units(std::string_view text);

}  // namespace quillmere::key_map
