#include "platform/linux/evdev_keys.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::evdev_keys {
namespace {

using events::Usage;
using events::UsagePage;

TEST(EvdevKeys, UsagesMapByTheTableAndTheGapsPostNothing) {
  struct Case {
    Usage usage;
    std::optional<std::uint16_t> evdev;
  };
  constexpr UsagePage kb = UsagePage::Keyboard, consumer = UsagePage::Consumer;
  const std::vector<Case> cases = {
      // the ends of each run of the keyboard page
      {{kb, 0x04}, 30},   {{kb, 0x1d}, 44},   {{kb, 0x1e}, 2},    {{kb, 0x27}, 11},   {{kb, 0x28}, 28},
      {{kb, 0x31}, 43},   {{kb, 0x32}, 43},   {{kb, 0x39}, 58},   {{kb, 0x3a}, 59},   {{kb, 0x45}, 88},
      {{kb, 0x4a}, 102},  {{kb, 0x52}, 103},  {{kb, 0x54}, 98},   {{kb, 0x63}, 83},   {{kb, 0x68}, 183},
      {{kb, 0x6f}, 190},  {{kb, 0x7f}, 113},  {{kb, 0x81}, 114},  {{kb, 0xe0}, 29},   {{kb, 0xe3}, 125},
      {{kb, 0xe6}, 100},  {{kb, 0xe7}, 126},
      // the gaps between and around them
      {{kb, 0x00}, {}},   {{kb, 0x03}, {}},   {{kb, 0x46}, {}},   {{kb, 0x49}, {}},   {{kb, 0x53}, {}},
      {{kb, 0x64}, {}},   {{kb, 0x67}, {}},   {{kb, 0x70}, {}},   {{kb, 0x7e}, {}},   {{kb, 0x82}, {}},
      {{kb, 0x90}, {}},   {{kb, 0xdf}, {}},   {{kb, 0xe8}, {}},   {{kb, 0xffff}, {}},
      // media keys; the page tells a usage apart (0xe2: Left Alt on the keyboard, Mute here)
      {{consumer, 0xb5}, 163}, {{consumer, 0xb6}, 165}, {{consumer, 0xcd}, 164}, {{consumer, 0xe2}, 113},
      {{consumer, 0xe9}, 115}, {{consumer, 0xea}, 114}, {{consumer, 0xb0}, {}},  {{consumer, 0x04}, {}},
      {{consumer, 0xe0}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(c.usage), c.evdev) << "page " << int(c.usage.page) << " usage " << c.usage.id;
  }
}

}  // namespace
}  // namespace quillmere::evdev_keys
