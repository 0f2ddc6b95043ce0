/*
 * Checks the modifier lookups and the cutting of text against exact results. The text cases
 * compare whole lists of units, so a wrong order, an empty run or a misplaced cut fails as well as
 * a wrong character.
 */
#include "app/desktop/key_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::key_map {
namespace {

using Units = std::vector<TextUnit>;

TEST(KeyMap, ModifierByteAndModifierKeys) {
  using events::Modifiers;
  EXPECT_EQ(modifiers_of(0), events::kNoModifiers);
  EXPECT_EQ(modifiers_of(0b0001'0001), Modifiers::Control) << "left and right Control are one modifier";
  // Bit 2 is left Alt and bit 7 right Super.
  EXPECT_EQ(modifiers_of(0b1000'0100), Modifiers::Alt | Modifiers::Super);
  EXPECT_EQ(modifiers_of(0xff), Modifiers::Control | Modifiers::Shift | Modifiers::Alt | Modifiers::Super);
  EXPECT_FALSE(is_modifier_key(0xdf));
  EXPECT_TRUE(is_modifier_key(0xe0));
  EXPECT_TRUE(is_modifier_key(0xe7));
  EXPECT_FALSE(is_modifier_key(0xe8));
  EXPECT_FALSE(is_modifier_key(0x04));
}

TEST(KeyMap, TextIsCutIntoRunsAndKeys) {
  struct Case {
    std::string text;
    Units units;
  };
  const std::u16string twenty(20, u'x');
  // Runs are filled before a new one starts, so 45 letters give 20, 20 and 5; 19 letters and an
  // emoji make 21 units, so the emoji moves on whole.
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
  for (const Case& c : cases) EXPECT_EQ(text_units(c.text), c.units) << c.text;
}

}  // namespace
}  // namespace quillmere::key_map
