#include "platform/linux/evdev_keys.hpp"

#include <algorithm>

namespace quillmere::evdev_keys {

namespace {

using events::Usage;
using events::UsagePage;

struct Entry {
  Usage usage;
  std::uint16_t evdev;
};

constexpr Entry kb(std::uint16_t usage, std::uint16_t evdev) { return {{UsagePage::Keyboard, usage}, evdev}; }
constexpr Entry consumer(std::uint16_t usage, std::uint16_t evdev) { return {{UsagePage::Consumer, usage}, evdev}; }

// Usages not listed post nothing: Print Screen, Scroll Lock, Pause, Insert (0x46-0x49), Num
// Lock (0x53), non-US backslash, Application, Power, keypad = (0x64-0x67), F21 and beyond.
constexpr Entry kTable[] = {
    // A-Z
    kb(0x04, 30), kb(0x05, 48), kb(0x06, 46), kb(0x07, 32), kb(0x08, 18), kb(0x09, 33), kb(0x0a, 34),
    kb(0x0b, 35), kb(0x0c, 23), kb(0x0d, 36), kb(0x0e, 37), kb(0x0f, 38), kb(0x10, 50), kb(0x11, 49),
    kb(0x12, 24), kb(0x13, 25), kb(0x14, 16), kb(0x15, 19), kb(0x16, 31), kb(0x17, 20), kb(0x18, 22),
    kb(0x19, 47), kb(0x1a, 17), kb(0x1b, 45), kb(0x1c, 21), kb(0x1d, 44),
    // 1-9, 0
    kb(0x1e, 2), kb(0x1f, 3), kb(0x20, 4), kb(0x21, 5), kb(0x22, 6), kb(0x23, 7), kb(0x24, 8), kb(0x25, 9),
    kb(0x26, 10), kb(0x27, 11),
    // Return, Escape, Backspace, Tab, Space, - = [ ] \ (and non-US #, the same key) ; ' ` , . /
    // Caps Lock
    kb(0x28, 28), kb(0x29, 1), kb(0x2a, 14), kb(0x2b, 15), kb(0x2c, 57), kb(0x2d, 12), kb(0x2e, 13),
    kb(0x2f, 26), kb(0x30, 27), kb(0x31, 43), kb(0x32, 43), kb(0x33, 39), kb(0x34, 40), kb(0x35, 41),
    kb(0x36, 51), kb(0x37, 52), kb(0x38, 53), kb(0x39, 58),
    // F1-F12
    kb(0x3a, 59), kb(0x3b, 60), kb(0x3c, 61), kb(0x3d, 62), kb(0x3e, 63), kb(0x3f, 64), kb(0x40, 65),
    kb(0x41, 66), kb(0x42, 67), kb(0x43, 68), kb(0x44, 87), kb(0x45, 88),
    // Home, Page Up, Delete, End, Page Down, Right, Left, Down, Up
    kb(0x4a, 102), kb(0x4b, 104), kb(0x4c, 111), kb(0x4d, 107), kb(0x4e, 109), kb(0x4f, 106), kb(0x50, 105),
    kb(0x51, 108), kb(0x52, 103),
    // keypad / * - + Enter 1-9 0 .
    kb(0x54, 98), kb(0x55, 55), kb(0x56, 74), kb(0x57, 78), kb(0x58, 96), kb(0x59, 79), kb(0x5a, 80),
    kb(0x5b, 81), kb(0x5c, 75), kb(0x5d, 76), kb(0x5e, 77), kb(0x5f, 71), kb(0x60, 72), kb(0x61, 73),
    kb(0x62, 82), kb(0x63, 83),
    // F13-F20
    kb(0x68, 183), kb(0x69, 184), kb(0x6a, 185), kb(0x6b, 186), kb(0x6c, 187), kb(0x6d, 188), kb(0x6e, 189),
    kb(0x6f, 190),
    // the keyboard's Mute, Volume Up, Volume Down
    kb(0x7f, 113), kb(0x80, 115), kb(0x81, 114),
    // left Control, Shift, Alt, Super, then the right ones
    kb(0xe0, 29), kb(0xe1, 42), kb(0xe2, 56), kb(0xe3, 125), kb(0xe4, 97), kb(0xe5, 54), kb(0xe6, 100),
    kb(0xe7, 126),
    // media keys: next, previous, play/pause, mute, volume up, volume down
    consumer(0xb5, 163), consumer(0xb6, 165), consumer(0xcd, 164), consumer(0xe2, 113), consumer(0xe9, 115),
    consumer(0xea, 114),
};

}  // namespace

std::optional<std::uint16_t> code_of(events::Usage usage) {
  const auto* entry = std::find_if(std::begin(kTable), std::end(kTable), [&](const Entry& e) { return e.usage == usage; });
  if (entry == std::end(kTable)) return std::nullopt;
  return entry->evdev;
}

}  // namespace quillmere::evdev_keys
