#pragma once
// The phone's keys in the events layer's terms: the modifier keys of the HID modifier byte, the
// keyboard usages the input sink presses itself, and typed text cut into units of key events.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/events.hpp"

namespace quillmere::key_map {

constexpr events::Usage keyboard(std::uint16_t usage) { return {events::UsagePage::Keyboard, usage}; }

inline constexpr events::Usage kReturn = keyboard(0x28);
inline constexpr events::Usage kTab = keyboard(0x2b);
inline constexpr events::Usage kSpace = keyboard(0x2c);
inline constexpr events::Usage kLeftControl = keyboard(0xe0);

struct ModifierKey {
  events::Usage usage;
  events::Modifiers modifier;
};

// One row per bit of the HID modifier byte, bit 0 first: left Control, Shift, Alt, Super, then
// the right ones. Bit n is the key of keyboard usage 0xE0 + n.
inline constexpr std::array<ModifierKey, 8> kModifierKeys{{
    {keyboard(0xe0), events::Modifiers::Control},
    {keyboard(0xe1), events::Modifiers::Shift},
    {keyboard(0xe2), events::Modifiers::Alt},
    {keyboard(0xe3), events::Modifiers::Super},
    {keyboard(0xe4), events::Modifiers::Control},
    {keyboard(0xe5), events::Modifiers::Shift},
    {keyboard(0xe6), events::Modifiers::Alt},
    {keyboard(0xe7), events::Modifiers::Super},
}};

// The union of the modifiers of the bits set in `modifier_byte`.
events::Modifiers modifiers_of(std::uint8_t modifier_byte);

// Whether a keyboard usage is one of the modifier keys, which the phone gives in the modifier
// byte instead.
bool is_modifier_key(std::uint16_t usage);

// The longest run of UTF-16 units one text event carries.
inline constexpr std::size_t kMaxRunUnits = 20;

// A unit of typed text: a key (Return or Tab) or a run of 1 to 20 UTF-16 units.
using TextUnit = std::variant<events::Usage, std::u16string>;

// Cuts UTF-8 text into units: line breaks (CR LF, CR, LF) become Return, tabs Tab, and the
// rest runs that never split a surrogate pair. Invalid bytes count as U+FFFD.
std::vector<TextUnit> text_units(std::string_view text);

}  // namespace quillmere::key_map
