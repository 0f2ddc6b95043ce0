#include "app/desktop/key_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::key_map {
namespace {

using Units = std::vector<MacTextUnit>;

TEST(KeyMap, KeyMapFollowsTheUsageTableAndLeavesTheGapsUnmapped) {
  struct Case {
    std::uint16_t usage;
    std::optional<std::uint16_t> code;
  };
  const std::vector<Case> cases = {
      {4, 0},     {29, 6},     {30, 18},   {39, 29},   {40, 36},   {49, 42},   {50, 42},   {57, 57},
      {58, 122},  {69, 111},   {74, 115},  {82, 126},  {84, 75},   {99, 65},   {104, 105}, {111, 90},
      {0, {}},    {3, {}},     {70, {}},   {73, {}},   {83, {}},   {100, {}},  {103, {}},  {112, {}},
      {127, {}},  {144, {}},   {0xffff, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hid_to_mac_keycode(c.usage), c.code) << "usage " << c.usage;
}

TEST(KeyMap, MediaTableAndModifierFlags) {
  EXPECT_EQ(media_key_type(0xCD), 16);
  EXPECT_EQ(media_key_type(0xB5), 17);
  EXPECT_EQ(media_key_type(0xEA), 1);
  EXPECT_EQ(media_key_type(0xB0), std::nullopt);
  EXPECT_EQ(flags_of(0), 0u);
  EXPECT_EQ(flags_of(0b0001'0001), kFlagControl);
  EXPECT_EQ(flags_of(0xff), kFlagControl | kFlagShift | kFlagAlternate | kFlagCommand);
}

TEST(KeyMap, TextIsCutIntoRunsAndKeys) {
  struct Case {
    std::string text;
    Units units;
  };
  const std::u16string twenty(20, u'x');
  const std::vector<Case> cases = {
      {"", {}},
      {"\r", {kReturn}},
      {"ab\r\ncd\te", {u"ab", kReturn, u"cd", kTab, u"e"}},
      {"a\r\rb\n", {u"a", kReturn, kReturn, u"b", kReturn}},
      {std::string(45, 'x'), {twenty, twenty, std::u16string(5, u'x')}},
      // A character outside the basic plane takes two units and never splits across runs.
      {std::string(19, 'x') + "\xF0\x9F\x98\x80", {std::u16string(19, u'x'), u"\U0001F600"}},
      {"한글 입력", {u"한글 입력"}},
      {"a\xff" "b", {u"a\uFFFDb"}},
  };
  for (const Case& c : cases) EXPECT_EQ(mac_text_units(c.text), c.units) << c.text;
}

}  // namespace
}  // namespace quillmere::key_map
