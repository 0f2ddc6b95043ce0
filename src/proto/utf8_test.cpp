#include "proto/utf8.hpp"

#include <gtest/gtest.h>

namespace quillmere::utf8 {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain \xEA\xB0\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},
      {"\xFF", false},
      {"\x80", false},              // continuation byte alone
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\x80", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"a\xC3", false},             // cut short
      {"\xE2\x28\xA1", false},      // bad continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(c.text), c.valid) << testing::PrintToString(std::string(c.text));
  }
}

TEST(Utf8, AppendReadsBack) {
  for (const char32_t cp : {U'\0', U'A', U'\u00e9', U'\uac00', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append(s, cp);
    const auto scalar = scalar_at(s, 0);
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->value, cp);
    EXPECT_EQ(scalar->length, s.size());
  }
}

}  // namespace
}  // namespace quillmere::utf8
